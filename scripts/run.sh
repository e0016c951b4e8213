#!/usr/bin/env bash
# Builds the library and its tools and runs the main job: the encoding
# demonstration, which writes a form to memory, prints each element and
# decodes it back.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs" --target conn-demo
./build/tools/conn-demo
