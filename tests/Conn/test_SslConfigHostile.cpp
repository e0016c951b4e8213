// The TLS context as a careless operator or a hostile environment sets it
// up: certificate, key and trust files that are no such files, encrypted or
// exposed keys, a certificate and key loaded again, verification settings
// with stray blanks or words that mean nothing, contradictory protocol
// bounds, trust files that others can write, servers whose certificates
// must be refused, and configuration changes while handshakes run. After
// each failure the next good configuration must work.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <ace/INET_Addr.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "Bsl/Bsl_Settings.h"
#include "Conn/Conn_SSL.h"
#include "Conn/Conn_Service.h"
#include "CryptLib/TlsTestSupport.h"

using namespace tls_test;

namespace {

int trusted_count(SSL_CTX* ctx) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  int n = 0;
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++n;
  return n;
}

std::string encrypted_key_pem(EVP_PKEY* key, const std::string& passphrase) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, EVP_aes_256_cbc(), reinterpret_cast<const unsigned char*>(passphrase.data()),
                           static_cast<int>(passphrase.size()), nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string der_of(X509* cert) {
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  std::string s(reinterpret_cast<char*>(out), n > 0 ? static_cast<size_t>(n) : 0);
  OPENSSL_free(out);
  return s;
}

// Runs `load` on a thread of its own and waits at most 5 s for it. A load
// still blocked on the pipe `fifo` (when given) is then released by opening
// the pipe's writing end, so that a fault fails the test instead of
// holding it.
bool finishes_in_time(const std::function<void()>& load, const std::string& fifo) {
  std::packaged_task<void()> task(load);
  std::future<void> done = task.get_future();
  std::thread t(std::move(task));
  bool inTime = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!inTime && !fifo.empty()) {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  t.join();
  return inTime;
}

class SslConfigHostile : public ::testing::Test {
protected:
  SslConfigHostile() : pki(dir.path()) {}
  void SetUp() override {
    Conn_SSL_Context::close();
    without_tls_setup(env, dir);
    log.reset(new LogCapture(dir.file("log.txt")));
  }
  void TearDown() override {
    log.reset();
    Conn_SSL_Context::close();
  }
  std::unique_ptr<SServer> server(const std::string& cert, const std::string& key,
                                  const std::vector<std::string>& extra = {}) {
    std::unique_ptr<SServer> s(new SServer(dir.path(), cert, key, extra));
    EXPECT_GT(s->port(), 0) << s->output();
    return s;
  }
  // One TLS connect from `ctx` to `port`, closed again; the connect's result.
  static int connect_once(Conn_SSL_Context* ctx, int port) {
    Conn_SSL_Stream stream(ctx);
    Conn_SSL_Connector connector;
    ACE_Time_Value timeout(10);
    int r = connector.connect(stream, ACE_INET_Addr(port, "127.0.0.1"), &timeout);
    stream.close();
    return r;
  }

  TempDir dir;
  Pki pki;
  EnvGuard env;
  std::unique_ptr<LogCapture> log;
};

}  // namespace

// A file where a certificate, key or trust list belongs that is none:
// each load ends at once (a pipe never blocks it) with a message that
// names what is wrong, and only the certificate and the key make the
// context invalid. A link to a good file is a good file.
TEST_F(SslConfigHostile, FilesThatAreNoCredentialsFailAtOnceNamingTheCause) {
  ASSERT_EQ(0, mkfifo(dir.file("fifo").c_str(), 0600));
  ASSERT_EQ(0, symlink(dir.file("fifo").c_str(), dir.file("link_to_fifo").c_str()));
  ASSERT_EQ(0, symlink(pki.path("client.pem").c_str(), dir.file("link_to_cert").c_str()));
  ASSERT_EQ(0, mkdir(dir.file("a_dir").c_str(), 0700));
  write_file(dir.file("empty"), "");
  write_file(dir.file("cert.der"), der_of(pki.client.cert.get()));
  // Trusted lists: text between the certificates is skipped, a damaged
  // block between them spoils the whole list (nothing of it is trusted).
  const std::string ca = read_file(pki.path("ca.pem")), other = read_file(pki.path("other_ca.pem"));
  write_file(dir.file("commented.pem"), "# the test CA\n" + ca + "\nand the other one:\n" + other);
  write_file(dir.file("damaged.pem"),
             ca + "-----BEGIN CERTIFICATE-----\nnot*base64*at*all\n-----END CERTIFICATE-----\n" + other);
  {
    int fd = ::open(dir.file("huge").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, 17 << 20));   // sparse: costs no disk
    ::close(fd);
  }
  enum What { CERT, KEY, TRUST };
  struct Row {
    What what;
    std::string file;
    const char* cause;   // null: loads
  };
  const Row rows[] = {
      {CERT, dir.file("missing"), "cannot be opened: No such file or directory"},
      {CERT, dir.file("empty"), "is empty"},
      {CERT, dir.file("a_dir"), "is a directory"},
      {CERT, dir.file("fifo"), "is not a regular file"},
      {CERT, dir.file("link_to_fifo"), "is not a regular file"},
      {CERT, dir.file("huge"), "is larger than"},
      {CERT, dir.file("cert.der"), "holds no PEM block"},
      {CERT, dir.file("link_to_cert"), nullptr},
      {KEY, dir.file("fifo"), "is not a regular file"},
      {KEY, dir.file("a_dir"), "is a directory"},
      {KEY, pki.path("client.pem"), "holds no private key that can be read"},   // a certificate where the key belongs
      {TRUST, dir.file("fifo"), "is not a regular file"},
      {TRUST, dir.file("empty"), "is empty"},
      {TRUST, dir.file("cert.der"), "holds no PEM block"},
      {TRUST, dir.file("damaged.pem"), "cannot be used: error:"},
      {TRUST, dir.file("commented.pem"), nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    Conn_SSL_Context ctx(Conn_SSL_Context::CLIENT);
    int trusted = 0;
    bool inTime = finishes_in_time(
        [&] {
          if (row.what == CERT) ctx.certificate(row.file.c_str(), SSL_FILETYPE_PEM);
          if (row.what == KEY) {
            ctx.certificate(pki.path("client.pem").c_str(), SSL_FILETYPE_PEM);
            ctx.private_key(row.file.c_str(), SSL_FILETYPE_PEM);
          }
          if (row.what == TRUST) trusted = ctx.add_trusted_ca(row.file.c_str());
        },
        dir.file("fifo"));
    ASSERT_TRUE(inTime) << "the load blocked";
    std::string text = log->text();
    if (!row.cause) {
      EXPECT_TRUE(ctx.isValid()) << text;
      if (row.what == TRUST) {
        EXPECT_EQ(0, trusted);
        EXPECT_EQ(2, trusted_count(ctx.ssl_context()));
      }
      continue;
    }
    EXPECT_EQ(row.what == TRUST, ctx.isValid());
    if (row.what == TRUST) {
      EXPECT_EQ(-1, trusted);
      EXPECT_EQ(0, trusted_count(ctx.ssl_context()));
    }
    EXPECT_NE(std::string::npos, text.find(row.file + " " + row.cause)) << text;
  }
  // A trust list that failed leaves the context usable: the good list loaded
  // next makes the same context connect.
  Conn_SSL_Context ctx(Conn_SSL_Context::CLIENT);
  EXPECT_EQ(-1, ctx.add_trusted_ca(dir.file("fifo").c_str()));
  EXPECT_EQ(0, ctx.add_trusted_ca(pki.path("ca.pem").c_str()));
  auto s = server(pki.path("server.pem"), pki.path("server.key"));
  EXPECT_EQ(0, connect_once(&ctx, s->port())) << log->text();
}

// The process context whose certificate location holds a pipe: the load
// ends, every connect is refused without touching the network, and the
// context made afresh from good files connects.
TEST_F(SslConfigHostile, ProcessContextMadeAgainAfterABadLocation) {
  TempDir bad, good;
  ASSERT_EQ(0, mkfifo(bad.file("qs_cert.pem").c_str(), 0600));
  write_file(bad.file("qs_key.pem"), read_file(pki.path("client.key")));
  write_file(bad.file("server_cert.pem"), read_file(pki.path("ca.pem")));
  env.set("KESTREL_SSL_PATH", bad.path().c_str());
  Conn_SSL_Context* ctx = Conn_SSL_Context::instance();
  ASSERT_TRUE(finishes_in_time([&] { ctx->LoadCertificates(); }, bad.file("qs_cert.pem")));
  EXPECT_FALSE(ctx->isValid());
  auto s = server(pki.path("server.pem"), pki.path("server.key"));
  EXPECT_EQ(-1, connect_once(ctx, s->port()));
  EXPECT_TRUE(log->contains("Connect: Invalid certificates, connection failed"));

  Conn_SSL_Context::close();
  write_file(good.file("qs_cert.pem"), read_file(pki.path("client.pem")));
  write_file(good.file("qs_key.pem"), read_file(pki.path("client.key")));
  write_file(good.file("server_cert.pem"), read_file(pki.path("ca.pem")));
  env.set("KESTREL_SSL_PATH", good.path().c_str());
  ctx = Conn_SSL_Context::instance();
  ctx->LoadCertificates();
  EXPECT_TRUE(ctx->isValid());
  EXPECT_EQ(0, connect_once(ctx, s->port())) << log->text();
}

// An encrypted key fails to load at once, naming the cause, instead of
// prompting for a passphrase and waiting for an answer that never comes:
// the load runs in a process without a terminal whose standard input is a
// pipe that stays open and silent.
TEST_F(SslConfigHostile, EncryptedKeyFailsWithoutAskingForAPassphrase) {
  const std::string passphrase = "correct horse battery staple";
  write_file(dir.file("enc.key"), encrypted_key_pem(pki.client.key.get(), passphrase));
  int in[2];
  ASSERT_EQ(0, pipe(in));
  const std::string result = dir.file("result");
  const std::string childErr = dir.file("child_stderr");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setsid();   // no controlling terminal to prompt on
    dup2(in[0], 0);
    int err = ::open(childErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, 1);
    dup2(err, 2);
    Conn_SSL_Context ctx(Conn_SSL_Context::CLIENT);
    ctx.certificate(pki.path("client.pem").c_str(), SSL_FILETYPE_PEM);
    ctx.private_key(dir.file("enc.key").c_str(), SSL_FILETYPE_PEM);
    write_file(result, ctx.isValid() ? "valid" : "invalid");
    _exit(0);
  }
  close(in[0]);
  int status = -1;
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(in[1]);
  ASSERT_TRUE(ended) << "the load waited for a passphrase: " << read_file(childErr);
  EXPECT_EQ("invalid", read_file(result));
  EXPECT_EQ(std::string::npos, read_file(childErr).find("pass phrase")) << read_file(childErr);
  std::string text = log->text();
  EXPECT_NE(std::string::npos, text.find(dir.file("enc.key") + " is encrypted")) << text;
  EXPECT_EQ(std::string::npos, text.find(passphrase));
  EXPECT_EQ(std::string::npos, text.find("PRIVATE KEY"));
  // The same key unencrypted loads.
  Conn_SSL_Context ctx(Conn_SSL_Context::CLIENT);
  ctx.certificate(pki.path("client.pem").c_str(), SSL_FILETYPE_PEM);
  ctx.private_key(pki.path("client.key").c_str(), SSL_FILETYPE_PEM);
  EXPECT_TRUE(ctx.isValid());
}

// A private key that others can read is loaded, with a warning naming it;
// a key only its owner can read is loaded silently.
TEST_F(SslConfigHostile, KeyReadableByOthersIsNamed) {
  const std::pair<mode_t, bool> rows[] = {{0600, false}, {0400, false}, {0640, true}, {0644, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.first);
    TempDir keys;
    LogCapture capture(keys.file("log.txt"));
    write_file(keys.file("key.pem"), read_file(pki.path("client.key")));
    ASSERT_EQ(0, chmod(keys.file("key.pem").c_str(), row.first));
    Conn_SSL_Context ctx(Conn_SSL_Context::CLIENT);
    ctx.certificate(pki.path("client.pem").c_str(), SSL_FILETYPE_PEM);
    ctx.private_key(keys.file("key.pem").c_str(), SSL_FILETYPE_PEM);
    EXPECT_TRUE(ctx.isValid());
    EXPECT_EQ(row.second, capture.contains("The private key file " + keys.file("key.pem") + " can be read by other users"));
  }
}

// A context given a second certificate and key uses the second pair; a
// key that does not match the new certificate makes it invalid.
TEST_F(SslConfigHostile, SecondCertificateAndKeyReplaceTheFirst) {
  Conn_SSL_Context ctx(Conn_SSL_Context::SERVER);
  ctx.certificate(pki.path("client.pem").c_str(), SSL_FILETYPE_PEM);
  ctx.private_key(pki.path("client.key").c_str(), SSL_FILETYPE_PEM);
  ASSERT_TRUE(ctx.isValid());
  ctx.certificate(pki.path("server.pem").c_str(), SSL_FILETYPE_PEM);
  ctx.private_key(pki.path("server.key").c_str(), SSL_FILETYPE_PEM);
  EXPECT_TRUE(ctx.isValid());
  SSL_CTX* c = ctx.ssl_context();
  ASSERT_NE(nullptr, SSL_CTX_get0_privatekey(c));
  EXPECT_EQ(1, EVP_PKEY_eq(pki.server.key.get(), SSL_CTX_get0_privatekey(c)));
  EXPECT_EQ(0, X509_cmp(pki.server.cert.get(), SSL_CTX_get0_certificate(c)));
  EXPECT_EQ(1, SSL_CTX_check_private_key(c));

  Conn_SSL_Context mixed(Conn_SSL_Context::SERVER);
  mixed.certificate(pki.path("client.pem").c_str(), SSL_FILETYPE_PEM);
  mixed.private_key(pki.path("client.key").c_str(), SSL_FILETYPE_PEM);
  mixed.certificate(pki.path("server.pem").c_str(), SSL_FILETYPE_PEM);
  mixed.private_key(pki.path("client.key").c_str(), SSL_FILETYPE_PEM);   // the old, now foreign key
  EXPECT_FALSE(mixed.isValid());
}

// Only an explicit "off" switches server verification off. Blanks around
// the entries are the operator's, not part of the words; a first entry
// that means nothing here keeps verification on and is named.
TEST_F(SslConfigHostile, VerificationIsOffOnlyWhenSwitchedOffExplicitly) {
  TempDir root;
  write_file(root.file("trusted_ca_list.pem"), read_file(pki.path("ca.pem")));
  struct Row {
    const char* value;
    bool verify;
    CERT_VERIFICATION_STATUS status;   // with a good trusted list in KESTREL_ROOT
    bool named;                        // the level-3 message about the value
  };
  const Row rows[] = {
      {"on", true, CERT_VERIFICATION_ACTIVE, false},
      {"on ", true, CERT_VERIFICATION_ACTIVE, false},
      {" on ; export_trusted_on", true, CERT_VERIFICATION_ACTIVE, false},
      {"off", false, CERT_VERIFICATION_UNVERIFIED, false},
      {" OFF ", false, CERT_VERIFICATION_UNVERIFIED, false},
      {"On", true, CERT_VERIFICATION_ACTIVE, false},
      {"yes", true, CERT_VERIFICATION_ACTIVE, true},
      {"of", true, CERT_VERIFICATION_ACTIVE, true},
      {"disabled;export_trusted_on", true, CERT_VERIFICATION_ACTIVE, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("\"") + row.value + "\"");
    Conn_SSL_Context::close();
    TempDir logDir;
    LogCapture capture(logDir.file("log.txt"));
    use_configuration(env, dir.file("config.ini"), std::string("verify_server_certificates = \"") + row.value + "\"\n");
    {
      Conn_SSL_Context ctx(Conn_SSL_Context::CLIENT);
      EXPECT_EQ(row.verify, ctx.verifies_peer());
    }
    env.set("KESTREL_ROOT", root.path().c_str());
    EXPECT_EQ(row.status, Conn_SSL_Context::ActivateServerCertifactesVerification());
    EXPECT_EQ(row.verify, Conn_SSL_Context::instance()->verifies_peer());
    EXPECT_EQ(row.named, capture.contains("which is neither \"on\" nor \"off\"")) << capture.text();
    env.set("KESTREL_ROOT", nullptr);
  }
  // "proceed_unsecured_on" with blanks around it still counts, in the third
  // place only: nothing to load and proceeding allowed.
  Conn_SSL_Context::close();
  use_configuration(env, dir.file("config.ini"), "verify_server_certificates = on ; x ; proceed_unsecured_on \n");
  EXPECT_EQ(CERT_VERIFICATION_UNVERIFIED, Conn_SSL_Context::ActivateServerCertifactesVerification());
}

// A minimum above the maximum is applied as asked (nothing weaker) and
// named; handshakes then fail, and bounds that agree make the next connect
// work.
TEST_F(SslConfigHostile, ContradictoryProtocolBoundsAreNamedAndRepairable) {
  auto s = server(pki.path("server.pem"), pki.path("server.key"));
  Conn_SSL_Context ctx(Conn_SSL_Context::CLIENT);
  ASSERT_EQ(0, ctx.add_trusted_ca(pki.path("ca.pem").c_str()));
  use_general_settings(env, dir.file("general.ini"), "min_ssl_version = TLSv1.3\nmax_client_ssl_version = TLSv1.2\n");
  EXPECT_EQ(1, ctx.set_min_protocol_version("min_ssl_version", "TLSv1.2"));
  EXPECT_EQ(1, ctx.set_max_protocol_version("max_client_ssl_version", "unlimited"));
  EXPECT_EQ(TLS1_3_VERSION, SSL_CTX_get_min_proto_version(ctx.ssl_context()));
  EXPECT_TRUE(log->contains("The min TLS protocol version TLSv1.3 is above the max TLSv1.2")) << log->text();
  EXPECT_EQ(-1, connect_once(&ctx, s->port()));

  use_general_settings(env, dir.file("general.ini"), "min_ssl_version = TLSv1.3\nmax_client_ssl_version = unlimited\n");
  EXPECT_EQ(1, ctx.set_max_protocol_version("max_client_ssl_version", "unlimited"));
  Conn_SSL_Stream stream(&ctx);
  Conn_SSL_Connector connector;
  ACE_Time_Value timeout(10);
  ASSERT_EQ(0, connector.connect(stream, ACE_INET_Addr(s->port(), "127.0.0.1"), &timeout)) << log->text();
  EXPECT_STREQ("TLSv1.3", stream.protocol_version());
  stream.close();
}

// The trusted lists of KESTREL_ROOT are used only when no one else can
// write them (directly or through a link) and they are regular files;
// once repaired, the next activation loads them.
TEST_F(SslConfigHostile, TrustFilesOthersCanWriteAreNotUsed) {
  TempDir root, elsewhere;
  env.set("KESTREL_ROOT", root.path().c_str());
  struct Row {
    const char* name;
    std::function<void()> plant;
  };
  const std::string t = root.file("trusted_ca_list.pem");
  const Row rows[] = {
      {"writable by all",
       [&] {
         write_file(t, read_file(pki.path("ca.pem")));
         chmod(t.c_str(), 0666);
       }},
      {"writable by the group",
       [&] {
         write_file(t, read_file(pki.path("ca.pem")));
         chmod(t.c_str(), 0664);
       }},
      {"a link to a file all can write",
       [&] {
         write_file(elsewhere.file("ca.pem"), read_file(pki.path("ca.pem")));
         chmod(elsewhere.file("ca.pem").c_str(), 0666);
         symlink(elsewhere.file("ca.pem").c_str(), t.c_str());
       }},
      {"a pipe", [&] { mkfifo(t.c_str(), 0600); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ::unlink(t.c_str());
    row.plant();
    Conn_SSL_Context ctx(Conn_SSL_Context::CLIENT);
    int result = 0;
    ASSERT_TRUE(finishes_in_time([&] { result = ctx.SetValidationMode(false); }, t));
    EXPECT_EQ(-1, result);
    EXPECT_EQ(0, trusted_count(ctx.ssl_context()));
    EXPECT_TRUE(ctx.verifies_peer());
    EXPECT_TRUE(exists(t));   // not ours to remove
  }
  EXPECT_TRUE(log->contains("The trusted certificates file " + t + " can be written by other users: it is not used"));
  EXPECT_TRUE(log->contains("The trusted certificates file " + t + " is not a regular file: it is not used"));
  ::unlink(t.c_str());
  write_file(t, read_file(pki.path("ca.pem")));
  chmod(t.c_str(), 0644);
  Conn_SSL_Context ctx(Conn_SSL_Context::CLIENT);
  EXPECT_EQ(0, ctx.SetValidationMode(false));
  EXPECT_EQ(1, trusted_count(ctx.ssl_context()));
}

// Servers a man in the middle could stand in for are refused, each for its
// own reason, and the same context then connects to the genuine server.
TEST_F(SslConfigHostile, ServersWhoseCertificatesCannotBeTrustedAreRefused) {
  const std::string names = "DNS:localhost,IP:127.0.0.1";
  Identity notYet = make_identity("localhost", &pki.ca, false, names, 2, 30);
  Identity selfSigned = make_identity("localhost", nullptr, false, names);
  Identity intermediate = make_identity("Conn Test Intermediate", &pki.ca, true, "");
  Identity leaf = make_identity("localhost", &intermediate, false, names);
  pki.write_pair("notyet", notYet);
  pki.write_pair("selfsigned", selfSigned);
  pki.write_pair("leaf", leaf);
  write_cert(pki.path("intermediate.pem"), intermediate);
  const std::vector<std::string> withIntermediate = {"-cert_chain", pki.path("intermediate.pem")};
  struct Row {
    const char* cert;
    const char* key;
    std::vector<std::string> options;
    const char* reason;   // null: accepted
  };
  const Row rows[] = {
      {"notyet.pem", "notyet.key", {}, "certificate is not yet valid"},
      {"selfsigned.pem", "selfsigned.key", {}, "self-signed certificate"},
      {"leaf.pem", "leaf.key", {}, "unable to get local issuer certificate"},   // the intermediate left out
      {"expired.pem", "expired.key", {}, "certificate has expired"},
      {"leaf.pem", "leaf.key", withIntermediate, nullptr},
      {"server.pem", "server.key", {}, nullptr},
  };
  Conn_SSL_Context ctx(Conn_SSL_Context::CLIENT);
  ASSERT_EQ(0, ctx.add_trusted_ca(pki.path("ca.pem").c_str()));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cert);
    auto s = server(pki.path(row.cert), pki.path(row.key), row.options);
    EXPECT_EQ(row.reason ? -1 : 0, connect_once(&ctx, s->port()));
    if (row.reason) {
      EXPECT_TRUE(log->contains(std::string("the server certificate was refused: ") + row.reason)) << log->text();
    }
  }
}

// Configuration of the process context from one thread while others
// handshake through it: every handshake succeeds (and the
// ThreadSanitizer build finds no race in the library).
TEST_F(SslConfigHostile, ConfigurationWhileHandshakesRun) {
  TempDir root, certs;
  write_file(root.file("trusted_ca_list.pem"), read_file(pki.path("ca.pem")));
  write_file(certs.file("qs_cert.pem"), read_file(pki.path("client.pem")));
  write_file(certs.file("qs_key.pem"), read_file(pki.path("client.key")));
  write_file(certs.file("server_cert.pem"), read_file(pki.path("ca.pem")));
  env.set("KESTREL_ROOT", root.path().c_str());
  env.set("KESTREL_SSL_PATH", certs.path().c_str());
  use_general_settings(env, dir.file("general.ini"), "min_ssl_version = TLSv1.2\n");
  Conn_Service svc;
  ASSERT_EQ(0, svc.SetCertificate(pki.path("server_chain.pem").c_str(), pki.path("server.key").c_str()));
  ASSERT_EQ(0, svc.ListenSecured("127.0.0.1", 0));
  ASSERT_EQ(0, svc.Start());
  Conn_SSL_Context* ctx = Conn_SSL_Context::instance();
  ctx->set_mode(0);
  ASSERT_EQ(0, ctx->add_trusted_ca(pki.path("ca.pem").c_str()));
  const int port = svc.GetSecuredPort();
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, done{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i)
    clients.emplace_back([&] {
      for (int n = 0; n < 8; ++n) {
        if (connect_once(ctx, port) != 0) ++failures;
        ++done;
      }
    });
  std::thread configurer([&] {
    while (!stop.load()) {
      ctx->set_min_protocol_version("min_ssl_version", Conn_SSL_Context::kDefaultMinVersion);
      ctx->set_max_protocol_version("max_client_ssl_version", Conn_SSL_Context::kDefaultMaxVersion);
      ctx->LoadCertificates();
      ctx->SetValidationMode(false);
      (void)ctx->verifies_peer();
      (void)ctx->isValid();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (auto& c : clients) c.join();
  stop = true;
  configurer.join();
  svc.Stop();
  EXPECT_EQ(32, done.load());
  EXPECT_EQ(0, failures.load()) << log->text().substr(0, 4000);
  EXPECT_TRUE(ctx->isValid());
  EXPECT_TRUE(ctx->verifies_peer());
}

// Server verification activated from several threads at once, each
// exporting the system store: every activation succeeds with both lists
// trusted, and only the system's own list is left in KESTREL_ROOT.
TEST_F(SslConfigHostile, ActivationsAtOnceEachExportAndLoad) {
  TempDir root, store;
  write_file(root.file("trusted_ca_list.pem"), read_file(pki.path("ca.pem")));
  write_file(store.file("bundle.pem"), read_file(pki.path("other_ca.pem")));
  env.set("SSL_CERT_FILE", store.file("bundle.pem").c_str());
  env.set("SSL_CERT_DIR", store.file("nodir").c_str());
  env.set("KESTREL_ROOT", root.path().c_str());
  use_configuration(env, dir.file("config.ini"), "verify_server_certificates = on;export_trusted_on\n");
  Conn_SSL_Context* ctx = Conn_SSL_Context::instance();
  ASSERT_NE(nullptr, ctx->ssl_context());
  std::atomic<int> active{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int n = 0; n < 3; ++n)
        if (Conn_SSL_Context::ActivateServerCertifactesVerification() == CERT_VERIFICATION_ACTIVE) ++active;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(12, active.load());
  EXPECT_EQ(2, trusted_count(ctx->ssl_context()));
  EXPECT_TRUE(ctx->verifies_peer());
  DIR* d = opendir(root.path().c_str());
  ASSERT_NE(nullptr, d);
  std::vector<std::string> left;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') left.push_back(e->d_name);
  closedir(d);
  EXPECT_EQ(std::vector<std::string>{"trusted_ca_list.pem"}, left);
  auto s = server(pki.path("unknown.pem"), pki.path("unknown.key"));   // signed by the exported CA
  EXPECT_EQ(0, connect_once(ctx, s->port())) << log->text();
}
