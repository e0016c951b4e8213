// One synchronous exchange with a service: connect, open the request form
// with the caller's command id, let the caller write the parameters, then
// end the request and open the response form.
//
//   Conn_Helper h("GetStudy", &sync, &sync.m_connector, &params, true, true);
//   if (!h.IsValid()) return -1;
//   h.GetOutMsg()->GetWriter()->WriteLongValue(...);
//   if (h.GetResponseHeaders(10, 0) != 0) return -1;
//   h.GetInMsg()->GetReader()->ReadStringValue(...);
//
// Messages about the caller's exchange are logged under the caller's module
// code, GetMethodId() / 10000. A helper destroyed before GetResponseHeaders
// sent the request drops the connection instead of ending the half-written
// form, so the service never sees it as a complete request; a failed
// response also drops the connection, so no unread bytes are left for the
// next exchange; and a kept connection (a transaction) that holds input
// before the request is sent (a reply too many) is dropped and made anew.
#ifndef CONN_HELPER_H
#define CONN_HELPER_H

#include "Bsl/Bsl_UserInfo.h"
#include "Conn/Conn_SyncConnector.h"

class Conn_AppReader;
class Conn_AppWriter;
class Conn_Connector;
class Conn_Form;

// The description of an exchange, derived by the callers.
class ConnHelper_Params {
public:
  ConnHelper_Params() {}
  explicit ConnHelper_Params(Bsl_UserInfo& info) : m_user_info(info) {}
  ConnHelper_Params(const RWCString& userName, const RWCString& appName) {
    m_user_info.SetBslUserName(userName);
    m_user_info.SetAppName(appName);
  }
  ConnHelper_Params(const ConnHelper_Params& other) : m_user_info(other.m_user_info) {}
  ConnHelper_Params& operator=(const ConnHelper_Params& other) {
    m_user_info = other.m_user_info;
    return *this;
  }

  virtual const char* GetCommandId() = 0;
  virtual const char* GetResponseCommandId() = 0;
  // The module code of the caller's messages is this divided by 10000.
  virtual int GetMethodId() = 0;
  // Texts inside the user info, valid while it is unchanged.
  virtual const char* GetBslUserName() { return cache(0, m_user_info.GetBslUserName()); }
  virtual const char* GetAppName() { return cache(1, m_user_info.GetAppName()); }
  virtual const char* GetIP() { return cache(2, m_user_info.GetUserIP()); }
  virtual const char* GetGroupName() { return cache(3, m_user_info.GetUserGroup()); }
  Bsl_UserInfo& GetUserInfo() { return m_user_info; }

protected:
  ~ConnHelper_Params() {}

  Bsl_UserInfo m_user_info;

private:
  const char* cache(int i, const RWCString& value) {
    texts[i] = value;
    return texts[i].data();
  }
  RWCString texts[4];
};

class Conn_Helper {
public:
  // Connects through `sync`; with `sendHeader` opens the request form (the
  // helper is then valid); with `useLogGuard` an exchange abandoned before
  // its request was sent is logged at destruction.
  Conn_Helper(const char* name, Conn_SyncConnector* sync, Conn_Connector** connector, ConnHelper_Params* params,
              bool sendHeader, bool useLogGuard);
  // Logs the guard when set, drops a half-sent request's connection,
  // deletes both forms; the wrapper then disconnects (not inside a
  // transaction).
  virtual ~Conn_Helper();
  Conn_Helper(const Conn_Helper&) = delete;
  Conn_Helper& operator=(const Conn_Helper&) = delete;

  Conn_Form* GetOutMsg() { return outMsg; }
  Conn_Form* GetInMsg() { return inMsg; }
  bool IsValid() const { return valid; }
  // The text is not copied.
  void SetLogGuard(const char* text) { logGuard = text; }
  void FreeLogGuard() { logGuard = nullptr; }
  // Ends the request and opens the response (with a time-out unless both
  // are 0): 0, or -1 and the helper invalid for good.
  int GetResponseHeaders(long seconds, long microseconds);
  int GetResponseHeaders() { return GetResponseHeaders(0, 0); }

private:
  int module() const;
  void drop_connection();

  Conn_AppWriter* writer;
  Conn_AppReader* reader;
  Conn_Wrapper wrapper;
  Conn_Form* outMsg;
  Conn_Form* inMsg;
  ConnHelper_Params* params;
  Conn_Connector** connector;
  bool valid;
  const char* name;
  const char* logGuard;
  Conn_SyncConnector* sync;
  bool requestSent;
};

#endif
