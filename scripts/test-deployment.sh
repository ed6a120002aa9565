#!/usr/bin/env bash
# The Debian package: builds it with CPack, checks what it holds, installs it
# on this machine (with apt-get, which brings its dependencies), runs the
# demo's one-shot submission against the installed gateway and blat, and
# removes the package again unless it was installed before.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
build=${TOVANEL_PACKAGE_BUILD:-build-package}
passed=0
check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    echo "deployment: FAILED: $what" >&2
    exit 1
  fi
}

scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVANEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" >/dev/null
rm -f "$build"/tovanel_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$PWD/$build"/tovanel_*.deb)
contents=$(dpkg-deb -c "$deb")
check "gateway in /usr/lib/cgi-bin" grep -Eq '^-rwxr-xr-x root/root .* \./usr/lib/cgi-bin/tovanel$' <<<"$contents"
check "blat in /usr/bin" grep -Eq '^-rwxr-xr-x root/root .* \./usr/bin/blat$' <<<"$contents"
check "settings file not readable by others" grep -Eq '^-rw-r----- root/root .* \./etc/tovanel/settings\.reg$' <<<"$contents"
check "settings file is a conffile" test "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = /etc/tovanel/settings.reg
check "deployment notes" grep -q '\./usr/share/doc/tovanel/deployment\.md$' <<<"$contents"

was_installed=no
dpkg-query -W -f='${Status}' tovanel 2>/dev/null | grep -q "install ok installed" && was_installed=yes
remove() {
  [ "$was_installed" = yes ] || DEBIAN_FRONTEND=noninteractive $SUDO apt-get purge -y -qq tovanel >/dev/null
}
trap remove EXIT
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "$deb" >/dev/null
check "settings file group is www-data" test "$(stat -c '%a %U %G' /etc/tovanel/settings.reg)" = "640 root www-data"
check "private message folder" test "$(stat -c '%a %U' /var/spool/tovanel)" = "700 www-data"
check "no daemon on port 80" test -z "$(ss -Hltn 'sport = :80')"

out=$(TOVANEL_GATEWAY=/usr/lib/cgi-bin/tovanel TOVANEL_BLAT=/usr/bin/blat scripts/demo.sh --once)
check "installed files: the thank-you page" grep -q '<h1>Thank you for your message</h1>' <<<"$out"
check "installed files: the mail" grep -q '^== Mail 001, from <ada@example.org> to <webmaster>$' <<<"$out"
check "installed files: the pairs" grep -q '^name = Ada Lovelace $' <<<"$out"
echo "deployment: $passed passed, 0 failed"
