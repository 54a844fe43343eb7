#!/usr/bin/env bash
# Installs the Debian packages the build needs (only those missing), then configures and builds.
#   tools/setup.sh           the gateway, optimised, in build/release
#   tools/setup.sh --tests   the gateway and its tests, with ASan and UBSan, in build/test
#   tools/setup.sh --windows vesk.exe for 64-bit Windows, cross-built, in build/windows (the
#                            libraries with no mingw-w64 package are built once from Debian's
#                            source packages, see tools/windows_deps.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

mode=release
[ "${1:-}" = "--tests" ] && mode=test
[ "${1:-}" = "--windows" ] && mode=windows

sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo

if [ "$mode" = windows ]; then
  # Headers only from the host (Asio, JSON, TOML, GoogleTest's sources); everything compiled
  # comes from the mingw-w64 side. dpkg-dev unpacks the source packages.
  packages=(cmake ninja-build python3 make perl dpkg-dev g++-mingw-w64-x86-64-posix
            libz-mingw-w64-dev wine64 libasio-dev nlohmann-json3-dev libtomlplusplus-dev
            googletest)
else
  packages=(cmake ninja-build g++ pkg-config python3 libasio-dev libssl-dev zlib1g-dev
            nlohmann-json3-dev libtomlplusplus-dev libre2-dev libgtest-dev libgmock-dev)
fi
if [ "$mode" = test ]; then
  packages+=(clang-14 util-linux procps tzdata zbar-tools chromium python3-websockets curl
             openssl libxml2-utils git python3-cryptography strace)
  # The browser tests run on node with npm; a node that brings its own npm (another
  # distribution's package) is kept as it is.
  command -v node >/dev/null || packages+=(nodejs)
  command -v npm >/dev/null || packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

jobs=${VESK_JOBS:-$(nproc)}
if [ "$mode" = windows ]; then
  # `apt-get source` needs a deb-src entry: the system's own Debian entries, as source ones.
  if ! apt-get source --print-uris -qq openssl >/dev/null 2>&1; then
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
        $sudo tee /etc/apt/sources.list.d/vesk-deb-src.sources >/dev/null
    else
      grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
        $sudo tee /etc/apt/sources.list.d/vesk-deb-src.list >/dev/null
    fi
    echo "setup: added deb-src entries for the source packages"
    $sudo apt-get update -qq
  fi
  deps=$(bash tools/windows_deps.sh)
  openssl=$(sed -n 's/^openssl=//p' <<<"$deps")
  cmake -S . -B build/windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DOPENSSL_ROOT_DIR="$openssl" \
        -DVESK_TESTS="${VESK_WINDOWS_TESTS:-OFF}" >/dev/null
  # With the tests (tools/test.sh --windows): everything the build holds; else the program.
  if [ "${VESK_WINDOWS_TESTS:-OFF}" = ON ]; then
    cmake --build build/windows -j "$jobs"
  else
    cmake --build build/windows -j "$jobs" --target vesk
  fi
elif [ "$mode" = release ]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF -DVESK_WERROR=ON >/dev/null
  cmake --build build/release -j "$jobs"
else
  # playwright-core for the browser tests, as pinned by tests/browser/package-lock.json; it
  # drives Debian's chromium and downloads no browser of its own.
  (cd tests/browser && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
  cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVESK_SANITIZE=ON -DVESK_WERROR=ON >/dev/null
  cmake --build build/test -j "$jobs"
  # The pure modules must also build with clang 14 (libFuzzer, clang-tidy).
  CXX=clang++-14 cmake -S . -B build/pure -G Ninja -DVESK_PURE_ONLY=ON -DVESK_WERROR=ON >/dev/null
  cmake --build build/pure -j "$jobs"
fi
