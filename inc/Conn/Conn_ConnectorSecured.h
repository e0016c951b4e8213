// The TLS client connector: Conn_ConnectorT over Conn_SSL_Stream.
// Its constructor configures the process TLS context (client mode, the
// cipher lists, protocol bounds from "min_ssl_version" and
// "max_client_ssl_version", TLS 1.2 and no upper bound by default); each
// connect checks that the server's certificate names the token's host.
#ifndef CONN_CONNECTORSECURED_H
#define CONN_CONNECTORSECURED_H

#include <openssl/ssl.h>

#include "Conn/Conn_ConnectorT.h"
#include "Conn/Conn_SSL.h"
#include "Conn/Conn_SSL_HandleStream.h"

template <>
struct Conn_ConnectorTraits<Conn_SSL_Stream> {
  static ACE_SOCK_Stream& socket(Conn_SSL_Stream& s) { return s.peer(); }
  static void configure_context() {
    Conn_SSL_Context* ctx = Conn_SSL_Context::instance();
    if (!ctx) return;
    // ACE takes a mode once per process: later calls fail without effect.
    ctx->set_mode(0);
    ctx->set_min_protocol_version("min_ssl_version", Conn_SSL_Context::kDefaultMinVersion);
    ctx->set_max_protocol_version("max_client_ssl_version", Conn_SSL_Context::kDefaultMaxVersion);
  }
  static void before_connect(Conn_SSL_Stream& s, const Bsl_TNLToken& token) {
    RWCString host = token.GetNextHost();
    if (!host.isNull()) s.set_host_name(host.data());
  }
  static bool secured() { return true; }
  static const ACE_Time_Value* attempt_timeout(ACE_Time_Value& bound) {
    bound.msec(static_cast<long>(conn_connector::tls_handshake_timeout_ms()));
    return &bound;
  }
  // Decrypted bytes OpenSSL holds; at least 1 while it holds records not
  // yet decrypted (read ahead from the socket, which then looks empty).
  static unsigned int pending(Conn_SSL_Stream& s) {
    if (!s.ssl()) return 0;
    int n = SSL_pending(s.ssl());
    if (n > 0) return static_cast<unsigned int>(n);
    return SSL_has_pending(s.ssl()) ? 1u : 0u;
  }
};

typedef Conn_ConnectorT<Conn_SSL_Stream, Conn_SSL_Connector> Conn_SSLConnector;

extern template class Conn_ConnectorT<Conn_SSL_Stream, Conn_SSL_Connector>;

#endif
