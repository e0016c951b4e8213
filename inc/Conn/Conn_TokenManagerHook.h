// The process-wide registry of the application's token-manager factory and
// of the functions that give the current user's security-manager session
// id, one per application domain. The library asks the factory for a
// signed token when a client connects and for a verdict when a service
// checks a client (Conn_RealSession::IsSecurityTokenValid).
#ifndef CONN_TOKENMANAGERHOOK_H
#define CONN_TOKENMANAGERHOOK_H

#include <memory>
#include <string>

#include "Bsl/Bsl_RWTypes.h"
#include "Bsl/TokenManagerInterface.h"

class Conn_TokenManagerHook {
public:
  typedef TokenManagerInterface* (*TokenManagerGetter)(const char* sid, const char* requestedService);
  typedef RWCString (*SecmSessionIdGetter)();

  // Stores the factory (null unregisters); safe from any thread.
  static void RegisterTokenManager(TokenManagerGetter getter);
  // Adds, replaces or (null getter) removes the getter of a domain.
  static void RegisterSecmSessionIdGetter(SecmSessionIdGetter getter, int appDomainId);
  static bool IsHookInitialized();
  // A new manager from the factory, or null. An empty `sid` is filled from
  // the getter of the smallest application-domain id, when there is one.
  static std::unique_ptr<TokenManagerInterface> GetTokenManager(RWCString& sid, const char* requestedService);
  static std::unique_ptr<TokenManagerInterface> GetTokenManager();
  // The client side: a signed token for `requestedService`, or null.
  static std::shared_ptr<const std::string> GetToken(const char* requestedService, RWCString& sid);

  // A session id for logs: its length and last characters, never the id.
  static std::string MaskedSid(const RWCString& sid);
};

#endif
