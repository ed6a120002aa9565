#!/usr/bin/env bash
# Fetches a Debian source package, with Debian's patches applied, into DEST,
# and writes DEST/PACKAGE-source.txt: the version, the .dsc file, its SHA-256
# and the unpacked folder.
#
# apt-get runs on a configuration of its own under DEST: a deb-src line for
# each suite of this machine's Debian release that its own sources name (the
# security suite among them, so that the newest security fix is what comes),
# with their keys, and lists and a cache of its own. The machine's sources,
# lists and cache are only read, never written.
#
# Usage: scripts/fetch-debian-source.sh PACKAGE VERSION DEST
# VERSION is a Debian version (0.0.5-3), or "newest" for the newest that the
# suites serve. Exits 0 when the source is in DEST; 3 when the archive could
# not be reached (apt-get update failed); 1, with the reason on standard
# error, when the source cannot be had otherwise (the version not served
# among them); 2 on a usage error.
set -euo pipefail

[ $# -eq 3 ] || { echo "usage: $0 PACKAGE VERSION DEST" >&2; exit 2; }
package=$1
want=$2
dest=$3
fail() {
  echo "fetch-debian-source: $package: $*" >&2
  exit 1
}
unreachable() {
  echo "fetch-debian-source: $package: $*" >&2
  exit 3
}

command -v apt-get >/dev/null || fail "no apt-get on this machine"
command -v dpkg-source >/dev/null || fail "no dpkg-source (dpkg-dev) to unpack the source package"
# shellcheck disable=SC1091
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$codename" ] || fail "/etc/os-release names no release"

mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
apt_dir=$dest/apt
rm -rf "$apt_dir"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d"

# The machine's own source files, where apt itself finds them.
eval "$(apt-config shell etc_dir Dir::Etc/d source_list Dir::Etc::sourcelist/f source_parts Dir::Etc::sourceparts/d)"
files=()
[ ! -f "$source_list" ] || files+=("$source_list")
for f in "$source_parts"/*.list "$source_parts"/*.sources; do
  [ -f "$f" ] && files+=("$f")
done
[ ${#files[@]} -gt 0 ] || fail "no apt sources under $etc_dir"

# One "URI SUITE COMPONENTS [signed-by=KEY]" line per binary entry whose
# suite is this release or one of its -updates, -security and the like.
entries=$(awk -v release="$codename" '
  function keep(types, uris, suites, comps, key, enabled,   nt, nu, ns, t, u, s, i, j, k, opt) {
    if (enabled == "no") return
    nt = split(types, t, " ")
    for (i = 1; i <= nt; i++) if (t[i] == "deb") break
    if (i > nt) return
    nu = split(uris, u, " ")
    ns = split(suites, s, " ")
    opt = key == "" ? "" : " [signed-by=" key "]"
    for (j = 1; j <= nu; j++)
      for (k = 1; k <= ns; k++)
        if (s[k] == release || index(s[k], release "-") == 1 || index(s[k], release "/") == 1)
          print "deb-src" opt " " u[j] " " s[k] " " comps
  }
  function flush() {
    if (types != "") keep(types, uris, suites, comps, key, enabled)
    types = uris = suites = comps = key = enabled = ""
  }
  FNR == 1 { flush(); deb822 = FILENAME ~ /\.sources$/ }
  /^[[:space:]]*#/ { next }
  deb822 && /^[[:space:]]*$/ { flush(); next }
  deb822 {
    name = tolower($1); sub(/:$/, "", name)
    value = $0; sub(/^[^:]*:[[:space:]]*/, "", value)
    if (name == "types") types = value
    else if (name == "uris") uris = value
    else if (name == "suites") suites = value
    else if (name == "components") comps = value
    else if (name == "signed-by") key = value
    else if (name == "enabled") enabled = tolower(value)
    next
  }
  $1 == "deb" {
    key = ""
    i = 2
    if ($2 ~ /^\[/) {
      options = ""
      for (; i <= NF; i++) { options = options " " $i; if ($i ~ /\]$/) break }
      if (match(options, /signed-by=[^] ]*/)) key = substr(options, RSTART + 10, RLENGTH - 10)
      i++
    }
    comps = ""
    for (j = i + 2; j <= NF; j++) comps = comps (comps == "" ? "" : " ") $j
    keep("deb", $i, $(i + 1), comps, key, "")
    types = ""
  }
  END { flush() }
' "${files[@]}")
[ -n "$entries" ] || fail "the apt sources name no suite of $codename"
grep -q -- "-security " <<<"$entries" || fail "the apt sources name no security suite of $codename"
printf '%s\n' "$entries" >"$apt_dir/sources.list"

cat >"$apt_dir/apt.conf" <<EOF
Dir::Etc::SourceList "$apt_dir/sources.list";
Dir::Etc::SourceParts "$apt_dir/sources.list.d";
Dir::State::Lists "$apt_dir/lists";
Dir::Cache "$apt_dir/cache";
APT::Sandbox::User "root";
Acquire::http::Timeout "30";
Acquire::https::Timeout "30";
EOF
export APT_CONFIG=$apt_dir/apt.conf

# apt-get update succeeds with a warning when a list cannot be fetched;
# without any list of its own there is nothing to look in.
apt-get -qq update >"$apt_dir/update.log" 2>&1 ||
  unreachable "apt-get update on the deb-src lines failed: $(tail -3 "$apt_dir/update.log")"
if ! find "$apt_dir/lists" -maxdepth 1 -name '*Sources*' | grep -q .; then
  unreachable "no deb-src list could be fetched: $(grep -m 1 '^[WE]:' "$apt_dir/update.log" || true)"
fi

# apt's own order, not sort -V, decides between Debian versions.
versions=$(apt-cache showsrc --only-source "$package" 2>/dev/null | sed -n 's/^Version: //p' | sort -u) || true
[ -n "$versions" ] || fail "no $package source package in the deb-src lists of $codename"
if [ "$want" = newest ]; then
  version=$(printf '%s\n' "$versions" |
    { best=""; while read -r v; do
        if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
      done; echo "$best"; })
else
  grep -qxF -- "$want" <<<"$versions" || fail "version $want is not served; the suites serve: $(tr '\n' ' ' <<<"$versions")"
  version=$want
fi

work=$dest/source
rm -rf "$work"
mkdir -p "$work"
(cd "$work" && apt-get -qq source "$package=$version" >"$apt_dir/source.log" 2>&1) ||
  fail "apt-get source $package=$version failed: $(tail -3 "$apt_dir/source.log")"
upstream=${version#*:}
upstream=${upstream%-*}
dsc=$work/${package}_${version#*:}.dsc
[ -f "$dsc" ] && [ -d "$work/$package-$upstream" ] ||
  fail "apt-get source left no ${package}_${version#*:}.dsc and $package-$upstream"
sha256=$(sha256sum "$dsc" | cut -d' ' -f1)
cat >"$dest/$package-source.txt" <<EOF
Version: $version
Dsc: $(basename "$dsc")
Dsc-SHA256: $sha256
Source-Dir: $work/$package-$upstream
EOF
echo "fetch-debian-source: $package $version ($(basename "$dsc"), SHA-256 $sha256)"
