// Chooses and creates the connector that suits a token and a service. GetConnector stamps the
// token, looks the service up in the DMX, opt-out and de-identify tables, packs the outcome into a
// number and uses that as the key to a map of creators filled by the constructor. getConnector and
// Validate build a token of their own and end in the same path. The tables and default strings are
// guarded by tablesLock, shared for lookups and exclusive for changes; the creator map is not
// covered by that lock.
#define CONN_SRC "src/Conn/Conn_ConnectorFactory"
#include "Conn/Conn_ConnectorFactory.h"

#include <cstring>

#include "Conn/Conn_DirectSecuredConnector.h"
#include "Conn/Conn_Log.h"
#include "Conn/Conn_MultiConnectorT.h"

namespace {

typedef Conn_ConnectorT<ACE_SOCK_Stream, ACE_SOCK_Connector> Plain;
typedef Conn_ConnectorT<Conn_SSL_Stream, Conn_SSL_Connector> Secured;

}  // namespace

// ==== creators ====

Conn_MultiConnectorCreator::Conn_MultiConnectorCreator()
    : numberOfSockets(static_cast<unsigned int>(Conn::Conn_MultiSocketConstants::DefaultNumberOfMultiSockets)) {}

// Remembers the latest count set. GetConnector also passes its own count to CreateWith, so the
// value kept here may belong to a different request.
void Conn_MultiConnectorCreator::SetNumberOfSockets(unsigned int n) {
  std::lock_guard<std::mutex> g(m);
  numberOfSockets = n;
}

unsigned int Conn_MultiConnectorCreator::GetNumberOfSockets() const {
  std::lock_guard<std::mutex> g(m);
  return numberOfSockets;
}

// ==== factory ====

Conn_ConnectorFactory& Conn_ConnectorFactory::Instance() {
  // Built once, race-free, and never destroyed while the process runs.
  static Conn_ConnectorFactory* instance = new Conn_ConnectorFactory();
  return *instance;
}

// The seeded services carry the value 1, which the lookups return as a yes: webload stays off
// connssl, while loader, streaming and ping go out plain when their token asks for
// de-identification. Creators are registered here, before Instance can hand the object to another
// thread.
Conn_ConnectorFactory::Conn_ConnectorFactory() {
  RegisterConnCreators();
  optOut.insert(RWCString("webload"), 1);
  deIdentify.insert(RWCString("loader"), 1);
  deIdentify.insert(RWCString("streaming"), 1);
  deIdentify.insert(RWCString("ping"), 1);
}

Conn_ConnectorFactory::~Conn_ConnectorFactory() {}

// Keys are the sums made by GetEncodedAttributes. For example, 18 is 2 + 16, secured with connssl,
// and 51 is 1 + 2 + 16 + 32, the same on a slow line with multiple sockets. A sum without an
// entry, such as 9 (1 + 8, slow line with DMX), makes GetConnector return null, so a new
// combination needs its own line here.
void Conn_ConnectorFactory::RegisterConnCreators() {
  using namespace Conn;
  RegisterCreator(0, new Conn_ConnectorCreatorT<Plain>());
  RegisterCreator(2, new Conn_ConnectorCreatorT<Secured>());
  RegisterCreator(18, new Conn_ConnectorCreatorT<Conn_DirectSecuredConnector>());
  RegisterCreator(32, new Conn_MultiConnectorCreatorT<Conn_MultiConnector<Plain>>());
  RegisterCreator(34, new Conn_MultiConnectorCreatorT<Conn_MultiConnector<Secured>>());
  RegisterCreator(50, new Conn_MultiConnectorCreatorT<Conn_MultiConnector<Conn_DirectSecuredConnector>>());
  RegisterCreator(8, new Conn_ConnectorCreatorT<Plain>());
  RegisterCreator(10, new Conn_ConnectorCreatorT<Secured>());
  RegisterCreator(26, new Conn_ConnectorCreatorT<Conn_DirectSecuredConnector>());
  RegisterCreator(1, new Conn_ConnectorCreatorT<Plain>());
  RegisterCreator(3, new Conn_ConnectorCreatorT<Secured>());
  RegisterCreator(19, new Conn_ConnectorCreatorT<Conn_DirectSecuredConnector>());
  RegisterCreator(33, new Conn_MultiConnectorCreatorT<Conn_MultiConnector<Plain>>());
  RegisterCreator(35, new Conn_MultiConnectorCreatorT<Conn_MultiConnector<Secured>>());
  RegisterCreator(51, new Conn_MultiConnectorCreatorT<Conn_MultiConnector<Conn_DirectSecuredConnector>>());
}

// Gives each property its own bit, so no two combinations share a number. Line speed 0 and
// security type 1 are the values that set a bit; others add nothing. Slow (1), secured (2) and
// connssl (16) together give 19. A changed weight means changed keys in RegisterConnCreators.
long Conn_ConnectorFactory::GetEncodedAttributes(Bsl_TNLToken::LINE_SPEED speed, Bsl_TNLToken::SEC_TYPE security,
                                                 int flag, int dmx, int connssl, bool multiSocket) {
  long a = 0;
  if (speed == 0) a += 1;
  if (security == 1) a += 2;
  if (flag) a += 4;
  if (dmx) a += 8;
  if (connssl) a += 16;
  if (multiSocket) a += 32;
  return a;
}

// Takes ownership at once, so the creator is freed even if the insertion throws. Registering the
// same number again destroys the earlier creator, which invalidates pointers to it from
// GetCreator. No lock is taken, so registering must not overlap with lookups on other threads.
void Conn_ConnectorFactory::RegisterCreator(long attributes, Conn_ConnectorCreator* creator) {
  std::unique_ptr<Conn_ConnectorCreator> owned(creator);
  auto it = creators.find(attributes);
  if (it != creators.end()) {
    CONN_LOG(5, "Conn_ConnectorFactory::RegisterCreator", "Creator list already holds creator %ld", attributes);
    it->second = std::move(owned);
    return;
  }
  creators.emplace(attributes, std::move(owned));
}

// The map keeps ownership, so the result must not be deleted; null means the number is not
// registered.
Conn_ConnectorCreator* Conn_ConnectorFactory::GetCreator(long attributes) {
  auto it = creators.find(attributes);
  return it == creators.end() ? nullptr : it->second.get();
}

void Conn_ConnectorFactory::SetDefaultGridname(RWCString name) {
  std::unique_lock<std::shared_mutex> g(tablesLock);
  defaultGridName = name;
}

void Conn_ConnectorFactory::SetLocalHostIP(RWCString ip) {
  std::unique_lock<std::shared_mutex> g(tablesLock);
  localHostIP = ip;
}

// Takes ownership. Once a table is set, a later one is deleted during the call, so a caller must
// not use the pointer afterwards and cannot replace the settings this way.
void Conn_ConnectorFactory::SetTable(SubAppTable* table) {
  CONN_LOG(7, "Conn_ConnectorFactory::SetTable", "SetTable");
  std::unique_lock<std::shared_mutex> g(tablesLock);
  if (dmxTable) {
    CONN_LOG(5, "Conn_ConnectorFactory::SetTable", "Table is already set");
    delete table;   // ownership passed with the call: not leaked
    return;
  }
  dmxTable.reset(table);
}

// The stored value matters, not just the presence of the name: adding webload with 0 replaces the
// seeded 1 and lets the service use connssl again if its token asks for it.
void Conn_ConnectorFactory::AddToConnSslOptOutTable(RWCString subApp, long value) {
  // Replaced in one step: a connector made meanwhile never sees the name
  // missing.
  std::unique_lock<std::shared_mutex> g(tablesLock);
  if (optOut.remove(subApp))
    CONN_LOG(7, "Conn_ConnectorFactory::AddToConnSslOptOutTable",
             "Existing definition of service %s was removed from connssl opt out table", subApp.data());
  optOut.insert(subApp, value);
  CONN_LOG(7, "Conn_ConnectorFactory::AddToConnSslOptOutTable", "Added to connssl opt out table service %s = %ld",
           subApp.data(), value);
}

void Conn_ConnectorFactory::AddToDeIdentifyTable(RWCString subApp, long value) {
  std::unique_lock<std::shared_mutex> g(tablesLock);
  if (deIdentify.remove(subApp))
    CONN_LOG(7, "Conn_ConnectorFactory::AddToDeIdentifyTable",
             "Existing definition of service %s was removed from non pixel data encription table", subApp.data());
  deIdentify.insert(subApp, value);
  CONN_LOG(7, "Conn_ConnectorFactory::AddToDeIdentifyTable",
           "Added to non pixel data encription service %s = %ld to table", subApp.data(), value);
}

bool Conn_ConnectorFactory::ServiceRequiresDeidentification(const RWCString& service) {
  bool yes;
  {
    std::shared_lock<std::shared_mutex> g(tablesLock);
    yes = deIdentify.contains(service);
  }
  CONN_LOG_M(17, 7, "Conn_ConnectorFactory::ServiceRequiresDeidentification",
             yes ? "service %s requires de-identification of metadata"
                 : "service %s does not require de-identification of metadata",
             service.data());
  return yes;
}

void Conn_ConnectorFactory::SetSSLRequiresDMX(int v) {
  CONN_LOG(7, "Conn_ConnectorFactory::SetSSLRequiresDMX", "SetSSLRequiresDMX for %d", v);
  sslRequiresDMX = v;
}

void Conn_ConnectorFactory::SetFirewallAndDMX(int v) {
  CONN_LOG(7, "Conn_ConnectorFactory::SetFirewallAndDMX", "SetFirewallAndDMX( for %d", v);
  firewallAndDMX = v;
}

void Conn_ConnectorFactory::SetSlowRequiresDMX(int v) {
  CONN_LOG(7, "Conn_ConnectorFactory::SetSlowRequiresDMX", "SetSlowRequiresDMX( for %d", v);
  slowRequiresDMX = v;
}

// Takes seconds and stores milliseconds: 5 becomes 5000.
void Conn_ConnectorFactory::SetDMXTimeoutMS(int seconds) {
  CONN_LOG(7, "Conn_ConnectorFactory::SetDMXTimeoutMS", "SetDMXTimeoutMS for %d", seconds);
  dmxTimeoutMs = seconds * 1000;
}

void Conn_ConnectorFactory::SetDMXDisconnectTimeoutSeconds(int seconds) {
  CONN_LOG(7, "Conn_ConnectorFactory::SetDMXDisconnectTimeoutSeconds", "SetDMXDisconnectTimeoutSeconds for %d",
           seconds);
  dmxDisconnectTimeoutSeconds = seconds;
}

// An exact entry wins over the one named default. With ping = 0 and default = 1, ping gives 0 and
// a service without an entry gives 1. Zero also results when the table is switched off, was never
// set or has neither entry, so callers cannot tell these cases apart.
long Conn_ConnectorFactory::find_subapp_in_table(const RWCString& name) {
  CONN_LOG(7, "Conn_ConnectorFactory::find_subapp_in_table", "find_subapp_in_table for %s", name.data());
  if (!useTable) return 0;
  {
    std::shared_lock<std::shared_mutex> g(tablesLock);
    if (dmxTable) {
      // The value is copied out while the lock is held, because the pointer refers to an entry in
      // the table.
      if (const long* v = dmxTable->find(name)) return *v;
      if (const long* v = dmxTable->find(RWCString("default"))) return *v;
    }
  }
  CONN_LOG(4, "Conn_ConnectorFactory::find_subapp_in_table", "No default configuration");
  return 0;
}

long Conn_ConnectorFactory::is_subapp_optout_connssl(const RWCString& name) {
  {
    std::shared_lock<std::shared_mutex> g(tablesLock);
    if (const long* v = optOut.find(name)) return *v;
  }
  CONN_LOG(7, "Conn_ConnectorFactory::is_subapp_optout_connssl",
           "Service %s not it opt-out from connssl table. will not opt out.", name.data());
  return 0;
}

long Conn_ConnectorFactory::is_subapp_optout_connssl_and_deidentify(const RWCString& name) {
  long value = 0;
  bool found = false;
  {
    std::shared_lock<std::shared_mutex> g(tablesLock);
    if (const long* v = deIdentify.find(name)) {
      value = *v;
      found = true;
    }
  }
  if (found) {
    CONN_LOG(7, "Conn_ConnectorFactory::is_subapp_optout_connssl_and_deidentify",
             "Service %s needs non pixal data encription", name.data());
    return value;
  }
  CONN_LOG(7, "Conn_ConnectorFactory::is_subapp_optout_connssl_and_deidentify",
           "Service %s does not need non pixal data encription", name.data());
  return 0;
}

// Copies both strings under the lock, then works on the token without it. The requested service
// set here is what GetConnector reads back for its lookups, so this has to run first.
void Conn_ConnectorFactory::set_token_debug_info(Bsl_TNLToken& token, const char* subApp) {
  RWCString ip, grid;
  {
    std::shared_lock<std::shared_mutex> g(tablesLock);
    ip = localHostIP;
    grid = defaultGridName;
  }
  token.SetSourceIP(ip);
  token.GenerateSessionID();
  token.SetSourceGridName(grid);
  token.SetRequestedService(RWCString(subApp));
  if (raiseLogs && subApp && debugServices.contains(RWCString(subApp))) token.RaiseSessionLogs();
}

Conn_Connector* Conn_ConnectorFactory::GetConnector(Bsl_TNLToken& token, const char* subApp) {
  return GetConnector(token, false, 0, subApp);
}

// Returns a connector that the caller owns, or null when no creator matches. The caller's token is
// changed on the way: it gets session data and may lose its de-identify or direct-secured
// property.
Conn_Connector* Conn_ConnectorFactory::GetConnector(Bsl_TNLToken& token, bool multiSocket, unsigned int sockets,
                                                    const char* subApp) {
  static const char* F = "Conn_ConnectorFactory::GetConnector";
  set_token_debug_info(token, subApp);
  RWCString service = token.GetRequestedService();
  long dmx = find_subapp_in_table(service);
  CONN_LOG(5, F, "DMX for Requested Service %s is <%ld>", service.data(), dmx);
  // Has to come before the connssl decision, because it may remove the property tested there. A
  // token for streaming with both properties set becomes plain and loses direct-secured, so
  // connssl stays 0. For a service not listed, de-identify is dropped instead and the security
  // choice is left alone.
  if (token.IsPropertySet(Bsl_TNLToken::Token_Prop_DeIdentify)) {
    if (is_subapp_optout_connssl_and_deidentify(service)) {
      token.SetSecurityType(Bsl_TNLToken::SEC_TYPE_PLAIN);
      token.UnSetProperty(Bsl_TNLToken::Token_Prop_DirectSecured);
      CONN_LOG(6, F,
               "Token_Prop_DeIdentify is set. Service %s will not use connssl as it is in the list of services to be "
               "deidentified",
               service.data());
    } else {
      token.UnSetProperty(Bsl_TNLToken::Token_Prop_DeIdentify);
      CONN_LOG(6, F,
               "Token_Prop_DeIdentify is set. Service %s will be configured to use connssl as it is not in the list of "
               "services to be deidentified",
               service.data());
    }
  }
  long optedOut = is_subapp_optout_connssl(service);
  CONN_LOG(5, F, "Use opt-out of connssl for requested Service %s is <%ld>", service.data(), optedOut);
  int connssl = 0;
  Bsl_TNLToken::SEC_TYPE security = token.GetSecurityType();
  // Connssl needs both the token property and a service that has not opted out, and it forces the
  // secured type. Without a slow line, flag, DMX or multiple sockets the key is 2 + 16 = 18, which
  // selects Conn_DirectSecuredConnector. Only the local value changes; the token keeps its own
  // security type.
  if (!optedOut && token.IsPropertySet(Bsl_TNLToken::Token_Prop_DirectSecured)) {
    connssl = 1;
    security = Bsl_TNLToken::SEC_TYPE_SECURED;
  }
  long attributes = GetEncodedAttributes(token.GetLineSpeed(), security, token.GetFlag() ? 1 : 0,
                                         dmx ? 1 : 0, connssl, multiSocket);
  Conn_ConnectorCreator* creator = GetCreator(attributes);
  if (!creator) {
    CONN_LOG(3, F, "Error finding a connector creator for attr %ld", attributes);
    return nullptr;
  }
  Conn_MultiConnectorCreator* multi = nullptr;
  if (multiSocket) {
    // The cast gives null if a creator of another kind was registered under this key; Create is
    // then used and the count is not passed on.
    multi = dynamic_cast<Conn_MultiConnectorCreator*>(creator);
    if (multi) {
      multi->SetNumberOfSockets(sockets);
      CONN_LOG(6, F, "Number of sockets added: %u", sockets);
    }
  }
  CONN_LOG(6, F, "Connector: Grid Name %s Host %s Port %d Slow <%s> Legacy Secured <%s> Connssl <%d> MultiSocket %s",
           token.GetTargetGridName().data(), token.GetNextHost().data(), token.GetPort(),
           token.GetLineSpeed() == 0 ? "Y" : "N", token.GetSecurityType() != 0 ? "Y" : "N", connssl,
           multiSocket ? "True" : "False");
  // The socket count travels with this request, so concurrent requests
  // with different counts never mix.
  return multi ? multi->CreateWith(token, sockets) : creator->Create(token);
}

// Only the exact lower-case word secure selects the secured type; null or Secure gives plain. The
// token is a local that ends with this call, so a connector must not keep a reference to it.
Conn_Connector* Conn_ConnectorFactory::getConnector(const char* host, int port, const char* secure,
                                                    const char* subApp,
                                                    Bsl_TNLToken::Addtitional_Token_Properties properties,
                                                    bool multiSocket, unsigned int sockets) {
  CONN_LOG(5, "Conn_ConnectorFactory::getConnector", "getConnector with %s, %d, %s, %d", host ? host : "", port,
           secure ? secure : "", defaultLineSpeed);
  Bsl_TNLToken::SEC_TYPE security = (secure && std::strcmp(secure, "secure") == 0) ? Bsl_TNLToken::SEC_TYPE_SECURED
                                                                                   : Bsl_TNLToken::SEC_TYPE_PLAIN;
  RWCString grid;
  {
    std::shared_lock<std::shared_mutex> g(tablesLock);
    grid = defaultGridName;
  }
  Bsl_TNLToken token(grid, static_cast<Bsl_TNLToken::LINE_SPEED>(defaultLineSpeed), security, properties,
                     false, RWCString(), RWCString(host), port, port);
  CONN_LOG(5, "Conn_ConnectorFactory::getConnector", "Additional properties=%u", token.GetProperties());
  token.SetRequestedService(RWCString(subApp));
  return GetConnector(token, multiSocket, sockets, subApp);
}

// Asks for the service named default, so the DMX lookup goes straight to the default entry. The
// connector is destroyed on return, and -1 is also the result when no creator matched.
int Conn_ConnectorFactory::Validate(const char* host, int port, Bsl_TNLToken::SEC_TYPE security, bool quick,
                                    Bsl_TNLToken::Addtitional_Token_Properties properties) {
  Bsl_TNLToken token(RWCString(), Bsl_TNLToken::LINE_SPEED_FAST, security, properties, false, RWCString(),
                     RWCString(host), port, port);
  CONN_LOG(5, "Conn_ConnectorFactory::Validate", "Additional properties=%u", token.GetProperties());
  std::unique_ptr<Conn_Connector> c(GetConnector(token, false, 0, "default"));
  if (!c) return -1;
  if (quick) c->SetOneTimeConnection();
  return c->Validate();
}

int Conn_ConnectorFactory::Validate(const char* host, int port, const char* secure, bool quick,
                                    Bsl_TNLToken::Addtitional_Token_Properties properties) {
  Bsl_TNLToken::SEC_TYPE security = (secure && std::strcmp(secure, "secure") == 0) ? Bsl_TNLToken::SEC_TYPE_SECURED
                                                                                   : Bsl_TNLToken::SEC_TYPE_PLAIN;
  // The enum argument selects the other overload, so this does not call itself, and the shared
  // instance's tables apply.
  return Instance().Validate(host, port, security, quick, properties);
}
