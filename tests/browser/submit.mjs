// Fills and submits forms in Debian's chromium, headless, and reports what
// the browser got back. Reads {"base": URL, "cases": [{"form": PATH,
// "fill": {FIELD: VALUE}}]} on standard input; writes one JSON result per
// case: the answer's status and raw bytes (base64), the H1 texts as shown,
// whether any script of the answer ran, and the dialogs it opened.
import { accessSync, constants, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

// playwright-core is installed in the build tree, not beside this file; the
// test names that node_modules in NODE_PATH, which require() honours and
// import does not.
const { chromium } = createRequire(import.meta.url)("playwright-core");

function chromiumOnPath() {
  if (process.env.TOVANEL_CHROMIUM) return process.env.TOVANEL_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    const candidate = path.join(dir || ".", "chromium");
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // Not in this folder.
    }
  }
  throw new Error("no chromium on PATH; set TOVANEL_CHROMIUM");
}

const request = JSON.parse(readFileSync(0, "utf8"));
const browser = await chromium.launch({
  executablePath: chromiumOnPath(),
  headless: true,
  // Without the network flags chromium keeps calling out, which this
  // machine's closed network refuses.
  args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
const results = [];
try {
  for (const c of request.cases) {
    const page = await browser.newPage();
    const dialogs = [];
    page.on("dialog", (dialog) => {
      dialogs.push(dialog.message());
      dialog.dismiss();
    });
    await page.goto(request.base + c.form);
    for (const [field, value] of Object.entries(c.fill)) {
      await page.fill(`[name="${field}"]`, value);
    }
    const [answer] = await Promise.all([
      page.waitForNavigation({ timeout: 30000 }),
      page.click("button[type=submit]"),
    ]);
    await page.waitForLoadState("load");
    results.push({
      status: answer.status(),
      body: (await answer.body()).toString("base64"),
      h1: await page.locator("h1").allTextContents(),
      scriptRan: await page.evaluate(() => window.scriptRan === true),
      dialogs,
    });
    await page.close();
  }
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(results));
