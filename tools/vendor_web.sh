#!/usr/bin/env bash
# Fetches the xterm.js files that web/vendor/ serves unchanged from the npm registry and checks
# them against the versions, npm integrity hashes and file digests pinned in
# third_party/xterm/VERSIONS.
#   tools/vendor_web.sh           fetch, verify, then write web/vendor/ and the licence files
#   tools/vendor_web.sh --check   fetch, verify, and compare with the committed files only
# Nothing is written unless every pin holds. Needs npm, tar, openssl and sha256sum.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=write
[ "${1:-}" = "--check" ] && mode=check
pins=third_party/xterm/VERSIONS

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "vendor_web: $*" >&2; exit 1; }

# package <name> <version> <integrity>: fetch its tarball and check it twice, by what the
# registry reports and by hashing the bytes ourselves.
while read -r kind name version integrity; do
  [ "$kind" = package ] || continue
  mkdir -p "$work/$name"
  report=$(npm pack "$name@$version" --ignore-scripts --json --pack-destination "$work/$name" 2>/dev/null) ||
    fail "npm pack $name@$version failed"
  tarball=$(printf '%s' "$report" | python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["filename"])')
  reported=$(printf '%s' "$report" | python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["integrity"])')
  computed="sha512-$(openssl dgst -sha512 -binary "$work/$name/$tarball" | base64 -w0)"
  [ "$reported" = "$integrity" ] || fail "$name@$version: the registry reports $reported, pinned $integrity"
  [ "$computed" = "$integrity" ] || fail "$name@$version: the tarball hashes to $computed, pinned $integrity"
  tar -xzf "$work/$name/$tarball" -C "$work/$name"
  echo "vendor_web: $name@$version matches its pinned integrity"
done < "$pins"

# file <package> <path in the package> <path in the tree> <sha256>
while read -r kind name inner target digest; do
  [ "$kind" = file ] || continue
  source="$work/$name/package/$inner"
  [ -f "$source" ] || fail "$name has no $inner"
  actual=$(sha256sum "$source" | cut -d' ' -f1)
  [ "$actual" = "$digest" ] || fail "$name/$inner hashes to $actual, pinned $digest"
  if [ "$mode" = check ]; then
    cmp -s "$source" "$target" || fail "$target differs from $name/$inner"
  fi
done < "$pins"

if [ "$mode" = write ]; then
  while read -r kind name inner target digest; do
    [ "$kind" = file ] || continue
    mkdir -p "$(dirname "$target")"
    cp "$work/$name/package/$inner" "$target"
    echo "vendor_web: wrote $target"
  done < "$pins"
else
  echo "vendor_web: the committed files are the pinned ones"
fi
