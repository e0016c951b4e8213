// What the library needs of the application's token manager: the client
// side asks it for a signed security token for a service; the service side
// asks whether a token is required for a connection and whether a received
// token is valid. One manager object serves one request and is deleted
// after it.
#ifndef BSL_TOKENMANAGERINTERFACE_H
#define BSL_TOKENMANAGERINTERFACE_H

#include <memory>
#include <string>

class Bsl_Version;

// What a service knows about a connection when it decides whether a token
// is required.
struct TokenVerificationRequest {
  std::string peerIP;             // the connection's peer address
  std::string sourceIP;           // the connection token's source IP
  std::string text;               // the caller's text argument
  std::string sourceGridName;     // the connection token's source grid name
  Bsl_Version* peerGeneralVersion = nullptr;   // not owned
};

// The verdict on a valid token.
class TokenValidationResult {
public:
  virtual ~TokenValidationResult() = default;
  virtual std::string GetRequestingServerNodeName() const = 0;
  virtual std::string GetHostingDomain() const = 0;
  virtual std::string GetUserName() const = 0;
  virtual std::string GetGroup() const = 0;
};

class TokenManagerInterface {
public:
  virtual ~TokenManagerInterface() = default;
  // Whether connection authentication is switched on.
  virtual bool IsConnAuthenticationFeatureEnabled() = 0;
  // A signed token for `requestedService`, or null.
  virtual std::shared_ptr<const std::string> GetToken(const std::string& requestedService) = 0;
  // Whether the connection described by `request` must carry a token.
  virtual bool IsTokenRequired(const TokenVerificationRequest& request) = 0;
  // A new result (the caller deletes it) when `token` is valid, else null.
  virtual TokenValidationResult* ValidateToken(const std::string& token) = 0;
};

#endif
