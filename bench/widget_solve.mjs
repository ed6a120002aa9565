// Solving times of the bot shield's proof of work in Debian's chromium,
// headless. Reads {"form": URL, "blank": URL, "lib": URL, "challenge": URL,
// "runs": N, "cores": [CORES], "rates": [RATE]} on standard input and
// writes {"widget": {CORES: [RUN]}, "thread": {RATE: [RUN]}}, each RUN
// {"ms", "counter"}, a widget's also "page":
//   widget  the sample form as shipped: the widget fetches the gateway's
//           challenge as the page loads and solves it in its workers, one
//           per core that the browser reports (0: the machine's own; else
//           DevTools' hardwareConcurrency override); ms is the widget's own
//           solving time, page the time from the start of the page's load
//           to the solution in the form (the widget's 500 ms floor
//           included), at the machine's own speed
//   thread  the widget's own solver (the altcha package's dist/lib) on the
//           page's main thread under DevTools' CPU throttling at each rate,
//           which Chromium applies to a page's main thread only, never to
//           its workers; ms of the solving alone, loop that of a script
//           loop of 20 million additions after it
import { readFileSync } from "node:fs";

import { launchChromium } from "../tests/browser/headless.mjs";

const request = JSON.parse(readFileSync(0, "utf8"));
const browser = await launchChromium();
const out = { widget: {}, thread: {} };
try {
  for (const cores of request.cores) {
    out.widget[cores] = [];
    for (let run = 0; run < request.runs; run++) {
      const page = await browser.newPage();
      if (cores) {
        const devtools = await page.context().newCDPSession(page);
        await devtools.send("Emulation.setHardwareConcurrencyOverride", { hardwareConcurrency: cores });
      }
      const start = Date.now();
      await page.goto(request.form);
      const field = await page.waitForFunction(() => document.querySelector('input[name="altcha"]')?.value || null,
                                               null, { timeout: 600000 });
      const shown = Date.now() - start;
      const { solution } = JSON.parse(Buffer.from(await field.jsonValue(), "base64").toString());
      out.widget[cores].push({ ms: solution.time, counter: solution.counter, page: shown });
      await page.close();
    }
  }
  for (const rate of request.rates) {
    out.thread[rate] = [];
    for (let run = 0; run < request.runs; run++) {
      const page = await browser.newPage();
      await page.goto(request.blank);
      const devtools = await page.context().newCDPSession(page);
      await devtools.send("Emulation.setCPUThrottlingRate", { rate });
      out.thread[rate].push(await page.evaluate(async ({ lib, challenge }) => {
        const { solveChallenge, pbkdf2 } = await import(lib);
        const issued = await (await fetch(challenge)).json();
        const start = performance.now();
        const solution = await solveChallenge({ challenge: issued, deriveKey: pbkdf2.deriveKey, timeout: 0 });
        const solved = performance.now() - start;
        // Script alone, for how much the throttling slows what it reaches.
        const loopStart = performance.now();
        let sum = 0;
        for (let i = 0; i < 2e7; i++) sum += i;
        return { ms: solved, counter: solution.counter, loop: performance.now() - loopStart, sum };
      }, request));
      await page.close();
    }
  }
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(out));
