#!/usr/bin/env bash
# Builds the gateway and runs one sample submission through it, as a web
# server would, with a recording stand-in for the mailer; then shows the
# page, the message file and what the mailer was handed.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build >/dev/null

demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
mkdir "$demo/temp" "$demo/cgi-bin" "$demo/record"
cp build/tests/fixture-bin/blat "$demo/cgi-bin/blat"
cat > "$demo/settings.reg" <<'REG'
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\Public Domain\Blat]
"SMTP server"="127.0.0.1"

[HKEY_LOCAL_MACHINE\SOFTWARE\Tovanel]
"Allowed recipients"="webmaster"
REG

body='mailto=webmaster&subject=Hello%21&name=Bob&comment=Hi+there'
printf '%s' "$body" > "$demo/body"
(
  cd "$demo/cgi-bin"
  env -i PATH=/usr/bin:/bin TEMP="$demo/temp" TOVANEL_SETTINGS="$demo/settings.reg" \
    BLAT_RECORD_DIR="$demo/record" REQUEST_METHOD=POST \
    CONTENT_TYPE=application/x-www-form-urlencoded CONTENT_LENGTH=${#body} \
    "$OLDPWD/build/tovanel" < "$demo/body" > "$demo/page"
)

echo "== The form body (POST, ${#body} bytes)"
echo "$body"
echo
echo "== The page sent to the browser"
tr -d '\r' < "$demo/page"
echo
echo
for message in "$demo"/temp/Tovanel*.txt; do
  echo "== The message file $(basename "$message")"
  tr -d '\r' < "$message"
done
echo
echo "== The mailer's arguments, one a line"
tr '\0' '\n' < "$demo/record/args" | sed 's/^/  [/; s/$/]/'
echo
echo "== The mailer's report (tovanel.output)"
cat "$demo/temp/tovanel.output"
