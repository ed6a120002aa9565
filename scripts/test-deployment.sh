#!/usr/bin/env bash
# The Debian package: builds it with CPack, checks what it holds, installs it
# on this machine (with apt-get, which brings its dependencies), checks its
# manual pages, runs tovanel-admin check and a test mail through Postfix,
# runs the demo's one-shot submission against the installed gateway and
# blat, runs the daily timer's command and the cron.daily fallback once on
# a spool of every kind of file the gateway leaves, and then, unless it was
# installed before, removes it (the records stay) and purges it (they go).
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
check "tovanel-admin in /usr/sbin" grep -Eq '^-rwxr-xr-x root/root .* \./usr/sbin/tovanel-admin$' <<<"$contents"
check "settings file not readable by others" grep -Eq '^-rw-r----- root/root .* \./etc/tovanel/settings\.reg$' <<<"$contents"
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)
check "settings file is a conffile" grep -qx /etc/tovanel/settings.reg <<<"$conffiles"
check "cron.daily file is a conffile" grep -qx /etc/cron.daily/tovanel <<<"$conffiles"
check "the daily script in /usr/lib/tovanel" grep -Eq '^-rwxr-xr-x root/root .* \./usr/lib/tovanel/daily$' <<<"$contents"
check "the daily timer and its service" \
  test "$(grep -Ec '^-rw-r--r-- root/root .* \./lib/systemd/system/tovanel-daily\.(timer|service)$' <<<"$contents")" = 2
check "the cron.daily fallback" grep -Eq '^-rwxr-xr-x root/root .* \./etc/cron\.daily/tovanel$' <<<"$contents"
check "tmpfiles line without an age" \
  grep -qx 'd /var/spool/tovanel 0700 www-data www-data -' <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/tmpfiles.d/tovanel.conf)
check "deployment notes" grep -q '\./usr/share/doc/tovanel/deployment\.md$' <<<"$contents"
check "manual page tovanel(8)" grep -Eq '^-rw-r--r-- root/root .* \./usr/share/man/man8/tovanel\.8\.gz$' <<<"$contents"
check "manual page tovanel-admin(8)" grep -Eq '^-rw-r--r-- root/root .* \./usr/share/man/man8/tovanel-admin\.8\.gz$' <<<"$contents"
check "manual page blat(1)" grep -Eq '^-rw-r--r-- root/root .* \./usr/share/man/man1/blat\.1\.gz$' <<<"$contents"
check "copyright file" grep -Eq '^-rw-r--r-- root/root .* \./usr/share/doc/tovanel/copyright$' <<<"$contents"
check "the bot shield's widget" grep -Eq '^-rw-r--r-- root/root .* \./usr/share/tovanel/altcha/altcha\.min\.js$' <<<"$contents"
check "the widget's licence beside it" grep -Eq '^-rw-r--r-- root/root .* \./usr/share/tovanel/altcha/LICENSE\.txt$' <<<"$contents"
check "the sample form with the widget" grep -q '\./usr/share/doc/tovanel/examples/contact-shield\.html$' <<<"$contents"
check "changelog, gzipped" grep -Eq '^-rw-r--r-- root/root .* \./usr/share/doc/tovanel/changelog\.gz$' <<<"$contents"
check "recommends a local relay" test "$(dpkg-deb -f "$deb" Recommends)" = "postfix | mail-transport-agent"
check "postrm in the control files" test "$(dpkg-deb --ctrl-tarfile "$deb" | tar -t ./postrm)" = ./postrm
# blat's libcurl: built from Debian's curl source package, which the package
# names, or the system's shared one, which it depends on.
curl_facts=$build/curl/curl-source.txt
nettle_source=$(dpkg-query -W -f='${source:Package} (= ${source:Version})' nettle-dev)
check "gateway linked statically" file -b "$build/tovanel" | grep -q 'statically linked'
check "the gateway's objects for relinking with another nettle" \
  grep -Eq '^-rwxr-xr-x root/root .* \./usr/lib/tovanel/relink/relink\.sh$' <<<"$contents"
check "nettle's licence in the copyright file" \
  grep -qx 'License: LGPL-3+ or GPL-2+' <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/tovanel/copyright)
if [ -f "$curl_facts" ]; then
  curl_version=$(sed -n 's/^Version: //p' "$curl_facts")
  check "Static-Built-Using names the curl and nettle source packages" \
    test "$(dpkg-deb -f "$deb" Static-Built-Using)" = "curl (= $curl_version), $nettle_source"
  check "no dependency on a shared libcurl" test -z "$(dpkg-deb -f "$deb" Depends | grep -o 'libcurl[^,]*')"
  check "curl's licence in the copyright file" \
    grep -qx 'License: curl' <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/tovanel/copyright)
else
  check "depends on the system's libcurl" grep -q 'libcurl4' <<<"$(dpkg-deb -f "$deb" Depends)"
  check "no Static-Built-Using" test -z "$(dpkg-deb -f "$deb" Static-Built-Using)"
fi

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
check "daily timer enabled" test -L /etc/systemd/system/timers.target.wants/tovanel-daily.timer
check "daily units pass systemd-analyze verify" \
  systemd-analyze verify /lib/systemd/system/tovanel-daily.timer /lib/systemd/system/tovanel-daily.service
# The relinked gateway must be a gateway: it answers a method it refuses.
relinked=$(mktemp -d)
sh /usr/lib/tovanel/relink/relink.sh "$relinked/tovanel"
check "relinked from the shipped objects, the gateway answers" \
  grep -q '^Status: 405 Method Not Allowed' <<<"$(env -i REQUEST_METHOD=PUT TOVANEL_SETTINGS=/dev/null "$relinked/tovanel")"
rm -rf "$relinked"
check "tovanel-admin check: the shipped settings pass with the Sender warning alone" \
  grep -qx "settings OK, 1 warnings" <<<"$($SUDO tovanel-admin check 2>&1)"
check "tovanel-admin check, and test-mail through Postfix to the tests' SMTP server" \
  $SUDO /usr/bin/python3 tests/package_admin_test.py

check "copyright file in the machine-readable format" \
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' /usr/share/doc/tovanel/copyright
check "changelog names the package's version" \
  test "$(zcat /usr/share/doc/tovanel/changelog.gz | dpkg-parsechangelog -l - -S Version)" = "$(dpkg-deb -f "$deb" Version)"

# A manual page must render, through man(1) and mandoc's checker, without a
# single warning.
man_page_clean() {
  local page=$1 warnings
  [ "$(man -w "$2" "$3")" = "$page" ] || return 1
  warnings=$(MANWIDTH=80 man --warnings=w -l "$page" 2>&1 >/dev/null; zcat "$page" | mandoc -Tlint -W warning 2>&1)
  [ -z "$warnings" ] || { echo "$page: $warnings" >&2; return 1; }
  MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q "^NAME"
}
check "tovanel(8) renders without warnings" man_page_clean /usr/share/man/man8/tovanel.8.gz 8 tovanel
check "tovanel-admin(8) renders without warnings" man_page_clean /usr/share/man/man8/tovanel-admin.8.gz 8 tovanel-admin
check "blat(1) renders without warnings" man_page_clean /usr/share/man/man1/blat.1.gz 1 blat

if command -v systemd-tmpfiles >/dev/null; then
  # The installed line, pointed at a folder of the test's own.
  made=$(mktemp -d)
  sed "s#/var/spool/tovanel#$made/spool#" /usr/lib/tmpfiles.d/tovanel.conf >"$made/tovanel.conf"
  $SUDO systemd-tmpfiles --create "$made/tovanel.conf"
  check "tmpfiles line makes the private message folder" test "$(stat -c '%a %U %G' "$made/spool")" = "700 www-data www-data"
  $SUDO rm -rf "$made"
else
  echo "deployment: skipped: the tmpfiles line (no systemd-tmpfiles on this machine)"
fi

out=$(TOVANEL_GATEWAY=/usr/lib/cgi-bin/tovanel TOVANEL_BLAT=/usr/bin/blat scripts/demo.sh --once)
check "installed files: the thank-you page" grep -q '<h1>Thank you for your message</h1>' <<<"$out"
check "installed files: the page's charset" grep -q '^== The page sent to the browser (Content-Type: text/html; charset=utf-8)$' <<<"$out"
check "installed files: the mail, from Sender" grep -q '^== Mail 001, from <forms@example.org> to <webmaster>$' <<<"$out"
check "installed files: the visitor as Reply-To" grep -q '^Reply-To: ada@example.org$' <<<"$out"
check "installed files: the pairs" grep -q '^name = Ada Lovelace $' <<<"$out"

# The timer's command, and then the cron.daily file (which runs where
# systemd does not), once each on the installed spool: old records go with
# their folders and state lines, recent and waiting ones stay, and so do the
# files the gateway keeps, whatever their age.
spool=/var/spool/tovanel
saved=$(mktemp -d)
$SUDO cp -a "$spool/." "$saved/"
$SUDO find "$spool" -mindepth 1 -delete
plant() {
  $SUDO install -o www-data -g www-data -m 0600 /dev/null "$spool/$1"
  [ -z "${2:-}" ] || $SUDO touch -h -d "$2" "$spool/$1"
}
plant_spool() {
  plant Tovanel0101125-080000.txt '40 days ago'
  $SUDO install -d -o www-data -g www-data -m 0700 "$spool/Tovanel0101125-080000.files"
  plant Tovanel0101125-080000.files/report.pdf '40 days ago'
  plant Tovanel0101125-080001.txt '40 days ago'
  plant Tovanel1812126-101500.txt
  for name in tovanel.rate tovanel.state tovanel.key tovanel.used; do plant "$name" '400 days ago'; done
  printf '2025-01-01T08:00:00+0000\t%s\tmailed\tsent\trecipients=1\tfiles=1\n' Tovanel0101125-080000.txt |
    $SUDO tee "$spool/tovanel.state" >/dev/null
  printf '2025-01-01T08:00:01+0000\t%s\tnot mailed\tmailer\trecipients=1\tfiles=0\n' Tovanel0101125-080001.txt |
    $SUDO tee -a "$spool/tovanel.state" >/dev/null
  $SUDO touch -d '400 days ago' "$spool/tovanel.state"
}
daily_left="Tovanel0101125-080001.txt Tovanel1812126-101500.txt tovanel.key tovanel.rate tovanel.state tovanel.used "
exec_start=$(sed -n 's/^ExecStart=//p' /lib/systemd/system/tovanel-daily.service)
plant_spool
check "the timer's command runs" $SUDO $exec_start
check "the timer's command removes the old record and keeps the rest" \
  test "$(ls "$spool" | tr '\n' ' ')" = "$daily_left"
check "the timer's command drops the old record's state line" \
  test "$($SUDO cut -f2 "$spool/tovanel.state")" = Tovanel0101125-080001.txt
$SUDO find "$spool" -mindepth 1 -delete
plant_spool
check "cron.daily runs the same where systemd does not" $SUDO /etc/cron.daily/tovanel
check "cron.daily removes the old record and keeps the rest" test "$(ls "$spool" | tr '\n' ' ')" = "$daily_left"
$SUDO find "$spool" -mindepth 1 -delete
$SUDO cp -a "$saved/." "$spool/"
$SUDO rm -rf "$saved"

if [ "$was_installed" = no ]; then
  record=/var/spool/tovanel/Tovanel1812126-101500.txt
  $SUDO install -o www-data -g www-data -m 0600 /dev/null "$record"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get remove -y -qq tovanel >/dev/null
  check "remove keeps the records" test -f "$record"
  check "remove keeps the settings" test -f /etc/tovanel/settings.reg
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get purge -y -qq tovanel >/dev/null
  check "purge removes the message folder" test ! -e /var/spool/tovanel
  check "purge removes the settings" test ! -e /etc/tovanel/settings.reg
  check "purge removes the cron.daily file" test ! -e /etc/cron.daily/tovanel
  check "purge forgets the timer" test ! -e /etc/systemd/system/timers.target.wants/tovanel-daily.timer -a \
    ! -L /etc/systemd/system/tovanel-daily.timer
  trap - EXIT
else
  echo "deployment: skipped: remove and purge (tovanel was installed before this run)"
fi

echo "deployment: $passed passed, 0 failed"
