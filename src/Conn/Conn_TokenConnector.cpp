#include "Conn/Conn_TokenConnector.h"

#include <cstring>

#include "Conn/Conn_ConnectorSecured.h"
#include "Conn/Conn_ConnectorT.h"

#define CONN_SRC "src/Conn/Conn_TokenConnector"
#include "Conn/Conn_Log.h"

namespace conn_token_connector {

Conn_Connector* make(const Bsl_TNLToken& token, bool multiSocket, unsigned int sockets, const char* subApp) {
  static const char* F = "Conn_TokenConnector::make";
  if (multiSocket && sockets > 1) {
    CONN_LOG(3, F, "multi-socket connections (%u sockets, sub-application %s) are not available", sockets,
             subApp ? subApp : "");
    return nullptr;
  }
  if (token.IsPropertySet(Bsl_TNLToken::Token_Prop_DirectSecured)) {
    CONN_LOG(3, F, "direct secured connections (sub-application %s) are not available", subApp ? subApp : "");
    return nullptr;
  }
  if (token.GetSecurityType() == Bsl_TNLToken::SEC_TYPE_PLAIN) return new Conn_PlainConnector(token);
  return new Conn_SSLConnector(token);
}

Bsl_TNLToken token_for(const char* host, int port, const char* mode, const char* service,
                       Bsl_TNLToken::Addtitional_Token_Properties properties) {
  bool secure = mode && std::strcmp(mode, "secure") == 0;
  RWCString h(host ? host : "");
  Bsl_TNLToken token(h, Bsl_TNLToken::LINE_SPEED_FAST,
                     secure ? Bsl_TNLToken::SEC_TYPE_SECURED : Bsl_TNLToken::SEC_TYPE_PLAIN, properties, false, h, h,
                     port, port);
  if (service) token.SetRequestedService(service);
  return token;
}

Conn_Connector* make(const char* host, int port, const char* mode, const char* service,
                     Bsl_TNLToken::Addtitional_Token_Properties properties, bool multiSocket, unsigned int sockets) {
  return make(token_for(host, port, mode, service, properties), multiSocket, sockets, service);
}

}  // namespace conn_token_connector
