#!/usr/bin/env bash
# The demo: builds the gateway and blat, then serves the sample forms from
# lighttpd on 127.0.0.1 under the shipped settings file, and mails each
# submission through blat to an SMTP server of its own, which keeps every
# mail in a folder. Ctrl-C stops it.
#
# Usage: scripts/demo.sh [--once]
#   --once  submit the sample form once, print the page and the mail, and end
# TOVANEL_GATEWAY and TOVANEL_BLAT run other builds, such as the installed
# /usr/lib/cgi-bin/tovanel and /usr/bin/blat, instead of building.
set -euo pipefail
cd "$(dirname "$0")/.."

# A build folder of its own, without the tests, whose toolchain the demo
# does not install.
if [ -z "${TOVANEL_GATEWAY:-}" ] || [ -z "${TOVANEL_BLAT:-}" ]; then
  scripts/install-deps.sh --demo
  cmake -S . -B build-demo -G Ninja -DTOVANEL_BUILD_TESTS=OFF >/dev/null
  cmake --build build-demo --target tovanel blat >/dev/null
fi
exec /usr/bin/python3 scripts/demo.py --gateway "${TOVANEL_GATEWAY:-build-demo/tovanel}" \
  --blat "${TOVANEL_BLAT:-build-demo/blat}" "$@"
