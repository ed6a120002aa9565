// The bot shield's sample form in Debian's chromium, headless: the real
// widget fetches its challenge as the page loads and solves it. Reads
// {"cases": [{"url": FORM, "fill": {FIELD: VALUE}, "javascript": BOOL,
// "settle": SECONDS}]} on standard input. With javascript the case waits for
// the widget to put its solution in the form, then until settle seconds have
// passed since the page began to load, fills the fields and submits. Writes
// one JSON result per case: the answer's status and body (base64), the
// value the widget posted (null without script) and every request the page
// made to /cgi-bin/ (method, query, status, content type).
import { readFileSync } from "node:fs";

import { launchChromium } from "./headless.mjs";

const request = JSON.parse(readFileSync(0, "utf8"));
const browser = await launchChromium();
const results = [];
try {
  for (const c of request.cases) {
    const context = await browser.newContext({ javaScriptEnabled: c.javascript });
    const page = await context.newPage();
    const gatewayRequests = [];
    page.on("request", (r) => {
      if (new URL(r.url()).pathname.startsWith("/cgi-bin/")) gatewayRequests.push(r);
    });
    const loading = Date.now();
    await page.goto(c.url);
    let posted = null;
    if (c.javascript) {
      const field = await page.waitForFunction(() => document.querySelector('input[name="altcha"]')?.value || null,
                                               null, { timeout: 60000 });
      posted = await field.jsonValue();
    }
    const settled = loading + 1000 * (c.settle || 0) - Date.now();
    if (settled > 0) await page.waitForTimeout(settled);
    for (const [name, value] of Object.entries(c.fill)) {
      await page.fill(`[name="${name}"]`, value);
    }
    const [answer] = await Promise.all([
      page.waitForNavigation({ timeout: 30000 }),
      page.click("button[type=submit]"),
    ]);
    const result = { status: answer.status(), body: (await answer.body()).toString("base64"), posted, gateway: [] };
    for (const r of gatewayRequests) {
      const response = await r.response();
      result.gateway.push({
        method: r.method(),
        query: new URL(r.url()).search,
        status: response ? response.status() : null,
        type: response ? response.headers()["content-type"] || null : null,
      });
    }
    results.push(result);
    await context.close();
  }
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(results));
