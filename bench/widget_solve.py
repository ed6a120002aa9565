"""The bot shield's solving time in headless chromium, for the shipped
"Proof of work cost": the gateway behind lighttpd issues the challenges
(tests/shield_site.py), bench/widget_solve.mjs solves them, and this prints
a Markdown table (docs/performance.md, "The bot shield's proof of work in
the browser", holds one).

    widget_solve.py --gateway GATEWAY --blat BLAT [--runs N]
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys

REPOSITORY = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPOSITORY, "tests"))
sys.path.insert(0, os.path.join(REPOSITORY, "tests", "browser"))
import browser_test  # noqa: E402
import shield_site  # noqa: E402

RATES = (1, 4, 6)
SHIPPED_COST = re.compile(r'^;?"Proof of work cost"="(\d+)"', re.M)


def shipped_cost():
    with open(os.path.join(REPOSITORY, "examples", "settings.reg"), encoding="utf-8") as f:
        found = SHIPPED_COST.search(f.read())
    if not found:
        sys.exit("widget_solve: examples/settings.reg names no \"Proof of work cost\"")
    return found.group(1)


def row(what, runs):
    times = sorted(r["ms"] for r in runs)
    per = statistics.median(r["ms"] / (r["counter"] + 1) for r in runs)
    return "| %s | %d | %.0f | %.0f | %.2f |" % (what, len(runs), statistics.median(times), times[-1], per)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--gateway", required=True)
    parser.add_argument("--blat", required=True)
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()
    browser_test.install_playwright()
    shield_site.install_widget_node()
    cost = shipped_cost()
    site = shield_site.ShieldSite(args.gateway, args.blat, {"Proof of work cost": cost})
    try:
        shutil.copy(os.path.join(shield_site.NODE_DIR, "node_modules", "altcha", "dist", "lib", "index.min.js"),
                    os.path.join(site.site.root, "altcha-lib.min.js"))
        site.site.add_file(site.site.root, "solve.html", "<!DOCTYPE html><title>solve</title>\n")
        request = {"form": site.url("/contact-shield.html"), "blank": site.url("/solve.html"),
                   "lib": site.url("/altcha-lib.min.js"), "challenge": site.url(shield_site.CHALLENGE),
                   "runs": args.runs, "rates": list(RATES)}
        done = subprocess.run(["node", os.path.join(REPOSITORY, "bench", "widget_solve.mjs")],
                              input=json.dumps(request), capture_output=True, text=True, check=False,
                              env=dict(os.environ, NODE_PATH=os.path.join(browser_test.NODE_DIR, "node_modules")))
        if done.returncode != 0:
            sys.exit("widget_solve.mjs failed: " + done.stderr)
        found = json.loads(done.stdout)
    finally:
        site.stop()
    chromium = subprocess.run(["chromium", "--version"], capture_output=True, text=True).stdout.strip()
    print("%s, %d cores, \"Proof of work cost\" %s, %d runs a row" % (chromium, os.cpu_count(), cost, args.runs))
    print()
    print("| how | runs | median ms | slowest ms | ms per derivation |")
    print("| --- | ---: | ---: | ---: | ---: |")
    print(row("the widget on the sample form, its workers, 1x (from the page's load)", found["widget"]))
    for rate in RATES:
        label = {1: "desktop", 4: "phone-like", 6: "slow phone-like"}[rate]
        print(row("one thread, DevTools CPU throttling %dx (%s, emulated)" % (rate, label), found["thread"][str(rate)]))


if __name__ == "__main__":
    main()
