// Session throughput and latency over loopback, each next to the raw
// socket doing the same in the same run:
//   bulk:  1 GiB as 16 MiB binary elements in forms (written with
//          CONN_DATA_ASSIGN, read with ReadBinaryValueIntoBuff) against
//          blocking send/recv of 256 KiB chunks;
//   ping:  a small request form and its reply form against a 4-byte
//          TCP ping-pong with TCP_NODELAY.
//   tls:   the same two over TLS, against the same bytes sent with the TLS
//          stream's own send_n/recv_n.
// Usage: bench_session [GiB] [round trips]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <ace/INET_Addr.h>
#include <ace/SOCK_Connector.h>

#include "../tests/CryptLib/TlsTestSupport.h"
#include "Conn/Conn_AcceptedSession.h"
#include "Conn/Conn_SSL_Acceptor.h"
#include "Conn/Conn_SSL_HandleStream.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_Pipe.h"

namespace {

typedef std::chrono::steady_clock Clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A connected pair of loopback sockets.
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

double raw_bulk(unsigned long long total) {
  ACE_SOCK_Stream a, b;
  if (!socket_pair(a, b)) return 0;
  const size_t chunk = 256 << 10;
  std::vector<char> out(chunk, 'x'), in(chunk);
  Clock::time_point t = Clock::now();
  std::thread rx([&] {
    unsigned long long got = 0;
    while (got < total) {
      ssize_t n = ::recv(b.get_handle(), in.data(), chunk, 0);
      if (n <= 0) break;
      got += static_cast<unsigned long long>(n);
    }
  });
  for (unsigned long long sent = 0; sent < total; sent += chunk)
    if (a.send_n(out.data(), chunk, MSG_NOSIGNAL) != static_cast<ssize_t>(chunk)) break;
  rx.join();
  double s = seconds_since(t);
  a.close();
  b.close();
  return static_cast<double>(total) / s;
}

template <class Session>
double session_bulk(Session& client, Session& service, unsigned long long total) {
  const unsigned long long element = 16ull << 20;
  std::vector<char> out(element, 'y'), in(element);
  const int forms = static_cast<int>(total / element);
  client.EstablishConnSession(1, "CONNECT_");
  Clock::time_point t = Clock::now();
  bool ok = true;
  std::thread rx([&] {
    if (service.EstablishConnSession(0, "CONNECT_") != 0) {
      ok = false;
      return;
    }
    for (int i = 0; i < forms; ++i) {
      int st = -1;
      Conn_Form f(&service, CONN_INPUT, "PING_RES", st);
      unsigned long long len = 0;
      if (st != 0 ||
          f.GetReader()->ReadBinaryValueIntoBuff(Conn_ElementConn_PingBandwidthBigData, in.data(), len, element) != 0 ||
          len != element) {
        ok = false;
        return;
      }
    }
  });
  for (int i = 0; i < forms; ++i) {
    int st = -1;
    Conn_Form f(&client, CONN_OUTPUT, "PING_RES", st);
    if (st != 0 || f.GetWriter()->WriteBinaryValue(Conn_ElementConn_PingBandwidthBigData, out.data(), element,
                                                   CONN_DATA_ASSIGN, 0) != 0) {
      ok = false;
      break;
    }
  }
  rx.join();
  double s = seconds_since(t);
  return ok ? static_cast<double>(forms) * static_cast<double>(element) / s : 0;
}

double raw_ping(int rounds) {
  ACE_SOCK_Stream a, b;
  if (!socket_pair(a, b)) return 0;
  std::thread echo([&] {
    char buf[4];
    for (int i = 0; i < rounds; ++i) {
      if (b.recv_n(buf, 4) != 4) return;
      b.send_n(buf, 4, MSG_NOSIGNAL);
    }
  });
  char buf[4] = {1, 2, 3, 4};
  Clock::time_point t = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    a.send_n(buf, 4, MSG_NOSIGNAL);
    if (a.recv_n(buf, 4) != 4) break;
  }
  double s = seconds_since(t);
  echo.join();
  a.close();
  b.close();
  return s / rounds * 1e6;
}

template <class Session>
double session_ping(Session& client, Session& service, int rounds) {
  client.EstablishConnSession(1, "CONNECT_");
  service.EstablishConnSession(1, "CONNECT_");
  service.GetOutputStream()->Flush();   // the client reads it before its first reply
  std::thread echo([&] {
    if (service.EstablishConnSession(0, "CONNECT_") != 0) return;
    for (int i = 0; i < rounds; ++i) {
      unsigned int v = 0;
      {
        int st = -1;
        Conn_Form req(&service, CONN_INPUT, "PING_REQ", st);
        if (st != 0 || req.GetReader()->ReadU32ValueWithDefault(Conn_ElementConn_PingRequestType, v, 0) != 0) return;
      }
      int st = -1;
      Conn_Form rep(&service, CONN_OUTPUT, "PING_RES", st);
      if (st != 0) return;
      rep.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, v + 1, 0);
    }
  });
  if (client.EstablishConnSession(0, "CONNECT_") != 0) {
    echo.join();
    return 0;
  }
  Clock::time_point t = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    {
      int st = -1;
      Conn_Form req(&client, CONN_OUTPUT, "PING_REQ", st);
      req.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, static_cast<unsigned>(i), 0);
    }
    int st = -1;
    Conn_Form rep(&client, CONN_INPUT, "PING_RES", st);
    unsigned int v = 0;
    if (st != 0 || rep.GetReader()->ReadU32ValueWithDefault(Conn_ElementConn_PingRequestType, v, 0) != 0 ||
        v != static_cast<unsigned>(i) + 1)
      break;
  }
  double s = seconds_since(t);
  echo.join();
  return s / rounds * 1e6;
}

// A connected TLS pair on loopback, made with throwaway certificates.
struct TlsPair {
  TlsPair() : pki(dir.path()), clientContext(Conn_SSL_Context::CLIENT) {
    if (acceptor.set_certificate(pki.path("server_chain.pem").c_str(), pki.path("server.key").c_str()) != 0 ||
        acceptor.open(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1")) != 0 ||
        clientContext.add_trusted_ca(pki.path("ca.pem").c_str()) != 0)
      return;
    ACE_INET_Addr bound;
    acceptor.get_local_addr(bound);
    server = acceptor.make_stream();
    int acceptRc = -1;
    std::thread t([&] { acceptRc = acceptor.accept(*server); });
    client = new Conn_SSL_Stream(&clientContext);
    client->set_host_name("localhost");
    Conn_SSL_Connector connector;
    int rc = connector.connect(*client, ACE_INET_Addr(bound.get_port_number(), "127.0.0.1"));
    t.join();
    ok = rc == 0 && acceptRc == 0;
    int one = 1;
    setsockopt(client->get_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(server->get_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  tls_test::TempDir dir;
  tls_test::Pki pki;
  Conn_SSL_Acceptor acceptor;
  Conn_SSL_Context clientContext;
  Conn_SSL_Stream* client = nullptr;
  Conn_SSL_Stream* server = nullptr;
  bool ok = false;
};

double tls_raw_bulk(unsigned long long total) {
  TlsPair p;
  if (!p.ok) return 0;
  const int chunk = 256 << 10;
  std::vector<char> out(chunk, 'x'), in(chunk);
  Clock::time_point t = Clock::now();
  std::thread rx([&] {
    for (unsigned long long got = 0; got < total; got += chunk)
      if (p.server->recv_n(in.data(), chunk) != chunk) break;
  });
  for (unsigned long long sent = 0; sent < total; sent += chunk)
    if (p.client->send_n(out.data(), chunk) != chunk) break;
  rx.join();
  double s = seconds_since(t);
  delete p.client;
  delete p.server;
  return static_cast<double>(total) / s;
}

double tls_raw_ping(int rounds) {
  TlsPair p;
  if (!p.ok) return 0;
  std::thread echo([&] {
    char buf[4];
    for (int i = 0; i < rounds; ++i) {
      if (p.server->recv_n(buf, 4) != 4) return;
      p.server->send_n(buf, 4);
    }
  });
  char buf[4] = {1, 2, 3, 4};
  Clock::time_point t = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    p.client->send_n(buf, 4);
    if (p.client->recv_n(buf, 4) != 4) break;
  }
  double s = seconds_since(t);
  echo.join();
  delete p.client;
  delete p.server;
  return s / rounds * 1e6;
}

template <class F>
double with_plain_sessions(F f) {
  ACE_SOCK_Stream* a = new ACE_SOCK_Stream();
  ACE_SOCK_Stream* b = new ACE_SOCK_Stream();
  if (!socket_pair(*a, *b)) return 0;
  Conn_AcceptedSession client(a), service(b);
  return f(client, service);
}

template <class F>
double with_tls_sessions(F f) {
  TlsPair p;
  if (!p.ok) return 0;
  Conn_SSL_AcceptedSession client(p.client), service(p.server);
  return f(client, service);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long gib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 20000;
  unsigned long long total = gib << 30;
  double raw = raw_bulk(total);
  double sess = with_plain_sessions(
      [&](Conn_AcceptedSession& c, Conn_AcceptedSession& s) { return session_bulk(c, s, total); });
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Bsl_LogFile::Instance().SetLogLevel(554, 2);   // large flushes are logged at level 3
  std::printf("bulk %llu GiB: raw socket %.2f GB/s, forms %.2f GB/s, ratio %.2f\n", gib, raw / 1e9, sess / 1e9,
              raw > 0 ? sess / raw : 0);
  double rawRtt = raw_ping(rounds);
  double sessRtt = with_plain_sessions(
      [&](Conn_AcceptedSession& c, Conn_AcceptedSession& s) { return session_ping(c, s, rounds); });
  std::printf("round trip (%d): raw 4-byte ping-pong %.1f us, request/reply forms %.1f us, ratio %.2f\n", rounds,
              rawRtt, sessRtt, rawRtt > 0 ? sessRtt / rawRtt : 0);
  double tlsRaw = tls_raw_bulk(total);
  double tlsSess = with_tls_sessions(
      [&](Conn_SSL_AcceptedSession& c, Conn_SSL_AcceptedSession& s) { return session_bulk(c, s, total); });
  std::printf("TLS bulk %llu GiB: raw TLS stream %.2f GB/s, forms %.2f GB/s, ratio %.2f\n", gib, tlsRaw / 1e9,
              tlsSess / 1e9, tlsRaw > 0 ? tlsSess / tlsRaw : 0);
  double tlsRawRtt = tls_raw_ping(rounds);
  double tlsSessRtt = with_tls_sessions(
      [&](Conn_SSL_AcceptedSession& c, Conn_SSL_AcceptedSession& s) { return session_ping(c, s, rounds); });
  std::printf("TLS round trip (%d): raw 4-byte ping-pong %.1f us, request/reply forms %.1f us, ratio %.2f\n",
              rounds, tlsRawRtt, tlsSessRtt, tlsRawRtt > 0 ? tlsSessRtt / tlsRawRtt : 0);
  return (raw > 0 && sess > 0 && rawRtt > 0 && sessRtt > 0 && tlsRaw > 0 && tlsSess > 0 && tlsRawRtt > 0 &&
          tlsSessRtt > 0)
             ? 0
             : 1;
}
