// The ping client's measurements next to the raw socket doing the same in
// the same run, over loopback:
//   latency:  the mean of CheckLatency's rounds (no pause between rounds)
//             against a 4-byte TCP ping-pong with TCP_NODELAY;
//   download: CheckBandwidth of 64 MiB (connect, handshake, request and
//             payload, as the test times it: from the last request flush to
//             the last payload byte) against send/recv of the same bytes.
// The multi-socket download has no figure: it needs the multi-socket
// connector.
// Usage: bench_ping [latency rounds] [download runs]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <ace/INET_Addr.h>
#include <ace/SOCK_Connector.h>

#include "Conn/Conn_PingClient.h"
#include "Conn/Conn_PingService.h"
#include "Conn/Conn_Pipe.h"
#include "Conn/Conn_Service.h"

namespace {

typedef std::chrono::steady_clock Clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

bool socket_pair(ACE_SOCK_Stream& a, ACE_SOCK_Stream& b) {
  Conn_Sock_Acceptor acceptor;
  ACE_INET_Addr local(static_cast<u_short>(0), "127.0.0.1");
  if (acceptor.open(local, 1, AF_INET, 4, 0) != 0) return false;
  ACE_INET_Addr bound;
  acceptor.get_local_addr(bound);
  ACE_SOCK_Connector c;
  if (c.connect(a, bound) != 0 || acceptor.accept(b) != 0) return false;
  int one = 1;
  setsockopt(a.get_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(b.get_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

// Mean milliseconds of one 4-byte round trip.
double raw_ping_pong(int rounds) {
  ACE_SOCK_Stream a, b;
  if (!socket_pair(a, b)) return -1;
  std::thread echo([&] {
    char buf[4];
    for (int i = 0; i < rounds; ++i)
      if (b.recv_n(buf, 4) != 4 || b.send_n(buf, 4) != 4) break;
  });
  char out[4] = {'1', '2', '3', 0}, in[4];
  double total = 0;
  for (int i = 0; i < rounds; ++i) {
    Clock::time_point t = Clock::now();
    if (a.send_n(out, 4) != 4 || a.recv_n(in, 4) != 4) break;
    total += ms_since(t);
  }
  echo.join();
  a.close();
  b.close();
  return total / rounds;
}

// Milliseconds to move `bytes` from one socket to the other.
double raw_transfer(size_t bytes) {
  ACE_SOCK_Stream a, b;
  if (!socket_pair(a, b)) return -1;
  std::vector<char> out(256 << 10, 0), in(256 << 10);
  Clock::time_point t = Clock::now();
  std::thread rx([&] {
    size_t got = 0;
    while (got < bytes) {
      ssize_t n = b.recv(in.data(), in.size());
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  });
  for (size_t sent = 0; sent < bytes; sent += out.size())
    if (a.send_n(out.data(), std::min(out.size(), bytes - sent)) <= 0) break;
  rx.join();
  double ms = ms_since(t);
  a.close();
  b.close();
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  Conn_PingService ping;
  Conn_Service service;
  ping.Register(service);
  if (service.Listen("127.0.0.1", 0) != 0 || service.Start() != 0) return 1;
  int port = service.GetPort();
  Conn_PingClient::SetLatencyRoundPauseMs(0);
  Conn_PingClient client;

  Conn_ServerPingStatus st;
  if (client.CheckLatency("127.0.0.1", port, static_cast<unsigned>(rounds), st, nullptr, "plain") != PING_SUCCEEDED)
    return 1;
  double raw = raw_ping_pong(rounds);
  std::printf("latency, %d rounds:   CheckLatency mean %.4f ms (min %.4f, max %.4f)   raw 4-byte ping-pong %.4f ms\n",
              rounds, st.GetAvgReplyTime(), st.GetMinReplyTime(), st.GetMaxReplyTime(), raw);

  const unsigned int bytes = 64u << 20;
  double best = 1e30, bestRaw = 1e30;
  for (int i = 0; i < runs; ++i) {
    if (client.CheckBandwidth("127.0.0.1", port, bytes * 8u, st, "plain") != PING_SUCCEEDED || st.GetDataSize() != bytes)
      return 1;
    best = std::min(best, st.GetReplyTime() * 1000.0);
    bestRaw = std::min(bestRaw, raw_transfer(bytes));
  }
  std::printf("download, 64 MiB, best of %d: CheckBandwidth %.2f ms (%.0f MiB/s)   raw transfer %.2f ms (%.0f MiB/s)\n",
              runs, best, 64 / (best / 1000.0), bestRaw, 64 / (bestRaw / 1000.0));
  // The same 64 MiB over a 4-socket connection (every socket read at once).
  double bestMulti = 1e30;
  for (int i = 0; i < runs; ++i) {
    if (client.CheckBandwidthMultiSocket("127.0.0.1", port, bytes * 8u, 4, st, "plain") != PING_SUCCEEDED ||
        st.GetDataSize() != bytes)
      return 1;
    bestMulti = std::min(bestMulti, st.GetReplyTime() * 1000.0);
  }
  std::printf("download over 4 sockets, 64 MiB, best of %d: CheckBandwidthMultiSocket %.2f ms (%.0f MiB/s)   raw transfer "
              "(one socket) %.2f ms (%.0f MiB/s)\n",
              runs, bestMulti, 64 / (bestMulti / 1000.0), bestRaw, 64 / (bestRaw / 1000.0));
  service.Stop();
  return 0;
}
