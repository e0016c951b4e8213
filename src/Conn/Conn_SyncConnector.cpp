/*
 * Holds one connector and opens or closes it on request, with a count of running transactions that
 * keeps it open until the last one ends. InitConn has to come first: it obtains the connector, and
 * without one Connect returns 0. StartTransaction and EndTransaction change the count and go on to
 * Connect and Disconnect, while Conn_Wrapper ties a connection to a scope, without touching the
 * count.
 */
#include "Conn/Conn_SyncConnector.h"

#include "Conn/Conn_Connector.h"
#include "Conn/Conn_TokenConnector.h"

#define CONN_SRC "src/Conn/Conn_SyncConnector"
#include "Conn/Conn_Log.h"

Conn_SyncConnector::~Conn_SyncConnector() {
  // Disconnect refuses while the count is above zero, so it is cleared first; otherwise the
  // connector would be deleted while still connected.
  m_transactions = 0;
  Disconnect();
  delete m_connector;
}

int Conn_SyncConnector::InitConn(Bsl_TNLToken& token, const char* subApp, unsigned int sockets) {
  static const char* F = "Conn_SyncConnector::InitConn";
  CONN_LOG(7, F, "Conn_SyncConnector: InitConn\n");
  if (!m_connector) m_connector = conn_token_connector::make(token, sockets > 1, sockets, subApp);
  if (!m_connector) {
    CONN_LOG(3, F, "failed to initialize connector\n");
    return 0;
  }
  return 1;
}

int Conn_SyncConnector::InitConn(const char* host, int port, const char* mode, const char* service,
                                 Bsl_TNLToken::Addtitional_Token_Properties properties, unsigned int sockets) {
  static const char* F = "Conn_SyncConnector::InitConn";
  CONN_LOG(7, F, "Server name: %s, Port: %d, Mode: %s, Service: %s, Sockets: %d", host ? host : "", port,
           mode ? mode : "", service ? service : "", static_cast<int>(sockets));
  if (!m_connector)
    m_connector = conn_token_connector::make(host, port, mode, service, properties, sockets > 1, sockets);
  if (!m_connector) {
    CONN_LOG(3, F, "failed to initialize connector\n");
    return 0;
  }
  return 1;
}

int Conn_SyncConnector::Connect() {
  if (!m_connector) return 0;
  if (m_connector->IsConnected()) return 1;
  return m_connector->Connect(m_service.data(), "CONNECT_") == 0 ? 1 : 0;
}

int Conn_SyncConnector::Disconnect() {
  // Returns 0 with the connection left open while a transaction runs; being already disconnected
  // counts as success.
  if (m_transactions > 0) return 0;
  if (!m_connector || !m_connector->IsConnected()) return 1;
  m_connector->DisConnect();
  // The next connection made with this token then runs under a new session id.
  if (Bsl_TNLToken* token = m_connector->GetToken()) token->GenerateSessionID();
  return 1;
}

void Conn_SyncConnector::DropConnection() {
  // Unlike Disconnect this ignores the count and leaves it unchanged, so transactions still
  // running must end as usual.
  if (!m_connector || !m_connector->IsConnected()) return;
  m_connector->DisConnect();
  if (Bsl_TNLToken* token = m_connector->GetToken()) token->GenerateSessionID();
}

int Conn_SyncConnector::StartTransaction() {
  // Counted even when Connect fails, so a failed start also needs its EndTransaction. With two
  // starts, the first end brings the count from 2 to 1 and Disconnect returns 0; the second
  // closes.
  ++m_transactions;
  return Connect();
}

int Conn_SyncConnector::EndTransaction() {
  if (m_transactions > 0) --m_transactions;
  return Disconnect();
}

Conn_Wrapper::~Conn_Wrapper() {
  // The wrapper does not own `m_sync`, which must outlive it.
  if (m_sync) m_sync->Disconnect();
}

void Conn_Wrapper::Init(Conn_SyncConnector* sync) {
  m_sync = sync;
  m_connected = sync ? sync->Connect() : 0;
}
