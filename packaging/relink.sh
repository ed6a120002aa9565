#!/bin/sh
# Links the gateway again from its own objects in this folder and the
# static nettle that is installed now (Debian's nettle-dev, or another
# build of it with -L), as nettle's LGPL allows:
#   sh /usr/lib/tovanel/relink/relink.sh [-L DIR] [OUTPUT]
# OUTPUT defaults to ./tovanel; install it over /usr/lib/cgi-bin/tovanel.
set -eu
here=$(dirname "$0")
search=""
if [ "${1:-}" = "-L" ]; then
  search="-L$2"
  shift 2
fi
output=${1:-./tovanel}
# shellcheck disable=SC2086
exec g++ -static -o "$output" "$here/main.cpp.o" "$here/libtovanel_core.a" "$here/libtovanel_common.a" \
  $search -l:libnettle.a
