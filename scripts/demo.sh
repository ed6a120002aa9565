#!/usr/bin/env bash
# The demo: builds the gateway and blat, then serves a sample contact form
# from lighttpd on 127.0.0.1 and mails each submission through blat to an
# SMTP server of its own, which keeps every mail in a folder. Ctrl-C stops it.
#
# Usage: scripts/demo.sh [--once]
#   --once  submit the sample form once, print the page and the mail, and end
# TOVANEL_GATEWAY and TOVANEL_BLAT run other builds, such as the installed
# /usr/lib/cgi-bin/tovanel and /usr/bin/blat, instead of building.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${TOVANEL_GATEWAY:-}" ] || [ -z "${TOVANEL_BLAT:-}" ]; then
  scripts/install-deps.sh
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build >/dev/null
fi
exec /usr/bin/python3 scripts/demo.py --gateway "${TOVANEL_GATEWAY:-build/tovanel}" \
  --blat "${TOVANEL_BLAT:-build/blat}" "$@"
