#!/usr/bin/env bash
# Sets up, builds and runs every test (sanitizer build), side by side, after the layer check.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh --tests
# Every include of src/ points down the layers of layers.txt.
python3 tools/check_layers.py
cd build/test
ctest -j "$(nproc)" --output-on-failure --timeout 600
