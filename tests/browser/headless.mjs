// Debian's chromium, started headless for the browser tests' scripts.
import { accessSync, constants } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

// playwright-core is installed in the build tree, not beside this file; the
// tests name that node_modules in NODE_PATH, which require() honours and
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

export function launchChromium() {
  return chromium.launch({
    executablePath: chromiumOnPath(),
    headless: true,
    // Without the network flags chromium keeps calling out, which this
    // machine's closed network refuses.
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
}
