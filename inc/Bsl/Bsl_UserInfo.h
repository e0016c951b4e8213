// Who the application runs for: user, group, address, application name and
// security-manager id.
#ifndef BSL_USERINFO_H
#define BSL_USERINFO_H

#include "Bsl/Bsl_RWTypes.h"

// Holds five independent texts, set together by the constructor or singly by the setters, and
// hands them back without checking or locking.
class Bsl_UserInfo {
public:
  Bsl_UserInfo() = default;
  // All five parameters share one type, so swapped arguments still compile; keep to the order
  // user, group, address, application, id.
  Bsl_UserInfo(const RWCString& user, const RWCString& group, const RWCString& ip,
               const RWCString& appName, const RWCString& secmId)
      : user_(user), group_(group), ip_(ip), app_(appName), secm_(secmId) {}

  RWCString GetBslUserName() const { return user_; }
  RWCString GetUserGroup() const { return group_; }
  RWCString GetUserIP() const { return ip_; }
  RWCString GetAppName() const { return app_; }
  RWCString GetSecmID() const { return secm_; }

  void SetBslUserName(const RWCString& user) { user_ = user; }
  void SetAppName(const RWCString& app) { app_ = app; }
  void SetUserGroup(const RWCString& group) { group_ = group; }
  void SetUserIP(const RWCString& ip) { ip_ = ip; }
  void SetSecmID(const RWCString& id) { secm_ = id; }

private:
  // Initialisation follows this declaration order, which the constructor's list matches.
  RWCString user_, group_, ip_, app_, secm_;
};

#endif
