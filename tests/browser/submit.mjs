// Fills and submits forms in Debian's chromium, headless, and reports what
// the browser got back. Reads {"base": URL, "cases": [{"form": PATH,
// "fill": {FIELD: VALUE}}]} on standard input; writes one JSON result per
// case: the answer's status, Content-Type and raw bytes (base64), the H1 texts as shown,
// whether any script of the answer ran, and the dialogs it opened; the
// address shown at the end and, when the answer came through a redirect,
// that redirect's status and Location.
// A case may also give "url", the form's whole address instead of base and
// form; "files": {FIELD: FILE}, the files to choose; "reload": true, to reload the answer and report the H1 texts then;
// and "inPlace": true, for a page whose script sends the form and shows the
// answer in its element #answer: the result then holds that element's
// data-state and text instead of a page.
// Every result lists the requests the page made to /cgi-bin/: method, status
// (null without a response) and body (base64, null when none can be had).
import { readFileSync } from "node:fs";

import { launchChromium } from "./headless.mjs";

const request = JSON.parse(readFileSync(0, "utf8"));
const browser = await launchChromium();
const results = [];
try {
  for (const c of request.cases) {
    const page = await browser.newPage();
    const dialogs = [];
    page.on("dialog", (dialog) => {
      dialogs.push(dialog.message());
      dialog.dismiss();
    });
    const gatewayRequests = [];
    page.on("request", (r) => {
      if (new URL(r.url()).pathname.startsWith("/cgi-bin/")) gatewayRequests.push(r);
    });
    await page.goto(c.url || request.base + c.form);
    for (const [field, value] of Object.entries(c.fill)) {
      await page.fill(`[name="${field}"]`, value);
    }
    for (const [field, file] of Object.entries(c.files || {})) {
      await page.setInputFiles(`[name="${field}"]`, file);
    }
    let result;
    if (c.inPlace) {
      await page.click("button[type=submit]");
      const answer = page.locator("#answer[data-state]");
      await answer.waitFor({ timeout: 30000 });
      result = { state: await answer.getAttribute("data-state"), text: await answer.textContent() };
    } else {
      const [answer] = await Promise.all([
        page.waitForNavigation({ timeout: 30000 }),
        page.click("button[type=submit]"),
      ]);
      await page.waitForLoadState("load");
      const redirectedFrom = answer.request().redirectedFrom();
      const redirect = redirectedFrom ? await redirectedFrom.response() : null;
      result = {
        status: answer.status(),
        type: answer.headers()["content-type"],
        body: (await answer.body()).toString("base64"),
        h1: await page.locator("h1").allTextContents(),
        scriptRan: await page.evaluate(() => window.scriptRan === true),
        dialogs,
        url: page.url(),
        redirect: redirect ? { status: redirect.status(), location: redirect.headers().location } : null,
      };
      if (c.reload) {
        await page.reload({ waitUntil: "load" });
        result.reloadH1 = await page.locator("h1").allTextContents();
      }
    }
    result.gateway = [];
    for (const r of gatewayRequests) {
      const response = await r.response();
      const body = response ? await response.body().catch(() => null) : null;
      result.gateway.push({
        method: r.method(),
        status: response ? response.status() : null,
        body: body ? body.toString("base64") : null,
      });
    }
    results.push(result);
    await page.close();
  }
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(results));
