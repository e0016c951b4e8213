// A client connector over one transport: plain TCP
// (Conn_ConnectorT<ACE_SOCK_Stream, ACE_SOCK_Connector>) or TLS
// (Conn_ConnectorT<Conn_SSL_Stream, Conn_SSL_Connector>, see
// Conn_ConnectorSecured.h). It resolves the server address from the token
// once, connects with its retry policy (three attempts with a pause after
// each failure, or one attempt in one-time mode), sets TCP_NODELAY, hands
// out the socket streams and closes the socket again.
#ifndef CONN_CONNECTORT_H
#define CONN_CONNECTORT_H

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <ace/INET_Addr.h>
#include <ace/SOCK_Connector.h>
#include <ace/SOCK_Stream.h>

#include "Bsl/Bsl_System.h"
#include "Conn/Conn_Connector.h"
#include "Conn/Conn_Interface.h"
#include "Conn/Conn_Pipe.h"
#include "Conn/Conn_iHandleStream.h"
#include "Conn/Conn_oHandleBufferedStream.h"
#include "Conn/Conn_oHandleStream.h"

// Capture and wait helpers of the connectors, compiled once in the library.
namespace conn_connector {
// A connection record ("Connection Starts" and the like) in the capture.
void sniff(Conn_Sniffer& sniffer, const char* text, int result);
// The pause after a failed connect attempt, in milliseconds (2000); tests
// may shorten it.
int retry_pause_ms();
void set_retry_pause_ms(int ms);
// The bound of a TLS client handshake together with its TCP connect, in
// milliseconds (30000), so that a service that accepts and never answers
// does not hold the caller; tests may shorten it.
int tls_handshake_timeout_ms();
void set_tls_handshake_timeout_ms(int ms);
// Waits up to `timeoutMs` for `fd` to become readable, restarting after
// signals: 1 readable, 0 time-out, -1 error.
int wait_readable(ACE_HANDLE fd, int timeoutMs);
// The text of a failed connect attempt's error: the system's text for an
// errno value, OpenSSL's for an OpenSSL error code (never strerror's
// "Unknown error" for those).
std::string error_text(int error);
}  // namespace conn_connector

// What differs between the plain and the TLS connector.
template <class Stream>
struct Conn_ConnectorTraits {
  static ACE_SOCK_Stream& socket(Stream& s) { return s; }
  static void configure_context() {}
  static void before_connect(Stream&, const Bsl_TNLToken&) {}
  static bool secured() { return false; }
  static unsigned int pending(Stream&) { return 0; }
  // The time-out of one connect attempt (null: the system's TCP bound).
  static const ACE_Time_Value* attempt_timeout(ACE_Time_Value&) { return nullptr; }
};

template <class Stream, class Connector>
class Conn_ConnectorT : public Conn_Connector {
public:
  explicit Conn_ConnectorT(const Bsl_TNLToken& t) : stream(nullptr), blocking(true) {
    SetToken(new Bsl_TNLToken(t));
    address.set(static_cast<u_short>(t.GetPort() & 0xFFFF), t.GetNextHost().data(), 1, t.GetNextHostAF());
    conn_log::write("src/Conn/Conn_ConnectorT", 5, "Conn_ConnectorT::Conn_ConnectorT", "hostname is %s, port is %d, address family is %d",
                        t.GetNextHost().data(), t.GetPort() & 0xFFFF, t.GetNextHostAF());
    Conn_ConnectorTraits<Stream>::configure_context();
  }
  ~Conn_ConnectorT() override {
    if (stream) Conn_RealSession::DisConnect();
  }

  unsigned int hasMoreData() override;
  bool isSecured() override {
    if (Conn_ConnectorTraits<Stream>::secured()) conn_log::write("src/Conn/Conn_ConnectorT", 5, "Conn_ConnectorT::isSecured", "isSecured");
    return Conn_ConnectorTraits<Stream>::secured();
  }
  int IsConnected() override { return stream != nullptr ? 1 : 0; }
  Conn_oHandleStream* NewBlockingOutputStream() override {
    return stream ? new Conn_oHandleStreamT<Stream>(stream) : nullptr;
  }
  Conn_oHandleStream* NewBufferedOutputStream() override {
    if (!stream) return nullptr;
    Conn_oHandleBufferedStream<Stream>* s = new Conn_oHandleBufferedStream<Stream>(stream);
    if (!blocking) s->SetBlocking(true);
    return s;
  }
  Conn_iHandleStream* NewInputStream() override { return stream ? new Conn_iHandleStreamT<Stream>(stream) : nullptr; }
  int SetSendBufSize(int size) override {
    if (set_option(SOL_SOCKET, SO_SNDBUF, size) == 0) return 0;
    conn_log::write("src/Conn/Conn_ConnectorT", 3, "Conn_ConnectorT::SetSendBufSize", "error in setting send buffer size");
    return -1;
  }
  int SetRecvBufSize(int size) override {
    if (set_option(SOL_SOCKET, SO_RCVBUF, size) == 0) return 0;
    conn_log::write("src/Conn/Conn_ConnectorT", 3, "Conn_ConnectorT::SetRecvBufSize", "error in setting recv buffer size");
    return -1;
  }
  int SetTCPNoDelay() override {
    if (set_option(IPPROTO_TCP, TCP_NODELAY, 1) == 0) return 0;
    conn_log::write("src/Conn/Conn_ConnectorT", 4, "Conn_ConnectorT::SetTCPNoDelay", "SetTCPNoDelay: error in set_option");
    return -1;
  }
  void SetBlocking(bool nonBlocking) override {
    if (stream) {
      if (nonBlocking) stream->enable(ACE_NONBLOCK);
      else stream->disable(ACE_NONBLOCK);
    }
    if (outputStream) outputStream->SetBlocking(nonBlocking);
    blocking = !nonBlocking;
  }
  int SetTcpKeepAlive(unsigned long time, unsigned long interval) override {
    return SetTcpKeepAliveImpl(time, interval);
  }
  int SetTcpKeepAliveDefaultVal() override { return SetTcpKeepAliveDefaultValImpl(); }
  int Validate() override {
    int rc = Connect("PING_SERVICE", "CONNECT_");
    DisConnect();
    return rc;
  }
  // -1 readable, 0 after 1 s without data, else the error number.
  int Select() override {
    int rc = conn_connector::wait_readable(handle(), 1000);
    if (rc > 0) return -1;
    if (rc == 0) return 0;
    return errno ? errno : -2;
  }
  char* GetPeerIP() override { return peerIP; }
  Stream* GetStream() { return stream; }
  const ACE_INET_Addr& GetServerAddress() const { return address; }

protected:
  int connect() override;
  int disconnect() override;
  void* getACEHandle() override { return Conn_HandleToVoid(handle()); }
  virtual int open_stream_pre_connect();

  ACE_HANDLE handle() { return stream ? Conn_ConnectorTraits<Stream>::socket(*stream).get_handle() : ACE_INVALID_HANDLE; }
  int set_option(int level, int option, int value) {
    ACE_HANDLE h = handle();
    if (h == ACE_INVALID_HANDLE) return -1;
    return setsockopt(h, level, option, &value, sizeof value);
  }
  // One attempt of the connector object (TCP connect, and TLS handshake).
  int attempt();
  void record_peer();

  Stream* stream;
  Connector connector;
  ACE_INET_Addr address;
  bool blocking;
};

// ==== implementation ====

template <class Stream, class Connector>
int Conn_ConnectorT<Stream, Connector>::open_stream_pre_connect() {
  conn_log::write("src/Conn/Conn_ConnectorT", 7, "Conn_ConnectorT::open_stream_pre_connect", "open stream pre connect");
  ACE_SOCK_Stream& sock = Conn_ConnectorTraits<Stream>::socket(*stream);
  int rc = sock.open(SOCK_STREAM, address.get_type(), 0, 0);
  conn_log::write("src/Conn/Conn_ConnectorT", 7, "Conn_ConnectorT::open_stream_pre_connect", "Calling enable fast path on socket %d",
                      static_cast<int>(sock.get_handle()));
  Bsl_SocketWrapper::EnableSIOFastPath(sock.get_handle());
  return rc;
}

template <class Stream, class Connector>
int Conn_ConnectorT<Stream, Connector>::attempt() {
  ACE_Time_Value bound;
  return connector.connect(*stream, address, Conn_ConnectorTraits<Stream>::attempt_timeout(bound), ACE_Addr::sap_any,
                           0, 0, 0);
}

template <class Stream, class Connector>
void Conn_ConnectorT<Stream, Connector>::record_peer() {
  char text[INET6_ADDRSTRLEN + 1];
  if (address.get_host_addr(text, sizeof text)) SetPeerIP(text);
}

template <class Stream, class Connector>
int Conn_ConnectorT<Stream, Connector>::connect() {
  static const char* F = "Conn_ConnectorT::connect";
  conn_log::write("src/Conn/Conn_ConnectorT", 5, F, "Connector::connect");
  if (stream) disconnect();
  stream = new Stream();
  sniffer.SetSession(Conn_Sniffer::GetNextSession());
  conn_connector::sniff(sniffer, "Connection Starts", 0);
  if (open_stream_pre_connect() == -1)
    conn_log::write("src/Conn/Conn_ConnectorT", 4, F, "Open stream before connect failed, will not set socket options.");
  Conn_ConnectorTraits<Stream>::before_connect(*stream, *token);
  int result;
  int err = 0;
  if (!oneTimeConnection) {
    result = 1;
    for (int i = 0; i < 3; ++i) {
      if (attempt() == 0) {
        result = 0;
        break;
      }
      err = errno;
      conn_log::write("src/Conn/Conn_ConnectorT", 4, F,
                          "Problem in connect, errno=%d, %s, retrying. Note: this probably not a problem in conn, its "
                          "most likely faulty configuration or network issues.",
                          err, conn_connector::error_text(err).c_str());
      // The failed attempt's socket is closed before the next one opens its own.
      Conn_ConnectorTraits<Stream>::socket(*stream).close();
      std::this_thread::sleep_for(std::chrono::milliseconds(conn_connector::retry_pause_ms()));
      if (i < 2) {
        delete stream;
        stream = new Stream();
        open_stream_pre_connect();
        Conn_ConnectorTraits<Stream>::before_connect(*stream, *token);
      }
    }
  } else {
    conn_log::write("src/Conn/Conn_ConnectorT", 7, F, "Quick mode on, trying to connect only once");
    result = attempt();
    err = errno;
  }
  if (result != 0) {
    // The numeric address and port: no reverse lookup, and the address
    // actually tried.
    char text[250];
    address.addr_to_string(text, sizeof text, 1);
    conn_log::write("src/Conn/Conn_ConnectorT", 3, F,
                        "Error in Connect to server %s, error=%d, %s. Note: this probably not a problem in conn, its "
                        "most likely faulty configuration or network issues.",
                        text, err, conn_connector::error_text(err).c_str());
    Conn_Interface::GetInterface()->RaiseEvent_OnConnectError();
    Conn_ConnectorTraits<Stream>::socket(*stream).close();   // no descriptor left behind
    delete stream;
    stream = nullptr;
  } else {
    if (set_option(IPPROTO_TCP, TCP_NODELAY, 1) != 0) conn_log::write("src/Conn/Conn_ConnectorT", 4, F, "error in set_option");
    if (Conn_ConnectorTraits<Stream>::socket(*stream).disable(ACE_NONBLOCK) == -1)
      conn_log::write_os("src/Conn/Conn_ConnectorT", 4, F, errno, "Error setting block ");
    blocking = true;
    record_peer();
    conn_log::write("src/Conn/Conn_ConnectorT", 5, F, "Connector::Connect After connection");
  }
  conn_connector::sniff(sniffer, token ? token->Serialize().data() : "", result);
  conn_connector::sniff(sniffer, result == 0 ? "Conn Connector Connected Successfully" : "Conn Connector Failed to Connect",
                        result);
  return result;
}

template <class Stream, class Connector>
int Conn_ConnectorT<Stream, Connector>::disconnect() {
  conn_log::write("src/Conn/Conn_ConnectorT", 7, "Conn_ConnectorT::disconnect", "Connector::disconnect");
  // The streams go first, while the transport is open: a buffered stream
  // sends what it still holds.
  SetSecmTokenSent(false);
  Reset();
  TakeReadAhead();   // unread bytes of this connection never reach the next one
  int result = 0;
  if (stream) {
    if (stream->close() == -1) {
      conn_log::write("src/Conn/Conn_ConnectorT", 3, "Conn_ConnectorT::disconnect", "ERROR in disconnect errno %d", errno);
      result = -1;
    }
    delete stream;
    stream = nullptr;
  }
  conn_connector::sniff(sniffer, result == 0 ? "Socket Disconnected with success" : "Socket Disconnected with error",
                        result);
  return result;
}

template <class Stream, class Connector>
unsigned int Conn_ConnectorT<Stream, Connector>::hasMoreData() {
  if (!Conn_ConnectorTraits<Stream>::secured()) return 0;
  static const char* F = "Conn_ConnectorT::hasMoreData";
  conn_log::write("src/Conn/Conn_ConnectorT", 5, F, "in has more data");
  if (!IsConnected()) {
    conn_log::write("src/Conn/Conn_ConnectorT", 5, F, "DEBUG PATCH OUTPUT socket disconnected");
    return 0;
  }
  // Bytes the input stream has read ahead are data not yet read too.
  conn_handle_stream::ReadAhead* ahead = conn_handle_stream::read_ahead_of(inputStream);
  if ((ahead && ahead->buffered() != 0) || ReadAheadCarried() != 0) return 1;
  unsigned int pending = Conn_ConnectorTraits<Stream>::pending(*stream);
  if (pending) {
    conn_log::write("src/Conn/Conn_ConnectorT", 5, F, "DEBUG PATCH OUTPUT number of bytes left on ssl buffer %d ", pending);
    return 1;
  }
  int rc = conn_connector::wait_readable(handle(), 30);
  if (rc < 0) {
    conn_log::write("src/Conn/Conn_ConnectorT", 5, F, "DEBUG PATCH OUTPUT error on select");
    return 0;
  }
  if (rc == 0) {
    conn_log::write("src/Conn/Conn_ConnectorT", 5, F, "DEBUG PATCH OUTPUT. Timeout event recieved on select.");
    return 0;
  }
  conn_log::write("src/Conn/Conn_ConnectorT", 5, F, "DEBUG PATCH OUTPUT data left on teh socket rc=%d", rc);
  return 1;
}

// The plain TCP connector.
typedef Conn_ConnectorT<ACE_SOCK_Stream, ACE_SOCK_Connector> Conn_PlainConnector;

extern template class Conn_ConnectorT<ACE_SOCK_Stream, ACE_SOCK_Connector>;

#endif
