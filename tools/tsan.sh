#!/usr/bin/env bash
# Builds the tests of the code that threads share with ThreadSanitizer (build/tsan; the list is
# VESK_TSAN_TESTS in tests/CMakeLists.txt) and runs them: any report fails its test. The
# suppressions (tests/tsan.supp) cover OpenSSL's own internals only.
#   tools/tsan.sh            build and run
# Run tools/setup.sh --tests once before: it installs the packages.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${VESK_BUILD_JOBS:-$(nproc)}"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVESK_TSAN=ON >/dev/null
cmake --build build/tsan -j "$jobs"
cd build/tsan
ctest -j "$(nproc)" --output-on-failure --timeout 600
