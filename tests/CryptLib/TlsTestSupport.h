// Helpers of the TLS and certificate-export tests: a temporary directory,
// throwaway keys and certificates made with the OpenSSL API at test time,
// settings files, log capture, and `openssl s_server` / `s_client`
// processes on 127.0.0.1 that each test starts and stops itself.
#ifndef CONN_TLS_TEST_SUPPORT_H
#define CONN_TLS_TEST_SUPPORT_H

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "Bsl/Bsl_LogFile.h"
#include "Bsl/Bsl_Settings.h"

namespace tls_test {

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

inline int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// A fresh directory (mode 0700) under $TMPDIR or /tmp, removed with its
// contents.
class TempDir {
public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/conn_tls_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data())) path_ = buf.data();
  }
  ~TempDir() {
    if (!path_.empty()) {
      ::chmod(path_.c_str(), 0700);
      ::nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// Keys and certificates
// ---------------------------------------------------------------------------

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
typedef std::unique_ptr<EVP_PKEY, KeyFree> KeyPtr;
typedef std::unique_ptr<X509, CertFree> CertPtr;

struct Identity {
  KeyPtr key;
  CertPtr cert;
};

inline void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

// A P-256 key and a certificate for `commonName`, signed by `issuer` (null:
// self-signed), valid from now + notBeforeDays to now + notAfterDays.
// `san` is a subjectAltName value ("DNS:localhost,IP:127.0.0.1") or "".
inline Identity make_identity(const std::string& commonName, const Identity* issuer, bool isCA,
                              const std::string& san, long notBeforeDays = -1, long notAfterDays = 30) {
  static long serial = 1000;
  Identity id;
  id.key.reset(EVP_EC_gen("P-256"));
  id.cert.reset(X509_new());
  X509* c = id.cert.get();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), ++serial + ::getpid() * 1000L);
  X509_gmtime_adj(X509_getm_notBefore(c), notBeforeDays * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(c), notAfterDays * 86400L);
  X509_set_pubkey(c, id.key.get());
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  X509* issuerCert = issuer ? issuer->cert.get() : c;
  X509_set_issuer_name(c, X509_get_subject_name(issuerCert));
  add_extension(c, issuerCert, NID_basic_constraints, isCA ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_extension(c, issuerCert, NID_key_usage, isCA ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  add_extension(c, issuerCert, NID_subject_key_identifier, "hash");
  if (issuer) add_extension(c, issuerCert, NID_authority_key_identifier, "keyid:always");
  if (!isCA) add_extension(c, issuerCert, NID_ext_key_usage, "serverAuth,clientAuth");
  if (!san.empty()) add_extension(c, issuerCert, NID_subject_alt_name, san.c_str());
  X509_sign(c, issuer ? issuer->key.get() : id.key.get(), EVP_sha256());
  return id;
}

inline std::string pem_of(X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

inline std::string pem_of_key(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

inline void write_cert(const std::string& path, const Identity& id) { write_file(path, pem_of(id.cert.get())); }
inline void write_key(const std::string& path, const Identity& id) { write_file(path, pem_of_key(id.key.get())); }

// The throwaway PKI of one test: a CA, a second CA nobody trusts, and leaf
// certificates signed by them, written into `dir`:
//   ca.pem, other_ca.pem
//   server.pem / server.key       CN=localhost, DNS:localhost, IP:127.0.0.1, by ca
//   server_chain.pem              server.pem followed by ca.pem
//   unknown.pem / unknown.key     the same names, by other_ca
//   expired.pem / expired.key     the same names, by ca, expired yesterday
//   otherhost.pem / otherhost.key DNS:other.example only, by ca
//   client.pem / client.key       CN=client, by ca
struct Pki {
  explicit Pki(const std::string& dir) : dir_(dir) {
    ca = make_identity("Conn Test CA", nullptr, true, "", -1, 30);
    otherCa = make_identity("Conn Other CA", nullptr, true, "", -1, 30);
    const std::string names = "DNS:localhost,IP:127.0.0.1";
    server = make_identity("localhost", &ca, false, names);
    unknown = make_identity("localhost", &otherCa, false, names);
    expired = make_identity("localhost", &ca, false, names, -10, -1);
    otherHost = make_identity("other.example", &ca, false, "DNS:other.example");
    client = make_identity("client", &ca, false, "");
    write_cert(path("ca.pem"), ca);
    write_cert(path("other_ca.pem"), otherCa);
    write_pair("server", server);
    write_pair("unknown", unknown);
    write_pair("expired", expired);
    write_pair("otherhost", otherHost);
    write_pair("client", client);
    write_file(path("server_chain.pem"), pem_of(server.cert.get()) + pem_of(ca.cert.get()));
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write_pair(const std::string& base, const Identity& id) {
    write_cert(path(base + ".pem"), id);
    write_key(path(base + ".key"), id);
  }

  Identity ca, otherCa, server, unknown, expired, otherHost, client;

private:
  std::string dir_;
};

// ---------------------------------------------------------------------------
// Environment, settings and log
// ---------------------------------------------------------------------------

// Sets (or, with null, unsets) environment variables for its lifetime.
class EnvGuard {
public:
  void set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::make_pair(true, std::string(old)) : std::make_pair(false, std::string());
    }
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    for (const auto& e : saved_) {
      if (e.second.first) ::setenv(e.first.c_str(), e.second.second.c_str(), 1);
      else ::unsetenv(e.first.c_str());
    }
  }

private:
  std::map<std::string, std::pair<bool, std::string>> saved_;
};

// No TLS location or trust variable set and both settings files absent
// (names under `dir` that are never written), the configuration re-read.
inline void without_tls_setup(EnvGuard& env, const TempDir& dir) {
  for (const char* v : {"KESTREL_SSL_PATH", "BASALT_ROOT", "KESTREL_ROOT", "SSL_CERT_FILE", "SSL_CERT_DIR"})
    env.set(v, nullptr);
  env.set("CONN_GENERAL_SETTINGS", dir.file("none_general.ini").c_str());
  env.set("CONN_CONFIG_FILE", dir.file("none_config.ini").c_str());
  Bsl_CfgINI::Instance()->Reload();
}

// Writes an INI file and points CONN_GENERAL_SETTINGS or CONN_CONFIG_FILE at
// it (the configuration file is re-read at once).
inline void use_general_settings(EnvGuard& env, const std::string& path, const std::string& content) {
  write_file(path, content);
  env.set("CONN_GENERAL_SETTINGS", path.c_str());
}

inline void use_configuration(EnvGuard& env, const std::string& path, const std::string& content) {
  write_file(path, content);
  env.set("CONN_CONFIG_FILE", path.c_str());
  Bsl_CfgINI::Instance()->Reload();
}

// Sends the log (library level 7, exporter level 7) to a file for its
// lifetime.
class LogCapture {
public:
  explicit LogCapture(const std::string& path) : path_(path) {
    Bsl_LogFile::Instance().SetOutputFile(path.c_str());
    Bsl_LogFile::Instance().SetLogLevel(554, 7);
    Bsl_LogFile::Instance().SetLogLevel(197, 7);
  }
  ~LogCapture() {
    Bsl_LogFile::Instance().SetOutputFile(nullptr);
    Bsl_LogFile::Instance().ClearLogLevel(554);
    Bsl_LogFile::Instance().ClearLogLevel(197);
  }
  std::string text() const { return read_file(path_); }
  bool contains(const std::string& what) const { return text().find(what) != std::string::npos; }

private:
  std::string path_;
};

// ---------------------------------------------------------------------------
// Processes
// ---------------------------------------------------------------------------

// A child process with its standard input on a pipe and its standard output
// and error in a file. Stopped (SIGTERM, then SIGKILL) and reaped when
// destroyed.
class Child {
public:
  Child(const std::vector<std::string>& argv, const std::string& outputFile) : output_(outputFile) {
    int in[2];
    if (::pipe(in) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::close(in[0]);
      ::close(in[1]);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    stdin_ = in[1];
  }
  ~Child() {
    close_stdin();
    stop();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void write_stdin(const std::string& text) {
    if (stdin_ >= 0) (void)!::write(stdin_, text.data(), text.size());
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  std::string output() const { return read_file(output_); }
  // Waits until the output contains `what`; false after `ms` milliseconds.
  bool wait_for_output(const std::string& what, int ms = 10000) const {
    for (int waited = 0; waited < ms; waited += 20) {
      if (output().find(what) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Waits for the process to end; its exit status, or -1 after `ms`.
  int wait_exit(int ms = 10000) {
    for (int waited = 0; pid_ > 0 && waited < ms; waited += 20) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (wait_exit(3000) == -1 && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string output_;
};

// `openssl s_server` on 127.0.0.1 with a port the system picks, echoing
// every line reversed (-rev).
class SServer {
public:
  SServer(const std::string& dir, const std::string& cert, const std::string& key,
          const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key,
                                     "-rev"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_.reset(new Child(argv, dir + "/s_server_" + std::to_string(++count_) + ".out"));
    if (child_->wait_for_output("ACCEPT")) {
      std::string out = child_->output();
      size_t at = out.find("ACCEPT");
      size_t colon = out.find(':', at);
      if (colon != std::string::npos) port_ = std::atoi(out.c_str() + colon + 1);
    }
  }
  int port() const { return port_; }
  std::string output() const { return child_->output(); }

private:
  std::unique_ptr<Child> child_;
  int port_ = 0;
  static inline int count_ = 0;
};

// True when a connection is waiting on the listening socket `fd` within `ms`.
inline bool connection_pending(int fd, int ms) {
  struct pollfd p;
  p.fd = fd;
  p.events = POLLIN;
  p.revents = 0;
  return ::poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

}  // namespace tls_test

#endif
