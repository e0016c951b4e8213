// Drives the opening of a connection to a named service and the first read from it. Connect
// fetches a security token and opens the transport; PostConnect then sends the connect message in
// one session and opens a second one for the session header and token. A successful header flush
// sets readyToReadHeader. While that flag is set, BeforeSetReader opens the incoming session, and
// the next SetReader with a non-null reader clears it and reads the peer's header first. Later
// readers are attached directly until another connect sets the flag again.
#define CONN_SRC "src/Conn/Conn_Connector"
#include "Conn/Conn_Connector.h"

#include "Conn/Conn_ConnectMsg.h"
#include "Conn/Conn_Log.h"
#include "Conn/Conn_SessionHeaderMsg.h"
#include "Conn/Conn_TokenManagerHook.h"

Conn_Connector::Conn_Connector() : oneTimeConnection(false), secmTokenSent(false), readyToReadHeader(0) {}

Conn_Connector::~Conn_Connector() {}

int Conn_Connector::Connect(const char* service, const char* command) {
  CONN_LOG(6, "Conn_Connector::Connect", "Connect with <%s>", service ? service : "");
  int rc = Connect();
  // Callers see 0 or -1; a more specific code from PostConnect is not passed on.
  if (rc == 0) rc = PostConnect(service, command);
  if (rc != 0) {
    CONN_LOG(3, "Conn_Connector::Connect",
             "Error connecting to %s. Note: this is most likely NOT a conn problem, its either faulty configuration, "
             "network issues, or the requested service had an error.",
             service ? service : "");
    return -1;
  }
  return 0;
}

int Conn_Connector::Connect() {
  CONN_LOG(6, "Conn_Connector::Connect", "Connect");
  CONN_LOG_M(230, 5, "Conn_Connector::Connect", "Connect() Debug session id is <%d> requested service %s",
             token ? token->GetSessionID() : 0, token ? token->GetRequestedService().data() : "");
  // Has to come before the header is written, because WriteToken sends the token object that this
  // call fills or clears.
  set_security_token();
  if (connect() != 0) {
    CONN_LOG(3, "Conn_Connector::Connect",
             "Error connecting. Note: this is most likely NOT a conn problem, its either faulty configuration, network "
             "issues, or the requested service had an error.");
    return -1;
  }
  return 0;
}

void Conn_Connector::set_security_token() {
  static const char* F = "Conn_Connector::set_security_token";
  RWCString service = token ? token->GetRequestedService() : RWCString();
  // The session ID reaches the log through MaskedSid; new log lines should do the same.
  CONN_LOG(6, F, "Getting security token from TokenManager. SID=%s, Requested Service=%s",
           Conn_TokenManagerHook::MaskedSid(secmSessionID).c_str(), service.data());
  // A null result does not stop the connect: it goes ahead without a security buffer.
  std::shared_ptr<const std::string> secm = Conn_TokenManagerHook::GetToken(service.data(), secmSessionID);
  if (secm) {
    CONN_LOG(6, F, "SID=%s after GetToken()", Conn_TokenManagerHook::MaskedSid(secmSessionID).c_str());
    if (token) token->SetSecurityBuffer(secm);
    SetSecmTokenSent(true);
  } else {
    CONN_LOG(7, F, "Not sending secm token");
    // A reconnect must not send the token of an earlier connection.
    if (token) token->SetSecurityBuffer(nullptr);
    SetSecmTokenSent(false);
  }
}

int Conn_Connector::PostConnect(const char* service, const char* command) {
  CONN_LOG(7, "Conn_Connector::PostConnect", "PostConnect");
  int rc = EstablishConnSession(1, command);
  if (rc == 0) rc = SendConnectMessage(service);
  if (rc == 0) {
    Reset();   // the buffered stream sends the connect message now
    return establish_service_connection();
  }
  CONN_LOG(3, "Conn_Connector::PostConnect", "Error establishing QSS session");
  return rc;
}

int Conn_Connector::SendConnectMessage(const char* service) {
  int status = -1;
  // Writing and flushing happen in the constructor, so the object is not needed afterwards and
  // status holds the result.
  Conn_ConnectMsg msg(this, CONN_OUTPUT, service, status);
  return status;
}

void Conn_Connector::ReceiveConnectMessage(Conn_ConnectMsg&, char* service, unsigned int socketNumber,
                                           unsigned int serviceProcessId, unsigned int totalSockets) {
  CONN_LOG(7, "Conn_Connector::ReceiveConnectMessage",
           "Connected through server, service: %s, socket number: %d, serviceProcessID: %d, totalNumberOfSocks: %d",
           service ? service : "", socketNumber, serviceProcessId, totalSockets);
}

int Conn_Connector::establish_service_connection() {
  static const char* F = "Conn_Connector::establish_service_connection";
  CONN_LOG(7, F, "establish_service_connection");
  int rc = EstablishConnSession(1, "CONNECT_");
  if (rc != 0) {
    CONN_LOG(3, F, "Error in Connect");
    return rc;
  }
  int status = -1;
  {
    Conn_SessionHeaderMsg header(this, CONN_OUTPUT, &GetMyConnVersion(), &GetMyGeneralVersion(), IsMultiSocket(),
                                 status);
    if (status == 0) status = header.WriteToken(token);
    // The header must reach the service: a failed flush fails the connect.
    if (status == 0) status = header.FlushFormAndEndForm();
  }
  if (status != 0) {
    CONN_LOG(3, F, "Error in Connect");
    return status;
  }
  // Reached only after the flush has succeeded, so a failed connect does not prepare a header
  // read.
  be_ready_for_read_session();
  return 0;
}

void Conn_Connector::be_ready_for_read_session() {
  CONN_LOG(7, "Conn_Connector::be_ready_for_read_session", "be_ready_for_read_session");
  readyToReadHeader = 1;
}

int Conn_Connector::BeforeSetReader() {
  CONN_LOG(6, "Conn_Connector::BeforeSetReader", "BeforeSetReader");
  // The flag is tested but not cleared here, because SetReader still needs it to know that a
  // header is due.
  if (readyToReadHeader == 0) return 0;
  int rc = EstablishConnSession(0, "CONNECT_");
  if (rc != 0)
    CONN_LOG(3, "Conn_Connector::BeforeSetReader", "Error in Connect (peer ip: %s)", peerIP ? peerIP : "[unknown]");
  return rc;
}

int Conn_Connector::SetReader(Conn_FormReader* r) {
  CONN_LOG(6, "Conn_Connector::SetReader", "SetReader");
  int rc = Conn_RealSession::SetReader(r);
  // Detaching with a null reader neither reads the header nor clears the flag.
  if (readyToReadHeader && r) {
    // Cleared before the read below, so a SetReader call made during that read takes the plain
    // path and does not start it again.
    readyToReadHeader = 0;   // also after a failure: the header is read once
    if (rc == 0) {
      // The attaching reader is still being built: the header is read by a
      // reader of its own, then the new one is attached again.
      Conn_RealSession::SetReader(nullptr);
      rc = read_service_header();
      Conn_RealSession::SetReader(nullptr);
      // After a failed header read no reader stays attached, and the error goes back to the
      // caller.
      if (rc == 0) rc = Conn_RealSession::SetReader(r);
    }
  }
  if (rc != 0) CONN_LOG(3, "Conn_Connector::SetReader", "Error in SetReader");
  return rc;
}

int Conn_Connector::read_service_header() {
  CONN_LOG(7, "Conn_Connector::read_service_header", "read_service_header");
  int status = -1;
  Bsl_Version* conn = nullptr;
  Bsl_Version* general = nullptr;
  {
    Conn_SessionHeaderMsg header(this, CONN_INPUT, conn, general, status);
  }
  // The order is general before conn, the reverse of the header constructor's. The call is made
  // even when reading failed, when either pointer may still be null.
  SetPeerVersions(general, conn);
  return status;
}
