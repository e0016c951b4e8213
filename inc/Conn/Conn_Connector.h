// The client side of a connection to a named service.
//
// Connect(service, "CONNECT_") runs the whole start of a connection:
//   1. the socket connect (subclasses: Conn_ConnectorT);
//   2. protocol exchange with the command ("CONNECT_", or "CONNSSL_");
//   3. the connect message naming the service, flushed; the streams are
//      dropped (Reset);
//   4. protocol exchange "CONNECT_" and the session header with the
//      connection token (and the user's security token, when the token
//      manager gives one), flushed.
// The service's protocol exchange and header are read transparently when
// the first form reader attaches, before the first reply.
#ifndef CONN_CONNECTOR_H
#define CONN_CONNECTOR_H

#include "Conn/Conn_RealSession.h"

class Conn_ConnectMsg;

class Conn_Connector : public Conn_RealSession {
public:
  Conn_Connector();
  ~Conn_Connector() override;

  RWCString GetTargetGridName() override { return token ? token->GetTargetGridName() : RWCString(); }
  // Before the first reader: reads the service's protocol exchange.
  int BeforeSetReader() override;
  // The first reader also reads the service's session header.
  int SetReader(Conn_FormReader* reader) override;

  // Connect() then PostConnect(); 0, or -1 after the level-3 message.
  virtual int Connect(const char* service, const char* command);
  // The socket connect with the security token fetched first.
  virtual int Connect();
  // Everything after the socket connect (steps 2 to 4 above).
  virtual int PostConnect(const char* service, const char* command);
  // Connects to "PING_SERVICE" and disconnects; the connect result.
  virtual int Validate() = 0;
  // Waits up to 1 s for data: -1 readable, 0 time-out, else an error number.
  virtual int Select() { return 0; }
  // The connector that owns `handle` (this one; multi-socket connectors
  // answer with their part).
  virtual Conn_Connector* GetConnector(void* handle) {
    (void)handle;
    return this;
  }
  virtual bool IsSecmTokenSent() { return secmTokenSent && IsConnected() != 0; }
  virtual void SetSecmTokenSent(bool sent) { secmTokenSent = sent; }
  // A single connect attempt, no pause between attempts.
  void SetOneTimeConnection() { oneTimeConnection = true; }
  bool IsOneTimeConnection() const { return oneTimeConnection; }
  // Whether the service's answer to the connect (its protocol exchange and
  // session header) is still to be read by the first reader.
  bool IsServiceAnswerPending() const { return readyToReadHeader != 0; }

protected:
  // Opens the socket (Conn_ConnectorT).
  virtual int connect() = 0;
  virtual int SendConnectMessage(const char* service);
  virtual void ReceiveConnectMessage(Conn_ConnectMsg& message, char* service, unsigned int socketNumber,
                                     unsigned int serviceProcessId, unsigned int totalSockets);
  virtual bool IsMultiSocket() { return false; }

  int establish_service_connection();
  void set_security_token();

  bool oneTimeConnection;
  bool secmTokenSent;
  int readyToReadHeader;

private:
  int read_service_header();
  void be_ready_for_read_session();
};

#endif
