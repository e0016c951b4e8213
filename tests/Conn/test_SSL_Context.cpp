// Conn_SSL_Context with its safe defaults: protocol
// table and bounds from the settings, cipher lists, certificate loading,
// server-verification configuration, validation mode and the export and
// merge of trusted files, session cache hand-over, early initialisation.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "Bsl/Bsl_Settings.h"
#include "Conn/Conn_SSL.h"
#include "CryptLib/TlsTestSupport.h"

using namespace tls_test;

namespace {

// Tests Conn_SSL_Context by reading back the state of the underlying OpenSSL context and the lines
// it logs. The usual path is to write settings, environment variables or certificate files first,
// then obtain a context, and last inspect its protocol bounds, ciphers, trusted certificates and
// peer verification. That order matters, as several settings are read when a context is made. Some
// tests build a local context; others use the process-wide one, which the fixture closes before
// and after each test. The last tests cover creation before main, first use from many threads and
// the routing of ACE's messages.
std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> out;
  // A directory that cannot be opened gives an empty list.
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  // readdir() promises no order; sorting lets callers compare with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

// Number of certificates in a context's trust store.
int trusted_count(SSL_CTX* ctx) {
  // The store and its object list are borrowed from the context and must not be freed here.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  int n = 0;
  // A store can also hold revocation lists, so objects are counted by type instead of taking the
  // size of the stack.
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++n;
  return n;
}

// Collects the names the context would offer, which covers the TLS 1.3 suites as well as the older
// cipher list. The stack belongs to the context and is not freed.
std::set<std::string> cipher_names(SSL_CTX* ctx) {
  std::set<std::string> out;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) out.insert(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
  return out;
}

// Every test starts from a fresh process context, an empty environment of
// the TLS variables and empty settings.
class SslContextTest : public ::testing::Test {
protected:
  // The old context goes first, then the surroundings are emptied, so the next instance() call
  // builds from a blank state.
  void SetUp() override {
    Conn_SSL_Context::close();
    without_tls_setup(env, dir);
  }
  void TearDown() override {
    Conn_SSL_Context::close();
    log.reset();
  }
  // Opt-in, because tests that loop over rows make a capture of their own for each row.
  void capture_log() { log.reset(new LogCapture(dir.file("log.txt"))); }
  // Writes the given text as the general settings; config() does the same for the configuration
  // file. Call them before the code that reads the value, which for some settings is the
  // constructor of the context.
  void general(const std::string& ini) { use_general_settings(env, dir.file("general.ini"), ini); }
  void config(const std::string& ini) { use_configuration(env, dir.file("config.ini"), ini); }

  TempDir dir;
  EnvGuard env;
  std::unique_ptr<LogCapture> log;
};

}  // namespace

TEST_F(SslContextTest, ProtocolTableIsExactAndCaseSensitive) {
  // The known names rise with the protocol version from 0, and -1 stands for an unknown name.
  // Spelling must match exactly: "tlsv1.2" and "TLSv1" are unknown.
  const std::pair<const char*, int> table[] = {{"SSLv3", 0},   {"TLSv1.0", 1},   {"TLSv1.1", 2},  {"TLSv1.2", 3},
                                               {"TLSv1.3", 4}, {"unlimited", 5}, {"tlsv1.2", -1}, {"TLSv1", -1},
                                               {"", -1},       {"Unlimited", -1}};
  for (const auto& row : table) EXPECT_EQ(row.second, Conn_SSL_Context::ProtocolVersionValue(row.first)) << row.first;
  EXPECT_STREQ("TLSv1.2", Conn_SSL_Context::kDefaultMinVersion);
  EXPECT_STREQ("unlimited", Conn_SSL_Context::kDefaultMaxVersion);
}

TEST_F(SslContextTest, NewContextHasSafeDefaults) {
  // ACE loads the environment's default authorities when it creates the
  // OpenSSL context; they must not end up trusted.
  Pki pki(dir.path());
  // The test CA is offered as the default authority, so a context that kept the defaults would
  // show one trusted certificate instead of none below.
  env.set("SSL_CERT_FILE", pki.path("ca.pem").c_str());
  env.set("SSL_CERT_DIR", dir.path().c_str());
  for (auto role : {Conn_SSL_Context::CLIENT, Conn_SSL_Context::SERVER}) {
    Conn_SSL_Context ctx(role);
    SSL_CTX* c = ctx.ssl_context();
    ASSERT_NE(nullptr, c);
    EXPECT_TRUE(ctx.isValid());
    // The lower bound is in force without any setting or setter call.
    EXPECT_EQ(TLS1_2_VERSION, SSL_CTX_get_min_proto_version(c));
    EXPECT_EQ(0, SSL_CTX_get_max_proto_version(c));   // no upper bound: TLS 1.3
    // Nothing trusted but what the application loads: ACE's environment
    // defaults are gone.
    EXPECT_EQ(0, trusted_count(c));
    std::set<std::string> names = cipher_names(c);
    EXPECT_TRUE(names.count("ECDHE-RSA-AES256-GCM-SHA384"));
    EXPECT_TRUE(names.count("TLS_AES_256_GCM_SHA384"));
    EXPECT_FALSE(names.count("AES256-GCM-SHA384"));   // OpenSSL default list has it; ours not
    // Clients verify servers by default; servers ask nothing of clients.
    EXPECT_EQ(role == Conn_SSL_Context::CLIENT, ctx.verifies_peer());
  }
}

TEST_F(SslContextTest, CipherListsAreAppliedEvenWhenAceSetTheModeFirst) {
  capture_log();
  Conn_SSL_Context* ctx = Conn_SSL_Context::instance();
  ASSERT_NE(nullptr, ctx);
  // ACE creates its OpenSSL context (mode SSLv23) on first use.
  SSL_CTX* raw = ctx->ace_context()->context();
  ASSERT_NE(nullptr, raw);
  ASSERT_NE(-1, ctx->ace_context()->get_mode());
  SSL_CTX_set_cipher_list(raw, "AES256-GCM-SHA384");   // someone else's list
  // The return value speaks only of the mode, which was already set. The call still replaces the
  // cipher list, as the next checks show: the cipher put in above is gone.
  EXPECT_EQ(-1, ctx->set_mode(0));                     // the mode stays ACE's
  std::set<std::string> names = cipher_names(ctx->ssl_context());
  EXPECT_TRUE(names.count("ECDHE-ECDSA-AES128-GCM-SHA256"));
  EXPECT_FALSE(names.count("AES256-GCM-SHA384"));
  EXPECT_TRUE(log->contains("the cipher lists are applied to the existing context"));
  // And the context was configured on the way: bounds, verification.
  EXPECT_EQ(TLS1_2_VERSION, SSL_CTX_get_min_proto_version(raw));
  EXPECT_TRUE(ctx->verifies_peer());
}

TEST_F(SslContextTest, FirstSetModeSucceedsAndASecondReturnsMinusOne) {
  Conn_SSL_Context* ctx = Conn_SSL_Context::instance();
  ASSERT_NE(nullptr, ctx);
  // -1 means that no mode has been chosen yet. Calling ssl_context() here would choose one, so the
  // mode is asked of the ACE object directly.
  EXPECT_EQ(-1, ctx->ace_context()->get_mode());
  EXPECT_EQ(0, ctx->set_mode(0));
  EXPECT_EQ(ACE_SSL_Context::SSLv23_client, ctx->ace_context()->get_mode());
  // The refused call must leave the first mode in place, which the next line checks.
  EXPECT_EQ(-1, ctx->set_mode(1));
  EXPECT_EQ(ACE_SSL_Context::SSLv23_client, ctx->ace_context()->get_mode());
  EXPECT_TRUE(cipher_names(ctx->ssl_context()).count("ECDHE-RSA-CHACHA20-POLY1305"));
}

TEST_F(SslContextTest, ProtocolSettersRefuseBeforeAnyMode) {
  capture_log();
  Conn_SSL_Context* ctx = Conn_SSL_Context::instance();
  ASSERT_NE(nullptr, ctx);
  // No mode has been set on this new context, so both setters refuse although the names and values
  // are valid.
  EXPECT_EQ(-1, ctx->set_min_protocol_version("min_ssl_version", "TLSv1.2"));
  EXPECT_EQ(-1, ctx->set_max_protocol_version("max_client_ssl_version", "unlimited"));
  EXPECT_TRUE(log->contains("Setting min SSL protocol version failed - Version is incorrect or ssl context mode "
                            "hasn't been set yet."));
}

// Runs each row on a new process context with its own settings and compares both protocol bounds.
// The passed default applies when the key is absent or its value is unknown: "tlsv1.2" with
// default "TLSv1.0" ends at TLS 1.0, which proves that the default was used and not a corrected
// spelling.
TEST_F(SslContextTest, BoundsComeFromTheGeneralSettings) {
  struct Row {
    const char* ini;          // general settings
    const char* minDefault;   // default passed with "min_ssl_version"
    int expectMin;
    int expectMax;            // with "max_client_ssl_version", default "unlimited"
    bool wrongCase;
  };
  const Row rows[] = {
      {"", "TLSv1.2", TLS1_2_VERSION, 0, false},
      {"min_ssl_version = TLSv1.2\n", "TLSv1.0", TLS1_2_VERSION, 0, false},
      {"min_ssl_version = TLSv1.3\n", "TLSv1.2", TLS1_3_VERSION, 0, false},
      // Wrong case: the level-3 message and the default passed.
      {"min_ssl_version = tlsv1.2\n", "TLSv1.0", TLS1_VERSION, 0, true},
      {"min_ssl_version = tlsv1.2\n", "TLSv1.2", TLS1_2_VERSION, 0, true},
      {"max_client_ssl_version = TLSv1.2\n", "TLSv1.2", TLS1_2_VERSION, TLS1_2_VERSION, false},
      {"max_client_ssl_version = TLSv1.3\n", "TLSv1.2", TLS1_2_VERSION, TLS1_3_VERSION, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ini);
    Conn_SSL_Context::close();
    // A directory and log per row keep the message of one row from satisfying the check of
    // another.
    TempDir logDir;
    LogCapture logCapture(logDir.file("log.txt"));
    general(row.ini);
    Conn_SSL_Context* ctx = Conn_SSL_Context::instance();
    ASSERT_NE(nullptr, ctx);
    // The setters below need a mode and would return -1 without it.
    ctx->set_mode(0);
    // The result is 1 for a misspelled setting too, since the default is then applied.
    EXPECT_EQ(1, ctx->set_min_protocol_version("min_ssl_version", row.minDefault));
    EXPECT_EQ(1, ctx->set_max_protocol_version("max_client_ssl_version", "unlimited"));
    EXPECT_EQ(row.expectMin, SSL_CTX_get_min_proto_version(ctx->ssl_context()));
    // OpenSSL reports 0 when there is no upper bound, which is what "unlimited" amounts to.
    EXPECT_EQ(row.expectMax, SSL_CTX_get_max_proto_version(ctx->ssl_context()));
    // Comparing with the flag checks both directions: the message appears for misspelled values
    // and is absent for the rest.
    EXPECT_EQ(row.wrongCase,
              logCapture.contains("protocol version for key min_ssl_version in generalSettings.ini is defined "
                                  "incorrectly, the value should be one of the following: [SSLv3, TLSv1.0, TLSv1.1, "
                                  "TLSv1.2, TLSv1.3, unlimited]. Will use default value " +
                                  std::string(row.minDefault)));
  }
}

TEST_F(SslContextTest, ObsoleteBoundIsAppliedWithOneWarningAndTheLastCallWins) {
  capture_log();
  Conn_SSL_Context* ctx = Conn_SSL_Context::instance();
  ctx->set_mode(0);
  // Written after the context was made: the setters read the settings at each call.
  general("min_ssl_version = TLSv1.0\n");
  EXPECT_EQ(1, ctx->set_min_protocol_version("min_ssl_version", "TLSv1.2"));
  EXPECT_EQ(1, ctx->set_min_protocol_version("min_ssl_version", "TLSv1.2"));   // unchanged: not rewritten
  EXPECT_EQ(TLS1_VERSION, SSL_CTX_get_min_proto_version(ctx->ssl_context()));
  // Two calls with the same result gave a single warning.
  EXPECT_EQ(1u, count_of(log->text(), "below TLSv1.2"));
  // Raising the setting and calling again moves the bound of the same context up.
  general("min_ssl_version = TLSv1.2\n");
  EXPECT_EQ(1, ctx->set_min_protocol_version("min_ssl_version", "TLSv1.2"));
  EXPECT_EQ(TLS1_2_VERSION, SSL_CTX_get_min_proto_version(ctx->ssl_context()));
  EXPECT_TRUE(log->contains("min SSL protocol version has been set to TLSv1.2"));
}

TEST_F(SslContextTest, LoadCertificatesWithoutLocationMakesTheContextInvalidOnce) {
  capture_log();
  Conn_SSL_Context* ctx = Conn_SSL_Context::instance();
  EXPECT_TRUE(ctx->isValid());
  // With none of the path variables set there is nowhere to load from, and the context loses its
  // validity.
  ctx->LoadCertificates();
  EXPECT_FALSE(ctx->isValid());
  EXPECT_TRUE(log->contains("Didn't find certificate location"));
  // Once per process: a location set later changes nothing.
  Pki pki(dir.path());
  env.set("KESTREL_SSL_PATH", dir.path().c_str());
  ctx->LoadCertificates();
  EXPECT_FALSE(ctx->isValid());
  // Still one message after two calls, so the second did not search again.
  EXPECT_EQ(1u, count_of(log->text(), "Didn't find certificate location"));
}

TEST_F(SslContextTest, LoadCertificatesFromKestrelSslPath) {
  capture_log();
  Pki pki(dir.path());
  // Client certificate, key and the trusted list under their fixed names.
  write_file(dir.file("qs_cert.pem"), read_file(pki.path("client.pem")));
  write_file(dir.file("qs_key.pem"), read_file(pki.path("client.key")));
  write_file(dir.file("server_cert.pem"), read_file(pki.path("ca.pem")));
  // The slash at the end is deliberate: the logged paths below must contain only one.
  env.set("KESTREL_SSL_PATH", (dir.path() + "/").c_str());
  env.set("BASALT_ROOT", "/nonexistent");   // second choice only
  Conn_SSL_Context* ctx = Conn_SSL_Context::instance();
  ctx->LoadCertificates();
  EXPECT_TRUE(ctx->isValid());
  EXPECT_TRUE(log->contains("Certificates path: trusted: " + dir.path() + "/server_cert.pem certificate: " +
                            dir.path() + "/qs_cert.pem"));
  // One trusted certificate, the test CA from server_cert.pem.
  EXPECT_EQ(1, trusted_count(ctx->ssl_context()));
  EXPECT_NE(nullptr, SSL_CTX_get0_certificate(ctx->ssl_context()));
  // Keys and certificates never reach the log.
  std::string text = log->text();
  EXPECT_EQ(std::string::npos, text.find("PRIVATE KEY"));
  EXPECT_EQ(std::string::npos, text.find("BEGIN CERTIFICATE"));
  std::string key = read_file(dir.file("qs_key.pem"));
  // Takes up to 40 characters behind the PEM header line. Searching for key material itself
  // catches a leak that the header text would not reveal.
  std::string keyLine = key.substr(key.find('\n') + 1, 40);
  EXPECT_EQ(std::string::npos, text.find(keyLine));
}

// Checks which root directory is chosen and how its end is trimmed. BASALT_ROOT wins when both
// variables are set, KESTREL_ROOT serves when it is absent, and "/opt/basalt\" as well as
// "/opt/basalt/" become "/opt/basalt".
TEST_F(SslContextTest, BasaltRootWithTrailingBackslashAndKestrelRootFallback) {
  struct Row {
    const char* basalt;
    const char* kestrel;
    std::string expectRoot;
  };
  const Row rows[] = {{"/opt/basalt\\", nullptr, "/opt/basalt"},
                      {"/opt/basalt/", "/opt/kestrel", "/opt/basalt"},
                      {nullptr, "/opt/kestrel", "/opt/kestrel"}};
  for (const Row& row : rows) {
    // Certificates are loaded only once for a process context, so each row needs a new one.
    Conn_SSL_Context::close();
    TempDir logDir;
    LogCapture logCapture(logDir.file("log.txt"));
    // A null pointer in the row stands for a variable that is absent.
    env.set("BASALT_ROOT", row.basalt);
    env.set("KESTREL_ROOT", row.kestrel);
    Conn_SSL_Context* ctx = Conn_SSL_Context::instance();
    ctx->LoadCertificates();
    EXPECT_TRUE(logCapture.contains("Certificates path: trusted: " + row.expectRoot +
                                    "/cfg/SSL/trusted_ca_list.pem certificate: " + row.expectRoot +
                                    "/cfg/SSL/my_cert.pem"));
    // The test creates no files under these roots, so loading fails. The logged paths are enough
    // to show which root was taken.
    EXPECT_TRUE(logCapture.contains("Error in setting the certificate file " + row.expectRoot + "/cfg/SSL/my_cert.pem"));
    EXPECT_TRUE(logCapture.contains("OpenSSL Error details : "));
    EXPECT_FALSE(ctx->isValid());
  }
}

TEST_F(SslContextTest, TrustFailureKeepsTheContextValidButKeyFailureDoesNot) {
  capture_log();
  Pki pki(dir.path());
  // A readable certificate and key, but a trusted list that holds no certificate.
  write_file(dir.file("qs_cert.pem"), read_file(pki.path("client.pem")));
  write_file(dir.file("qs_key.pem"), read_file(pki.path("client.key")));
  // The file exists and can be read but yields no certificate, so the failure is one of content
  // and not of a missing path.
  write_file(dir.file("server_cert.pem"), "not a certificate\n");
  env.set("KESTREL_SSL_PATH", dir.path().c_str());
  Conn_SSL_Context* ctx = Conn_SSL_Context::instance();
  ctx->LoadCertificates();
  EXPECT_TRUE(log->contains("Error in loading trusted ca file"));
  EXPECT_TRUE(ctx->isValid());
  EXPECT_TRUE(ctx->verifies_peer());   // and nothing is trusted: servers are refused

  // A key that does not belong to the certificate makes the context invalid.
  Conn_SSL_Context other(Conn_SSL_Context::CLIENT);
  // A certificate alone keeps the context valid; the mismatch can only show once a key is loaded
  // next to it.
  other.certificate(pki.path("client.pem").c_str(), SSL_FILETYPE_PEM);
  EXPECT_TRUE(other.isValid());
  other.private_key(pki.path("server.key").c_str(), SSL_FILETYPE_PEM);
  EXPECT_FALSE(other.isValid());
  EXPECT_TRUE(log->contains("Error in loading private key"));
  EXPECT_EQ(std::string::npos, log->text().find("PRIVATE KEY"));
}

// Shows that verification gives way only to a clear "off". An absent, differently cased or
// unparsable value leaves it on, and further words after a semicolon do not change the first one.
TEST_F(SslContextTest, VerificationSettingAtEachNewContext) {
  struct Row {
    const char* ini;
    bool verify;
  };
  const Row rows[] = {
      {"", true},
      {"verify_server_certificates = on\n", true},
      {"verify_server_certificates = on;export_trusted_on;proceed_unsecured_on\n", true},
      {"verify_server_certificates = off\n", false},
      {"verify_server_certificates = On\n", true},    // "on" in other letters
      {"verify_server_certificates = ;\n", true},     // unparsable: stays on
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ini);
    TempDir logDir;
    LogCapture logCapture(logDir.file("log.txt"));
    // The constructor below reads this value, so it has to be written first.
    config(row.ini);
    Conn_SSL_Context ctx(Conn_SSL_Context::CLIENT);
    EXPECT_EQ(row.verify, ctx.verifies_peer());
    // The warning must appear exactly when verification is off.
    EXPECT_EQ(!row.verify, logCapture.contains("Server certificate verification is off"));
  }
}

// Walks through the combinations of setting, root directory and trusted list. The status tells
// whether a list was loaded, verify whether servers are still checked. NOT_ACTIVE with
// verification on means that nothing is trusted and servers are refused; only UNVERIFIED lets
// connections proceed unchecked.
TEST_F(SslContextTest, ActivateServerCertificatesVerification) {
  Pki pki(dir.path());
  TempDir root;   // KESTREL_ROOT, private (0700)
  struct Row {
    const char* value;   // null: absent
    bool withRoot;       // KESTREL_ROOT with a good trusted_ca_list.pem
    bool badTrust;       // ... with a trusted list that cannot be loaded
    CERT_VERIFICATION_STATUS status;
    bool verify;
  };
  // With a broken list, "on;proceed_unsecured_on" has the word in second place and stays
  // NOT_ACTIVE, while "on;anything;proceed_unsecured_on" has it in third place and becomes
  // UNVERIFIED. With a good list the same value is ACTIVE, so the word matters only after a failed
  // load.
  const Row rows[] = {
      {nullptr, false, false, CERT_VERIFICATION_NOT_ACTIVE, true},
      {nullptr, true, false, CERT_VERIFICATION_ACTIVE, true},
      {"off", true, false, CERT_VERIFICATION_UNVERIFIED, false},
      {"on", false, false, CERT_VERIFICATION_NOT_ACTIVE, true},
      {"on", true, false, CERT_VERIFICATION_ACTIVE, true},
      {"on", true, true, CERT_VERIFICATION_NOT_ACTIVE, true},
      // "proceed_unsecured_on" counts only in the third position.
      {"on;proceed_unsecured_on", true, true, CERT_VERIFICATION_NOT_ACTIVE, true},
      {"on;anything;proceed_unsecured_on", true, true, CERT_VERIFICATION_UNVERIFIED, false},
      {"on;anything;proceed_unsecured_on", false, false, CERT_VERIFICATION_UNVERIFIED, false},
      {"on;anything;proceed_unsecured_on", true, false, CERT_VERIFICATION_ACTIVE, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.value ? row.value : "(absent)") + (row.withRoot ? " root" : "") +
                 (row.badTrust ? " bad" : ""));
    // Trust loaded by the previous row would otherwise remain in the process context.
    Conn_SSL_Context::close();
    config(row.value ? std::string("verify_server_certificates = ") + row.value + "\n" : std::string());
    // Rewritten for every row, since an earlier one may have left a list that cannot be loaded.
    write_file(root.file("trusted_ca_list.pem"), row.badTrust ? "junk\n" : read_file(pki.path("ca.pem")));
    env.set("KESTREL_ROOT", row.withRoot ? root.path().c_str() : nullptr);
    EXPECT_EQ(row.status, Conn_SSL_Context::ActivateServerCertifactesVerification());
    Conn_SSL_Context* ctx = Conn_SSL_Context::instance();
    EXPECT_EQ(row.verify, ctx->verifies_peer());
    EXPECT_TRUE(ctx->isValid());   // trust never invalidates the context
    // The configured list is an input and must survive, unlike the export that other tests see
    // deleted.
    EXPECT_TRUE(exists(root.file("trusted_ca_list.pem")));
  }
}

TEST_F(SslContextTest, ValidationModeMergesExportAndSystemListThenDeletesTheExport) {
  capture_log();
  Pki pki(dir.path());
  TempDir root;
  env.set("KESTREL_ROOT", (root.path() + "/").c_str());
  write_file(root.file("trusted_ca_list.pem"), read_file(pki.path("ca.pem")));
  // This is the exported list. It holds a different CA from the system list, so the count of two
  // below proves that both were read and not one of them twice.
  write_file(root.file("all_trusted_ca.pem"), read_file(pki.path("other_ca.pem")));
  Conn_SSL_Context* ctx = Conn_SSL_Context::instance();
  EXPECT_EQ(0, ctx->SetValidationMode(false));
  EXPECT_EQ(2, trusted_count(ctx->ssl_context()));   // both files were loaded
  // W and the merged file are gone, T remains.
  EXPECT_EQ(std::vector<std::string>{"trusted_ca_list.pem"}, list_dir(root.path()));
  // Only the start of the temporary name is compared; what follows the dot is left open.
  EXPECT_TRUE(log->contains("/tempCertsFile."));
  EXPECT_TRUE(log->contains("Server trusted certificates file was loaded succesfully from path: " + root.path() +
                            "/tempCertsFile."));
  EXPECT_TRUE(log->contains("Setting verification mode to 'SSL_VERIFY_PEER'"));
}

TEST_F(SslContextTest, ValidationModeWithOnlyOneFile) {
  Pki pki(dir.path());
  {
    TempDir root;   // only the export: loaded, then deleted
    env.set("KESTREL_ROOT", root.path().c_str());
    write_file(root.file("all_trusted_ca.pem"), read_file(pki.path("other_ca.pem")));
    // Each block makes its own context, so the trusted count starts at zero and shows just what
    // this directory supplied.
    Conn_SSL_Context ctx(Conn_SSL_Context::CLIENT);
    EXPECT_EQ(0, ctx.SetValidationMode(false));
    EXPECT_EQ(1, trusted_count(ctx.ssl_context()));
    EXPECT_TRUE(list_dir(root.path()).empty());
  }
  {
    TempDir root;   // only the system list: loaded, kept
    env.set("KESTREL_ROOT", root.path().c_str());
    write_file(root.file("trusted_ca_list.pem"), read_file(pki.path("ca.pem")));
    Conn_SSL_Context ctx(Conn_SSL_Context::CLIENT);
    EXPECT_EQ(0, ctx.SetValidationMode(false));
    EXPECT_EQ(1, trusted_count(ctx.ssl_context()));
    EXPECT_EQ(std::vector<std::string>{"trusted_ca_list.pem"}, list_dir(root.path()));
  }
  {
    TempDir root;   // nothing: -1, verification stays on
    env.set("KESTREL_ROOT", root.path().c_str());
    Conn_SSL_Context ctx(Conn_SSL_Context::CLIENT);
    // Failing to find a list must not relax anything: the peer is still verified and the context
    // stays usable.
    EXPECT_EQ(-1, ctx.SetValidationMode(false));
    EXPECT_TRUE(ctx.verifies_peer());
    EXPECT_TRUE(ctx.isValid());
  }
}

TEST_F(SslContextTest, ValidationModeRefusesADirectoryOthersCanWrite) {
  capture_log();
  Pki pki(dir.path());
  TempDir root;
  write_file(root.file("trusted_ca_list.pem"), read_file(pki.path("ca.pem")));
  write_file(root.file("all_trusted_ca.pem"), read_file(pki.path("other_ca.pem")));
  // The permissions are opened after both good files are in place, so the directory's mode is the
  // only reason left for a refusal.
  ASSERT_EQ(0, chmod(root.path().c_str(), 0777));
  env.set("KESTREL_ROOT", root.path().c_str());
  Conn_SSL_Context ctx(Conn_SSL_Context::CLIENT);
  EXPECT_EQ(-1, ctx.SetValidationMode(false));
  // Zero shows that the check comes before loading: neither list was taken over, although both
  // could be read.
  EXPECT_EQ(0, trusted_count(ctx.ssl_context()));
  EXPECT_TRUE(ctx.verifies_peer());
  EXPECT_TRUE(log->contains("can be written by other users"));
  EXPECT_TRUE(exists(root.file("all_trusted_ca.pem")));   // not ours to delete
}

// Covers the whole export path: the system store is written out, merged with the configured list,
// loaded and cleaned up again. One certificate comes from each source, which gives the two counted
// below.
TEST_F(SslContextTest, ActivateWithExportLoadsTheSystemStoreAndLeavesOnlyTheSystemList) {
  Pki pki(dir.path());
  TempDir root;
  TempDir store;   // the "system store": a bundle holding the other CA
  write_file(store.file("bundle.pem"), read_file(pki.path("other_ca.pem")));
  // OpenSSL takes its default trust locations from these two variables, so the test controls what
  // the system store contains. The directory named next was never created, which leaves the bundle
  // as the only source.
  env.set("SSL_CERT_FILE", store.file("bundle.pem").c_str());
  env.set("SSL_CERT_DIR", store.file("nodir").c_str());
  env.set("KESTREL_ROOT", root.path().c_str());
  write_file(root.file("trusted_ca_list.pem"), read_file(pki.path("ca.pem")));
  config("verify_server_certificates = on;export_trusted_on\n");
  EXPECT_EQ(CERT_VERIFICATION_ACTIVE, Conn_SSL_Context::ActivateServerCertifactesVerification());
  Conn_SSL_Context* ctx = Conn_SSL_Context::instance();
  EXPECT_EQ(2, trusted_count(ctx->ssl_context()));
  // Neither the export nor the merged file may stay behind in the root directory.
  EXPECT_EQ(std::vector<std::string>{"trusted_ca_list.pem"}, list_dir(root.path()));
}

TEST_F(SslContextTest, CachedSessionIsOfferedToExactlyOneStream) {
  Conn_SSL_Context ctx(Conn_SSL_Context::CLIENT);
  // An empty session is enough, since only the pointer is followed and no handshake takes place.
  SSL_SESSION* session = SSL_SESSION_new();
  ASSERT_NE(nullptr, session);
  // The context owns the session from here on, so the test does not free it.
  ctx.putSession(session);
  EXPECT_EQ(session, ctx.getSession());
  // Building a stream moves the cached session out of the context, which keeps two connections
  // from offering the same one. The second stream below finds nothing.
  Conn_SSL_Stream first(&ctx);
  EXPECT_EQ(nullptr, ctx.getSession());
  EXPECT_EQ(session, SSL_get_session(first.ssl()));
  Conn_SSL_Stream second(&ctx);
  EXPECT_EQ(nullptr, SSL_get_session(second.ssl()));
  EXPECT_EQ(&ctx, first.context());
  // putSession frees the session it replaces.
  ctx.putSession(SSL_SESSION_new());
  ctx.putSession(SSL_SESSION_new());
  // Putting null empties the slot again.
  ctx.putSession(nullptr);
  EXPECT_EQ(nullptr, ctx.getSession());
}

// A stream built without an argument attaches to the process context, creating it if needed, and
// brings its client mode and peer verification with it.
TEST_F(SslContextTest, StreamsOfTheProcessContextUseIt) {
  Conn_SSL_Stream stream;
  ASSERT_NE(nullptr, stream.ssl());
  EXPECT_EQ(Conn_SSL_Context::instance(), stream.context());
  EXPECT_EQ(ACE_SSL_Context::SSLv23_client, Conn_SSL_Context::instance()->ace_context()->get_mode());
  EXPECT_NE(0, SSL_get_verify_mode(stream.ssl()) & SSL_VERIFY_PEER);
}

// INIT_SSL_BEFORE_MAIN=1 creates the context while the library loads: the
// test binary is run again with the variable set and the log on.
TEST(SslEarlyInit, ContextIsCreatedBeforeMain) {
  TempDir dir;
  EnvGuard env;
  env.set("INIT_SSL_BEFORE_MAIN", "1");
  env.set("CONN_LOG_LEVELS", "554=7");
  env.set("CONN_LOG_FILE", dir.file("early.log").c_str());
  // Marks the child process, so that ChildSide does its check there and skips itself in an
  // ordinary run.
  env.set("CONN_TEST_EARLY_INIT_CHILD", "1");
  // Starts this same binary again with only the child's test selected. A new process is needed
  // because code that runs before main cannot be repeated in this one.
  Child child({"/proc/self/exe", "--gtest_filter=SslEarlyInit.ChildSide"}, dir.file("child.out"));
  EXPECT_EQ(0, child.wait_exit(30000)) << child.output();
  // The exit code alone is not enough: a skipped test also ends with success, but is not counted
  // as passed.
  EXPECT_NE(std::string::npos, child.output().find("[  PASSED  ] 1 test"));
}

// Runs in the child started by the test above. The line it looks for must already be in the log
// when the test body begins, which proves that the context was made earlier.
TEST(SslEarlyInit, ChildSide) {
  const char* log = std::getenv("CONN_LOG_FILE");
  if (!std::getenv("CONN_TEST_EARLY_INIT_CHILD") || !log) GTEST_SKIP() << "run by ContextIsCreatedBeforeMain";
  // Nothing of this test has touched TLS yet.
  EXPECT_NE(std::string::npos, read_file(log).find("Creating the process TLS context"));
}

// The first use of the process context from many threads at once: every
// thread gets the same, completely built context with its OpenSSL context
// (the ThreadSanitizer build checks that nothing is read half-made).
TEST(SslContextThreads, FirstUseFromManyThreadsGivesOneCompleteContext) {
  // Only the first use is open to a race, so the context is closed and the start repeated in every
  // round.
  for (int round = 0; round < 3; ++round) {
    Conn_SSL_Context::close();
    const int kThreads = 16;
    // Holds the threads back until all have been created, so that their first calls come close
    // together.
    std::atomic<bool> go{false};
    // Each thread writes only its own element and the results are read after the joins, so the
    // vectors need no lock.
    std::vector<Conn_SSL_Context*> got(kThreads, nullptr);
    std::vector<SSL_CTX*> ctx(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        got[i] = Conn_SSL_Context::instance();
        ctx[i] = got[i] ? got[i]->ssl_context() : nullptr;
      });
    go = true;
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_NE(nullptr, got[i]);
      // Equal pointers show that no thread received a second context from a lost race.
      EXPECT_EQ(got[0], got[i]);
      EXPECT_NE(nullptr, ctx[i]);
      EXPECT_EQ(ctx[0], ctx[i]);
    }
    EXPECT_TRUE(got[0]->isValid());
  }
  Conn_SSL_Context::close();
}

// ACE_SSL reports OpenSSL errors through ACE's own logging: the line lands
// in the library's log (its file, its levels) and not on standard error.
TEST_F(SslContextTest, AceSslLinesGoToTheLibraryLog) {
  // Loads OpenSSL's reason texts, without which the error would be reported without the words
  // "certificate verify failed".
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
  const unsigned long code = ERR_PACK(ERR_LIB_SSL, 0, SSL_R_CERTIFICATE_VERIFY_FAILED);
  // Capturing starts before the log is redirected and ends after the block, so a line written to
  // standard error at any point in between is noticed.
  testing::internal::CaptureStderr();
  {
    LogCapture log(dir.file("ace.log"));
    ACE_SSL_Context::report_error(code);
    std::string text = log.text();
    EXPECT_NE(std::string::npos, text.find(" L3 554 src/Conn/Conn_AceLog ACE:")) << text;
    EXPECT_NE(std::string::npos, text.find("ACE_SSL (")) << text;
    EXPECT_NE(std::string::npos, text.find("error code: " + std::to_string(code) + " - ")) << text;
    EXPECT_NE(std::string::npos, text.find("certificate verify failed")) << text;
    EXPECT_EQ(1u, count_of(text, "\n")) << "one line, without ACE's newline: " << text;
    // ACE keeps a log object per thread; the routing is the process's.
    std::thread([code] { ACE_SSL_Context::report_error(code); }).join();
    // The line from the second thread was added to the same log, which makes two.
    EXPECT_EQ(2u, count_of(log.text(), "ACE_SSL (")) << log.text();
    text = log.text();
    // Below the configured level nothing is written.
    Bsl_LogFile::Instance().SetLogLevel(554, 2);
    ACE_SSL_Context::report_error(code);
    EXPECT_EQ(text, log.text());
  }
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
}
