// TLS: the process-wide TLS context, the TLS stream and the TLS connector,
// over ACE_SSL and OpenSSL 3.
//
// One OpenSSL SSL_CTX per Conn_SSL_Context. The process context
// (instance()) wraps ACE_SSL_Context::instance(); every TLS connection of
// the library is made from it. Independent contexts (the public
// constructor) own their own ACE_SSL_Context: a server's context
// (Conn_SSL_Acceptor, inc/Conn/Conn_SSL_Acceptor.h) and contexts that tests
// build side by side.
//
// Safe defaults, each stricter than the system's historical behaviour:
//   - Protocol bounds: TLS 1.2 as the minimum and no maximum (so TLS 1.3)
//     from the moment the OpenSSL context exists. The settings still
//     decide (set_min_protocol_version / set_max_protocol_version); a bound
//     below TLS 1.2 is applied with a level-4 warning. The defaults the
//     TLS socket connector should pass are kDefaultMinVersion and
//     kDefaultMaxVersion.
//   - Server verification: a client context verifies the server's chain
//     against its trusted authorities (depth 9) and checks that the
//     certificate names the host (DNS name given with
//     Conn_SSL_Stream::set_host_name, else the IP address connected to).
//     Only an explicit "verify_server_certificates" whose first entry is
//     "off" (any case, blanks around the entries ignored) switches it off,
//     with a level-4 warning at each new context; a first entry that is
//     neither "on" nor "off" keeps it on, with a level-3 message naming
//     it. With nothing trusted, every server is refused.
//   - Trusted authorities come only from the files the application
//     configures (LoadCertificates, load_trusted_ca, SetValidationMode)
//     and from the system store when "export_trusted_on" asks for it
//     (SECM_CertificatesExporter). The defaults that ACE loads when it creates the OpenSSL
//     context (SSL_CERT_FILE, /etc/ssl/certs) are discarded.
//   - The valid flag covers only the context's own certificate and private
//     key: a failed trust load never invalidates the context. Without
//     "proceed_unsecured_on" verification stays on and unverifiable
//     servers are refused; with it, connections go on unverified with a
//     warning.
//   - Cipher lists and protocol bounds are applied to the OpenSSL context
//     whatever ACE_SSL_Context::set_mode returns (ACE sets a mode itself
//     when its context is first used, after which set_mode returns -1).
//   - Changes to the shared context (mode, ciphers, bounds, certificates,
//     verification) are made under the context's lock; the valid flag is
//     atomic; a protocol bound is written only when it differs.
//   - Writing to a peer that has closed must not kill the process: OpenSSL
//     writes to the socket with write(2), so when the first context is
//     configured SIGPIPE is set to be ignored if its disposition is still
//     the default (an application's own handler is left alone). Writes then
//     fail with EPIPE.
//   - Certificate, key and trust files are opened and checked before
//     OpenSSL reads them (the very file checked, through /proc/self/fd):
//     a missing file, a directory, a pipe or device, an empty file or one
//     larger than 16 MiB fails at once with the cause named, and a file
//     that holds no PEM block is named as such. A pipe never blocks a load.
//   - Encrypted private keys fail to load ("... is encrypted: no
//     passphrase is available to this process") instead of OpenSSL
//     prompting on the terminal and waiting. A key file that others can
//     read is loaded with a level-4 warning naming it.
//   - A minimum protocol version above the maximum is applied as asked,
//     with a level-3 message that no version can be negotiated.
//   - Private keys and certificates are never logged; file paths are.
//
// Session reuse: a client context keeps one TLS session (the newest one
// the servers handed out, taken from OpenSSL's new-session callback, so
// TLS 1.3 tickets count). The next Conn_SSL_Stream made from the context
// takes it and offers it in its handshake; the one after that starts a
// full handshake unless a newer session arrived in between. The cache holds
// a copy (SSL_SESSION_dup) of the session the callback saw, never the live
// session of the connection that received it, so each session object has
// one user at a time.
//
// Tests: every test runs in its own process (gtest_discover_tests), and
// Conn_SSL_Context::close() destroys the process context so that the next
// instance() starts afresh; independent contexts need no reset at all.
#ifndef CONN_SSL_H
#define CONN_SSL_H

#include <atomic>
#include <mutex>
#include <string>

#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Singleton.h>
#include <ace/Thread_Mutex.h>
#include <ace/SSL/SSL_Context.h>
#include <ace/SSL/SSL_SOCK_Connector.h>
#include <ace/SSL/SSL_SOCK_Stream.h>
#include <openssl/ssl.h>

#include "Conn/Conn_SSL_Handshake.h"

// The result of ActivateServerCertifactesVerification.
enum CERT_VERIFICATION_STATUS {
  // Server-certificate verification is active with trusted certificates loaded.
  CERT_VERIFICATION_ACTIVE = 0,
  // Requested but not active: no context, or the trusted certificates could
  // not be loaded and proceeding unsecured is not allowed. Peer
  // verification is on all the same, so unverifiable servers are refused.
  CERT_VERIFICATION_NOT_ACTIVE = 1,
  // Not active and connections go on unverified: switched off explicitly,
  // or loading failed with proceeding unsecured allowed.
  CERT_VERIFICATION_UNVERIFIED = 2
};

// ===========================================================================
// Conn_SSL_Context
// ===========================================================================

class Conn_SSL_Context {
public:
  // Which side of a handshake the context serves.
  enum Role { CLIENT = 0, SERVER = 1 };

  // The protocol-version table: name -> ACE_SSL_Context
  // tlsVersion value. Names are matched exactly (case-sensitive).
  enum tlsVersion { SSLV3 = 0, TLSV1_0 = 1, TLSV1_1 = 2, TLSV1_2 = 3, TLSV1_3 = 4, UNLIMITED = 5 };
  // The value of a table name, or -1 for a name not in the table.
  static int ProtocolVersionValue(const std::string& name);
  // The defaults the TLS socket connector passes with "min_ssl_version" and
  // "max_client_ssl_version" when the settings name none (TLS 1.0 and 1.1
  // are obsolete and refused by current OpenSSL).
  static const char* const kDefaultMinVersion;   // "TLSv1.2"
  static const char* const kDefaultMaxVersion;   // "unlimited"

  // The process context (a client context over ACE_SSL_Context::instance()),
  // created on first use under a lock of the library (constant-initialised,
  // so it exists before any thread) and destroyed by the
  // ACE object manager at exit; null only if it cannot be created.
  static Conn_SSL_Context* instance();
  // Destroys the process context and ACE's process context, so that the next
  // instance() builds both afresh. For tests and orderly shutdown only: no
  // Conn_SSL_Stream made from them may be alive.
  static void close();

  // An independent context with its own ACE_SSL_Context, in `role`'s mode
  // (SSLv23_client or SSLv23_server, set at once), with the safe defaults
  // above. Not registered anywhere; the caller owns it and must keep it
  // alive while streams made from it exist.
  explicit Conn_SSL_Context(Role role);
  virtual ~Conn_SSL_Context();
  Conn_SSL_Context(const Conn_SSL_Context&) = delete;
  Conn_SSL_Context& operator=(const Conn_SSL_Context&) = delete;

  // Sets the TLS method (ACE_SSL_Context::set_mode: 0 client, 1 server,
  // 2 both) and, whatever ACE answers, applies the cipher lists of
  // SslConfiguration to the OpenSSL context. Returns ACE's result (-1 when a
  // mode was set before: the earlier mode stays), or -1 when OpenSSL
  // rejected both cipher lists (its defaults stay in force).
  int set_mode(int mode);

  // Lower and upper protocol bound from the general settings: the value of
  // `key` (default `defaultValue`, one of the table names) in
  // Bsl_GeneralSettingsINI; a value not in the table logs a level-3 message
  // and falls back to `defaultValue`. Result: -1 when the context has no mode
  // yet or the version is invalid, 0 when OpenSSL refused the bound, 1 when
  // it is in force. The settings are read on every call; the last call wins.
  int set_min_protocol_version(std::string key, std::string defaultValue);
  int set_max_protocol_version(std::string key, std::string defaultValue);

  // Loads the context's certificate chain, private key and trusted
  // authorities once per context (for the process context: once per
  // process) from the environment:
  //   KESTREL_SSL_PATH=P: P/qs_cert.pem, P/qs_key.pem, P/server_cert.pem;
  //   else BASALT_ROOT, then KESTREL_ROOT, =R: R/cfg/SSL/my_cert.pem,
  //   R/cfg/SSL/p_key.pem, R/cfg/SSL/trusted_ca_list.pem
  // (one trailing '/' or '\' of P or R is dropped). Neither set: the context
  // becomes invalid. Failures are logged with OpenSSL's error text.
  void LoadCertificates();
  // The certificate chain (PEM; `type` is not used). Failure: invalid.
  void certificate(const char* file, int type);
  // The private key (`type`: SSL_FILETYPE_PEM or _ASN1), checked against the
  // certificate; a later call replaces the key (after a new certificate).
  // Failure: invalid.
  void private_key(const char* file, int type);
  // Adds the certificates of `file` to the trusted authorities, without the
  // environment's defaults. Failure is logged; the context stays valid.
  void load_trusted_ca(const char* file);
  // Logs (level 3) the oldest OpenSSL error of this thread and removes it.
  void print_ssl_last_error();

  // False after the certificate or the private key failed to load (or when
  // LoadCertificates found no location); TLS connects then fail at once.
  // The flag only ever goes from true to false.
  bool isValid() const { return valid.load(std::memory_order_acquire); }

  // The cached session, without locking: callers hold the TLS stream lock
  // (Conn_SSL_Stream). putSession takes over `session` (may be null) and
  // frees the session it replaces.
  ssl_session_st* getSession() { return cachedSession; }
  void putSession(ssl_session_st* session);

  // Reads "verify_server_certificates" from the configuration
  // (Bsl_CfgINI): entries separated by ";": "on" (or absent: on by default),
  // then optionally "export_trusted_on" in the second position and
  // "proceed_unsecured_on" in the third. "off" switches verification off
  // (status 2, with a warning); any other first entry is taken as "on",
  // with a level-3 message. "on" exports the system's
  // trusted certificates when asked (SECM_CertificatesExporter) and calls SetValidationMode.
  // The export goes to a file of this call's own in KESTREL_ROOT
  // ("all_trusted_ca.<random>.pem", removed afterwards) rather than the
  // shared all_trusted_ca.pem, so that another process can neither delete it
  // nor swap it before it is loaded; unset KESTREL_ROOT: no export.
  static CERT_VERIFICATION_STATUS ActivateServerCertifactesVerification();
  // Loads the trusted certificates of KESTREL_ROOT for server verification:
  // T = KESTREL_ROOT/trusted_ca_list.pem (the system's own list, never
  // deleted) and W = KESTREL_ROOT/all_trusted_ca.pem (the export of the
  // system store, deleted after loading), merged into a private temporary
  // file when both exist. KESTREL_ROOT must be a directory that only its
  // owner (this user or root) can write, and T and W regular files that
  // only their owner (this user or root) can write; otherwise they are not
  // loaded (and a W not used is not deleted).
  // Then: loaded, or proceedUnsecured false -> verification on (peer
  // verification, depth 9); load failed with proceedUnsecured -> off, with a
  // warning. Returns 0 when trusted certificates were loaded, else -1.
  int SetValidationMode(bool proceedUnsecured);

  // --- Additions for Linux, servers and tests ---------------------------------

  Role role() const { return role_; }
  // The ACE context the streams of this context are made from.
  ACE_SSL_Context* ace_context() const { return aceContext; }
  // The OpenSSL context, created (in the role's mode) and configured if that
  // has not happened yet. Null only when OpenSSL cannot create one.
  SSL_CTX* ssl_context();
  // Whether connections made from now on verify their peer (for the process
  // context: once its OpenSSL context exists, i.e. after set_mode or the
  // first stream).
  bool verifies_peer() const;
  // Switches the verification of the peer on (SSL_VERIFY_PEER, depth 9;
  // `failIfNoPeerCertificate` for servers that require client
  // certificates) or off (with a warning for client contexts).
  void set_peer_verification(bool on, bool failIfNoPeerCertificate = false);
  // load_trusted_ca with a result: 0 when the file added trusted
  // certificates, -1 (logged) otherwise.
  int add_trusted_ca(const char* file);
  // The context an SSL object was made from (null for foreign SSL objects).
  static Conn_SSL_Context* FromSSL(const SSL* ssl);

  // TLS key log, for decrypting recorded traffic while debugging: from now
  // on the secrets of every handshake of this context are appended to
  // `path` in the NSS key log format (one "LABEL CLIENT_RANDOM SECRET" line
  // each, OpenSSL's keylog callback). The file is opened as a private file
  // (Bsl_PrivateFile: mode 0600, no symbolic link, this user's, no other
  // access) and a level-3 warning says that secrets are being written.
  // Null or empty stops writing. 0, or -1 (logged, and the cause in
  // `error` when given; nothing is written).
  // A client context also takes the general setting "tls_key_log_file"
  // when it is configured; the environment (SSLKEYLOGFILE) is never read
  // here: a program that wants it passes it on itself.
  int set_key_log_file(const char* path, std::string* error = nullptr);
  // The key log in use ("" when none).
  std::string key_log_file() const;

private:
  friend class ACE_Singleton<Conn_SSL_Context, ACE_Thread_Mutex>;
  friend class Conn_SSL_Stream;

  // The process context: wraps ACE_SSL_Context::instance(); its mode is set by
  // the first set_mode, or SSLv23_client when a stream needs it first.
  Conn_SSL_Context();

  int set_min_or_max_protocol_version(std::string key, std::string defaultValue, std::string which);
  // The protocol setters ACE 7.0.8 lacks, on the OpenSSL context, with the
  // contract of set_min_protocol_version. Caller holds lock_.
  int set_protocol_bound_locked(int value, bool isMin);
  // Creates the OpenSSL context in the role's mode if needed and configures
  // it once. Caller holds lock_. Null when OpenSSL cannot create one.
  SSL_CTX* ensure_context_locked();
  void configure_locked(SSL_CTX* ctx);
  int apply_ciphers_locked(SSL_CTX* ctx);
  void set_peer_verification_locked(bool on, bool failIfNoPeerCertificate);
  int set_validation_mode(bool proceedUnsecured, const std::string& exportFile);
  static CERT_VERIFICATION_STATUS activate(Conn_SSL_Context* context);
  static int new_session_callback(SSL* ssl, SSL_SESSION* session);
  static void key_log_callback(const SSL* ssl, const char* line);
  // Caller holds lock_; `ctx` may be null (then only closing works).
  int set_key_log_locked(SSL_CTX* ctx, const std::string& path, const char* origin, std::string* error);

  // The context's state, then what this implementation adds.
  std::atomic<bool> valid;
  ssl_session_st* cachedSession;
  ACE_SSL_Context* aceContext;

  Role role_;
  ACE_SSL_Context* ownedAceContext_;   // independent contexts only
  mutable ACE_Recursive_Thread_Mutex lock_;
  bool configured_;                    // configure_locked has run on the SSL_CTX
  bool certificatesLoaded_;            // LoadCertificates has run
  SSL_CTX* ciphersApplied_ = nullptr;  // the OpenSSL context the cipher lists were applied to
  // The key log: its descriptor (-1: none) and name, guarded by keyLogLock_
  // (handshakes on any thread write to it).
  mutable std::mutex keyLogLock_;
  int keyLogFd_ = -1;
  std::string keyLogPath_;
};

// ===========================================================================
// Conn_SSL_Stream
// ===========================================================================

// A TLS stream made from a Conn_SSL_Context. Reading, writing, closing and
// the socket handle are ACE_SSL_SOCK_Stream's (recv_n, send_n, sendv, close,
// set_option, enable/disable, get_handle, ssl(), peer()).
class Conn_SSL_Stream : public ACE_SSL_SOCK_Stream {
public:
  // On the process context (Conn_SSL_Context::instance()), taking over its
  // cached TLS session, if any (the context's cache is empty afterwards).
  Conn_SSL_Stream();
  // On `context` (not owned; must outlive the stream). A client context's
  // cached session is taken over as above; a server context has none.
  explicit Conn_SSL_Stream(Conn_SSL_Context* context);
  ~Conn_SSL_Stream();

  // The name the server's certificate must carry: a DNS name (also sent as
  // SNI) or an IP address literal. Without it the connector checks the IP
  // address it connected to. Call before the handshake. 0, or -1 for a null
  // or empty name or an SSL object that cannot take it.
  int set_host_name(const char* host);
  // Whether the completed handshake resumed an earlier session.
  bool session_reused() const;
  // "TLSv1.3", "TLSv1.2", ... of the connection (OpenSSL's text).
  const char* protocol_version() const;
  // The context the stream was made from.
  Conn_SSL_Context* context() const { return Conn_SSL_Context::FromSSL(ssl()); }

private:
  friend class Conn_SSL_Context;
  // Makes sure `context` has a configured OpenSSL context before the ACE
  // stream builds its SSL object from it; returns its ACE context.
  static ACE_SSL_Context* prepare(Conn_SSL_Context* context);
  void take_cached_session(Conn_SSL_Context* context);

  // Guards the hand-over of cached sessions between streams (and OpenSSL's
  // new-session callback) on every thread.
  static ACE_Thread_Mutex& m_mutex;
};

// ===========================================================================
// Conn_SSL_Connector
// ===========================================================================

// Client side of a TLS connection. All three operations refuse to touch the
// network while the stream's context is invalid. A failed handshake closes
// the stream; the reason (certificate refused, protocol, ...) is logged.
class Conn_SSL_Connector : public ACE_SSL_SOCK_Connector {
public:
  Conn_SSL_Connector() = default;
  virtual ~Conn_SSL_Connector() = default;

  // TCP connect and TLS handshake in one step. `timeout` bounds both
  // together; null leaves the TCP connect unbounded and the handshake
  // bounded by the default handshake time-out below. 0, or -1 with errno.
  int connect(ACE_SSL_SOCK_Stream& stream, const ACE_Addr& remote, const ACE_Time_Value* timeout = 0,
              const ACE_Addr& local = ACE_Addr::sap_any, int reuse = 0, int flags = 0, int perms = 0);
  // Only the TCP connect of the TLS stream's socket, no handshake. A
  // non-blocking connect in progress (timeout {0,0}) leaves the handle in the
  // TLS stream. On success the time left is written back into `timeout`.
  int connect_tcp(ACE_SSL_SOCK_Stream& stream, const ACE_Addr& remote, ACE_Time_Value* timeout = 0,
                  const ACE_Addr& local = ACE_Addr::sap_any, int reuse = 0, int flags = 0, int perms = 0);
  // Only the TLS client handshake, on a socket connected before; a null
  // `timeout` takes the default handshake time-out.
  int connect_ssl(ACE_SSL_SOCK_Stream& stream, const ACE_Time_Value* timeout = 0);

  // The bound of a handshake run without a time-out of its own (the socket
  // connectors and the direct secured connector run theirs so), so that a
  // server that accepts the connection but never answers the handshake
  // fails the connect instead of holding it for ever. Process-wide;
  // milliseconds, 0 for no bound; 30000 by default.
  static void SetDefaultHandshakeTimeoutMs(int ms);
  static int GetDefaultHandshakeTimeoutMs();
  static const int kDefaultHandshakeTimeoutMs = 30000;

  // Why the last handshake of this connector failed (kind NONE after a
  // success, or when the TCP connect failed before any handshake). The
  // same record is kept for the calling thread:
  // Conn_SSL_Failure::last_in_thread().
  const Conn_SSL_Failure& last_failure() const { return lastFailure_; }

private:
  Conn_SSL_Failure lastFailure_;
  int handshake(ACE_SSL_SOCK_Stream& stream, const ACE_Time_Value* timeout, const ACE_Addr* remote);
};

#endif
