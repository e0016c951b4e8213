// A minimal service for connection tests and benchmarks: each "PING_REQ"
// form's request-type value is answered with a "PING_RES" form carrying
// that value plus one, until the client goes.
#ifndef CONN_PLUS_ONE_SERVICE_H
#define CONN_PLUS_ONE_SERVICE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <ace/INET_Addr.h>
#include <ace/SOCK_Stream.h>

#include "Bsl/Bsl_TNLToken.h"
#include "Conn/Conn_Connector.h"
#include "Conn/Conn_ConnectorT.h"
#include "Conn/Conn_ElementNames.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_Pipe.h"
#include "Conn/Conn_Service.h"

namespace conn_test {

// A port of 127.0.0.1 that nobody listens on (bound once, then closed);
// 0 when no port could be had.
inline int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Raises the soft descriptor limit to `wanted`; false when the hard limit
// is lower.
inline bool raise_descriptor_limit(rlim_t wanted) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= wanted) return true;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < wanted) return false;
  lim.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// Whether the peer has closed `fd` (end of stream or reset) within `ms`;
// what arrives before is read and dropped.
inline bool closed_by_service(int fd, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left < 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) continue;
    char b[65536];
    ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

// A raw TCP connection to 127.0.0.1:`port` from `source` (another loopback
// address, for the per-address bounds); -1 on failure.
inline int connect_from(const std::string& source, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A token asking for "PING_SERVICE" on 127.0.0.1:`port`.
inline Bsl_TNLToken plus_one_token(int port, Bsl_TNLToken::SEC_TYPE security = Bsl_TNLToken::SEC_TYPE_PLAIN) {
  Bsl_TNLToken t(RWCString("grid"), Bsl_TNLToken::LINE_SPEED_FAST, security, Bsl_TNLToken::Token_Prop_None, false,
                 RWCString("grid"), RWCString("127.0.0.1"), port, port);
  t.SetRequestedService("PING_SERVICE");
  return t;
}

// The service's handler.
inline void plus_one(Conn_RealSession& s, const Conn_ServiceConnection&) {
  for (;;) {
    unsigned v = 0;
    {
      int st = -1;
      Conn_Form req(&s, CONN_INPUT, "PING_REQ", st);
      if (st != 0 || req.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, v) != 0) return;
    }
    int st = -1;
    Conn_Form rep(&s, CONN_OUTPUT, "PING_RES", st);
    if (st != 0) return;
    rep.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, v + 1, 0);
  }
}

// One request form on a connected connector; false when it cannot be sent.
inline bool send_request(Conn_Connector& c, unsigned v) {
  int st = -1;
  Conn_Form req(&c, CONN_OUTPUT, "PING_REQ", st);
  return st == 0 && req.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, v, 0) == 0;
}

// The answer to the request last sent, or 0.
inline unsigned read_answer(Conn_Connector& c) {
  int st = -1;
  Conn_Form rep(&c, CONN_INPUT, "PING_RES", st);
  unsigned a = 0;
  if (st != 0 || rep.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, a) != 0) return 0;
  return a;
}

// One request and its answer: the answer, or 0.
inline unsigned round_trip(Conn_Connector& c, unsigned v) { return send_request(c, v) ? read_answer(c) : 0; }

// What a real client sends when it connects (protocol exchanges, connect
// message, session header) and, with `request`, one request form after it,
// taken from a raw listener; empty when it cannot listen.
inline std::string recorded_client_bytes(bool request) {
  Conn_Sock_Acceptor listener;
  ACE_INET_Addr local(static_cast<u_short>(0), "127.0.0.1");
  if (listener.open(local, 1) != 0) return "";
  ACE_INET_Addr bound;
  listener.get_local_addr(bound);
  std::string bytes;
  std::thread reader([&] {
    ACE_SOCK_Stream s;
    ACE_Time_Value limit(5);
    if (listener.accept(s, nullptr, &limit) != 0) return;
    char b[4096];
    pollfd p{s.get_handle(), POLLIN, 0};
    while (::poll(&p, 1, 300) > 0) {
      ssize_t n = ::recv(s.get_handle(), b, sizeof b, 0);
      if (n <= 0) break;
      bytes.append(b, static_cast<size_t>(n));
    }
    s.close();
  });
  Conn_PlainConnector c(plus_one_token(bound.get_port_number()));
  c.SetOneTimeConnection();
  if (c.Connect("PING_SERVICE", "CONNECT_") == 0 && request) send_request(c, 5);
  reader.join();
  c.DisConnect();
  listener.close();
  return bytes;
}

}  // namespace conn_test

#endif
