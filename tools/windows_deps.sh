#!/usr/bin/env bash
# Builds the libraries of the Windows program that Debian ships no mingw-w64 package of, from
# Debian's own source packages, static, once: into a cache folder outside the clone, one
# folder per library and version, which a later run (of any clone) takes as it is.
#   tools/windows_deps.sh    prints "<name>=<folder>" for each library, its folder in the cache
#                            being <name>-<version>-r<recipe>/ (include/ and lib/)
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

# How each library is built; a change of recipe is a new folder in the cache.
recipe_openssl=2

# OpenSSL 3: libssl.a, libcrypto.a and the headers, for mingw64. It reads no configuration
# file by itself (no-autoload-config): on Windows its built-in folder would be a path that
# any local user may be able to create, and the program needs none.
build_openssl() {
  local src=$1 dest=$2 prefix=$3
  (
    cd "$src"
    { CC=gcc-posix ./Configure mingw64 no-shared no-tests no-autoload-config \
        --cross-compile-prefix="$host-" --prefix="$prefix" --libdir=lib &&
        make -j "$jobs" build_libs; } >build.log 2>&1 ||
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
  recipe_var="recipe_$name"
  recipe=${!recipe_var}
  for version in "${versions[@]}"; do
    if [ -f "$cache/$name-$version-r$recipe/.built" ]; then dest="$cache/$name-$version-r$recipe"; break; fi
  done
  if [ -z "$dest" ]; then
    work=$(mktemp -d)
    for version in "${versions[@]}"; do
      src=$(fetch_source "$name" "$version" "$work")
      [ -n "$src" ] && break
      rm -rf "${work:?}"/*
    done
    [ -n "$src" ] || { echo "windows deps: no version of $name could be fetched" >&2; exit 1; }
    dest="$cache/$name-$version-r$recipe"
    echo "windows deps: building $name $version into $dest" >&2
    start=$(date +%s)
    # Built beside its place and moved in whole: a run beside this one never takes half a build.
    building="$dest.building.$$"
    rm -rf "$building"
    "build_$name" "$src" "$building" "$dest"
    touch "$building/.built"
    rm -rf "$dest"
    mv "$building" "$dest"
    rm -rf "$work"
    echo "windows deps: $name $version built in $(( $(date +%s) - start )) s" >&2
  fi
  echo "$name=$dest"
done
