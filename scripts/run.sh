#!/usr/bin/env bash
# Builds the library and its tools and runs the main job: the ping service
# (conn-pingd) on 127.0.0.1, plain and TLS with a throwaway certificate, and
# the ping client (conn-ping) against it: identity, latency, download and
# upload, over both, a transaction over TLS, an identity ping with the direct
# secured start on the plain port and a 4-socket download; then the echo
# service and the encoding demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs" --target conn-demo conn-echo conn-pingd conn-ping

dir=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

build/tools/conn-pingd --address 127.0.0.1 --port 0 --self-signed "$dir/cert.pem" >"$dir/pingd.out" 2>"$dir/pingd.log" &
pid=$!
for _ in $(seq 100); do grep -q listening "$dir/pingd.out" && break; sleep 0.1; done
read -r _ _ _ _ _ plain _ tls <"$dir/pingd.out"
echo "== ping service on 127.0.0.1: plain port $plain, TLS port $tls"
echo
echo "== conn-ping over plain TCP"
build/tools/conn-ping "127.0.0.1:$plain" --latency 10 --download 536870912 --upload 400000000
echo
echo "== conn-ping over TLS"
build/tools/conn-ping "127.0.0.1:$tls" --tls --ca "$dir/cert.pem" --certificate --latency 10 \
  --download 536870912 --upload 400000000 --transaction
echo
echo "== conn-ping with the direct secured start (CONNSSL_, then TLS) on the plain port"
build/tools/conn-ping "127.0.0.1:$plain" --connssl --ca "$dir/cert.pem"
echo
echo "== conn-ping: download over a 4-socket connection"
build/tools/conn-ping "127.0.0.1:$plain" --sockets 4 --download 536870912
echo
echo "== echo service and client over plain TCP and TLS"
build/tools/conn-echo
echo
echo "== encoding: a form-like element sequence written to memory and decoded back"
build/tools/conn-demo
