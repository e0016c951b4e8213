#!/usr/bin/env bash
# Receive and send calls on TCP sockets per identity ping of the tools:
# conn-ping against conn-pingd over loopback, both under strace, the mean
# of N pings (a new conn-ping process and connection each). Only calls on
# TCP sockets are counted (strace -yy names each descriptor), so the
# programs' start-up reads of libraries and files do not count.
#   scripts/bench-syscalls.sh [build dir] [pings]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
pings=${2:-10}
tools=$build/tools
for p in conn-ping conn-pingd; do
  [[ -x $tools/$p ]] || { echo "bench-syscalls.sh: $tools/$p not built" >&2; exit 2; }
done
command -v strace >/dev/null || { echo "bench-syscalls.sh: strace not installed" >&2; exit 2; }

calls=recv,recvfrom,recvmsg,read,readv,send,sendto,sendmsg,write,writev
tmp=$(mktemp -d)
tracer=
cleanup() {
  if [[ -n $tracer ]] && kill -0 "$tracer" 2>/dev/null; then
    # The daemon is the tracer's child; SIGTERM stops it cleanly.
    for child in $(cat "/proc/$tracer/task/$tracer/children" 2>/dev/null); do kill -TERM "$child" 2>/dev/null || true; done
    wait "$tracer" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

strace -f -qq -yy -e trace="$calls" -e signal=none -o "$tmp/daemon.trace" \
  "$tools/conn-pingd" --address 127.0.0.1 --port 0 >"$tmp/daemon.out" 2>"$tmp/daemon.err" &
tracer=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^conn-pingd listening on .* plain \([0-9]*\) .*/\1/p' "$tmp/daemon.out")
  [[ -n $port ]] && break
  sleep 0.1
done
[[ -n $port ]] || { cat "$tmp/daemon.err" >&2; echo "bench-syscalls.sh: conn-pingd did not start" >&2; exit 1; }

# Counts of receive-like and send-like calls on TCP sockets in a trace.
count() {
  local recv send
  recv=$(grep -E '^[0-9]+ +(recv|recvfrom|recvmsg|read|readv)\([0-9]+<TCP' "$1" | wc -l)
  send=$(grep -E '^[0-9]+ +(send|sendto|sendmsg|write|writev)\([0-9]+<TCP' "$1" | wc -l)
  echo "$recv $send"
}

before=$(count "$tmp/daemon.trace")
crecv=0 csend=0
for ((i = 0; i < pings; ++i)); do
  strace -f -qq -yy -e trace="$calls" -e signal=none -o "$tmp/client.trace" \
    "$tools/conn-ping" "127.0.0.1:$port" >/dev/null 2>"$tmp/client.err" ||
    { cat "$tmp/client.err" >&2; echo "bench-syscalls.sh: conn-ping failed" >&2; exit 1; }
  read -r r s < <(count "$tmp/client.trace")
  crecv=$((crecv + r)) csend=$((csend + s))
done
sleep 0.3   # the daemon's connection threads see the last close
after=$(count "$tmp/daemon.trace")
read -r r0 s0 <<<"$before"
read -r r1 s1 <<<"$after"
awk -v n="$pings" -v cr="$crecv" -v cs="$csend" -v dr="$((r1 - r0))" -v ds="$((s1 - s0))" 'BEGIN {
  printf "%-34s %12.3f %s\n", "calls.tools.ping.client.recv", cr / n, "per connection"
  printf "%-34s %12.3f %s\n", "calls.tools.ping.client.send", cs / n, "per connection"
  printf "%-34s %12.3f %s\n", "calls.tools.ping.service.recv", dr / n, "per connection"
  printf "%-34s %12.3f %s\n", "calls.tools.ping.service.send", ds / n, "per connection"
}'
