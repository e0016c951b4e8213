#!/bin/sh
# Builds the form-reader fuzz target with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer against the library sources and runs it for a
# bounded time. Exits non-zero on any finding (crash, leak, sanitizer
# report, timeout or out-of-memory).
#   FUZZ_SECONDS  run time (default 60)
#   FUZZ_DIR      work directory (default build-fuzz)
set -eu
cd "$(dirname "$0")/.."
SECONDS_TO_RUN="${FUZZ_SECONDS:-60}"
WORK="${FUZZ_DIR:-build-fuzz}"

if ! command -v clang++ >/dev/null 2>&1 || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-14-dev
fi

mkdir -p "$WORK/corpus" "$WORK/artifacts"
# The library's sources, as the library is built.
SOURCES="$(ls src/Bsl/*.cpp src/Conn/*.cpp src/CryptLib/*.cpp 2>/dev/null)"
LIBS="-lACE_SSL -lACE -lssl -lcrypto -lz -lpthread"
FLAGS="-std=c++17 -O1 -g -fno-omit-frame-pointer -Iinc -Isrc"

clang++ $FLAGS -fsanitize=address,undefined $SOURCES fuzz/make_seeds.cpp $LIBS -o "$WORK/make_seeds"
"$WORK/make_seeds" "$WORK/corpus"

clang++ $FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  $SOURCES fuzz/fuzz_form_reader.cpp $LIBS -o "$WORK/fuzz_form_reader"

# libFuzzer exits non-zero on a finding and leaves the input in artifacts/.
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
  "$WORK/fuzz_form_reader" -max_total_time="$SECONDS_TO_RUN" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$WORK/artifacts/" -print_final_stats=1 "$WORK/corpus"
