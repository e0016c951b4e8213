// Connects this library to a token manager supplied from outside through registered functions. One
// process-wide getter produces the manager, and a table of getters by application domain supplies
// a session id when the caller has none. GetToken runs the whole path: it checks the hook, obtains
// a manager for the session id, asks whether the feature is enabled and then fetches the token.
// The manager getter must be registered first, or the lookups return null.
#define CONN_SRC "src/Conn/Conn_TokenManagerHook"
#include "Conn/Conn_TokenManagerHook.h"

#include <atomic>
#include <cstring>
#include <map>

#include "Bsl/Bsl_Threading.h"
#include "Conn/Conn_Log.h"

namespace {

// Atomic, so it can be registered and read from different threads without the lock that guards the
// table.
std::atomic<Conn_TokenManagerHook::TokenManagerGetter> g_getter{nullptr};

struct Getters {
  RecursiveReadersWritersLock lock;
  std::map<int, Conn_TokenManagerHook::SecmSessionIdGetter> byDomain;
};

Getters& getters() {
  // Never deleted, so a call made while static objects are being destroyed still finds a usable
  // lock and table.
  static Getters* g = new Getters();
  return *g;
}

}  // namespace

std::string Conn_TokenManagerHook::MaskedSid(const RWCString& sid) {
  if (sid.isNull()) return "<none>";
  // The id works as a credential: show only that one is there.
  return "<" + std::to_string(sid.length()) + " characters>";
}

void Conn_TokenManagerHook::RegisterTokenManager(TokenManagerGetter getter) { g_getter.store(getter); }

void Conn_TokenManagerHook::RegisterSecmSessionIdGetter(SecmSessionIdGetter getter, int appDomainId) {
  Getters& g = getters();
  g.lock.WriteLock();
  // A null getter removes the domain's entry, so the table never holds a null function and
  // GetTokenManager can call what it finds. Registering a domain again replaces its getter.
  if (!getter) {
    CONN_LOG(5, "Conn_TokenManagerHook::RegisterSecmSessionIdGetter",
             "Unregistering SecmSessionIdGetter. app_domain_id=%d", appDomainId);
    g.byDomain.erase(appDomainId);
  } else {
    CONN_LOG(6, "Conn_TokenManagerHook::RegisterSecmSessionIdGetter",
             "registering SecmSessionIdGetter. get_function=%p, app_domain_id=%d",
             reinterpret_cast<void*>(getter), appDomainId);
    g.byDomain[appDomainId] = getter;
  }
  g.lock.WriteRelease();
}

bool Conn_TokenManagerHook::IsHookInitialized() {
  CONN_LOG(7, "Conn_TokenManagerHook::IsHookInitialized", "Start");
  return g_getter.load() != nullptr;
}

std::unique_ptr<TokenManagerInterface> Conn_TokenManagerHook::GetTokenManager(RWCString& sid,
                                                                              const char* requestedService) {
  static const char* F = "Conn_TokenManagerHook::GetTokenManager";
  CONN_LOG(7, F, "Start. sid=%s requested_service=%s ", MaskedSid(sid).c_str(),
           requestedService ? requestedService : "");
  // Loaded once, so the pointer tested here is the one called below, even if another thread
  // registers a different getter meanwhile.
  TokenManagerGetter getter = g_getter.load();
  if (!getter) {
    CONN_LOG(4, F, "Could not get an instance of TokenManager, the hook is not initialized");
    return nullptr;
  }
  CONN_LOG(7, F, "m_token_manager_getter=%p", reinterpret_cast<void*>(getter));
  if (sid.isNull()) {
    CONN_LOG(7, F, "sid is NULL, getting sid from managed hook");
    Getters& g = getters();
    g.lock.ReadLock();
    if (!g.byDomain.empty()) {
      CONN_LOG(7, F, "Managed hook avaliable");
      // The map is ordered, so this is the getter with the lowest domain id: with domains 3 and 1
      // registered, that of 1.
      SecmSessionIdGetter first = g.byDomain.begin()->second;
      g.lock.ReadRelease();
      // Called after the lock is released, so a getter that registers or unregisters itself does
      // not wait on a lock its own thread holds. The result goes into the caller's `sid`.
      sid = first();
    } else {
      g.lock.ReadRelease();
    }
  }
  std::unique_ptr<TokenManagerInterface> manager(getter(sid.data(), requestedService));
  CONN_LOG(7, F, "sid=%s, token_manager_interface=%p", MaskedSid(sid).c_str(), static_cast<void*>(manager.get()));
  return manager;
}

std::unique_ptr<TokenManagerInterface> Conn_TokenManagerHook::GetTokenManager() {
  RWCString none;
  return GetTokenManager(none, nullptr);
}

std::shared_ptr<const std::string> Conn_TokenManagerHook::GetToken(const char* requestedService, RWCString& sid) {
  static const char* F = "Conn_TokenManagerHook::GetToken";
  const char* service = requestedService ? requestedService : "";
  if (!g_getter.load()) {
    // For these three services a missing hook is logged at level 5, without the warning that the
    // connection will fail.
    if (!std::strcmp(service, "cfg") || !std::strcmp(service, "secm") || !std::strcmp(service, "ping"))
      CONN_LOG(5, F, "Could not get an instance of TokenManager, the hook is not initialized. Requested service = %s",
               service);
    else
      CONN_LOG(4, F,
               "Could not get an instance of TokenManager, the hook is not initialized. The connection will FAIL in "
               "a secured environment. Requested service = %s",
               service);
    return nullptr;
  }
  // May fill in `sid` for the caller when it came in null, even if no token is returned in the
  // end.
  std::unique_ptr<TokenManagerInterface> manager = GetTokenManager(sid, requestedService);
  if (!manager) {
    CONN_LOG(5, F, "Could not get an instance of TokenManager, hook returned NULL for sid=%s", MaskedSid(sid).c_str());
    return nullptr;
  }
  // Null is also the answer when the feature is off, so a caller can't tell that from a missing
  // hook or manager by the result alone.
  if (!manager->IsConnAuthenticationFeatureEnabled()) {
    CONN_LOG(7, F, "IsConnAuthenticationFeatureEnabled() returned false");
    return nullptr;
  }
  CONN_LOG(7, F, "Feature is enabled for sid=%s", MaskedSid(sid).c_str());
  return manager->GetToken(service);
}
