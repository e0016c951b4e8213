// The connector for a connection token, for the diagnostics and the
// synchronous helpers.
//
// The one place where those classes ask for a connector: both functions
// hand the request to Conn_ConnectorFactory (GetConnector / getConnector),
// which picks plain, TLS, direct secured or multi-socket.
#ifndef CONN_TOKENCONNECTOR_H
#define CONN_TOKENCONNECTOR_H

#include "Bsl/Bsl_TNLToken.h"

class Conn_Connector;

namespace conn_token_connector {

// A new, unconnected connector for `token` that the caller owns, or null.
Conn_Connector* make(const Bsl_TNLToken& token, bool multiSocket, unsigned int sockets, const char* subApp);

// The host/port form: `mode` "secure" selects TLS, anything else plain TCP;
// `service` is the sub-application.
Conn_Connector* make(const char* host, int port, const char* mode, const char* service,
                     Bsl_TNLToken::Addtitional_Token_Properties properties, bool multiSocket, unsigned int sockets);

// A token for `host` and `port` (both ports), `host` also as grid name.
Bsl_TNLToken token_for(const char* host, int port, const char* mode, const char* service,
                       Bsl_TNLToken::Addtitional_Token_Properties properties);

}  // namespace conn_token_connector

#endif
