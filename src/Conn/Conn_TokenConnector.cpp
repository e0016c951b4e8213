/*
 * Turns a token, or a host with a port and mode, into a request to the connector factory. The two
 * `make` forms are independent: the host form passes its arguments straight on and does not go
 * through `token_for`, which only builds a token for callers that need one.
 */
#include "Conn/Conn_TokenConnector.h"

#include <cstring>

#include "Conn/Conn_ConnectorFactory.h"

namespace conn_token_connector {

Conn_Connector* make(const Bsl_TNLToken& token, bool multiSocket, unsigned int sockets, const char* subApp) {
  Bsl_TNLToken copy(token);
  return Conn_ConnectorFactory::Instance().GetConnector(copy, multiSocket, sockets, subApp);
}

Bsl_TNLToken token_for(const char* host, int port, const char* mode, const char* service,
                       Bsl_TNLToken::Addtitional_Token_Properties properties) {
  // The match is exact and case-sensitive: "Secure" or a null mode gives a plain token.
  bool secure = mode && std::strcmp(mode, "secure") == 0;
  RWCString h(host ? host : "");
  Bsl_TNLToken token(h, Bsl_TNLToken::LINE_SPEED_FAST,
                     secure ? Bsl_TNLToken::SEC_TYPE_SECURED : Bsl_TNLToken::SEC_TYPE_PLAIN, properties, false, h, h,
                     port, port);
  // A null service leaves the requested service as the token's constructor set it.
  if (service) token.SetRequestedService(service);
  return token;
}

Conn_Connector* make(const char* host, int port, const char* mode, const char* service,
                     Bsl_TNLToken::Addtitional_Token_Properties properties, bool multiSocket, unsigned int sockets) {
  return Conn_ConnectorFactory::Instance().getConnector(host, port, mode, service, properties, multiSocket, sockets);
}

}  // namespace conn_token_connector
