#!/usr/bin/env bash
# Builds the library and its tools and runs the main job: the echo service
# started on 127.0.0.1 and exercised over plain TCP and TLS (throwaway
# certificate), after the encoding demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs" --target conn-demo conn-echo
echo "== encoding: a form-like element sequence written to memory and decoded back"
./build/tools/conn-demo
echo
echo "== echo service and client over plain TCP and TLS on 127.0.0.1"
./build/tools/conn-echo
