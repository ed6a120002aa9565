// Fills forms that send files in Debian's chromium, headless: the visitor
// types, chooses files, and presses the form's button. Reads {"base": URL,
// "cases": [{"form": PATH, "fill": {FIELD: VALUE}, "files": {FIELD: FILE},
// "by": "form" | "script"}]} on standard input. A form sent "by": "form"
// leads to the answer's page: its status and H1 texts are reported. One sent
// by its page's script leaves what the script shows in #result, which is
// reported as it stands.
import { accessSync, constants, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

// playwright-core lives in the build tree: NODE_PATH names its node_modules,
// which require() honours and import does not.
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
const browser = await chromium.launch({
  executablePath: chromiumOnPath(),
  headless: true,
  // Without these chromium keeps calling out, which the closed network refuses.
  args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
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
