#!/usr/bin/env bash
# Runs the session and form benchmarks several times (and the tools'
# identity ping under strace once, scripts/bench-syscalls.sh) and prints one
# compact table of min / median / max per figure, contenders side by side.
#   scripts/bench.sh [build dir] [runs]
# Environment:
#   CONN_BENCH_CORES   two cores for client and service (default 2,3), the
#                      forms benchmark runs on the first; empty: no taskset
#   CONN_BENCH_SESSION arguments of bench_session (default: its own)
# Build first with -DCONN_BUILD_BENCH=ON (the protobuf rows need
# libprotobuf-dev and protobuf-compiler at configure time).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-3}
cores=${CONN_BENCH_CORES-2,3}
bin=$build/bench
for p in bench_session bench_protobuf; do
  [[ -x $bin/$p ]] || { echo "bench.sh: $bin/$p not built (configure with -DCONN_BUILD_BENCH=ON)" >&2; exit 2; }
done
pin=()
[[ -n $cores ]] && pin=(taskset -c "$cores")
pin1=()
[[ -n $cores ]] && pin1=(taskset -c "${cores%%,*}")

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

for ((i = 1; i <= runs; ++i)); do
  echo "bench.sh: bench_session run $i of $runs" >&2
  # shellcheck disable=SC2086
  "${pin[@]}" "$bin/bench_session" ${CONN_BENCH_SESSION:-} >"$out/session.$i" 2>"$out/session.$i.err" ||
    { cat "$out/session.$i.err" >&2; echo "bench.sh: bench_session failed" >&2; exit 1; }
done
# The tools' identity ping under strace, when both are there.
if [[ -x $build/tools/conn-ping && -x $build/tools/conn-pingd ]] && command -v strace >/dev/null; then
  echo "bench.sh: scripts/bench-syscalls.sh" >&2
  bash scripts/bench-syscalls.sh "$build" 10 >"$out/tools.1" || echo "bench.sh: bench-syscalls.sh failed" >&2
fi
for ((i = 1; i <= runs; ++i)); do
  echo "bench.sh: bench_protobuf --interleaved run $i of $runs" >&2
  "${pin1[@]}" "$bin/bench_protobuf" --interleaved >"$out/forms.$i" 2>"$out/forms.$i.err" ||
    { cat "$out/forms.$i.err" >&2; echo "bench.sh: bench_protobuf failed" >&2; exit 1; }
done
head -n 1 "$out/forms.1.err" >&2

python3 - "$out" "$runs" <<'EOF'
import statistics, sys, glob, collections
out, runs = sys.argv[1], int(sys.argv[2])
rows = collections.OrderedDict()
units = {}
for path in sorted(glob.glob(out + "/session.[0-9]*")) + glob.glob(out + "/tools.1") + sorted(glob.glob(out + "/forms.[0-9]*")):
    if path.endswith(".err"):
        continue
    for line in open(path):
        if line.startswith("#"):
            continue
        parts = line.split(None, 2)
        if len(parts) < 2:
            continue
        rows.setdefault(parts[0], []).append(float(parts[1]))
        units[parts[0]] = parts[2].strip() if len(parts) > 2 else ""
def fmt(v):
    return "%.3f" % v if abs(v) < 100 else "%.1f" % v
print("%-44s %10s %10s %10s  %s" % ("figure (%d runs)" % runs, "min", "median", "max", "unit"))
for key, vals in rows.items():
    print("%-44s %10s %10s %10s  %s" % (key, fmt(min(vals)), fmt(statistics.median(vals)), fmt(max(vals)), units[key]))
if not any(k.endswith(".protobuf") for k in rows):
    print("(no protobuf rows: bench_protobuf was built without protobuf)")
EOF
