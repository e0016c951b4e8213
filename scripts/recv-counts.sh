#!/bin/sh
# Receive calls (recvfrom, recvmsg) of conn-ping
# and conn-pingd, counted by strace on loopback: per identity-ping
# connection and per latency round (the difference of 21 rounds and 1
# round, over 20), client and service. Not part of the test command.
#
#   scripts/recv-counts.sh [TOOLS_DIR]     (default: build/tools)
set -eu
tools=${1:-build/tools}
command -v strace >/dev/null || { echo "recv-counts: strace is not installed" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Sums the receive calls in a strace -c summary.
receives() {
  awk '$NF ~ /^(recvfrom|recvmsg)$/ { n += $4 } END { print n + 0 }' "$1"
}

# One service run under strace with one client run: "client service".
measure() {
  strace -f -qq -c -e trace=recvfrom,recvmsg -o "$work/service.txt" \
    "$tools/conn-pingd" --port 0 --log-level 0 >"$work/pingd.out" 2>&1 &
  tracer=$!
  port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/.* plain \([0-9]*\) .*/\1/p' "$work/pingd.out")
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { echo "recv-counts: conn-pingd did not start" >&2; kill "$tracer"; exit 1; }
  rc=$(strace -qq -c -e trace=recvfrom,recvmsg -o "$work/client.txt" \
    "$tools/conn-ping" "$@" "127.0.0.1:$port" >/dev/null 2>&1; echo $?)
  [ "$rc" = 0 ] || echo "recv-counts: conn-ping $* exited with $rc" >&2
  pingd=$(pgrep -P "$tracer" | head -n 1)
  kill -TERM "$pingd"
  wait "$tracer" || true
  echo "$(receives "$work/client.txt") $(receives "$work/service.txt")"
}

set -- $(measure) && ping_c=$1 ping_s=$2
set -- $(measure --latency 1) && l1_c=$1 l1_s=$2
set -- $(measure --latency 21) && l21_c=$1 l21_s=$2
echo "identity ping connection: client $ping_c, service $ping_s"
echo "per latency round: client $(( (l21_c - l1_c) / 20 )).$(( (l21_c - l1_c) % 20 * 100 / 20 )), service $(( (l21_s - l1_s) / 20 )).$(( (l21_s - l1_s) % 20 * 100 / 20 ))"
