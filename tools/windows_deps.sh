#!/usr/bin/env bash
# Builds the libraries of the Windows program that Debian ships no mingw-w64 package of, from
# Debian's own source packages, static, once: into a cache folder outside the clone, one
# folder per library and version, which a later run (of any clone) takes as it is.
#   tools/windows_deps.sh    prints the cache folder, each library under <name>-<version>/
# Needs a deb-src entry for the system's suite (tools/setup.sh --windows adds one).
set -euo pipefail

cache="${VESK_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vesk-windows-deps}"
host=x86_64-w64-mingw32
jobs=${VESK_JOBS:-$(nproc)}
mkdir -p "$cache"

# The versions of a source package the entries offer, newest first.
source_versions() {
  apt-cache showsrc "$1" | awk -v n="$1" '$1 == "Package:" { p = $2 } $1 == "Version:" && p == n { print $2 }' |
    sort -u | sort -r -V
}

# Fetches and unpacks one version of a source package into `work`; prints the unpacked tree,
# or nothing when that version cannot be fetched (a mirror may list a version it does not
# serve).
fetch_source() {
  local name=$1 version=$2 work=$3
  (cd "$work" && apt-get source -qq "$name=$version" >/dev/null 2>&1) || return 0
  find "$work" -mindepth 1 -maxdepth 1 -type d -name "$name-*" | head -n 1
}

# OpenSSL 3: libssl.a, libcrypto.a and the headers, for mingw64.
build_openssl() {
  local src=$1 dest=$2
  (
    cd "$src"
    { CC=gcc-posix ./Configure mingw64 no-shared no-tests --cross-compile-prefix="$host-" \
        --prefix="$dest" --libdir=lib && make -j "$jobs" build_libs; } >build.log 2>&1 ||
      { tail -n 40 build.log >&2; exit 1; }
    mkdir -p "$dest/lib" "$dest/include"
    cp libssl.a libcrypto.a "$dest/lib/"
    cp -r include/openssl "$dest/include/"
  )
}

for name in openssl; do
  mapfile -t versions < <(source_versions "$name")
  [ ${#versions[@]} -gt 0 ] || { echo "windows deps: no source package $name (no deb-src entry?)" >&2; exit 1; }
  dest=""
  for version in "${versions[@]}"; do
    if [ -f "$cache/$name-$version/.built" ]; then dest="$cache/$name-$version"; break; fi
  done
  if [ -z "$dest" ]; then
    work=$(mktemp -d)
    for version in "${versions[@]}"; do
      src=$(fetch_source "$name" "$version" "$work")
      [ -n "$src" ] && break
      rm -rf "${work:?}"/*
    done
    [ -n "$src" ] || { echo "windows deps: no version of $name could be fetched" >&2; exit 1; }
    dest="$cache/$name-$version"
    echo "windows deps: building $name $version into $dest" >&2
    rm -rf "$dest"
    start=$(date +%s)
    "build_$name" "$src" "$dest"
    touch "$dest/.built"
    rm -rf "$work"
    echo "windows deps: $name $version built in $(( $(date +%s) - start )) s" >&2
  fi
  echo "$name=$dest"
done
