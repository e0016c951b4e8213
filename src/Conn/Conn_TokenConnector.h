// The connector for a connection token, for the diagnostics and the
// synchronous helpers.
//
// INTERIM: this is the one place where those classes make a connector.
// It builds the socket connectors directly (security type 0: plain TCP,
// otherwise TLS) until Conn_ConnectorFactory exists; then both functions
// become calls of Conn_ConnectorFactory::GetConnector / getConnector with
// the same arguments, and nothing else changes.
#ifndef CONN_TOKENCONNECTOR_H
#define CONN_TOKENCONNECTOR_H

#include "Bsl/Bsl_TNLToken.h"

class Conn_Connector;

namespace conn_token_connector {

// A new, unconnected connector for `token` that the caller owns, or null
// (a multi-socket connection is asked for with `sockets` above 1 and cannot
// be made yet; a direct secured token is refused the same way).
// `subApp` names the caller in the log line.
Conn_Connector* make(const Bsl_TNLToken& token, bool multiSocket, unsigned int sockets, const char* subApp);

// The host/port form: `mode` "secure" selects TLS, anything else plain TCP;
// the token is built with `host` as both grid name and host, `port` as both
// ports and `service` as the requested service.
Conn_Connector* make(const char* host, int port, const char* mode, const char* service,
                     Bsl_TNLToken::Addtitional_Token_Properties properties, bool multiSocket, unsigned int sockets);

// The token the host/port form builds.
Bsl_TNLToken token_for(const char* host, int port, const char* mode, const char* service,
                       Bsl_TNLToken::Addtitional_Token_Properties properties);

}  // namespace conn_token_connector

#endif
