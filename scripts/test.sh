#!/usr/bin/env bash
# Builds the library and its tests (normal, with the Python package), checks
# an install to a temporary prefix, builds and runs every test again with
# AddressSanitizer and UndefinedBehaviorSanitizer, runs the concurrency tests
# under ThreadSanitizer, then runs every fuzz target for a bounded time each
# (FUZZ_SECONDS, default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

# Each phase prints its wall-clock time, so the whole run can be kept
# within its budget.
phase() {
  local name=$1; shift
  local start=$SECONDS
  "$@"
  echo "phase $name: $((SECONDS - start)) s"
}

run_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCONN_BUILD_BENCH=ON "$@"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300)
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export CONN_CAPTURE_DIR=${CONN_CAPTURE_DIR:-$(mktemp -d)}

phase normal run_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCONN_BUILD_PYTHON=ON
# The install to a temporary prefix: installed tools start, consumers build.
phase install bash scripts/install-check.sh build
phase sanitizers run_build build-asan -DCMAKE_BUILD_TYPE=Debug -DCONN_SANITIZE=ON -DCONN_BUILD_BENCH=OFF -DCONN_BUILD_PYTHON=OFF
# The concurrency tests (connectors, TLS, service, multi-socket, ping) under
# ThreadSanitizer; any report fails the phase (suppressions: scripts/tsan.supp).
tsan_tests='^(BslLogFile|BslSettings|BslRWCString|BslReadersWritersLock|BslMutex|BslToken|CaptureHostile|ConnSnifferTest|ConnConnector|ConnService[A-Za-z]*|ServiceFixture|ConnTokenCheck|ConnSockAcceptor|ConnPipe|ConnInterface|ConnDirectSecured|MultiTest|MultiForms|PingTest|PingTls|PingMultiSocketTest|Ssl[A-Za-z]*|SyncTest|ConnReadAhead|ReadAheadTls|ConnSessionHostile|ConnOutputHostile|ExporterTest|ConnSoak[A-Za-z]*|SharedState[A-Za-z]*)\.'
run_tsan() {
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCONN_TSAN=ON -DCONN_BUILD_BENCH=OFF -DCONN_BUILD_TOOLS=OFF
  cmake --build build-tsan -j "$jobs" --target conn_tests
  (cd build-tsan && TSAN_OPTIONS="exitcode=66 suppressions=$PWD/../scripts/tsan.supp" \
    ctest --output-on-failure -j "$jobs" --timeout 300 -R "$tsan_tests")
}
phase tsan run_tsan
# Every parser a peer reaches, against mutated real traffic, for a bounded
# time per target.
FUZZ_SECONDS=${FUZZ_SECONDS:-30} phase fuzzing bash scripts/fuzz.sh
echo "phase total: $SECONDS s"
echo "all tests passed (normal, sanitizer and thread-sanitizer builds, fuzzing)"
