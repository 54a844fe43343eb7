#!/usr/bin/env bash
# Sets up, builds and runs every test (sanitizer build), side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh --tests
cd build/test
ctest -j "$(nproc)" --output-on-failure --timeout 600
