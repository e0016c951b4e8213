// The process-wide connector factory: it turns a connection token and a
// sub-application name into an unconnected connector (plain, TLS, direct
// secured or multi-socket over one of these), which the caller owns.
//
// The choice is keyed by a bit set: 1 slow line, 2 secured, 4 the token's
// flag, 8 DMX (from the application's table), 16 connssl (direct secured),
// 32 multi-socket. Before the lookup three tables keyed by sub-application
// apply: the DMX table, the connssl opt-out table ("webload") and the
// de-identify table ("loader", "streaming", "ping").
#ifndef CONN_CONNECTORFACTORY_H
#define CONN_CONNECTORFACTORY_H

#include <map>
#include <shared_mutex>
#include <memory>
#include <mutex>

#include "Bsl/Bsl_RWTypes.h"
#include "Bsl/Bsl_TNLToken.h"
#include "Bsl/Bsl_ValHashMap.h"
#include "Conn/Conn_Connector.h"

class Conn_ConnectorCreator {
public:
  virtual ~Conn_ConnectorCreator() = default;
  // A new connector for `token` (the caller owns it), or null.
  virtual Conn_Connector* Create(const Bsl_TNLToken& token) = 0;
};

template <class Connector>
class Conn_ConnectorCreatorT : public Conn_ConnectorCreator {
public:
  Conn_Connector* Create(const Bsl_TNLToken& token) override { return new Connector(token); }
};

class Conn_MultiConnectorCreator : public Conn_ConnectorCreator {
public:
  Conn_MultiConnectorCreator();
  // With the creator's current number of sockets.
  Conn_Connector* Create(const Bsl_TNLToken& token) override { return CreateWith(token, GetNumberOfSockets()); }
  // With `sockets`, whatever the creator holds: what concurrent requests use.
  virtual Conn_Connector* CreateWith(const Bsl_TNLToken& token, unsigned int sockets) = 0;
  void SetNumberOfSockets(unsigned int n);
  unsigned int GetNumberOfSockets() const;

private:
  mutable std::mutex m;
  unsigned int numberOfSockets;
};

template <class MultiConnector>
class Conn_MultiConnectorCreatorT : public Conn_MultiConnectorCreator {
public:
  Conn_Connector* CreateWith(const Bsl_TNLToken& token, unsigned int sockets) override {
    return new MultiConnector(token, sockets);
  }
};

class Conn_ConnectorFactory {
public:
  typedef Bsl_ValHashMap<RWCString, long, Bsl_DefaultHash<RWCString>> SubAppTable;

  // The factory, created on first use (thread-safe) and kept for the process.
  static Conn_ConnectorFactory& Instance();
  ~Conn_ConnectorFactory();

  Conn_Connector* GetConnector(Bsl_TNLToken& token, const char* subApp);
  // The main selection. Fills the token's debug fields and requested
  // service, applies the routing tables; null when no creator matches.
  Conn_Connector* GetConnector(Bsl_TNLToken& token, bool multiSocket, unsigned int numberOfSockets,
                               const char* subApp);
  // A token from the factory's defaults for `host`/`port` ("secure" as
  // `secure`: TLS), then GetConnector.
  Conn_Connector* getConnector(const char* host, int port, const char* secure, const char* subApp,
                               Bsl_TNLToken::Addtitional_Token_Properties properties, bool multiSocket,
                               unsigned int numberOfSockets);
  // Connects once to the host's ping service and disconnects: 0, -1 without
  // a connector, else the connect result.
  int Validate(const char* host, int port, Bsl_TNLToken::SEC_TYPE security, bool quick,
               Bsl_TNLToken::Addtitional_Token_Properties properties);
  static int Validate(const char* host, int port, const char* secure, bool quick,
                      Bsl_TNLToken::Addtitional_Token_Properties properties);
  static long GetEncodedAttributes(Bsl_TNLToken::LINE_SPEED speed, Bsl_TNLToken::SEC_TYPE security, int flag,
                                   int dmx, int connssl, bool multiSocket);

  // Adds or replaces a creator; the factory owns it (also when it is refused).
  void RegisterCreator(long attributes, Conn_ConnectorCreator* creator);
  // The DMX table (taken once; a second one is refused and deleted).
  void SetTable(SubAppTable* table);
  void SetUseTable(int use) { useTable = use; }
  void AddToConnSslOptOutTable(RWCString subApp, long value);
  void AddToDeIdentifyTable(RWCString subApp, long value);
  bool ServiceRequiresDeidentification(const RWCString& service);
  RWTValOrderedVector<RWCString>& GetDebugServiceList() { return debugServices; }

  void SetDefaultGridname(RWCString name);
  void SetLocalHostIP(RWCString ip);
  // 0: fast (the default); anything else: slow.
  void SetDefaultSlow(int slow) { defaultLineSpeed = slow == 0 ? 1 : 0; }
  void SetRaiseLogs() { raiseLogs = 1; }
  void SetSSLRequiresDMX(int v);
  void SetFirewallAndDMX(int v);
  void SetSlowRequiresDMX(int v);
  void SetDMXTimeoutMS(int seconds);
  void SetDMXDisconnectTimeoutSeconds(int seconds);
  int GetSSLRequiresDMX() const { return sslRequiresDMX; }
  int GetFirewallAndDMX() const { return firewallAndDMX; }
  int GetSlowRequiresDMX() const { return slowRequiresDMX; }
  int GetDMXTimeout() const { return dmxTimeoutMs; }
  int GetDMXDisconnectTimeoutSeconds() const { return dmxDisconnectTimeoutSeconds; }
  // The creator registered for `attributes`, or null.
  Conn_ConnectorCreator* GetCreator(long attributes);

private:
  Conn_ConnectorFactory();
  void RegisterConnCreators();
  long find_subapp_in_table(const RWCString& name);
  long is_subapp_optout_connssl(const RWCString& name);
  long is_subapp_optout_connssl_and_deidentify(const RWCString& name);
  void set_token_debug_info(Bsl_TNLToken& token, const char* subApp);

  // The routing tables and the texts copied into tokens may be changed
  // while connectors are made on other threads.
  mutable std::shared_mutex tablesLock;
  RWTValOrderedVector<RWCString> debugServices;
  std::map<long, std::unique_ptr<Conn_ConnectorCreator>> creators;
  std::unique_ptr<SubAppTable> dmxTable;
  int useTable = 0;
  SubAppTable optOut{1024};
  SubAppTable deIdentify{1024};
  int defaultLineSpeed = 1;
  RWCString defaultGridName;
  RWCString localHostIP;
  int raiseLogs = 0;
  int sslRequiresDMX = 0;
  int firewallAndDMX = 0;
  int slowRequiresDMX = 0;
  int dmxTimeoutMs = 5000;
  int dmxDisconnectTimeoutSeconds = 600;
};

#endif
