// Conn_SSL_Stream and Conn_SSL_Connector against a real
// `openssl s_server` on 127.0.0.1: handshake and data both ways, refusals
// of unknown CA, expired and wrong-host certificates, protocol versions,
// the invalid context, connect_tcp + connect_ssl, session reuse and client
// certificates.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <ace/INET_Addr.h>
#include <ace/SOCK_Acceptor.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "Bsl/Bsl_Settings.h"
#include "Conn/Conn_SSL.h"
#include "CryptLib/TlsTestSupport.h"

using namespace tls_test;

namespace {

// Drives the client side of TLS, in the main against an openssl s_server that sends each line back
// reversed, so a right answer shows that data passed both ways. SetUp gives each test a fresh
// process context, cleared settings and a captured log. A test then prepares a context, builds a
// stream on it and lets a connector do the TCP connect and the handshake. A stream built without a
// context uses the process-wide one. Results are judged by the return code, the state of the
// stream and the text in the log.
class SslStreamTest : public ::testing::Test {
protected:
  SslStreamTest() : pki(dir.path()) {}
  void SetUp() override {
    // Drops the process-wide context, so settings and certificates loaded by an earlier test do
    // not reach this one.
    Conn_SSL_Context::close();
    // Without these variables LoadCertificates finds no location, which the invalid-context test
    // depends on. They also keep certificates installed on the machine out of the tests.
    for (const char* v : {"KESTREL_SSL_PATH", "BASALT_ROOT", "KESTREL_ROOT"}) env.set(v, nullptr);
    // The fixture creates neither of these two files, so a test starts from the defaults until it
    // writes settings of its own.
    env.set("CONN_GENERAL_SETTINGS", dir.file("none_general.ini").c_str());
    env.set("CONN_CONFIG_FILE", dir.file("none_config.ini").c_str());
    // The settings object is shared by the process and may still hold values from an earlier test,
    // so it is read again after the variables have changed.
    Bsl_CfgINI::Instance()->Reload();
    log.reset(new LogCapture(dir.file("log.txt")));
  }
  void TearDown() override {
    log.reset();
    Conn_SSL_Context::close();
  }
  // A client context that trusts the test CA.
  std::unique_ptr<Conn_SSL_Context> client_context() {
    std::unique_ptr<Conn_SSL_Context> c(new Conn_SSL_Context(Conn_SSL_Context::CLIENT));
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(0, c->add_trusted_ca(pki.path("ca.pem").c_str()));
    return c;
  }
  // base names both the certificate and its key, so "expired" gives expired.pem and expired.key.
  // extra is passed on as further s_server options.
  std::unique_ptr<SServer> server(const std::string& base, const std::vector<std::string>& extra = {}) {
    std::unique_ptr<SServer> s(new SServer(dir.path(), pki.path(base + ".pem"), pki.path(base + ".key"), extra));
    EXPECT_GT(s->port(), 0) << s->output();
    return s;
  }
  // One line to the reversing server and its answer.
  static std::string exchange(Conn_SSL_Stream& stream, const std::string& line) {
    // The line must end with a newline, since the server answers line by line. The newline stays
    // last and the length is unchanged: "abc\n" comes back as "cba\n", so exactly line.size()
    // bytes are read. On failure the returned marker tells the caller's comparison which step
    // broke.
    if (stream.send_n(line.data(), static_cast<int>(line.size())) != static_cast<ssize_t>(line.size())) return "<send>";
    std::string answer(line.size(), '\0');
    if (stream.recv_n(&answer[0], static_cast<int>(answer.size())) != static_cast<ssize_t>(answer.size()))
      return "<recv>";
    return answer;
  }

  // Declared first because the constructor builds pki from its path, and members are initialised
  // in declaration order. It is also destroyed last, after the log file and the keys kept in it
  // are done with.
  TempDir dir;
  Pki pki;
  EnvGuard env;
  std::unique_ptr<LogCapture> log;
};

}  // namespace

TEST_F(SslStreamTest, HandshakeAndDataBothWaysWithOpensslServer) {
  // Created before the stream, so it is destroyed after it; the stream holds a plain pointer to
  // it.
  auto ctx = client_context();
  auto s = server("server");
  Conn_SSL_Stream stream(ctx.get());
  Conn_SSL_Connector connector;
  ASSERT_EQ(0, connector.connect(stream, ACE_INET_Addr(s->port(), "127.0.0.1"))) << log->text();
  EXPECT_STREQ("TLSv1.3", stream.protocol_version());   // TLS 1.3 by default
  // A new context has no session to offer, so this has to be a full handshake.
  EXPECT_FALSE(stream.session_reused());
  EXPECT_EQ("nnoc morf olleh\n", exchange(stream, "hello from conn\n")) << s->output();
  // A larger block the other way round, line by line.
  std::string big;
  // The 200 lines come to 5890 bytes. That is little enough to send whole before reading any of
  // the answer; a block larger than the socket buffers could leave both sides blocked on writing.
  for (int i = 0; i < 200; ++i) big += "line " + std::to_string(i) + " of the conn TLS test\n";
  ASSERT_EQ(static_cast<ssize_t>(big.size()), stream.send_n(big.data(), static_cast<int>(big.size())));
  std::string back(big.size(), '\0');
  ASSERT_EQ(static_cast<ssize_t>(back.size()), stream.recv_n(&back[0], static_cast<int>(back.size())));
  EXPECT_EQ(0u, back.find("tset SLT nnoc eht fo 0 enil\n"));
  EXPECT_NE(std::string::npos, back.find("tset SLT nnoc eht fo 991 enil\n"));
  EXPECT_EQ(0, stream.close());
  EXPECT_TRUE(log->contains("TLS connection established: TLSv1.3"));
  // No host name was set, so the address connected to is what the certificate has to name.
  EXPECT_TRUE(log->contains("The server certificate must name the address 127.0.0.1"));
}

TEST_F(SslStreamTest, RefusesUnknownCaExpiredAndWrongHost) {
  struct Row {
    const char* serverBase;
    const char* hostName;   // null: the address connected to
    const char* reason;     // X509_verify_cert_error_string
  };
  const Row rows[] = {
      {"unknown", nullptr, "unable to get local issuer certificate"},
      {"expired", nullptr, "certificate has expired"},
      {"otherhost", nullptr, "IP address mismatch"},
      {"otherhost", "localhost", "hostname mismatch"},
      {"server", "other.example", "hostname mismatch"},
      {"server", "127.0.0.2", "IP address mismatch"},
  };
  auto ctx = client_context();
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.serverBase) + " " + (row.hostName ? row.hostName : ""));
    auto s = server(row.serverBase);
    Conn_SSL_Stream stream(ctx.get());
    // A null name is not passed on, because set_host_name answers it with -1; the stream then
    // falls back to the address.
    if (row.hostName) {
      ASSERT_EQ(0, stream.set_host_name(row.hostName));
    }
    Conn_SSL_Connector connector;
    EXPECT_EQ(-1, connector.connect(stream, ACE_INET_Addr(s->port(), "127.0.0.1")));
    EXPECT_EQ(ACE_INVALID_HANDLE, stream.get_handle());   // the failed handshake closed the stream
    EXPECT_TRUE(log->contains(std::string("the server certificate was refused: ") + row.reason)) << log->text();
  }
}

TEST_F(SslStreamTest, HostNameMatchesByDnsName) {
  auto ctx = client_context();
  auto s = server("server");
  Conn_SSL_Stream stream(ctx.get());
  // A refused name leaves the stream usable: the valid name set next is accepted and the handshake
  // succeeds with it.
  EXPECT_EQ(-1, stream.set_host_name(""));
  EXPECT_EQ(-1, stream.set_host_name(nullptr));
  ASSERT_EQ(0, stream.set_host_name("localhost"));
  Conn_SSL_Connector connector;
  ASSERT_EQ(0, connector.connect(stream, ACE_INET_Addr(s->port(), "127.0.0.1"))) << log->text();
  EXPECT_EQ("cba\n", exchange(stream, "abc\n"));
  // An explicit name takes the place of the address check, so the log line about the address must
  // be absent.
  EXPECT_FALSE(log->contains("must name the address"));
}

TEST_F(SslStreamTest, VerificationSwitchedOffAcceptsAnyServer) {
  // Written before the context is constructed, so the switch is in force from the start.
  use_configuration(env, dir.file("config.ini"), "verify_server_certificates = off\n");
  Conn_SSL_Context ctx(Conn_SSL_Context::CLIENT);   // trusts nothing
  // RefusesUnknownCaExpiredAndWrongHost rejects this same certificate for its unknown issuer, so
  // success here can come only from the switch.
  auto s = server("unknown");
  Conn_SSL_Stream stream(&ctx);
  Conn_SSL_Connector connector;
  EXPECT_EQ(0, connector.connect(stream, ACE_INET_Addr(s->port(), "127.0.0.1")));
  EXPECT_TRUE(log->contains("Server certificate verification is off"));
}

TEST_F(SslStreamTest, ProcessContextUsesTls13ByDefaultAndTls12WhenCapped) {
  for (bool capped : {false, true}) {
    SCOPED_TRACE(capped ? "capped" : "default");
    // Each pass needs a new process context; the old one would carry the protocol limits of the
    // pass before.
    Conn_SSL_Context::close();
    use_general_settings(env, dir.file("general.ini"), capped ? "max_client_ssl_version = TLSv1.2\n" : "");
    // What the TLS socket connector does, with the safe defaults.
    Conn_SSL_Context* ctx = Conn_SSL_Context::instance();
    ctx->set_mode(0);
    // The first argument names the setting to look up and the second is the value used when it is
    // not configured. In the capped pass the configured TLSv1.2 therefore replaces the default
    // maximum.
    ctx->set_min_protocol_version("min_ssl_version", Conn_SSL_Context::kDefaultMinVersion);
    ctx->set_max_protocol_version("max_client_ssl_version", Conn_SSL_Context::kDefaultMaxVersion);
    ctx->load_trusted_ca(pki.path("ca.pem").c_str());
    auto s = server("server");
    // Built without a context, so it picks up the process-wide one prepared above.
    Conn_SSL_Stream stream;
    Conn_SSL_Connector connector;
    ASSERT_EQ(0, connector.connect(stream, ACE_INET_Addr(s->port(), "127.0.0.1"))) << log->text();
    EXPECT_STREQ(capped ? "TLSv1.2" : "TLSv1.3", stream.protocol_version());
    EXPECT_EQ("xyz\n", exchange(stream, "zyx\n"));
  }
}

TEST_F(SslStreamTest, ServerBelowTheMinimumIsRefused) {
  auto ctx = client_context();
  use_general_settings(env, dir.file("general.ini"), "min_ssl_version = TLSv1.3\n");
  // The configured TLSv1.3 wins over the TLSv1.2 given as the fallback. The server below speaks
  // only TLS 1.2, so no common version is left; with the fallback in force the handshake would
  // succeed.
  EXPECT_EQ(1, ctx->set_min_protocol_version("min_ssl_version", "TLSv1.2"));
  auto s = server("server", {"-tls1_2"});
  Conn_SSL_Stream stream(ctx.get());
  Conn_SSL_Connector connector;
  EXPECT_EQ(-1, connector.connect(stream, ACE_INET_Addr(s->port(), "127.0.0.1")));
  EXPECT_TRUE(log->contains("TLS handshake failed"));
}

// A failed handshake leaves its cause on the connector and in the thread's
// record: the certificate's verify result or the alert the server refused
// with (also named in the log). The next
// connect of the same connector starts with a clean record.
TEST_F(SslStreamTest, FailedHandshakeRecordsItsCause) {
  struct Row {
    const char* name;
    const char* serverBase;
    std::vector<std::string> serverOptions;
    const char* settings;   // general settings of the client context
    Conn_SSL_Failure::Kind kind;
    const char* detail;     // verifyText, alertText or sslReason
  };
  // In the first row the client itself refuses the certificate. In the second the client stops at
  // TLS 1.2 while the server speaks only 1.3, and in the third the server insists on a client
  // certificate, so both times the cause arrives as an alert. The third row is held to TLS 1.2
  // because in TLS 1.3 the client can finish its handshake before the server turns it down.
  const Row rows[] = {
      {"untrusted", "unknown", {}, "", Conn_SSL_Failure::VERIFY, "unable to get local issuer certificate"},
      {"no shared version", "server", {"-tls1_3"}, "max_client_ssl_version = TLSv1.2\n",
       Conn_SSL_Failure::PEER_ALERT, "protocol version"},
      {"client certificate required", "server", {"-tls1_2", "-Verify", "1"}, "", Conn_SSL_Failure::PEER_ALERT,
       "handshake failure"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Must come before the two protocol calls below, which look these settings up.
    use_general_settings(env, dir.file("general.ini"), row.settings);
    auto ctx = client_context();
    ctx->set_min_protocol_version("min_ssl_version", Conn_SSL_Context::kDefaultMinVersion);
    ctx->set_max_protocol_version("max_client_ssl_version", Conn_SSL_Context::kDefaultMaxVersion);
    auto s = server(row.serverBase, row.serverOptions);
    Conn_SSL_Connector connector;
    {
      Conn_SSL_Stream stream(ctx.get());
      ASSERT_EQ(-1, connector.connect(stream, ACE_INET_Addr(s->port(), "127.0.0.1")));
    }
    // The failed stream is already destroyed, so the record has to live in the connector. This is
    // a reference, and the later connect clears what it refers to, so the checks on f all come
    // before that.
    const Conn_SSL_Failure& f = connector.last_failure();
    EXPECT_EQ(row.kind, f.kind) << f.text();
    EXPECT_TRUE(f.deterministic());
    std::string detail = row.kind == Conn_SSL_Failure::VERIFY ? f.verifyText : f.alertText;
    EXPECT_EQ(row.detail, detail) << f.text();
    EXPECT_NE(std::string::npos, f.text().find(row.detail)) << f.text();
    if (row.kind == Conn_SSL_Failure::VERIFY) {
      EXPECT_EQ(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, f.verifyResult);
    } else {
      // An alert leaves the verify result at OK: in the version row no certificate was ever
      // received, and in the client certificate row the server's own one was accepted.
      EXPECT_EQ(X509_V_OK, f.verifyResult);
    }
    if (row.kind == Conn_SSL_Failure::PEER_ALERT) {
      EXPECT_TRUE(log->contains(std::string("TLS handshake failed: the peer refused the handshake: ") + row.detail))
          << log->text();
    }
    EXPECT_EQ(f.text(), Conn_SSL_Failure::last_in_thread().text());
    // Entries left in OpenSSL's per-thread error queue could make a later SSL_get_error on this
    // thread report a failure that is not its own.
    EXPECT_EQ(0u, ERR_peek_error()) << "the error queue was taken over";
    // The same connector, a server that accepts: the record is cleared.
    use_general_settings(env, dir.file("general.ini"), "");
    // Started without options, it accepts TLS 1.2 as well as 1.3 and asks for no client
    // certificate, so the context of each row can connect to it.
    auto good = server("server");
    Conn_SSL_Stream stream(ctx.get());
    ASSERT_EQ(0, connector.connect(stream, ACE_INET_Addr(good->port(), "127.0.0.1"))) << log->text();
    EXPECT_FALSE(connector.last_failure().failed());
    EXPECT_FALSE(Conn_SSL_Failure::last_in_thread().failed());
    EXPECT_EQ("kcab\n", exchange(stream, "back\n"));
  }
}

TEST_F(SslStreamTest, InvalidContextRefusesWithoutNetworkTraffic) {
  Conn_SSL_Context* ctx = Conn_SSL_Context::instance();
  ctx->LoadCertificates();   // no location in the environment
  ASSERT_FALSE(ctx->isValid());
  // A real listener, so that an attempted TCP connect would succeed and show up as pending. Port 0
  // lets the system choose a free port, which get_local_addr then reports.
  ACE_SOCK_Acceptor listener;
  ACE_INET_Addr any(static_cast<u_short>(0), "127.0.0.1");
  ASSERT_EQ(0, listener.open(any, 1));
  ACE_INET_Addr bound;
  listener.get_local_addr(bound);
  Conn_SSL_Stream stream;
  Conn_SSL_Connector connector;
  EXPECT_EQ(-1, connector.connect(stream, ACE_INET_Addr(bound.get_port_number(), "127.0.0.1")));
  // The handshake step checks the context by itself too, even on a stream that has no connection.
  EXPECT_EQ(-1, connector.connect_ssl(stream));
  EXPECT_FALSE(connection_pending(listener.get_handle(), 300));   // nobody knocked
  EXPECT_EQ(ACE_INVALID_HANDLE, stream.get_handle());
  // One line from connect and one from connect_ssl.
  EXPECT_EQ(2u, count_of(log->text(), "Connect: Invalid certificates, connection failed"));
  listener.close();
}

TEST_F(SslStreamTest, ConnectTcpThenConnectSslGivesTheSameConnection) {
  auto ctx = client_context();
  auto s = server("server");
  Conn_SSL_Stream stream(ctx.get());
  Conn_SSL_Connector connector;
  // One budget of ten seconds for both steps: connect_tcp takes off the time it used and
  // connect_ssl gets what is left.
  ACE_Time_Value timeout(10);
  ASSERT_EQ(0, connector.connect_tcp(stream, ACE_INET_Addr(s->port(), "127.0.0.1"), &timeout));
  EXPECT_NE(ACE_INVALID_HANDLE, stream.get_handle());
  EXPECT_EQ(stream.peer().get_handle(), stream.get_handle());
  EXPECT_LE(timeout, ACE_Time_Value(10));   // the time spent was subtracted
  // The SSL object exists already, but the handshake has not been done.
  EXPECT_FALSE(SSL_is_init_finished(stream.ssl()));
  // The plain part of a direct secured start could run here.
  ASSERT_EQ(0, connector.connect_ssl(stream, &timeout)) << log->text();
  EXPECT_STREQ("TLSv1.3", stream.protocol_version());
  EXPECT_EQ("21\n", exchange(stream, "12\n"));
}

TEST_F(SslStreamTest, ConnectTcpFailureLeavesNoHandle) {
  auto ctx = client_context();
  ACE_SOCK_Acceptor listener;   // bound and closed: nobody listens on the port
  ACE_INET_Addr any(static_cast<u_short>(0), "127.0.0.1");
  // Opening on port 0 and closing again yields a port that was free a moment ago, which is more
  // dependable than a fixed number.
  ASSERT_EQ(0, listener.open(any, 1));
  ACE_INET_Addr bound;
  listener.get_local_addr(bound);
  listener.close();
  Conn_SSL_Stream stream(ctx.get());
  Conn_SSL_Connector connector;
  EXPECT_EQ(-1, connector.connect_tcp(stream, ACE_INET_Addr(bound.get_port_number(), "127.0.0.1")));
  // errno must still hold the cause of the failed connect after connect_tcp has cleaned up the
  // handle.
  EXPECT_EQ(ECONNREFUSED, errno);
  EXPECT_EQ(ACE_INVALID_HANDLE, stream.get_handle());
}

TEST_F(SslStreamTest, SecondConnectionResumesTheSession) {
  // Both versions are tried because the session arrives differently: in TLS 1.2 it is complete
  // with the handshake, while TLS 1.3 sends tickets afterwards, which the client sees only when it
  // reads.
  for (bool tls12 : {false, true}) {
    SCOPED_TRACE(tls12 ? "TLSv1.2" : "TLSv1.3");
    auto ctx = client_context();
    // Set before any stream is built, because an SSL object copies its version limits from the
    // context when it is created.
    if (tls12) SSL_CTX_set_max_proto_version(ctx->ssl_context(), TLS1_2_VERSION);
    // The same server handles all three connections, as a session can be resumed only where it was
    // issued.
    auto s = server("server");
    ACE_INET_Addr addr(s->port(), "127.0.0.1");
    Conn_SSL_Connector connector;
    {
      Conn_SSL_Stream first(ctx.get());
      ASSERT_EQ(0, connector.connect(first, addr)) << log->text();
      EXPECT_FALSE(first.session_reused());
      EXPECT_EQ("1\n", exchange(first, "1\n"));   // reading takes in the TLS 1.3 tickets
      first.close();
    }
    ASSERT_NE(nullptr, ctx->getSession());
    Conn_SSL_Stream second(ctx.get());   // takes the cached session
    // The session is moved out of the context when the stream is constructed, not when it
    // connects, so two streams cannot offer the same one.
    EXPECT_EQ(nullptr, ctx->getSession());
    {
      Conn_SSL_Stream third(ctx.get());   // nothing left to take: full handshake
      ASSERT_EQ(0, connector.connect(third, addr));
      EXPECT_FALSE(third.session_reused());
      EXPECT_EQ("3\n", exchange(third, "3\n"));
      third.close();
    }
    // Connected after third although built before it. It still offers the session from first,
    // whatever third's connection has put into the context since.
    ASSERT_EQ(0, connector.connect(second, addr));
    EXPECT_TRUE(second.session_reused());
    EXPECT_EQ("2\n", exchange(second, "2\n"));
    second.close();
    EXPECT_TRUE(log->contains("session resumed"));
  }
}

TEST_F(SslStreamTest, ClientCertificateFromTheEnvironment) {
  // The server asks for and verifies a client certificate; TLS 1.2 so that
  // its refusal falls inside the client's handshake.
  auto s = server("server", {"-Verify", "1", "-CAfile", pki.path("ca.pem"), "-verify_return_error", "-tls1_2"});
  {
    auto ctx = client_context();   // no client certificate
    Conn_SSL_Stream stream(ctx.get());
    Conn_SSL_Connector connector;
    // The server demands a certificate and this context has none, so the connect has to fail.
    EXPECT_EQ(-1, connector.connect(stream, ACE_INET_Addr(s->port(), "127.0.0.1")));
    EXPECT_EQ(ACE_INVALID_HANDLE, stream.get_handle());
  }
  TempDir sslPath;
  // These are the file names LoadCertificates looks for under KESTREL_SSL_PATH: the client's
  // certificate, its key and the trusted certificate. server_cert.pem receives the CA certificate
  // and not the server's own; no CA is added by hand here, so the check of the server rests on it.
  write_file(sslPath.file("qs_cert.pem"), read_file(pki.path("client.pem")));
  write_file(sslPath.file("qs_key.pem"), read_file(pki.path("client.key")));
  write_file(sslPath.file("server_cert.pem"), read_file(pki.path("ca.pem")));
  // Set before LoadCertificates runs, since that call takes the directory from the environment.
  env.set("KESTREL_SSL_PATH", sslPath.path().c_str());
  Conn_SSL_Context ctx(Conn_SSL_Context::CLIENT);
  ctx.LoadCertificates();
  ASSERT_TRUE(ctx.isValid());
  Conn_SSL_Stream stream(&ctx);
  Conn_SSL_Connector connector;
  // This is the server that refused the first client, so the certificate is what makes the
  // difference. Its output is printed as well, because the reason for a refusal is on its side.
  ASSERT_EQ(0, connector.connect(stream, ACE_INET_Addr(s->port(), "127.0.0.1"))) << log->text() << s->output();
  EXPECT_EQ("ko\n", exchange(stream, "ok\n"));
}
