#!/bin/sh
# Builds the fuzzing build once (the library as one static library with
# coverage, AddressSanitizer and UndefinedBehaviorSanitizer, see
# fuzz/CMakeLists.txt), makes the seed corpus from real traffic
# (fuzz/make_seeds.cpp) and runs every fuzz target fuzz/fuzz_*.cpp for a
# bounded time, several at once. Exits non-zero on any finding (crash,
# leak, sanitizer report, timeout or out-of-memory); the input is left in
# $FUZZ_DIR/artifacts/<target>/ and the target's output in
# $FUZZ_DIR/logs/<target>.log.
#   FUZZ_SECONDS  run time of each target (default 30)
#   FUZZ_JOBS     targets run at once (default: the number of processors)
#   FUZZ_DIR      work directory (default build-fuzz)
#   FUZZ_TARGETS  names of the targets to run (default: all)
set -eu
cd "$(dirname "$0")/.."
SECONDS_TO_RUN="${FUZZ_SECONDS:-30}"
WORK="${FUZZ_DIR:-build-fuzz}"
JOBS="${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}"

if ! command -v clang++ >/dev/null 2>&1 || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-14-dev
fi

start=$(date +%s)
cmake -S fuzz -B "$WORK" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$WORK" -j "$JOBS"
echo "fuzz build: $(( $(date +%s) - start )) s"

export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export ASAN_OPTIONS="detect_leaks=1"
rm -rf "$WORK/seeds"
"$WORK/make_seeds" "$WORK/seeds"

TARGETS="${FUZZ_TARGETS:-$(cd fuzz && ls fuzz_*.cpp | sed 's/\.cpp$//')}"
mkdir -p "$WORK/logs"
run_target() {
  t=$1
  mkdir -p "$WORK/corpus/$t" "$WORK/artifacts/$t" "$WORK/seeds/$t"
  # libFuzzer exits non-zero on a finding and leaves the input in artifacts/.
  "$WORK/$t" -max_total_time="$SECONDS_TO_RUN" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$WORK/artifacts/$t/" -print_final_stats=1 \
    "$WORK/corpus/$t" "$WORK/seeds/$t" >"$WORK/logs/$t.log" 2>&1
}

failed=0
running=0
pids=""
for t in $TARGETS; do
  [ -x "$WORK/$t" ] || { echo "no fuzz target $t"; exit 1; }
  ( if run_target "$t"; then echo "fuzz $t: ok ($(grep -m1 'stat::number_of_executed_units' "$WORK/logs/$t.log" | awk '{print $2}') runs)";
    else echo "fuzz $t: FINDING, see $WORK/logs/$t.log and $WORK/artifacts/$t/"; tail -40 "$WORK/logs/$t.log"; exit 1; fi ) &
  pids="$pids $!"
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then
    for p in $pids; do wait "$p" || failed=1; done
    pids=""
    running=0
  fi
done
for p in $pids; do wait "$p" || failed=1; done
echo "fuzz total: $(( $(date +%s) - start )) s"
exit $failed
