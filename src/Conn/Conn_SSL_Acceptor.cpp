// TLS server side. See inc/Conn/Conn_SSL_Acceptor.h.
#define CONN_SRC "src/Conn/Conn_SSL_Acceptor"
#include "Conn/Conn_SSL_Acceptor.h"

#include <cerrno>
#include <cstring>

#include <ace/INET_Addr.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "Conn/Conn_Log.h"
#include "Conn/Conn_SSL_Handshake.h"

// One server context serves every stream of this acceptor; accept and handshake compare a stream's
// context pointer with it to tell their own streams from others.
Conn_SSL_Acceptor::Conn_SSL_Acceptor()
    : context_(new Conn_SSL_Context(Conn_SSL_Context::SERVER)), hasCertificate_(false) {}

Conn_SSL_Acceptor::~Conn_SSL_Acceptor() { close(); }

int Conn_SSL_Acceptor::set_certificate(const char* certificateChainFile, const char* privateKeyFile) {
  context_->certificate(certificateChainFile, SSL_FILETYPE_PEM);
  // The key is tried only once the chain has loaded. The second isValid test then covers both
  // steps.
  if (context_->isValid()) context_->private_key(privateKeyFile, SSL_FILETYPE_PEM);
  if (!context_->isValid()) {
    CONN_LOG(3, "Conn_SSL_Acceptor::set_certificate", "The server certificate or its private key could not be loaded");
    return -1;
  }
  hasCertificate_ = true;
  return 0;
}

int Conn_SSL_Acceptor::request_client_certificates(const char* caFile, bool required) {
  // A CA file that cannot be loaded ends the call before the verification setting changes.
  if (context_->add_trusted_ca(caFile) != 0) return -1;
  context_->set_peer_verification(true, required);
  CONN_LOG(7, "Conn_SSL_Acceptor::request_client_certificates", "Client certificates are %s, verified against %s",
           required ? "required" : "requested", caFile);
  return 0;
}

int Conn_SSL_Acceptor::open(const ACE_Addr& local, int reuse_addr, int protocol_family, int backlog, int protocol,
                            int ipv6_only) {
  // Refused before the port is bound, since clients could connect but no handshake could succeed.
  // errno is set after the log call, which might change it.
  if (!isValid()) {
    CONN_LOG(3, "Conn_SSL_Acceptor::open", "No valid server certificate and private key: not listening");
    errno = EPERM;
    return -1;
  }
  if (ACE_SSL_SOCK_Acceptor::open(local, reuse_addr, protocol_family, backlog, protocol, ipv6_only) != 0) {
    if (Bsl_LogFile::Instance().StoreParams(CONN_SRC, "Conn_SSL_Acceptor::open", __LINE__, 3, CONN_MODULE, 1))
      Bsl_LogFile::Instance().OSLog("Could not listen for TLS connections");
    return -1;
  }
  return 0;
}

int Conn_SSL_Acceptor::accept(Conn_SSL_Stream& stream, ACE_Addr* remote, ACE_Time_Value* timeout, bool restart,
                              bool reset_new_handle) const {
  const char* fn = "Conn_SSL_Acceptor::accept";
  // A stream of another context would use that context's certificate and verification settings.
  // The test comes before the TCP accept, so no queued connection is lost to it.
  if (stream.context() != context_.get() || !stream.ssl()) {
    CONN_LOG(3, fn, "The stream was not made from this acceptor's context");
    errno = EINVAL;
    return -1;
  }
  // One deadline for the TCP accept and the handshake.
  Conn_SSL_Handshake::Clock::time_point deadline = Conn_SSL_Handshake::deadline_after(timeout);
  // The plain accept on the listening socket (ACE waits with poll).
  ACE_SOCK_Acceptor plain;
  plain.set_handle(get_handle());
  int result = plain.accept(stream.peer(), remote, timeout, restart, reset_new_handle);
  // plain only borrowed the listening handle, so it gives it up on success and failure alike.
  plain.set_handle(ACE_INVALID_HANDLE);
  if (result == -1) {
    CONN_LOG(4, fn, "TLS accept failed (errno %d)", errno);
    return -1;
  }
  stream.set_handle(stream.peer().get_handle());
  // The deadline was set before the TCP accept: with a 5 s timeout and a client that arrives after
  // 3 s, about 2 s are left here.
  if (drive_handshake(stream, deadline, fn) != 0) return -1;
  CONN_LOG(7, fn, "TLS connection accepted: %s, %s%s", stream.protocol_version(), SSL_get_cipher_name(stream.ssl()),
           stream.session_reused() ? ", session resumed" : "");
  return 0;
}

int Conn_SSL_Acceptor::drive_handshake(Conn_SSL_Stream& stream, Conn_SSL_Handshake::Clock::time_point deadline,
                                       const char* fn, const void* readAhead, size_t readAheadSize) const {
  // The wording depends on the exact text of fn, so the name in accept and this literal must
  // change together.
  const char* what = std::strcmp(fn, "Conn_SSL_Acceptor::accept") == 0 ? "TLS accept failed" : "TLS handshake failed";
  // SSL_get_error looks at this thread's error queue, so an old entry could be taken for a failure
  // of this handshake.
  ERR_clear_error();
  Conn_SSL_Handshake h(stream.ssl(), stream.get_handle(), Conn_SSL_Handshake::SERVER);
  int result = h.set_read_ahead(readAhead, readAheadSize);
  if (result == 0) result = h.run(deadline);
  if (result != 0) {
    // Logging and closing can change errno, so the handshake's value is kept for the caller.
    int error = errno;
    if (h.failure().kind == Conn_SSL_Failure::VERIFY) {
      CONN_LOG(4, fn, "%s: the client certificate was refused: %s", what, h.failure().verifyText.c_str());
    } else {
      CONN_LOG(4, fn, "%s: %s", what, h.failure_text().c_str());
    }
    ERR_clear_error();
    Conn_SSL_Handshake::close_after_failure(stream);
    errno = error;
    return -1;
  }
  return 0;
}

int Conn_SSL_Acceptor::handshake(Conn_SSL_Stream& stream, ACE_HANDLE handle, ACE_Time_Value* timeout) const {
  return handshake(stream, handle, Conn_SSL_Handshake::deadline_after(timeout), nullptr, 0);
}

int Conn_SSL_Acceptor::handshake(Conn_SSL_Stream& stream, ACE_HANDLE handle,
                                 Conn_SSL_Handshake::Clock::time_point deadline, const void* readAhead,
                                 size_t readAheadSize) const {
  const char* fn = "Conn_SSL_Acceptor::handshake";
  if (stream.context() != context_.get() || !stream.ssl() || handle == ACE_INVALID_HANDLE) {
    CONN_LOG(3, fn, "The stream was not made from this acceptor's context, or the socket is not open");
    errno = EINVAL;
    return -1;
  }
  if (!isValid()) {
    CONN_LOG(3, fn, "No valid server certificate and private key: no TLS handshake");
    errno = EPERM;
    return -1;
  }
  // From here a failed handshake closes the socket through close_after_failure, and the caller
  // must not close the handle again. The refusals above leave it open.
  stream.set_handle(handle);
  if (drive_handshake(stream, deadline, fn, readAhead, readAheadSize) != 0) return -1;
  CONN_LOG(7, fn, "TLS connection accepted: %s, %s", stream.protocol_version(), SSL_get_cipher_name(stream.ssl()));
  return 0;
}

// The caller owns the stream; the context stays with the acceptor.
Conn_SSL_Stream* Conn_SSL_Acceptor::make_stream() const { return new Conn_SSL_Stream(context_.get()); }
