// Opens a TCP connection that begins in the clear and then turns to TLS on the same socket.
// connect() does the TCP part; PostConnect() must follow it, sending the session start-up and
// connect message through a plain stream over the socket's handle, then dropping that stream and
// running the TLS handshake. The TLS stream owns the socket throughout and plainStream merely
// borrows the handle. The NewPrivate functions build session streams on plainStream and return
// null when there is none.
#define CONN_SRC "src/Conn/Conn_DirectSecuredConnector"
#include "Conn/Conn_DirectSecuredConnector.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "Conn/Conn_Log.h"

namespace {

// The recorded length counts the terminating zero, so a text of 5 characters is dumped as 6 bytes.
void sniff_secured(Conn_Sniffer& sniffer, const char* text, int result) {
  unsigned long long length = std::strlen(text) + 1;
  unsigned int zero = 0;
  short rc = static_cast<short>(result);
  sniffer.Dump(0, SNIFF_WRITE, SNIFF_SECURED_CONNECTION, text, length, zero, zero, zero, rc);
}

}  // namespace

Conn_DirectSecuredConnector::Conn_DirectSecuredConnector(const Bsl_TNLToken& t) : Base(t), plainStream(nullptr) {}

// Disconnects before dropping the plain stream, because private session streams may have been
// built on it.
Conn_DirectSecuredConnector::~Conn_DirectSecuredConnector() {
  if (stream) Conn_RealSession::DisConnect();
  drop_plain();
}

void Conn_DirectSecuredConnector::drop_plain() {
  if (!plainStream) return;
  plainStream->set_handle(ACE_INVALID_HANDLE);   // the TLS stream owns the socket
  delete plainStream;
  plainStream = nullptr;
}

// Replaces any earlier connection, then connects TCP without starting TLS. Returns 0 on success;
// on failure stream is null again and the connect-error event has been raised.
int Conn_DirectSecuredConnector::connect() {
  static const char* F = "Conn_DirectSecuredConnector::connect";
  RWCString text = token ? token->Serialize() : RWCString();
  CONN_LOG(5, F, "Connector::Connect");
  sniffer.SetSession(Conn_Sniffer::GetNextSession());
  if (stream) disconnect();
  drop_plain();
  stream = new Conn_SSL_Stream();
  int result;
  int err = 0;
  // Normal mode makes up to three attempts and pauses after each failed one, the third included.
  // One-time mode tries once and does not pause.
  if (!oneTimeConnection) {
    result = 1;
    for (int i = 0; i < 3; ++i) {
      if (connector.connect_tcp(*stream, address, nullptr, ACE_Addr::sap_any, 0, 0, 0) == 0) {
        result = 0;
        break;
      }
      // Saved at once, since logging and closing the socket may change errno.
      err = errno;
      CONN_LOG(4, F,
               "Problem in connect, errno=%d, %s, retrying. Note: this probably not a problem in conn, its most likely "
               "faulty configuration or network issues.",
               err, conn_connector::error_text(err).c_str());
      // The failed socket is closed so that the next attempt starts with a new one.
      stream->peer().close();
      std::this_thread::sleep_for(std::chrono::milliseconds(conn_connector::retry_pause_ms()));
    }
  } else {
    CONN_LOG(7, F, "Quick mode on , trying to connect only once");
    result = connector.connect_tcp(*stream, address, nullptr, ACE_Addr::sap_any, 0, 0, 0);
    err = errno;
  }
  if (result != 0) {
    char addr[250];
    address.addr_to_string(addr, sizeof addr, 1);   // numeric: no reverse lookup
    CONN_LOG(3, F, "Error in Connect to server %s, error=%d, %s", addr, err, conn_connector::error_text(err).c_str());
    Conn_Interface::GetInterface()->RaiseEvent_OnConnectError();
    stream->peer().close();
    delete stream;
    stream = nullptr;
  } else {
    if (set_option(IPPROTO_TCP, TCP_NODELAY, 1) != 0) CONN_LOG(4, F, "error in set_option");
    // A failure to set either option is logged, but the connection still counts as made.
    if (stream->peer().disable(ACE_NONBLOCK) == -1) conn_log::write_os(CONN_SRC, 4, F, errno, "Error setting block ");
    blocking = true;
    record_peer();
    CONN_LOG(5, F, "Connector::Connect After connection");
  }
  sniff_secured(sniffer, text.data(), result);
  sniff_secured(sniffer, result == 0 ? "Secured TNL Connected Successfully" : "Secured TNL Failed to Connect", result);
  return result;
}

// Handles three cases: no change goes straight to the base class, leaving private mode drops the
// plain stream, and entering it creates one.
int Conn_DirectSecuredConnector::SetPrivateStreams(int isPrivate) {
  static const char* F = "Conn_DirectSecuredConnector::SetPrivateStreams";
  CONN_LOG(7, F, "SetPrivateStreams for %d", isPrivate);
  if (isPrivate == privateStreams) return Conn_RealSession::SetPrivateStreams(isPrivate);
  if (privateStreams) {
    CONN_LOG(7, F, "Already private, deleting the nonssl connection stream.");
    // The base class switches first, while the plain stream its private streams write on still
    // exists.
    int rc = Conn_RealSession::SetPrivateStreams(isPrivate);
    if (rc != 0) {
      // The plain start-up could not be sent: its streams go with the
      // plain stream they write on, and the connector leaves the private
      // mode all the same, so that its next connect starts afresh.
      drop_streams();
      privateStreams = 0;
    }
    drop_plain();
    return rc;
  }
  CONN_LOG(7, F, "Setting private stream");
  if (!stream) {
    CONN_LOG(3, F, "No connection stream yet");
    return -1;
  }
  drop_plain();
  // Created before the base class switches, since the NewPrivate functions return null without it.
  // It shares the TLS stream's handle and opens no connection of its own.
  plainStream = new ACE_SOCK_Stream(stream->peer().get_handle());
  return Conn_RealSession::SetPrivateStreams(isPrivate);
}

Conn_oHandleStream* Conn_DirectSecuredConnector::NewPrivateBufferedOutputStream() {
  if (!plainStream) return nullptr;
  Conn_oHandleBufferedStream<ACE_SOCK_Stream>* s = new Conn_oHandleBufferedStream<ACE_SOCK_Stream>(plainStream);
  if (!blocking) s->SetBlocking(true);
  return s;
}

Conn_oHandleStream* Conn_DirectSecuredConnector::NewPrivateBlockingOutputStream() {
  return plainStream ? new Conn_oHandleStreamT<ACE_SOCK_Stream>(plainStream) : nullptr;
}

Conn_iHandleStream* Conn_DirectSecuredConnector::NewPrivateInputStream() {
  return plainStream ? new Conn_iHandleStreamT<ACE_SOCK_Stream>(plainStream) : nullptr;
}

// Each step runs only if the one before it succeeded, and the first failing code is returned.
int Conn_DirectSecuredConnector::PostConnect(const char* service, const char*) {
  static const char* F = "Conn_DirectSecuredConnector::PostConnect";
  int rc = SetPrivateStreams(1);
  if (rc == 0) {
    SetoStreamType(CONN_OSTREAM_BUFFERED);
    rc = EstablishConnSession(1, "CONNSSL_");
    if (rc == 0) rc = SendConnectMessage(service);
  }
  if (rc != 0) {
    CONN_LOG(3, F, "Error establishing QSS session");
    // Leave private mode: no plain stream is left on the socket.
    SetPrivateStreams(0);
    return rc;
  }
  Reset();   // the plain start-up is on the wire
  // Calls the base version directly, and the plain stream is dropped right after, so that nothing
  // but the TLS stream uses the socket during the handshake.
  Conn_RealSession::SetPrivateStreams(0);
  drop_plain();
  if (ReadAheadCarried() != 0) {
    // The service speaks only after our ClientHello: plain bytes before it
    // are not a service of this kind, and must not reach TLS as records.
    CONN_LOG(3, F, "Error establishing QSS session: %zu unexpected bytes from the service before TLS",
             ReadAheadCarried());
    // Takes the stray bytes out of the read-ahead before giving up, and the handshake is not
    // attempted.
    TakeReadAhead();
    return -1;
  }
  // Prepares the TLS stream from the token, so it has to come before the handshake.
  Conn_ConnectorTraits<Conn_SSL_Stream>::before_connect(*stream, *token);
  rc = connector.connect_ssl(*stream, nullptr);
  if (rc != 0) {
    CONN_LOG(3, F, "Error in connect_ssl, handshake failed");
    return rc;
  }
  return establish_service_connection();
}
