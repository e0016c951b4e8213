// Synchronous request/response on top of the connectors.
//
// Conn_SyncConnector owns one connector to one service and counts open
// transactions: Disconnect() does nothing while a transaction is open, so
// several exchanges between StartTransaction and EndTransaction share one
// connection; every real disconnection gives the token a fresh session id.
// Conn_Wrapper connects a synchronous connector for its scope.
//
//   Conn_SyncConnector sync;
//   sync.m_service = "CONFIG_SERVICE";
//   sync.InitConn(token, "config", 1);
//   { Conn_Wrapper w(&sync); ... }   // connected here, disconnected after
//
// Both classes are move-only: a copy would share the owned connector.
#ifndef CONN_SYNCCONNECTOR_H
#define CONN_SYNCCONNECTOR_H

#include "Bsl/Bsl_RWTypes.h"
#include "Bsl/Bsl_TNLToken.h"

class Conn_Connector;

class Conn_SyncConnector {
public:
  Conn_SyncConnector() : m_connector(nullptr), m_transactions(0) {}
  // No transaction left open, Disconnect(), the connector deleted.
  virtual ~Conn_SyncConnector();
  Conn_SyncConnector(const Conn_SyncConnector&) = delete;
  Conn_SyncConnector& operator=(const Conn_SyncConnector&) = delete;

  // Makes the connector once (a second call keeps the first): 1, or 0 when
  // none could be made. More than one socket asks for a multi-socket one.
  int InitConn(Bsl_TNLToken& token, const char* subApp, unsigned int sockets);
  // `mode` "secure" selects TLS; `service` is the sub-application.
  int InitConn(const char* host, int port, const char* mode, const char* service,
               Bsl_TNLToken::Addtitional_Token_Properties properties, unsigned int sockets);
  // 1 when connected (already, or now to m_service), else 0.
  int Connect();
  // 0 (nothing done) inside a transaction; else disconnects when connected,
  // renews the token's session id and returns 1.
  int Disconnect();
  // Disconnects whatever the transaction count, for a connection that must
  // not be used again (a half-sent request, unread response bytes).
  void DropConnection();
  int StartTransaction();
  int EndTransaction();
  Conn_Connector* GetConnector() { return m_connector; }
  int GetTransactions() const { return m_transactions; }

  Conn_Connector* m_connector;   // owned; null until InitConn
  RWCString m_service;           // the service Connect asks for
  int m_transactions;
};

// Connects a synchronous connector when bound, disconnects it when it goes
// (a no-op inside a transaction).
class Conn_Wrapper {
public:
  Conn_Wrapper() : m_sync(nullptr), m_connected(0) {}
  explicit Conn_Wrapper(Conn_SyncConnector* sync) : m_sync(nullptr), m_connected(0) { Init(sync); }
  virtual ~Conn_Wrapper();
  Conn_Wrapper(const Conn_Wrapper&) = delete;
  Conn_Wrapper& operator=(const Conn_Wrapper&) = delete;

  // Binds and connects; the result of Connect() is kept in m_connected.
  void Init(Conn_SyncConnector* sync);
  int IsConnected() const { return m_connected; }

  Conn_SyncConnector* m_sync;   // not owned
  int m_connected;
};

#endif
