// The request context of the current thread: what a service learned about
// the caller of the request it serves (user, group, hosting domain,
// requesting server) and the outcome of the security-token check.
#ifndef BSL_CONTEXT_INTERFACE_H
#define BSL_CONTEXT_INTERFACE_H

#include <string>

class Context_Interface {
public:
  // Bits of the security verification status.
  enum SecurityStatusFlags {
    SEC_TOKEN_REQUIRED = 1,
    SEC_TOKEN_VALID = 2,
    SEC_TOKEN_RECEIVED = 4,
    SEC_USER_SET = 8,
    SEC_GROUP_SET = 16,
    SEC_DOMAIN_SET = 32
  };

  // The setters take a context level, as the context library's callers
  // pass it (1 for the library); levels are kept for compatibility only.
  void SetUser(const std::string& user, int level = 1) { (void)level; user_ = user; }
  void SetGroup(const std::string& group, int level = 1) { (void)level; group_ = group; }
  void SetRequestingServerNodeName(const std::string& n, int level = 1) { (void)level; server_ = n; }
  void SetUserHostingDomain(const std::string& d, int level = 1) { (void)level; domain_ = d; }
  void SetSecurityVerificationStatus(int status, int level = 1) { (void)level; status_ = status; }

  const std::string& GetUser() const { return user_; }
  const std::string& GetGroup() const { return group_; }
  const std::string& GetRequestingServerNodeName() const { return server_; }
  const std::string& GetUserHostingDomain() const { return domain_; }
  int GetSecurityVerificationStatus() const { return status_; }
  // True when no token is required, or a required token was received and valid.
  bool IsSecurityInOrder() const {
    if (!(status_ & SEC_TOKEN_REQUIRED)) return true;
    return (status_ & (SEC_TOKEN_VALID | SEC_TOKEN_RECEIVED)) == (SEC_TOKEN_VALID | SEC_TOKEN_RECEIVED);
  }
  // Back to the state of a new request.
  void Clear() { *this = Context_Interface(); }

private:
  std::string user_, group_, server_, domain_;
  int status_ = 0;
};

class Context_ContextFactory {
public:
  // The context of the calling thread (`key` is unused: one context per thread).
  static Context_Interface* getCTX(void* key);
};

#endif
