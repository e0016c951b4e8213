// What the fuzz targets share: a quiet library, a service-side session
// over a socket pair that carries the input bytes (the library's own
// socket streams read them, as from a client), and the service's part of
// the connection handshake.
#ifndef CONN_FUZZ_SUPPORT_H
#define CONN_FUZZ_SUPPORT_H

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <ace/SOCK_Stream.h>

#include "Bsl/Bsl_LogFile.h"
#include "Bsl/Bsl_TNLToken.h"
#include "Conn/Conn_AcceptedSession.h"
#include "Conn/Conn_ConnectMsg.h"
#include "Conn/Conn_Limits.h"
#include "Conn/Conn_SessionHeaderMsg.h"

namespace conn_fuzz {

inline void quiet() {
  static bool once = [] {
    Bsl_LogFile::Instance().SetDefaultLogLevel(0);
    Bsl_LogFile::Instance().SetLogLevel(554, 0);
    // Payloads up to 1 MiB: the checks at the limit are the same, and the
    // fuzzer does not spend its time on huge allocations.
    Conn_Limits::SetMaxElementLength(1u << 20);
    return true;
  }();
  (void)once;
}

// A session over one end of a socket pair; the other end sent `data` and
// then shut its sending side (the peer's FIN). Whatever the session writes
// is read and dropped on a thread of its own, so no answer can block.
class PeerBytes {
public:
  PeerBytes(const uint8_t* data, size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    int big = 1 << 20;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    client_ = fds[1];
    size_t at = 0;
    while (at < size) {
      ssize_t n = ::send(client_, data + at, size - at, MSG_NOSIGNAL);
      if (n <= 0) std::abort();   // the buffer holds any input the fuzzer makes
      at += static_cast<size_t>(n);
    }
    ::shutdown(client_, SHUT_WR);
    drain_ = std::thread([fd = client_] {
      char sink[65536];
      while (::recv(fd, sink, sizeof sink, 0) > 0) {
      }
    });
    session_.reset(new Conn_AcceptedSession(new ACE_SOCK_Stream(fds[0])));
  }
  ~PeerBytes() {
    session_.reset();   // closes the service's end: the drain sees the end
    drain_.join();
    ::close(client_);
  }
  Conn_RealSession& session() { return *session_; }

private:
  int client_ = -1;
  std::thread drain_;
  std::unique_ptr<Conn_RealSession> session_;
};

// What the service learnt from the client's handshake.
struct Handshake {
  std::string service;
  unsigned int socketNumber = 0, joinId = 0, totalSockets = 0;
  bool multiSocket = false;
};

// The service's reads of a client's start, in the service's order: the
// protocol exchange ("CONNECT_", or "CONNSSL_"), the connect message of
// either kind, the second exchange, the session header with the
// multi-socket flag and the connection token; then the service's answer.
// True when the client's part was complete and valid.
inline bool service_handshake(Conn_RealSession& session, Handshake& h) {
  if (session.EstablishConnSession(0, "CONNECT_", "CONNSSL_") != 0) return false;
  int status = -1;
  char* name = nullptr;
  {
    Conn_ConnectMsg msg(&session, CONN_INPUT, name, h.socketNumber, h.joinId, h.totalSockets, status);
  }
  if (name) h.service = name;
  std::free(name);
  if (status != 0) return false;
  if (session.EstablishConnSession(0, "CONNECT_") != 0) return false;
  {
    Bsl_Version* conn = nullptr;
    Bsl_Version* general = nullptr;
    Conn_SessionHeaderMsg header(&session, CONN_INPUT, conn, general, h.multiSocket, status);
    session.SetPeerVersions(general, conn);
    Bsl_TNLToken* token = nullptr;
    if (status == 0) status = header.ReadToken(token);
    session.SetToken(token);
    if (token) (void)token->Serialize();
  }
  if (status != 0) return false;
  status = session.EstablishConnSession(1, "CONNECT_");
  if (status == 0) {
    Conn_SessionHeaderMsg answer(&session, CONN_OUTPUT, &Conn_RealSession::GetMyConnVersion(),
                                 &Conn_RealSession::GetMyGeneralVersion(), false, status);
    if (status == 0) status = answer.FlushFormAndEndForm();
  }
  return status == 0;
}

}  // namespace conn_fuzz

#endif
