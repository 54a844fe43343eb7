#!/usr/bin/env bash
# Sets up, builds and runs every test, side by side: the Linux tests (sanitizer build) after the
# layer check, then the Windows build's tests under Wine.
#   tools/test.sh            both
#   tools/test.sh --windows  the Windows build's tests only (tools/setup.sh --windows)
set -euo pipefail
cd "$(dirname "$0")/.."

windows_tests() {
  VESK_WINDOWS_TESTS=ON bash tools/setup.sh --windows
  # A scratch Wine prefix for this run, made once before the tests start side by side.
  local prefix
  prefix=$(mktemp -d "${TMPDIR:-/tmp}/vesk-wine.XXXXXX")
  export WINEPREFIX="$prefix"
  trap 'bash tools/wine.sh --stop || true; rm -rf "$WINEPREFIX"' EXIT
  # The prefix's set-up goes on after the first program ends: the tests start once it is done.
  bash tools/wine.sh cmd /c exit 0 >/dev/null 2>&1
  bash tools/wine.sh --wait
  # Then its server and services stay up for the whole run, started by a program of no output:
  # services started by a test would hold the test's output pipe open.
  bash tools/wine.sh --keep
  bash tools/wine.sh cmd /c exit 0 >/dev/null 2>&1 </dev/null
  ctest --test-dir build/windows -j "$(nproc)" --output-on-failure --timeout 600
  # vesk.exe end to end under Wine, driven by the Linux build's harness (tests/e2e_windows).
  if [ -f build/test/CTestTestfile.cmake ]; then
    cmake --build build/test --target vesk_win_fakes
    (cd build/test && ctest -L windows_e2e -j "$(nproc)" --output-on-failure --timeout 600)
  fi
}

if [ "${1:-}" = "--windows" ]; then
  windows_tests
  exit
fi

bash tools/setup.sh --tests
# Every include of src/ points down the layers of layers.txt.
python3 tools/check_layers.py
# The runs of vesk.exe under Wine wait for the Windows build (windows_tests).
(cd build/test && ctest -LE windows_e2e -j "$(nproc)" --output-on-failure --timeout 600)
windows_tests
