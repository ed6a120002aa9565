// Fills forms that send files in Debian's chromium, headless: the visitor
// types, chooses files, and presses the form's button. Reads {"base": URL,
// "cases": [{"form": PATH, "fill": {FIELD: VALUE}, "files": {FIELD: FILE},
// "by": "form" | "script"}]} on standard input. A form sent "by": "form"
// leads to the answer's page: its status and H1 texts are reported. One sent
// by its page's script leaves what the script shows in #result, which is
// reported as it stands.
import { readFileSync } from "node:fs";

import { launchChromium } from "./headless.mjs";

async function sendByForm(page) {
  const [answer] = await Promise.all([
    page.waitForNavigation({ timeout: 30000 }),
    page.click("button[type=submit]"),
  ]);
  await page.waitForLoadState("load");
  return { status: answer.status(), h1: await page.locator("h1").allTextContents() };
}

async function sendByScript(page) {
  await page.click("button[type=submit]");
  const result = page.locator("#result");
  await result.filter({ hasText: /./ }).waitFor({ timeout: 30000 });
  return { result: JSON.parse(await result.textContent()) };
}

const request = JSON.parse(readFileSync(0, "utf8"));
const browser = await launchChromium();
const results = [];
try {
  for (const c of request.cases) {
    const page = await browser.newPage();
    await page.goto(request.base + c.form);
    for (const [field, value] of Object.entries(c.fill || {})) {
      await page.fill(`[name="${field}"]`, value);
    }
    for (const [field, file] of Object.entries(c.files || {})) {
      await page.setInputFiles(`[name="${field}"]`, file);
    }
    results.push(c.by === "script" ? await sendByScript(page) : await sendByForm(page));
    await page.close();
  }
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(results));
