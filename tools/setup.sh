#!/usr/bin/env bash
# Installs the Debian packages the build needs (only those missing), then configures and builds.
#   tools/setup.sh           the gateway, optimised, in build/release
#   tools/setup.sh --tests   the gateway and its tests, with ASan and UBSan, in build/test
set -euo pipefail
cd "$(dirname "$0")/.."

mode=release
[ "${1:-}" = "--tests" ] && mode=test

packages=(cmake ninja-build g++ pkg-config python3 libasio-dev libssl-dev zlib1g-dev
          nlohmann-json3-dev libtomlplusplus-dev libre2-dev libgtest-dev libgmock-dev)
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
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

jobs=$(nproc)
if [ "$mode" = release ]; then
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
