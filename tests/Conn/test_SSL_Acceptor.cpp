// Conn_SSL_Acceptor: our TLS server side, accepting `openssl s_client` and
// our own connector, with and without client certificates.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include <ace/INET_Addr.h>
#include <openssl/ssl.h>

#include "Bsl/Bsl_Settings.h"
#include "Conn/Conn_SSL.h"
#include "Conn/Conn_SSL_Acceptor.h"
#include "CryptLib/TlsTestSupport.h"

using namespace tls_test;

namespace {

// Checks the server side of TLS by running real handshakes against a listening acceptor on the
// loopback address. Each test prepares an acceptor through open(), which returns the port the
// system chose, and lets serve_one() answer one client on a second thread while the test thread
// drives either an `openssl s_client` child or the project's own connector. Results cross back
// through captured variables that are read after the server thread is joined. Certificates, log
// and child output share one temporary directory, and many checks read the captured log to tell
// why a handshake ended as it did.
class SslAcceptorTest : public ::testing::Test {
protected:
  // The certificates are generated inside dir, so this relies on dir being declared before pki:
  // members are built in declaration order, not in the order of this list.
  SslAcceptorTest() : pki(dir.path()) {}
  void SetUp() override {
    // Both variables must be set before Reload() below. Nothing here writes the two files they
    // name, so settings of the machine running the tests stay out.
    env.set("CONN_GENERAL_SETTINGS", dir.file("none_general.ini").c_str());
    env.set("CONN_CONFIG_FILE", dir.file("none_config.ini").c_str());
    Bsl_CfgINI::Instance()->Reload();
    log.reset(new LogCapture(dir.file("log.txt")));
  }
  void TearDown() override { log.reset(); }

  // Opens the acceptor with the test server certificate on 127.0.0.1.
  int open(Conn_SSL_Acceptor& acceptor) {
    EXPECT_EQ(0, acceptor.set_certificate(pki.path("server_chain.pem").c_str(), pki.path("server.key").c_str()));
    // Port 0 lets the system pick a free port, which is read back below for the client. The cast
    // matters: a plain 0 also converts to a null pointer and could match the overload taking a
    // port name.
    EXPECT_EQ(0, acceptor.open(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1")));
    ACE_INET_Addr bound;
    acceptor.get_local_addr(bound);
    return bound.get_port_number();
  }
  // Accepts one connection, reads one line and answers "got <line>".
  static int serve_one(Conn_SSL_Acceptor& acceptor, std::string* protocol = nullptr, bool* reused = nullptr) {
    // The stream has to come from this acceptor, since accept() refuses one built on another
    // context.
    std::unique_ptr<Conn_SSL_Stream> s(acceptor.make_stream());
    ACE_Time_Value timeout(20);
    // The timeout keeps a client that never arrives from blocking the join in the test. A failed
    // handshake also ends here with -1, before the output parameters are touched.
    if (acceptor.accept(*s, nullptr, &timeout) != 0) return -1;
    if (protocol) *protocol = s->protocol_version();
    if (reused) *reused = s->session_reused();
    std::string line;
    char c;
    while (s->recv_n(&c, 1) == 1 && c != '\n') line += c;
    std::string answer = "got " + line + "\n";
    s->send_n(answer.data(), static_cast<int>(answer.size()));
    s->close();
    return 0;
  }
  // Builds the client's command line, with extra arguments at the end. The connection goes to an
  // address while the certificate is checked for the name localhost; -verify_return_error makes a
  // failed check fatal, and -brief prints the summary lines that the first test searches for.
  std::vector<std::string> s_client(int port, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                     "-CAfile", pki.path("ca.pem"), "-verify_return_error", "-verify_hostname",
                                     "localhost", "-brief"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  TempDir dir;
  Pki pki;
  EnvGuard env;
  std::unique_ptr<LogCapture> log;
};

}  // namespace

TEST_F(SslAcceptorTest, AcceptsOpensslClient) {
  Conn_SSL_Acceptor acceptor;
  int port = open(acceptor);
  ASSERT_GT(port, 0);
  std::string protocol;
  // Starts at 1, a value serve_one() never returns, so a result that was not stored cannot pass
  // for success.
  std::atomic<int> served{1};
  std::thread server([&] { served = serve_one(acceptor, &protocol); });
  Child client(s_client(port), dir.file("s_client.out"));
  client.write_stdin("ping\n");
  EXPECT_TRUE(client.wait_for_output("got ping"));
  client.close_stdin();
  // The join comes before protocol is read, because that string is written by the server thread
  // without a lock.
  server.join();
  EXPECT_EQ(0, served.load());
  EXPECT_EQ("TLSv1.3", protocol);
  std::string out = client.output();
  EXPECT_NE(std::string::npos, out.find("Verification: OK")) << out;
  EXPECT_NE(std::string::npos, out.find("Protocol version: TLSv1.3")) << out;
  EXPECT_TRUE(log->contains("TLS connection accepted: TLSv1.3"));
}

TEST_F(SslAcceptorTest, OwnConnectorResumesItsSessionWithOwnAcceptor) {
  Conn_SSL_Acceptor acceptor;
  int port = open(acceptor);
  // Lives outside the loop because the client context carries the session from round 0 to round 1;
  // a new context each round would have nothing to resume.
  Conn_SSL_Context client(Conn_SSL_Context::CLIENT);
  ASSERT_EQ(0, client.add_trusted_ca(pki.path("ca.pem").c_str()));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    bool reused = false;
    std::thread server([&] { serve_one(acceptor, nullptr, &reused); });
    // Built anew in each round: the constructor is what takes the cached session from the context.
    Conn_SSL_Stream stream(&client);
    ASSERT_EQ(0, stream.set_host_name("localhost"));
    Conn_SSL_Connector connector;
    ASSERT_EQ(0, connector.connect(stream, ACE_INET_Addr(port, "127.0.0.1"))) << log->text();
    std::string msg = "round " + std::to_string(round) + "\n";
    stream.send_n(msg.data(), static_cast<int>(msg.size()));
    // Reading the answer also matters for resumption: under TLS 1.3 the session tickets arrive
    // after the handshake and are processed while the client reads.
    std::string answer;
    char c;
    while (stream.recv_n(&c, 1) == 1 && c != '\n') answer += c;
    EXPECT_EQ("got round " + std::to_string(round), answer);
    // Round 0 needs a full handshake and round 1 must resume. The server's own view is compared
    // after the join below.
    EXPECT_EQ(round == 1, stream.session_reused());
    stream.close();
    server.join();
    EXPECT_EQ(round == 1, reused);
  }
}

TEST_F(SslAcceptorTest, ClientCertificatesRequiredAndVerified) {
  Conn_SSL_Acceptor acceptor;
  // A missing CA file is reported with -1, and the acceptor still accepts a good file in the next
  // call.
  ASSERT_EQ(-1, acceptor.request_client_certificates(dir.file("missing.pem").c_str(), true));
  ASSERT_EQ(0, acceptor.request_client_certificates(pki.path("ca.pem").c_str(), true));
  int port = open(acceptor);
  {
    std::atomic<int> served{0};
    std::thread server([&] { served = serve_one(acceptor); });
    Child client(s_client(port), dir.file("s_client_nocert.out"));   // no certificate
    client.write_stdin("ping\n");
    server.join();
    // The server's result is what counts here: in TLS 1.3 a client can complete its side before
    // the server rejects the missing certificate.
    EXPECT_EQ(-1, served.load());
    EXPECT_TRUE(log->contains("TLS accept failed"));
  }
  {
    std::atomic<int> served{0};
    std::thread server([&] { served = serve_one(acceptor); });
    Child client(s_client(port, {"-cert", pki.path("client.pem"), "-key", pki.path("client.key")}),
                 dir.file("s_client_cert.out"));
    client.write_stdin("with cert\n");
    EXPECT_TRUE(client.wait_for_output("got with cert")) << client.output();
    client.close_stdin();
    server.join();
    EXPECT_EQ(0, served.load());
  }
  {
    // A client certificate from a CA the server does not trust.
    std::atomic<int> served{0};
    std::thread server([&] { served = serve_one(acceptor); });
    Child client(s_client(port, {"-cert", pki.path("unknown.pem"), "-key", pki.path("unknown.key")}),
                 dir.file("s_client_unknown.out"));
    client.write_stdin("ping\n");
    server.join();
    EXPECT_EQ(-1, served.load());
    EXPECT_TRUE(log->contains("the client certificate was refused"));
  }
}

TEST_F(SslAcceptorTest, RefusesToListenWithoutAValidCertificate) {
  {
    Conn_SSL_Acceptor acceptor;
    EXPECT_EQ(-1, acceptor.open(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1")));
  }
  {
    Conn_SSL_Acceptor acceptor;   // a key that is not the certificate's
    // The pair is checked when it is set, and the mismatch leaves the context invalid, which
    // open() then refuses to listen with.
    EXPECT_EQ(-1, acceptor.set_certificate(pki.path("server.pem").c_str(), pki.path("client.key").c_str()));
    EXPECT_FALSE(acceptor.isValid());
    EXPECT_EQ(-1, acceptor.open(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1")));
  }
  EXPECT_TRUE(log->contains("No valid server certificate and private key: not listening"));
  EXPECT_EQ(std::string::npos, log->text().find("PRIVATE KEY"));
}

TEST_F(SslAcceptorTest, RefusesAStreamOfAnotherContext) {
  Conn_SSL_Acceptor acceptor;
  open(acceptor);
  Conn_SSL_Context other(Conn_SSL_Context::SERVER);
  Conn_SSL_Stream stream(&other);
  // No client connects and no timeout is given, so this returns only because the context is
  // compared before any waiting starts.
  EXPECT_EQ(-1, acceptor.accept(stream));
  EXPECT_TRUE(log->contains("The stream was not made from this acceptor's context"));
}

TEST_F(SslAcceptorTest, ServerContextTakesProtocolBoundsFromSettings) {
  // Written before the acceptor exists, so its context finds the bound. The same s_client reaches
  // TLSv1.3 in the first test, hence TLSv1.2 below can only come from this setting.
  use_general_settings(env, dir.file("general.ini"), "server_max_version = TLSv1.2\n");
  Conn_SSL_Acceptor acceptor;
  EXPECT_EQ(1, acceptor.context()->set_max_protocol_version("server_max_version", "unlimited"));
  int port = open(acceptor);
  std::string protocol;
  std::thread server([&] { serve_one(acceptor, &protocol); });
  Child client(s_client(port), dir.file("s_client.out"));
  client.write_stdin("v\n");
  EXPECT_TRUE(client.wait_for_output("got v"));
  client.close_stdin();
  server.join();
  EXPECT_EQ("TLSv1.2", protocol);
}

TEST_F(SslAcceptorTest, WritingToAClosedPeerFailsWithoutEndingTheProcess) {
  Conn_SSL_Acceptor acceptor;
  int port = open(acceptor);
  // Configuring a context has set SIGPIPE to be ignored (it was the default).
  struct sigaction current;
  // A null new action makes this a pure query; the handler stays as it is.
  ASSERT_EQ(0, sigaction(SIGPIPE, nullptr, &current));
  EXPECT_EQ(SIG_IGN, current.sa_handler);
  Conn_SSL_Context client(Conn_SSL_Context::CLIENT);
  client.add_trusted_ca(pki.path("ca.pem").c_str());
  std::thread server([&] {
    std::unique_ptr<Conn_SSL_Stream> s(acceptor.make_stream());
    if (acceptor.accept(*s) == 0) s->close();
  });
  Conn_SSL_Stream stream(&client);
  Conn_SSL_Connector connector;
  ASSERT_EQ(0, connector.connect(stream, ACE_INET_Addr(port, "127.0.0.1")));
  // Waiting for the server thread makes sure the peer has closed before the first write.
  server.join();
  std::string block(64 * 1024, 'z');
  ssize_t result = 0;
  // Early writes may still succeed into socket buffers, so up to 100 blocks of 64 KiB, about 6.5
  // MB, are sent until one fails.
  for (int i = 0; i < 100 && result >= 0; ++i) result = stream.send_n(block.data(), static_cast<int>(block.size()));
  EXPECT_EQ(-1, result);   // still alive: EPIPE or a reset instead of SIGPIPE
}
