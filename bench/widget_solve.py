"""The bot shield's solving time in headless chromium, for the shipped
"Proof of work cost" (the shipped settings file's, else the gateway's own
default, as the challenges name it): the gateway behind lighttpd issues them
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
# The widget's workers: as many as the machine's cores, then as a phone's
# four fast cores, then one.
CORES = (0, 4, 1)
SHIPPED_COST = re.compile(r'^"Proof of work cost"="(\d+)"', re.M)


def shipped_cost():
    """The shipped settings file's cost as {setting: value}; empty when it leaves the gateway's default."""
    with open(os.path.join(REPOSITORY, "examples", "settings.reg"), encoding="utf-8") as f:
        found = SHIPPED_COST.search(f.read())
    return {"Proof of work cost": found.group(1)} if found else {}


def row(what, runs, per_derivation=True):
    """A row: median and slowest solving time, median time per derivation (one thread only: workers share the
    counters), median time from the page's load."""
    times = sorted(r["ms"] for r in runs)
    per = "%.2f" % statistics.median(r["ms"] / (r["counter"] + 1) for r in runs) if per_derivation else "-"
    page = "%.0f" % statistics.median(r["page"] for r in runs) if "page" in runs[0] else "-"
    return "| %s | %d | %.0f | %.0f | %s | %s |" % (what, len(runs), statistics.median(times), times[-1], per, page)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--gateway", required=True)
    parser.add_argument("--blat", required=True)
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()
    browser_test.install_playwright()
    shield_site.install_widget_node()
    site = shield_site.ShieldSite(args.gateway, args.blat, shipped_cost())
    try:
        cost = site.challenge()[1]["parameters"]["cost"]
        shutil.copy(os.path.join(shield_site.NODE_DIR, "node_modules", "altcha", "dist", "lib", "index.min.js"),
                    os.path.join(site.site.root, "altcha-lib.min.js"))
        site.site.add_file(site.site.root, "solve.html", "<!DOCTYPE html><title>solve</title>\n")
        request = {"form": site.url("/contact-shield.html"), "blank": site.url("/solve.html"),
                   "lib": site.url("/altcha-lib.min.js"), "challenge": site.url(shield_site.CHALLENGE),
                   "runs": args.runs, "cores": list(CORES), "rates": list(RATES)}
        done = subprocess.run(["node", os.path.join(REPOSITORY, "bench", "widget_solve.mjs")],
                              input=json.dumps(request), capture_output=True, text=True, check=False,
                              env=dict(os.environ, NODE_PATH=os.path.join(browser_test.NODE_DIR, "node_modules")))
        if done.returncode != 0:
            sys.exit("widget_solve.mjs failed: " + done.stderr)
        found = json.loads(done.stdout)
    finally:
        site.stop()
    chromium = subprocess.run(["chromium", "--version"], capture_output=True, text=True).stdout.strip()
    print("%s, %d cores, \"Proof of work cost\" %d, %d runs a row" % (chromium, os.cpu_count(), cost, args.runs))
    print()
    print("| how | runs | median ms | slowest ms | ms per derivation | median ms from the page's load |")
    print("| --- | ---: | ---: | ---: | ---: | ---: |")
    for cores in CORES:
        workers = "%d workers (the machine's cores)" % os.cpu_count() if not cores else "%d worker%s (hardwareConcurrency %d)" % (
            cores, "s" if cores > 1 else "", cores)
        print(row("the widget on the sample form, %s, 1x" % workers, found["widget"][str(cores)], cores == 1))
    for rate in RATES:
        label = {1: "this machine", 4: "phone-like, emulated", 6: "slow phone-like, emulated"}[rate]
        print(row("one thread, DevTools CPU throttling %dx (%s)" % (rate, label), found["thread"][str(rate)]))
    print()
    print("A script loop of 20 million additions in the same throttled pages, for how much the throttling slows")
    print("script: " + ", ".join("%dx %.0f ms" % (rate, statistics.median(r["loop"] for r in found["thread"][str(rate)]))
                                for rate in RATES))


if __name__ == "__main__":
    main()
