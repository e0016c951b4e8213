// TLS context, stream and connector. See inc/Conn/Conn_SSL.h for the
// contract and for the safe defaults.
#define CONN_SRC "src/Conn/Conn_SSL"
#include "Conn/Conn_SSL.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>
#include <ace/INET_Addr.h>
#include <ace/OS_NS_sys_time.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "Bsl/Bsl_PrivateFile.h"
#include "Bsl/Bsl_RWTypes.h"
#include "Bsl/Bsl_Settings.h"
#include "Bsl/Bsl_System.h"
#include "Bsl/SslConfiguration.h"
#include "Conn/Conn_CertStoreExporter.h"
#include "Conn/Conn_Log.h"
#include "Conn/Conn_SSL_Handshake.h"

typedef ACE_Guard<ACE_Recursive_Thread_Mutex> ContextGuard;

const char* const Conn_SSL_Context::kDefaultMinVersion = "TLSv1.2";
const char* const Conn_SSL_Context::kDefaultMaxVersion = "unlimited";

// Created when the library is loaded and never destroyed: the ACE object
// manager destroys the process context after this library's statics.
ACE_Thread_Mutex& Conn_SSL_Stream::m_mutex = *new ACE_Thread_Mutex();

namespace {

// The protocol-version table, with the OpenSSL version of each
// value (0: no bound).
struct ProtocolEntry {
  const char* name;
  int value;
  int openssl;
};
const ProtocolEntry kProtocols[] = {
    {"SSLv3", Conn_SSL_Context::SSLV3, SSL3_VERSION},       {"TLSv1.0", Conn_SSL_Context::TLSV1_0, TLS1_VERSION},
    {"TLSv1.1", Conn_SSL_Context::TLSV1_1, TLS1_1_VERSION}, {"TLSv1.2", Conn_SSL_Context::TLSV1_2, TLS1_2_VERSION},
    {"TLSv1.3", Conn_SSL_Context::TLSV1_3, TLS1_3_VERSION}, {"unlimited", Conn_SSL_Context::UNLIMITED, 0},
};

const char* protocol_name(int value) {
  for (const auto& p : kProtocols)
    if (p.value == value) return p.name;
  return "?";
}

// The ex_data slot of an SSL_CTX that points back to its Conn_SSL_Context.
int context_index() {
  static int index = -1;
  static std::once_flag once;
  std::call_once(once, [] { index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
  return index;
}

// The process context, for the exit handler.
std::atomic<Conn_SSL_Context*> g_processContext{nullptr};
// Set by the exit handler: OpenSSL is about to be shut down.
std::atomic<bool> g_exiting{false};

// Frees the process context's cached session while OpenSSL is still alive:
// registered after OpenSSL's own exit handler, it runs before it, whereas the
// ACE object manager destroys the context after it.
extern "C" void conn_ssl_release_process_session() {
  Conn_SSL_Context* c = g_processContext.load();
  if (c) c->putSession(nullptr);
  g_exiting.store(true);
}

// OpenSSL writes to sockets with write(2): a peer that has closed would
// raise SIGPIPE and end the process. Ignore it unless the application has
// installed its own handler.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current;
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
        !(current.sa_flags & SA_SIGINFO)) {
      struct sigaction ignore;
      std::memset(&ignore, 0, sizeof ignore);
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      sigaction(SIGPIPE, &ignore, nullptr);
      CONN_LOG(6, "Conn_SSL_Context::Conn_SSL_Context",
               "SIGPIPE is now ignored: writes to closed TLS peers fail with EPIPE instead of ending the process");
    }
  });
}

std::string strip_one_separator(std::string s) {
  if (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  return s;
}

const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

// Larger than any certificate, key or list of trusted authorities: a log
// or an image named by mistake.
const off_t kMaxCredentialFileBytes = 16 << 20;

// A certificate, key or trust file, opened and checked before OpenSSL reads
// it: only a non-empty regular file of a sane size is handed on. A pipe at
// the path would block OpenSSL's open or read for ever, a directory or a
// device reads as "no start line" or never ends. OpenSSL then opens
// /proc/self/fd/N, the very file checked here, so that nothing can be
// swapped in between.
class CredentialFile {
public:
  explicit CredentialFile(const char* path) {
    if (!path || !*path) {
      why_ = "no file name";
      return;
    }
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      why_ = std::string("cannot be opened: ") + std::strerror(errno);
      return;
    }
    if (::fstat(fd, &st_) != 0) {
      why_ = std::strerror(errno);
    } else if (S_ISDIR(st_.st_mode)) {
      why_ = "is a directory";
    } else if (!S_ISREG(st_.st_mode)) {
      why_ = "is not a regular file (a pipe, socket or device)";
    } else if (st_.st_size == 0) {
      why_ = "is empty";
    } else if (st_.st_size > kMaxCredentialFileBytes) {
      why_ = "is larger than " + std::to_string(static_cast<long long>(kMaxCredentialFileBytes)) + " bytes";
    }
    if (!why_.empty()) {
      ::close(fd);
      return;
    }
    fd_ = fd;
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    openPath_ = ::access(proc.c_str(), R_OK) == 0 ? proc : std::string(path);
  }
  ~CredentialFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  CredentialFile(const CredentialFile&) = delete;
  CredentialFile& operator=(const CredentialFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Why the file cannot be used ("" when it can).
  const std::string& why() const { return why_; }
  // The name OpenSSL opens.
  const char* open_path() const { return openPath_.c_str(); }
  const struct stat& status() const { return st_; }

private:
  int fd_ = -1;
  struct stat st_ {};
  std::string why_;
  std::string openPath_;
};

// Logs why `file` (a `what` file: "certificate", "private key", ...) could
// not be used: what is wrong with the file itself, or a PEM file that is
// none, or else OpenSSL's error text.
void explain_failure(const char* fn, const char* what, const char* file, const CredentialFile& f) {
  if (!f.ok()) {
    CONN_LOG(3, fn, "The %s file %s %s", what, file ? file : "(null)", f.why().c_str());
    CONN_LOG(3, "Conn_SSL_Context::print_ssl_last_error", "OpenSSL Error details : %s ", f.why().c_str());
    return;
  }
  unsigned long e = ERR_peek_error();
  if ((ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) ||
      (ERR_GET_LIB(e) == ERR_LIB_X509 && ERR_GET_REASON(e) == X509_R_NO_CERTIFICATE_OR_CRL_FOUND)) {
    CONN_LOG(3, fn, "The %s file %s holds no PEM block (no \"-----BEGIN\" line; a DER file must be converted to PEM)",
             what, file ? file : "(null)");
  } else if (ERR_GET_LIB(e) == ERR_LIB_OSSL_DECODER && std::strcmp(what, "private key") == 0) {
    CONN_LOG(3, fn, "The private key file %s holds no private key that can be read (a certificate, another format "
             "or an unknown key type)", file ? file : "(null)");
  }
  unsigned long code = ERR_get_error();
  char buf[256];
  buf[0] = '\0';
  ERR_error_string_n(code, buf, sizeof buf);
  if (code != 0) CONN_LOG(3, fn, "The %s file %s cannot be used: %s", what, file ? file : "(null)", buf);
  CONN_LOG(3, "Conn_SSL_Context::print_ssl_last_error", "OpenSSL Error details : %s ", buf);
}

// Set by the passphrase callback on this thread: OpenSSL asked for the
// passphrase of an encrypted key.
thread_local bool t_passphraseAsked = false;

// OpenSSL's own passphrase callback prompts on the terminal (or reads
// standard input) and holds the thread until someone types. This library
// has no passphrase to give: an encrypted key fails to load at once.
extern "C" int conn_no_passphrase(char*, int, int, void*) {
  t_passphraseAsked = true;
  return -1;
}

// An entry of "verify_server_certificates" without the blanks an operator
// may leave around the ";".
std::string setting_entry(const Bsl_StringParse& entries, size_t i) {
  std::string e = entries.GetAsString(i).str();
  size_t b = e.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  return e.substr(b, e.find_last_not_of(" \t") - b + 1);
}

// What the first entry of "verify_server_certificates" asks for. Only an
// explicit "off" switches server verification off: a value that means
// nothing here ("On ", "yes", a typing error) keeps it on.
enum VerifySetting { VERIFY_SETTING_ON, VERIFY_SETTING_OFF, VERIFY_SETTING_UNKNOWN };
VerifySetting verify_setting(const std::string& first) {
  std::string lower;
  for (char c : first) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "on") return VERIFY_SETTING_ON;
  if (lower == "off") return VERIFY_SETTING_OFF;
  return VERIFY_SETTING_UNKNOWN;
}

// A file of trusted certificates for server verification: a regular file
// (a link to one included) that only its owner, this user or root, can
// write. Anyone else who could write it could add a trust anchor of their
// own, as with the directory it is in.
bool is_trust_file(const std::string& path, const char* fn) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    CONN_LOG(3, fn, "The trusted certificates file %s is not a regular file: it is not used", path.c_str());
    return false;
  }
  if ((st.st_uid != ::geteuid() && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    CONN_LOG(3, fn, "The trusted certificates file %s can be written by other users: it is not used", path.c_str());
    return false;
  }
  return true;
}

std::string openssl_error_text(unsigned long code) {
  char buf[256];
  buf[0] = '\0';
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// OpenSSL decodes a certificate's extensions (key identifiers, usages,
// hashes) lazily, on the first verification that needs them, and the
// certificates of a context are shared by every handshake of the process.
// Decoding them here, under the context's lock as they are loaded, leaves
// concurrent handshakes only reading them.
void decode_certificates_locked(SSL_CTX* ctx) {
  if (!ctx) return;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) X509_check_purpose(x, -1, 0);
  }
  if (X509* own = SSL_CTX_get0_certificate(ctx)) X509_check_purpose(own, -1, 0);
  STACK_OF(X509)* chain = nullptr;
  if (SSL_CTX_get0_chain_certs(ctx, &chain) == 1) {
    for (int i = 0; i < sk_X509_num(chain); ++i) X509_check_purpose(sk_X509_value(chain, i), -1, 0);
  }
}

}  // namespace

// ===========================================================================
// Conn_SSL_Context
// ===========================================================================

int Conn_SSL_Context::ProtocolVersionValue(const std::string& name) {
  for (const auto& p : kProtocols)
    if (name == p.name) return p.value;
  return -1;
}

namespace {

// The process context once it is complete, and the lock under which it is
// created and destroyed. Both are constant-initialised, so they exist
// before any code of the library (or any thread) runs: ACE's singleton
// creates its own lock lazily and reads its pointer without
// synchronisation, so it is only ever entered under this lock.
std::mutex g_instanceLock;
std::atomic<Conn_SSL_Context*> g_instance{nullptr};

}  // namespace

Conn_SSL_Context* Conn_SSL_Context::instance() {
  Conn_SSL_Context* c = g_instance.load(std::memory_order_acquire);
  if (c) return c;
  std::lock_guard<std::mutex> g(g_instanceLock);
  c = g_instance.load(std::memory_order_relaxed);
  if (!c) {
    c = ACE_Singleton<Conn_SSL_Context, ACE_Thread_Mutex>::instance();
    g_instance.store(c, std::memory_order_release);
  }
  return c;
}

void Conn_SSL_Context::close() {
  std::lock_guard<std::mutex> g(g_instanceLock);
  g_instance.store(nullptr, std::memory_order_release);
  ACE_Singleton<Conn_SSL_Context, ACE_Thread_Mutex>::close();
  ACE_SSL_Context::close();
}

Conn_SSL_Context::Conn_SSL_Context()
    : valid(true),
      cachedSession(nullptr),
      aceContext(ACE_SSL_Context::instance()),
      role_(CLIENT),
      ownedAceContext_(nullptr),
      configured_(false),
      certificatesLoaded_(false) {
  CONN_LOG(7, "Conn_SSL_Context::Conn_SSL_Context", "Creating the process TLS context");
  g_processContext.store(this);
  static std::once_flag atexitOnce;
  // ACE_SSL_Context's constructor has initialised OpenSSL, so OpenSSL's exit
  // handler is registered before this one and runs after it.
  std::call_once(atexitOnce, [] { std::atexit(conn_ssl_release_process_session); });
  ContextGuard g(lock_);
  // ACE may have created its OpenSSL context already (it does so on first
  // use): configure it now. Otherwise the first set_mode or stream does.
  if (aceContext && aceContext->get_mode() != -1) ensure_context_locked();
}

Conn_SSL_Context::Conn_SSL_Context(Role role)
    : valid(true),
      cachedSession(nullptr),
      aceContext(nullptr),
      role_(role),
      ownedAceContext_(new ACE_SSL_Context()),
      configured_(false),
      certificatesLoaded_(false) {
  aceContext = ownedAceContext_;
  CONN_LOG(7, "Conn_SSL_Context::Conn_SSL_Context", "Creating an independent TLS %s context",
           role == SERVER ? "server" : "client");
  set_mode(role == SERVER ? ACE_SSL_Context::SSLv23_server : ACE_SSL_Context::SSLv23_client);
}

Conn_SSL_Context::~Conn_SSL_Context() {
  bool processContext = g_processContext.load() == this;
  if (processContext) g_processContext.store(nullptr);
  Conn_SSL_Context* self = this;
  g_instance.compare_exchange_strong(self, nullptr);
  // At exit the exit handler has freed the session already and OpenSSL may be
  // shut down: leave it alone.
  if (processContext && g_exiting.load()) return;
  {
    ACE_Guard<ACE_Thread_Mutex> g(Conn_SSL_Stream::m_mutex);
    putSession(nullptr);
  }
  if (keyLogFd_ >= 0) {
    ::close(keyLogFd_);
    keyLogFd_ = -1;
  }
  if (ownedAceContext_) {
    delete ownedAceContext_;   // frees the SSL_CTX; no stream of it may be alive
  } else if (configured_ && aceContext && aceContext->get_mode() != -1) {
    // ACE's process context outlives this one: drop the pointer back to us.
    SSL_CTX_set_ex_data(aceContext->context(), context_index(), nullptr);
  }
}

int Conn_SSL_Context::set_key_log_file(const char* path, std::string* error) {
  ContextGuard g(lock_);
  SSL_CTX* ctx = ensure_context_locked();
  return set_key_log_locked(ctx, path ? path : "", "the application", error);
}

std::string Conn_SSL_Context::key_log_file() const {
  std::lock_guard<std::mutex> k(keyLogLock_);
  return keyLogPath_;
}

int Conn_SSL_Context::set_key_log_locked(SSL_CTX* ctx, const std::string& path, const char* origin,
                                         std::string* error) {
  const char* fn = "Conn_SSL_Context::set_key_log_file";
  int fd = -1;
  if (!path.empty()) {
    if (!ctx) {
      CONN_LOG(3, fn, "No TLS key log: the TLS context could not be created");
      if (error) *error = "the TLS context could not be created";
      return -1;
    }
    std::string why;
    fd = Bsl_PrivateFile::OpenForAppend(path, why);
    if (fd < 0) {
      CONN_LOG(3, fn, "No TLS key log: %s", why.c_str());
      if (error) *error = why;
      return -1;
    }
  }
  int old;
  {
    std::lock_guard<std::mutex> k(keyLogLock_);
    old = keyLogFd_;
    keyLogFd_ = fd;
    keyLogPath_ = path;
  }
  if (old >= 0) ::close(old);
  if (ctx) SSL_CTX_set_keylog_callback(ctx, fd >= 0 ? &Conn_SSL_Context::key_log_callback : nullptr);
  if (fd >= 0) {
    CONN_LOG(3, fn,
             "WARNING: TLS key log on (asked for by %s): the secrets of every TLS connection of this %s context are "
             "written to %s; anyone who can read that file can decrypt the traffic",
             origin, role_ == SERVER ? "server" : "client", path.c_str());
  }
  return 0;
}

void Conn_SSL_Context::key_log_callback(const SSL* ssl, const char* line) {
  Conn_SSL_Context* self = FromSSL(ssl);
  if (!self || !line) return;
  std::string record(line);
  record += '\n';
  std::lock_guard<std::mutex> k(self->keyLogLock_);
  if (self->keyLogFd_ < 0) return;
  // One write per line on an O_APPEND descriptor: lines of other
  // processes appending to the same file do not interleave with it.
  const char* at = record.data();
  size_t left = record.size();
  while (left > 0) {
    ssize_t n = ::write(self->keyLogFd_, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += n;
    left -= static_cast<size_t>(n);
  }
}

Conn_SSL_Context* Conn_SSL_Context::FromSSL(const SSL* ssl) {
  if (!ssl) return nullptr;
  SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  return ctx ? static_cast<Conn_SSL_Context*>(SSL_CTX_get_ex_data(ctx, context_index())) : nullptr;
}

void Conn_SSL_Context::putSession(ssl_session_st* session) {
  if (cachedSession && cachedSession != session) SSL_SESSION_free(cachedSession);
  cachedSession = session;
}

SSL_CTX* Conn_SSL_Context::ssl_context() {
  ContextGuard g(lock_);
  return ensure_context_locked();
}

SSL_CTX* Conn_SSL_Context::ensure_context_locked() {
  if (!aceContext) return nullptr;
  if (aceContext->get_mode() == -1) {
    int mode = role_ == SERVER ? ACE_SSL_Context::SSLv23_server : ACE_SSL_Context::SSLv23_client;
    CONN_LOG(7, "Conn_SSL_Context::ensure_context", "No TLS mode set yet, setting mode %d", mode);
    if (aceContext->set_mode(mode) == -1 && aceContext->get_mode() == -1) {
      CONN_LOG(3, "Conn_SSL_Context::ensure_context", "OpenSSL could not create a TLS context");
      print_ssl_last_error();
      return nullptr;
    }
  }
  SSL_CTX* ctx = aceContext->context();
  if (ctx && !configured_) configure_locked(ctx);
  return ctx;
}

void Conn_SSL_Context::configure_locked(SSL_CTX* ctx) {
  configured_ = true;
  SSL_CTX_set_ex_data(ctx, context_index(), this);
  // Encrypted keys fail to load instead of prompting for a passphrase.
  SSL_CTX_set_default_passwd_cb(ctx, &conn_no_passphrase);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
  // Trusted authorities come only from what the application configures:
  // drop the environment's defaults that ACE's set_mode loaded.
  if (X509_STORE* store = X509_STORE_new()) SSL_CTX_set_cert_store(ctx, store);
  if (role_ == SERVER) SSL_CTX_set_client_CA_list(ctx, sk_X509_NAME_new_null());
  // Safe protocol bounds until the settings say otherwise.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, 0);
  bool verify = false;
  if (role_ == CLIENT) {
    // Keep the newest session the servers hand out (TLS 1.3 tickets arrive
    // after the handshake) in the one-entry cache, not in OpenSSL's.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, &Conn_SSL_Context::new_session_callback);
    // Server verification is on unless the configuration says otherwise.
    verify = true;
    RWCString value;
    Bsl_CfgINI* cfg = Bsl_CfgINI::Instance();
    if (cfg && cfg->GetValue("verify_server_certificates", value)) {
      Bsl_StringParse entries(value.data(), ";");
      if (entries.entries() > 0) {
        std::string first = setting_entry(entries, 0);
        VerifySetting asked = verify_setting(first);
        if (asked == VERIFY_SETTING_OFF) verify = false;
        if (asked == VERIFY_SETTING_UNKNOWN) {
          CONN_LOG(3, "Conn_SSL_Context::configure",
                   "verify_server_certificates begins with \"%s\", which is neither \"on\" nor \"off\": server "
                   "certificates are verified",
                   first.c_str());
        }
      }
    }
  }
  set_peer_verification_locked(verify, false);
  ignore_sigpipe_once();
  apply_ciphers_locked(ctx);
  if (role_ == CLIENT) {
    std::unique_ptr<Bsl_GeneralSettingsINI> settings(new Bsl_GeneralSettingsINI());
    RWCString keyLog;
    if (settings->GetValue("tls_key_log_file", keyLog) && !keyLog.isNull() && keyLog.length() > 0)
      set_key_log_locked(ctx, keyLog.str(), "the general setting tls_key_log_file", nullptr);
  }
  CONN_LOG(7, "Conn_SSL_Context::configure",
           "TLS %s context configured: protocols TLSv1.2 and above, peer verification %s",
           role_ == SERVER ? "server" : "client", verify ? "on" : "off");
}

int Conn_SSL_Context::apply_ciphers_locked(SSL_CTX* ctx) {
  // The lists never change, and replacing them on a context that other
  // threads are handshaking with frees what those handshakes read: apply
  // them once per OpenSSL context.
  if (ciphersApplied_ == ctx) return 0;
  ERR_clear_error();
  bool ok12 = SSL_CTX_set_cipher_list(ctx, SslConfiguration::GetAllCiphers()) == 1;
  if (!ok12) {
    CONN_LOG(4, "Conn_SSL_Context::set_mode",
             "create_contex: could not set <= TLSv1.2 ciphers, will use openSSL default ciphers");
    print_ssl_last_error();
  }
  bool ok13 = SSL_CTX_set_ciphersuites(ctx, SslConfiguration::GetAllCiphersTls1_3()) == 1;
  if (!ok13) {
    CONN_LOG(4, "Conn_SSL_Context::set_mode",
             "create_contex: could not set TLSv1.3 ciphers, will use openSSL default ciphers");
    print_ssl_last_error();
  }
  if (!ok12 && !ok13) {
    CONN_LOG(3, "Conn_SSL_Context::set_mode", "create_contex: could not set any ciphers");
    return -1;
  }
  ciphersApplied_ = ctx;
  return 0;
}

int Conn_SSL_Context::set_mode(int mode) {
  ContextGuard g(lock_);
  if (!aceContext) return -1;
  int result = aceContext->set_mode(mode);
  if (result == -1) {
    if (aceContext->get_mode() == -1) {
      CONN_LOG(3, "Conn_SSL_Context::set_mode", "OpenSSL could not create a TLS context for mode %d", mode);
      print_ssl_last_error();
      return -1;
    }
    CONN_LOG(6, "Conn_SSL_Context::set_mode",
             "The TLS mode was set before (mode %d, asked %d); the cipher lists are applied to the existing context",
             aceContext->get_mode(), mode);
  }
  bool wasConfigured = configured_;
  SSL_CTX* ctx = ensure_context_locked();
  if (!ctx) return -1;
  // A context configured just now has its cipher lists already.
  if (wasConfigured && apply_ciphers_locked(ctx) != 0) return -1;
  return result;
}

int Conn_SSL_Context::set_min_protocol_version(std::string key, std::string defaultValue) {
  return set_min_or_max_protocol_version(std::move(key), std::move(defaultValue), "min");
}

int Conn_SSL_Context::set_max_protocol_version(std::string key, std::string defaultValue) {
  return set_min_or_max_protocol_version(std::move(key), std::move(defaultValue), "max");
}

int Conn_SSL_Context::set_min_or_max_protocol_version(std::string key, std::string defaultValue, std::string which) {
  const char* fn = "Conn_SSL_Context::set_min_or_max_protocol_version";
  int fallback = ProtocolVersionValue(defaultValue);
  std::string read;
  {
    std::unique_ptr<Bsl_GeneralSettingsINI> settings(new Bsl_GeneralSettingsINI());
    read = settings->GetValue(key.c_str(), defaultValue.c_str()).str();
  }
  int value = ProtocolVersionValue(read);
  std::string applied = read;
  if (value < 0) {
    CONN_LOG(3, fn,
             "protocol version for key %s in generalSettings.ini is defined incorrectly, the value should be one of "
             "the following: [SSLv3, TLSv1.0, TLSv1.1, TLSv1.2, TLSv1.3, unlimited]. Will use default value %s",
             key.c_str(), defaultValue.c_str());
    value = fallback;
    applied = defaultValue;
  }
  int result = -1;
  if (which == "min" || which == "max") {
    ContextGuard g(lock_);
    result = set_protocol_bound_locked(value, which == "min");
  }
  if (result == -1) {
    CONN_LOG(3, fn,
             "Setting %s SSL protocol version failed - Version is incorrect or ssl context mode hasn't been set yet.",
             which.c_str());
  } else if (result == 0) {
    CONN_LOG(3, fn,
             "Setting %s SSL protocol version failed. This might be due to usage of SSL mode that doesn't allow "
             "multiple SSL versions.",
             which.c_str());
  } else {
    CONN_LOG(7, fn, "%s SSL protocol version has been set to %s", which.c_str(), applied.c_str());
  }
  return result;
}

int Conn_SSL_Context::set_protocol_bound_locked(int value, bool isMin) {
  if (!aceContext || aceContext->get_mode() == -1) return -1;   // no mode yet
  if (value < SSLV3 || value > UNLIMITED) return -1;
  SSL_CTX* ctx = ensure_context_locked();
  if (!ctx) return -1;
  int version = 0;
  for (const auto& p : kProtocols)
    if (p.value == value) version = p.openssl;
  long current = isMin ? SSL_CTX_get_min_proto_version(ctx) : SSL_CTX_get_max_proto_version(ctx);
  if (current == version) return 1;   // already in force: the shared context is left alone
  int ok = isMin ? SSL_CTX_set_min_proto_version(ctx, version) : SSL_CTX_set_max_proto_version(ctx, version);
  if (ok != 1) return 0;
  if (version != 0 && version < TLS1_2_VERSION) {
    CONN_LOG(4, "Conn_SSL_Context::set_min_or_max_protocol_version",
             "The %s TLS protocol version is set to %s, below TLSv1.2: obsolete protocol versions are allowed",
             isMin ? "min" : "max", protocol_name(value));
  }
  // The bound asked for is in force even so (never a weaker one), but a
  // minimum above the maximum leaves no version to negotiate.
  long lo = SSL_CTX_get_min_proto_version(ctx);
  long hi = SSL_CTX_get_max_proto_version(ctx);
  if (lo != 0 && hi != 0 && lo > hi) {
    const char* loName = "?";
    const char* hiName = "?";
    for (const auto& p : kProtocols) {
      if (p.openssl != 0 && p.openssl == lo) loName = p.name;
      if (p.openssl != 0 && p.openssl == hi) hiName = p.name;
    }
    CONN_LOG(3, "Conn_SSL_Context::set_min_or_max_protocol_version",
             "The min TLS protocol version %s is above the max %s: no protocol version can be negotiated and every "
             "TLS connection of this context fails",
             loName, hiName);
  }
  return 1;
}

void Conn_SSL_Context::LoadCertificates() {
  const char* fn = "Conn_SSL_Context::LoadCertificates";
  ContextGuard g(lock_);
  if (certificatesLoaded_) return;
  certificatesLoaded_ = true;   // set even when the body fails
  std::string cert, key, trusted;
  if (const char* p = env_value("KESTREL_SSL_PATH")) {
    std::string base = strip_one_separator(p);
    cert = base + "/qs_cert.pem";
    key = base + "/qs_key.pem";
    trusted = base + "/server_cert.pem";
  } else {
    const char* r = env_value("BASALT_ROOT");
    if (!r) r = env_value("KESTREL_ROOT");
    if (!r) {
      CONN_LOG(3, fn, "Didn't find certificate location");
      valid.store(false, std::memory_order_release);
      return;
    }
    std::string base = strip_one_separator(r);
    cert = base + "/cfg/SSL/my_cert.pem";
    key = base + "/cfg/SSL/p_key.pem";
    trusted = base + "/cfg/SSL/trusted_ca_list.pem";
  }
  CONN_LOG(7, fn, "Certificates path: trusted: %s certificate: %s", trusted.c_str(), cert.c_str());
  certificate(cert.c_str(), SSL_FILETYPE_PEM);
  private_key(key.c_str(), SSL_FILETYPE_PEM);
  load_trusted_ca(trusted.c_str());
}

void Conn_SSL_Context::certificate(const char* file, int /*type*/) {
  const char* fn = "Conn_SSL_Context::certificate";
  ContextGuard g(lock_);
  ERR_clear_error();
  SSL_CTX* ctx = ensure_context_locked();
  CredentialFile f(file);
  if (!ctx || !f.ok() || SSL_CTX_use_certificate_chain_file(ctx, f.open_path()) < 1) {
    CONN_LOG(3, fn, "Error in setting the certificate file %s", file ? file : "(null)");
    explain_failure(fn, "certificate", file, f);
    valid.store(false, std::memory_order_release);
    return;
  }
  decode_certificates_locked(ctx);
}

void Conn_SSL_Context::private_key(const char* file, int type) {
  const char* fn = "Conn_SSL_Context::private_key";
  ContextGuard g(lock_);
  ERR_clear_error();
  SSL_CTX* ctx = ensure_context_locked();
  CredentialFile f(file);
  bool loaded = false;
  t_passphraseAsked = false;
  if (ctx && f.ok()) {
    if ((f.status().st_mode & (S_IRGRP | S_IROTH)) != 0) {
      CONN_LOG(4, fn, "The private key file %s can be read by other users (mode %03o): only its owner should",
               file, static_cast<unsigned>(f.status().st_mode & 0777));
    }
    if (aceContext->private_key_type() == -1) {
      loaded = aceContext->private_key(f.open_path(), type) != -1;
    } else {
      // ACE keeps the first key it loaded and ignores any later file,
      // while a new certificate has made OpenSSL drop a key that does not
      // match it: a later key is loaded and checked here.
      loaded = SSL_CTX_use_PrivateKey_file(ctx, f.open_path(), type) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    }
  }
  if (!loaded) {
    CONN_LOG(3, fn, "Error in loading private key");
    if (t_passphraseAsked) {
      CONN_LOG(3, fn, "The private key file %s is encrypted: no passphrase is available to this process",
               file ? file : "(null)");
    }
    explain_failure(fn, "private key", file, f);
    valid.store(false, std::memory_order_release);
  }
  t_passphraseAsked = false;
}

void Conn_SSL_Context::load_trusted_ca(const char* file) { (void)add_trusted_ca(file); }

int Conn_SSL_Context::add_trusted_ca(const char* file) {
  ContextGuard g(lock_);
  ERR_clear_error();
  SSL_CTX* ctx = ensure_context_locked();
  // Without the environment's defaults. A failure leaves the
  // context valid: verification stays on and finds nothing more to trust.
  CredentialFile f(file);
  if (!ctx || !f.ok() || aceContext->load_trusted_ca(f.open_path(), nullptr, false) == -1) {
    CONN_LOG(3, "Conn_SSL_Context::load_trusted_ca", "Error in loading trusted ca file");
    explain_failure("Conn_SSL_Context::load_trusted_ca", "trusted ca", file, f);
    return -1;
  }
  decode_certificates_locked(ctx);
  return 0;
}

void Conn_SSL_Context::print_ssl_last_error() {
  unsigned long code = ERR_get_error();
  CONN_LOG(3, "Conn_SSL_Context::print_ssl_last_error", "OpenSSL Error details : %s ",
           openssl_error_text(code).c_str());
}

bool Conn_SSL_Context::verifies_peer() const {
  ContextGuard g(lock_);
  return aceContext && (aceContext->default_verify_mode() & SSL_VERIFY_PEER) != 0;
}

void Conn_SSL_Context::set_peer_verification(bool on, bool failIfNoPeerCertificate) {
  ContextGuard g(lock_);
  ensure_context_locked();
  set_peer_verification_locked(on, failIfNoPeerCertificate);
}

void Conn_SSL_Context::set_peer_verification_locked(bool on, bool failIfNoPeerCertificate) {
  if (!aceContext) return;
  int mode = SSL_VERIFY_NONE;
  if (on) {
    mode = SSL_VERIFY_PEER;
    if (role_ == SERVER) mode |= SSL_VERIFY_CLIENT_ONCE;
    if (failIfNoPeerCertificate) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  }
  // ACE applies its default mode to the OpenSSL context each time it hands
  // the context out, so the mode must go through ACE.
  aceContext->default_verify_mode(mode);
  if (aceContext->get_mode() != -1) {
    SSL_CTX* ctx = aceContext->context();
    if (ctx && on) SSL_CTX_set_verify_depth(ctx, 9);
  }
  if (!on && role_ == CLIENT) {
    CONN_LOG(4, "Conn_SSL_Context::set_peer_verification",
             "Server certificate verification is off: the servers of TLS connections are not authenticated");
  }
}

int Conn_SSL_Context::new_session_callback(SSL* ssl, SSL_SESSION* session) {
  Conn_SSL_Context* context = FromSSL(ssl);
  if (!context || !session || !SSL_SESSION_is_resumable(session)) return 0;
  // `session` is the live session of this connection, which OpenSSL goes on
  // changing on this connection's thread (a later ticket replaces it, its
  // certificate stack is copied and freed). The cache keeps a copy of its
  // own instead, so that the connection that takes it over is its only
  // user. The copy is made here, on the connection's own thread.
  SSL_SESSION* copy = SSL_SESSION_dup(session);
  if (!copy) return 0;
  {
    ACE_Guard<ACE_Thread_Mutex> g(Conn_SSL_Stream::m_mutex);
    if (!g.locked()) {
      SSL_SESSION_free(copy);
      return 0;
    }
    context->putSession(copy);
  }
  CONN_LOG(7, "Conn_SSL_Context::new_session_callback", "TLS session cached for reuse");
  return 0;   // OpenSSL keeps no reference for the cache
}

CERT_VERIFICATION_STATUS Conn_SSL_Context::ActivateServerCertifactesVerification() {
  return activate(instance());
}

CERT_VERIFICATION_STATUS Conn_SSL_Context::activate(Conn_SSL_Context* context) {
  const char* fn = "Conn_SSL_Context::ActivateServerCertifactesVerification";
  CERT_VERIFICATION_STATUS status = CERT_VERIFICATION_NOT_ACTIVE;
  bool exportTrusted = false;
  bool proceedUnsecured = false;
  RWCString value;
  Bsl_CfgINI* cfg = Bsl_CfgINI::Instance();
  if (!cfg || !cfg->GetValue("verify_server_certificates", value)) {
    CONN_LOG(6, fn, "No configuration of server certificates found. Server certificates verification is on (the default).");
  } else {
    CONN_LOG(7, fn, "Found server certifcates configuration: %s", value.data());
    Bsl_StringParse entries(value.data(), ";");
    if (entries.entries() == 0) {
      CONN_LOG(3, fn, "Error parsing configuration of server certificates. Server certificates verification stays on.");
    } else if (verify_setting(setting_entry(entries, 0)) == VERIFY_SETTING_OFF) {
      CONN_LOG(6, fn, "Server certificates feature is disabled.");
      if (context) context->set_peer_verification(false);
      status = CERT_VERIFICATION_UNVERIFIED;
      CONN_LOG(6, fn, "Activate server certifcates result: %d", static_cast<int>(status));
      return status;
    } else {
      if (verify_setting(setting_entry(entries, 0)) == VERIFY_SETTING_UNKNOWN) {
        CONN_LOG(3, fn,
                 "verify_server_certificates begins with \"%s\", which is neither \"on\" nor \"off\": taken as "
                 "\"on\"",
                 setting_entry(entries, 0).c_str());
      }
      CONN_LOG(6, fn, "Server certifcates feature is enabled.");
      exportTrusted = setting_entry(entries, 1) == "export_trusted_on";
      proceedUnsecured = setting_entry(entries, 2) == "proceed_unsecured_on";
    }
  }
  if (!context) {
    CONN_LOG(3, fn, "No Conn SSL Context instance. Can't activate server certificates verification.");
    CONN_LOG(6, fn, "Activate server certifcates result: %d", static_cast<int>(status));
    return status;
  }
  // The export goes to a file of this call's own (in KESTREL_ROOT, which must
  // be private), so that no other process can delete or replace it before it
  // is loaded.
  std::string exportFile;
  if (exportTrusted) {
    std::string root = SECM_CertificatesExporter::KestrelRoot();
    if (root.empty()) {
      CONN_LOG(4, fn, "KESTREL_ROOT is not set: the system's trusted certificates are not exported");
    } else if (!SECM_CertificatesExporter::IsPrivateDirectory(root)) {
      CONN_LOG(3, fn, "The directory %s can be written by other users: the system's trusted certificates are not exported there",
               root.c_str());
    } else {
      exportFile = SECM_CertificatesExporter::CreateTemporaryFile(root + "/all_trusted_ca.", ".pem");
      if (!exportFile.empty() && !SECM_CertificatesExporter::CreateCertifcatesFile(exportFile.c_str())) {
        CONN_LOG(4, fn, "Something went wrong during creation of certificates file. Certifcate validation operations might not work.");
      }
    }
  }
  int result = context->set_validation_mode(proceedUnsecured, exportFile);
  if (!exportFile.empty()) ::unlink(exportFile.c_str());
  if (result != -1) {
    CONN_LOG(6, fn, "Set validation mode succeeded.");
    status = CERT_VERIFICATION_ACTIVE;
  } else {
    CONN_LOG(4, fn, "Set validation mode failed. Proceed unsecured is %d.", proceedUnsecured ? 1 : 0);
    status = proceedUnsecured ? CERT_VERIFICATION_UNVERIFIED : CERT_VERIFICATION_NOT_ACTIVE;
  }
  CONN_LOG(6, fn, "Activate server certifcates result: %d", static_cast<int>(status));
  return status;
}

int Conn_SSL_Context::SetValidationMode(bool proceedUnsecured) { return set_validation_mode(proceedUnsecured, ""); }

int Conn_SSL_Context::set_validation_mode(bool proceedUnsecured, const std::string& exportFile) {
  const char* fn = "Conn_SSL_Context::SetValidationMode";
  int result = -1;
  std::string root = SECM_CertificatesExporter::KestrelRoot();
  if (root.empty()) {
    CONN_LOG(6, fn, "Could not find environment variable: %s", "KESTREL_ROOT");
  } else if (!SECM_CertificatesExporter::IsPrivateDirectory(root)) {
    CONN_LOG(3, fn, "The directory %s can be written by other users: its certificate files are not used", root.c_str());
  } else {
    std::string w = exportFile.empty() ? root + "/all_trusted_ca.pem" : exportFile;
    std::string t = root + "/trusted_ca_list.pem";
    CONN_LOG(7, fn, "system store certs path : %s", w.c_str());
    CONN_LOG(7, fn, "pacs_trusted_certs path : %s", t.c_str());
    bool wExists = is_trust_file(w, fn);
    bool tExists = is_trust_file(t, fn);
    std::string file;
    bool merged = false;
    if (wExists && tExists) {
      // A merged file of this call's own, created exclusively.
      file = SECM_CertificatesExporter::CreateTemporaryFile(root + "/tempCertsFile.", ".pem");
      if (file.empty()) {
        CONN_LOG(3, fn, "Could not create a temporary certificates file in %s; using only %s", root.c_str(), t.c_str());
        file = t;
      } else {
        std::ofstream out(file.c_str(), std::ios::out | std::ios::binary | std::ios::trunc);
        SECM_CertificatesExporter::ConcatenateCertifications(t.c_str(), w.c_str(), out);
        out.close();
        merged = true;
      }
    } else if (wExists) {
      CONN_LOG(7, fn, "Didn't find PACS certificates file. Using only certificates from the system store.");
      file = w;
    } else if (tExists) {
      file = t;
    } else {
      CONN_LOG(6, fn, "Could not find any certifcates file.");
    }
    if (!file.empty()) {
      ContextGuard g(lock_);
      ERR_clear_error();
      SSL_CTX* ctx = ensure_context_locked();
      CredentialFile f(file.c_str());
      if (ctx && f.ok() && aceContext->load_trusted_ca(f.open_path(), nullptr, false) == 0) {
        CONN_LOG(6, fn, "Server trusted certificates file was loaded succesfully from path: %s", file.c_str());
        decode_certificates_locked(ctx);
        result = 0;
      } else {
        // The context's own certificate and key are not concerned: it stays valid.
        CONN_LOG(3, fn, "Failed loading trusted certificates file: %s", file.c_str());
        explain_failure(fn, "trusted certificates", file.c_str(), f);
      }
    }
    // The merged file and the export are removed, loaded or not; T never is.
    if (merged) ::unlink(file.c_str());
    if (wExists) ::unlink(w.c_str());
  }
  if (result == 0 || !proceedUnsecured) {
    CONN_LOG(6, fn, "Setting verification mode to 'SSL_VERIFY_PEER'");
    set_peer_verification(true);
  } else {
    CONN_LOG(4, fn, "No trusted certificates could be loaded and proceeding unsecured is allowed: servers are not verified");
    set_peer_verification(false);
  }
  return result;
}

// ===========================================================================
// Conn_SSL_Stream
// ===========================================================================

ACE_SSL_Context* Conn_SSL_Stream::prepare(Conn_SSL_Context* context) {
  if (!context) return ACE_SSL_Context::instance();
  {
    ContextGuard g(context->lock_);
    context->ensure_context_locked();
  }
  return context->aceContext;
}

Conn_SSL_Stream::Conn_SSL_Stream() : ACE_SSL_SOCK_Stream(prepare(Conn_SSL_Context::instance())) {
  take_cached_session(context());
}

Conn_SSL_Stream::Conn_SSL_Stream(Conn_SSL_Context* context) : ACE_SSL_SOCK_Stream(prepare(context)) {
  take_cached_session(context);
}

Conn_SSL_Stream::~Conn_SSL_Stream() {}

void Conn_SSL_Stream::take_cached_session(Conn_SSL_Context* context) {
  if (!context || !ssl() || context->role() != Conn_SSL_Context::CLIENT) return;
  ACE_Guard<ACE_Thread_Mutex> g(m_mutex);
  if (!g.locked()) return;
  if (ssl_session_st* session = context->getSession()) {
    SSL_set_session(ssl(), session);
    context->putSession(nullptr);   // offered to this connection only
    CONN_LOG(7, "Conn_SSL_Stream::Conn_SSL_Stream", "Offering the cached TLS session");
  }
}

int Conn_SSL_Stream::set_host_name(const char* host) {
  if (!host || !*host || !ssl()) return -1;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl());
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host) == 1) return 0;   // an IP address literal
  ERR_clear_error();
  if (SSL_set1_host(ssl(), host) != 1) return -1;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  SSL_set_tlsext_host_name(ssl(), host);
  return 0;
}

bool Conn_SSL_Stream::session_reused() const { return ssl() && SSL_session_reused(ssl()) == 1; }

const char* Conn_SSL_Stream::protocol_version() const { return ssl() ? SSL_get_version(ssl()) : ""; }

// ===========================================================================
// Conn_SSL_Connector
// ===========================================================================

namespace {

std::atomic<int> g_defaultHandshakeTimeoutMs{Conn_SSL_Connector::kDefaultHandshakeTimeoutMs};

Conn_SSL_Context* context_of(ACE_SSL_SOCK_Stream& stream) {
  Conn_SSL_Context* c = Conn_SSL_Context::FromSSL(stream.ssl());
  return c ? c : Conn_SSL_Context::instance();
}

// A client that verifies its server also checks the server's name: the
// host name set on the stream, else the IP address connected to.
void require_peer_name(ACE_SSL_SOCK_Stream& stream, const ACE_Addr* remote) {
  SSL* ssl = stream.ssl();
  if (!ssl || !(SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER)) return;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (X509_VERIFY_PARAM_get0_host(param, 0)) return;
  if (char* ip = X509_VERIFY_PARAM_get1_ip_asc(param)) {
    OPENSSL_free(ip);
    return;
  }
  ACE_INET_Addr addr;
  if (remote && (remote->get_type() == AF_INET || remote->get_type() == AF_INET6)) {
    addr = *static_cast<const ACE_INET_Addr*>(remote);
  } else if (stream.peer().get_remote_addr(addr) != 0) {
    return;   // unconnected: the handshake fails anyway
  }
  char text[INET6_ADDRSTRLEN + 1];
  if (!addr.get_host_addr(text, sizeof text)) return;
  const char* ip = text;
  if (std::strncmp(ip, "::ffff:", 7) == 0 && std::strchr(ip + 7, '.')) ip += 7;   // IPv4-mapped
  if (X509_VERIFY_PARAM_set1_ip_asc(param, ip) == 1) {
    CONN_LOG(7, "Conn_SSL_Connector::connect", "The server certificate must name the address %s", ip);
  }
}

}  // namespace

void Conn_SSL_Connector::SetDefaultHandshakeTimeoutMs(int ms) { g_defaultHandshakeTimeoutMs.store(ms > 0 ? ms : 0); }

int Conn_SSL_Connector::GetDefaultHandshakeTimeoutMs() { return g_defaultHandshakeTimeoutMs.load(); }

int Conn_SSL_Connector::connect(ACE_SSL_SOCK_Stream& stream, const ACE_Addr& remote, const ACE_Time_Value* timeout,
                                const ACE_Addr& local, int reuse, int flags, int perms) {
  CONN_LOG(7, "Conn_SSL_Connector::connect", "Conn_SSL_Connector::connect ");
  lastFailure_ = Conn_SSL_Failure();
  Conn_SSL_Failure::set_last_in_thread(lastFailure_);
  Conn_SSL_Context* context = context_of(stream);
  if (!context || !context->isValid()) {
    CONN_LOG(3, "Conn_SSL_Connector::connect", "Connect: Invalid certificates, connection failed");
    errno = EPERM;
    return -1;
  }
  // One budget for both halves, as ACE_SSL_SOCK_Connector::connect.
  ACE_Time_Value left;
  ACE_Time_Value* budget = nullptr;
  if (timeout) {
    left = *timeout;
    budget = &left;
  }
  int result = connect_tcp(stream, remote, budget, local, reuse, flags, perms);
  if (result == 0) result = handshake(stream, budget, &remote);
  CONN_LOG(7, "Conn_SSL_Connector::connect", "after Conn_SSL_Connector::connect, socket <%d> ",
           static_cast<int>(stream.peer().get_handle()));
  return result;
}

int Conn_SSL_Connector::connect_tcp(ACE_SSL_SOCK_Stream& stream, const ACE_Addr& remote, ACE_Time_Value* timeout,
                                    const ACE_Addr& local, int reuse, int flags, int perms) {
  ACE_Time_Value start = ACE_OS::gettimeofday();
  int result = connector_.connect(stream.peer(), remote, timeout, local, reuse, flags, perms, 0);
  int error = result == -1 ? errno : 0;
  if (stream.get_handle() == ACE_INVALID_HANDLE &&
      (result == 0 || error == EWOULDBLOCK || error == EINPROGRESS)) {
    stream.set_handle(stream.peer().get_handle());
  }
  if (result == -1) {
    errno = error;
    return -1;
  }
  if (timeout) {
    ACE_Time_Value spent = ACE_OS::gettimeofday() - start;
    *timeout = spent < *timeout ? *timeout - spent : ACE_Time_Value::zero;
  }
  return 0;
}

int Conn_SSL_Connector::connect_ssl(ACE_SSL_SOCK_Stream& stream, const ACE_Time_Value* timeout) {
  Conn_SSL_Context* context = context_of(stream);
  if (!context || !context->isValid()) {
    CONN_LOG(3, "Conn_SSL_Connector::connect_ssl", "Connect: Invalid certificates, connection failed");
    errno = EPERM;
    return -1;
  }
  return handshake(stream, timeout, nullptr);
}

int Conn_SSL_Connector::handshake(ACE_SSL_SOCK_Stream& stream, const ACE_Time_Value* timeout, const ACE_Addr* remote) {
  const char* fn = "Conn_SSL_Connector::connect";
  SSL* ssl = stream.ssl();
  if (!ssl) {
    CONN_LOG(3, fn, "The TLS stream has no SSL object");
    stream.close();
    return -1;
  }
  require_peer_name(stream, remote);
  ERR_clear_error();
  lastFailure_ = Conn_SSL_Failure();
  Conn_SSL_Failure::set_last_in_thread(lastFailure_);
  // Without a time-out of the caller's the default bounds the handshake.
  ACE_Time_Value bound;
  const int defaultMs = g_defaultHandshakeTimeoutMs.load();
  if (!timeout && defaultMs > 0) {
    bound.msec(static_cast<long>(defaultMs));
    timeout = &bound;
  }
  // Our own driver, not ACE's ssl_connect: it waits with poll, so a
  // descriptor above FD_SETSIZE is fine, and the time-out bounds the whole
  // handshake.
  Conn_SSL_Handshake driver(ssl, stream.get_handle(), Conn_SSL_Handshake::CLIENT);
  int result = driver.run(Conn_SSL_Handshake::deadline_after(timeout));
  if (result == -1) {
    int error = errno;
    lastFailure_ = driver.failure();
    Conn_SSL_Failure::set_last_in_thread(lastFailure_);
    if (lastFailure_.kind == Conn_SSL_Failure::VERIFY) {
      CONN_LOG(3, fn, "TLS handshake failed: the server certificate was refused: %s",
               lastFailure_.verifyText.c_str());
    } else {
      CONN_LOG(3, fn, "TLS handshake failed: %s", lastFailure_.text().c_str());
    }
    ERR_clear_error();
    Conn_SSL_Handshake::close_after_failure(stream);
    errno = error ? error : ECONNABORTED;
    return -1;
  }
  CONN_LOG(7, fn, "TLS connection established: %s, %s%s", SSL_get_version(ssl), SSL_get_cipher_name(ssl),
           SSL_session_reused(ssl) ? ", session resumed" : "");
  return 0;
}

// ===========================================================================
// Start-up
// ===========================================================================

namespace {

// INIT_SSL_BEFORE_MAIN=1 creates the process context while the library is
// loaded, before the application's own code runs.
struct EarlyInitialisation {
  EarlyInitialisation() {
    // ACE's TLS layer reports OpenSSL errors through ACE_Log_Msg, whose
    // process-wide lock ACE creates on first use without synchronisation:
    // create it now, before any thread of the application exists.
    ACE_Log_Msg::instance();
    // ACE's lines (ACE_SSL's error reports among them) go to the library's
    // log, with its levels and its file.
    conn_log::route_ace_log();
    const char* v = std::getenv("INIT_SSL_BEFORE_MAIN");
    if (v && std::strcmp(v, "1") == 0) Conn_SSL_Context::instance();
  }
};
const EarlyInitialisation g_earlyInitialisation;

}  // namespace
