// Connected pairs on 127.0.0.1. BasicSocketPair, for reader tests over a
// real socket: the client side is a raw socket the test writes to; the
// service side a session (of type `Session`, made from the accepted
// socket) that reads the handshake. SessionPair: a session on each side.
#ifndef CONN_TEST_SOCKET_PAIR_H
#define CONN_TEST_SOCKET_PAIR_H

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <ace/INET_Addr.h>
#include <ace/SOCK_Connector.h>
#include <ace/SOCK_Stream.h>

#include "Conn/Conn_AcceptedSession.h"
#include "Conn/Conn_Service.h"

namespace conn_test {

// `c` connected to `s` through `acceptor` on a free port of 127.0.0.1
// (5 s each way at most); the acceptor is closed again.
inline bool connect_loopback(Conn_Sock_Acceptor& acceptor, ACE_SOCK_Stream& c, ACE_SOCK_Stream& s) {
  ACE_INET_Addr local(static_cast<u_short>(0), "127.0.0.1");
  if (acceptor.open(local, 1, AF_INET, 4, 0) != 0) return false;
  ACE_INET_Addr bound;
  acceptor.get_local_addr(bound);
  ACE_SOCK_Connector connector;
  ACE_Time_Value t(5);
  const bool ok = connector.connect(c, bound, &t) == 0 && acceptor.accept(s, nullptr, &t) == 0;
  if (ok) acceptor.close();
  return ok;
}

template <class Session>
struct BasicSocketPair {
  BasicSocketPair() {
    std::unique_ptr<ACE_SOCK_Stream> s(new ACE_SOCK_Stream());
    if (connect_loopback(acceptor, client, *s)) service.reset(new Session(s.release()));
  }
  ~BasicSocketPair() { client.close(); }
  BasicSocketPair(const BasicSocketPair&) = delete;
  BasicSocketPair& operator=(const BasicSocketPair&) = delete;

  bool send(const std::string& bytes) {
    ACE_Time_Value t(5);
    return client.send_n(bytes.data(), bytes.size(), &t) == static_cast<ssize_t>(bytes.size());
  }
  // The handshake of a peer of byte order `order` announcing `headerSize`,
  // read by the service.
  bool handshake(unsigned headerSize = 12, char order = 'L') {
    std::string h("CONNECT_", 8);
    h += order;
    for (int i = 0; i < 4; ++i) h += static_cast<char>(order == 'B' ? headerSize >> (8 * (3 - i)) : headerSize >> (8 * i));
    return send(h) && service->EstablishConnSession(0, "CONNECT_") == 0;
  }
  // Waits until the service socket holds `n` unread bytes (bounded).
  void wait_queued(size_t n) {
    for (int i = 0; i < 500 && queued() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  size_t queued() {
    int q = 0;
    return ioctl(service->GetStream()->get_handle(), FIONREAD, &q) == 0 ? static_cast<size_t>(q) : 0;
  }
  // The peer goes with a reset instead of an orderly close.
  void reset() {
    linger l{1, 0};
    setsockopt(client.get_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    client.close();
  }

  Conn_Sock_Acceptor acceptor;
  ACE_SOCK_Stream client;
  std::unique_ptr<Session> service;
};

using SocketPair = BasicSocketPair<Conn_AcceptedSession>;

// A connected pair of sockets on 127.0.0.1, each wrapped in a session.
struct SessionPair {
  SessionPair() {
    std::unique_ptr<ACE_SOCK_Stream> c(new ACE_SOCK_Stream()), s(new ACE_SOCK_Stream());
    if (!connect_loopback(acceptor, *c, *s)) return;
    client.reset(new Conn_AcceptedSession(c.release()));
    service.reset(new Conn_AcceptedSession(s.release()));
  }
  bool ok() const { return client && service; }
  // The session handshake, each side reading the other's before it answers.
  bool handshake() {
    client->EstablishConnSession(1, "CONNECT_");
    service->EstablishConnSession(1, "CONNECT_");
    client->GetOutputStream()->Flush();
    service->GetOutputStream()->Flush();
    int serviceRc = -1;
    std::thread t([&] { serviceRc = service->EstablishConnSession(0, "CONNECT_"); });
    int clientRc = client->EstablishConnSession(0, "CONNECT_");
    t.join();
    return clientRc == 0 && serviceRc == 0;
  }

  Conn_Sock_Acceptor acceptor;
  std::unique_ptr<Conn_AcceptedSession> client, service;
};

}  // namespace conn_test

#endif
