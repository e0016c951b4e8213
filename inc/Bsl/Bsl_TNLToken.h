// Connection token: where to connect (host, plain and secured port), how
// (line speed, security type, additional properties) and on whose behalf
// (grid names, source, requested service, session id, security buffer,
// encrypted key). A value type: copied and assigned freely.
#ifndef BSL_TNLTOKEN_H
#define BSL_TNLTOKEN_H

#include <memory>
#include <string>
#include <sys/socket.h>

#include "Bsl/Bsl_RWTypes.h"

class Bsl_TNLToken {
public:
  // The token's numbers come from peers (the session header) and are kept
  // as they came: every int value is a valid value of these types.
  enum LINE_SPEED : int { LINE_SPEED_SLOW = 0, LINE_SPEED_FAST = 1 };
  enum SEC_TYPE : int { SEC_TYPE_PLAIN = 0, SEC_TYPE_SECURED = 1 };
  // Bit set of additional properties.
  enum Addtitional_Token_Properties : int {
    Token_Prop_None = 0,
    Token_Prop_DirectSecured = 4,   // ask for a direct secured ("connssl") connection
    Token_Prop_DeIdentify = 8
  };
  // Immutable byte string shared between copies of a token.
  typedef std::shared_ptr<const std::string> SecurityBuffer;

  Bsl_TNLToken() = default;
  Bsl_TNLToken(const RWCString& gridName, LINE_SPEED speed, SEC_TYPE security,
               Addtitional_Token_Properties properties, bool flag, const RWCString& defaultGridName,
               const RWCString& host, int plainPort, int securedPort);
  Bsl_TNLToken(const Bsl_TNLToken&) = default;
  Bsl_TNLToken& operator=(const Bsl_TNLToken&) = default;
  virtual ~Bsl_TNLToken() = default;

  // First virtual operation: the target grid name.
  virtual RWCString GetTargetGridName() const { return target_; }
  void SetTargetGridName(const RWCString& name) { target_ = name; }
  RWCString GetDefaultGridName() const { return default_; }
  void SetDefaultGridName(const RWCString& name) { default_ = name; }
  RWCString GetSourceGridName() const { return sourceGrid_; }
  void SetSourceGridName(const RWCString& name) { sourceGrid_ = name; }
  RWCString GetSourceIP() const { return sourceIP_; }
  void SetSourceIP(const RWCString& ip) { sourceIP_ = ip; }
  RWCString GetRequestedService() const { return service_; }
  void SetRequestedService(const RWCString& service) { service_ = service; }

  LINE_SPEED GetLineSpeed() const { return speed_; }
  void SetLineSpeed(LINE_SPEED speed) { speed_ = speed; }
  SEC_TYPE GetSecurityType() const { return security_; }
  void SetSecurityType(SEC_TYPE security) { security_ = security; }
  bool GetFlag() const { return flag_; }
  void SetFlag(bool flag) { flag_ = flag; }
  int GetPlainPort() const { return plainPort_; }
  void SetPlainPort(int port) { plainPort_ = port; }
  int GetSecuredPort() const { return securedPort_; }
  void SetSecuredPort(int port) { securedPort_ = port; }
  // The port to connect to: the plain port for security type 0, else the secured port.
  int GetPort() const { return security_ == SEC_TYPE_PLAIN ? plainPort_ : securedPort_; }

  unsigned GetProperties() const { return props_; }
  void SetProperties(unsigned properties) { props_ = properties; }
  bool IsPropertySet(Addtitional_Token_Properties p) const { return (props_ & p) == static_cast<unsigned>(p) && p != 0; }
  void UnSetProperty(Addtitional_Token_Properties p) { props_ &= ~static_cast<unsigned>(p); }

  int GetSessionID() const { return sessionId_; }
  void SetSessionID(int id) { sessionId_ = id; }
  // A fresh, process-unique session id, stored and returned.
  int GenerateSessionID();
  bool ShouldRaiseSessionLogs() const { return raiseLogs_; }
  void RaiseSessionLogs(bool raise = true) { raiseLogs_ = raise; }

  SecurityBuffer GetSecurityBuffer() const { return securityBuffer_; }
  void SetSecurityBuffer(SecurityBuffer buffer) { securityBuffer_ = std::move(buffer); }
  RWCString GetEncryptedKey() const { return encryptedKey_; }
  void SetEncryptedKey(const RWCString& key) { encryptedKey_ = key; }

  RWCString GetHost() const { return host_; }
  void SetHost(const RWCString& host) { host_ = host; }
  // The host to connect to and its address family, for ACE_INET_Addr::set.
  RWCString GetNextHost() const { return host_; }
  int GetNextHostAF() const;

  // A readable text of the token for logs and captures. The security
  // buffer and the encrypted key are shown as present or absent, never
  // their contents.
  RWCString Serialize() const;

private:
  RWCString target_, default_, sourceGrid_, sourceIP_, service_, host_;
  LINE_SPEED speed_ = LINE_SPEED_FAST;
  SEC_TYPE security_ = SEC_TYPE_PLAIN;
  unsigned props_ = 0;
  bool flag_ = false;
  int plainPort_ = 0;
  int securedPort_ = 0;
  int sessionId_ = 0;
  bool raiseLogs_ = false;
  SecurityBuffer securityBuffer_;
  RWCString encryptedKey_;
};

#endif
