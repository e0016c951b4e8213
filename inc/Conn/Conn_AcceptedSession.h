// The service side of a connection: a session over a socket a service has
// accepted, plain (ACE_SOCK_Stream) or TLS. A service holds one for each
// client and runs the handshake and its forms on it like any session.
#ifndef CONN_ACCEPTEDSESSION_H
#define CONN_ACCEPTEDSESSION_H

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <ace/INET_Addr.h>
#include <ace/SOCK_Stream.h>

#include "Conn/Conn_Pipe.h"
#include "Conn/Conn_RealSession.h"
#include "Conn/Conn_iHandleStream.h"
#include "Conn/Conn_oHandleBufferedStream.h"
#include "Conn/Conn_oHandleStream.h"

template <class Stream>
class Conn_AcceptedSessionT : public Conn_RealSession {
public:
  // Takes ownership of the connected `stream` (allocated with new). The
  // peer's address becomes GetPeerIP(); TCP_NODELAY is set.
  explicit Conn_AcceptedSessionT(Stream* stream_) : stream(stream_), connected(stream_ != nullptr) {
    GetSniffer().SetSession(Conn_Sniffer::GetNextSession());
    if (!stream) return;
    ACE_INET_Addr peer;
    if (stream->get_remote_addr(peer) == 0) {
      char text[INET6_ADDRSTRLEN + 1];
      if (peer.get_host_addr(text, sizeof text)) SetPeerIP(text);
    }
    SetTCPNoDelay();
  }
  ~Conn_AcceptedSessionT() override {
    Reset();   // streams go while the transport is still open
    close_transport();
    delete stream;
  }

  int IsConnected() override { return connected ? 1 : 0; }
  void* getACEHandle() override {
    return Conn_HandleToVoid(stream ? stream->get_handle() : ACE_INVALID_HANDLE);
  }
  char* GetPeerIP() override { return peerIP; }
  Stream* GetStream() { return stream; }
  // Drops the streams and gives up the socket without closing it (for a
  // connection that continues over another transport on the same socket).
  // The handle, or ACE_INVALID_HANDLE.
  ACE_HANDLE ReleaseHandle() {
    Reset();
    if (!stream) return ACE_INVALID_HANDLE;
    ACE_HANDLE h = stream->get_handle();
    stream->set_handle(ACE_INVALID_HANDLE);
    connected = false;
    return h;
  }

  Conn_oHandleStream* NewBlockingOutputStream() override { return new Conn_oHandleStreamT<Stream>(stream); }
  Conn_oHandleStream* NewBufferedOutputStream() override {
    Conn_oHandleBufferedStream<Stream>* s = new Conn_oHandleBufferedStream<Stream>(stream);
    if (nonBlocking) s->SetBlocking(true);
    return s;
  }
  Conn_iHandleStream* NewInputStream() override { return new Conn_iHandleStreamT<Stream>(stream); }

  int SetSendBufSize(int size) override { return set_option(SOL_SOCKET, SO_SNDBUF, size); }
  int SetRecvBufSize(int size) override { return set_option(SOL_SOCKET, SO_RCVBUF, size); }
  int SetTCPNoDelay() override { return set_option(IPPROTO_TCP, TCP_NODELAY, 1); }
  void SetBlocking(bool nonBlocking_) override {
    nonBlocking = nonBlocking_;
    if (!stream) return;
    if (nonBlocking) stream->enable(ACE_NONBLOCK);
    else stream->disable(ACE_NONBLOCK);
    if (outputStream) outputStream->SetBlocking(nonBlocking);
  }
  int SetTcpKeepAlive(unsigned long time, unsigned long interval) override {
    return SetTcpKeepAliveImpl(time, interval);
  }
  int SetTcpKeepAliveDefaultVal() override { return SetTcpKeepAliveDefaultValImpl(); }

protected:
  // Drops the streams (flushing while the socket is open), then closes it.
  int disconnect() override {
    Reset();
    TakeReadAhead();   // the connection ends: its unread bytes go with it
    return close_transport();
  }
  int close_transport() {
    if (!connected || !stream) return 0;
    connected = false;
    const int rc = stream->close();
    if (rc == -1) {
      // A TLS close that would block (a peer that reads nothing more leaves
      // no room for the close notice) keeps the descriptor open: closed
      // here, so that none is left behind and the peer sees the end.
      transport_of(*stream, 0).close();
      stream->set_handle(ACE_INVALID_HANDLE);
    }
    return rc;
  }
  // The socket under a TLS stream, or the plain stream itself.
  template <class S>
  static auto transport_of(S& s, int) -> decltype(s.peer()) { return s.peer(); }
  template <class S>
  static S& transport_of(S& s, long) { return s; }
  int set_option(int level, int option, int value) {
    ACE_HANDLE h = stream ? stream->get_handle() : ACE_INVALID_HANDLE;
    if (h == ACE_INVALID_HANDLE) return -1;
    return setsockopt(h, level, option, &value, sizeof value);
  }

  Stream* stream;
  bool connected;
  bool nonBlocking = false;
};

typedef Conn_AcceptedSessionT<ACE_SOCK_Stream> Conn_AcceptedSession;

#endif
