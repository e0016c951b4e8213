// The TLS client connector against the service framework's TLS listener.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Conn/Conn_ConnectorSecured.h"
#include "Conn/Conn_DirectSecuredConnector.h"
#include "Conn/Conn_Pipe.h"
#include <poll.h>
#include "Conn/Conn_Form.h"
#include "Conn/Conn_Service.h"
#include "CryptLib/TlsTestSupport.h"

using namespace tls_test;

namespace {

// Drives the TLS client connectors against a service running in the same process. A token names
// the host, port and service; a connector built from it connects, sends a PING_REQ form and reads
// a PING_RES form whose two values derive from the request. The fixture's service listens with TLS
// from the first byte, while the direct secured tests start their own plain listener and switch to
// TLS on the same socket. Client trust lives in the process-wide Conn_SSL_Context, so tests that
// change it close it first and load the CA again when they need it.
Bsl_TNLToken tls_token(int port) {
  Bsl_TNLToken t(RWCString("grid"), Bsl_TNLToken::LINE_SPEED_FAST, Bsl_TNLToken::SEC_TYPE_SECURED,
                 Bsl_TNLToken::Token_Prop_None, false, RWCString("grid"), RWCString("127.0.0.1"), 1, port);
  t.SetRequestedService("PING_SERVICE");
  return t;
}

// Answers each request with two values in one form.
void pair_handler(Conn_RealSession& s, const Conn_ServiceConnection& c) {
  EXPECT_TRUE(c.secured);
  // Serves requests until a form cannot be opened or its value cannot be read, which is how a
  // disconnecting client ends the handler.
  for (;;) {
    // The inner block ends the request form before the answer form is opened on the same session;
    // v is declared outside because the answer needs it.
    unsigned v = 0;
    {
      int st = -1;
      Conn_Form req(&s, CONN_INPUT, "PING_REQ", st);
      if (st != 0 || req.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, v) != 0) return;
    }
    int st = -1;
    Conn_Form rep(&s, CONN_OUTPUT, "PING_RES", st);
    if (st != 0) return;
    // A request of 10 is answered with 11 and 12. Two different values let the client notice a
    // swapped or repeated field.
    rep.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, v + 1, 0);
    rep.GetWriter()->WriteLongValue(Conn_ElementConn_PingWindowSize, v + 2, 0);
  }
}

// Gives each test a running TLS service and a process context that trusts the test CA. The context
// is a singleton that outlives a test, so SetUp() closes it first to drop trust or an invalid
// state left by an earlier one.
class SslConnectorTest : public ::testing::Test {
protected:
  SslConnectorTest() : pki(dir.path()) {}
  void SetUp() override {
    Conn_SSL_Context::close();
    Conn_SSL_Context::instance()->load_trusted_ca(pki.path("ca.pem").c_str());
    svc.RegisterHandler("PING_SERVICE", pair_handler);
    // The certificate is set before listening. Port 0 below leaves the choice to the system, and
    // tests ask GetSecuredPort() for the result.
    ASSERT_EQ(0, svc.SetCertificate(pki.path("server_chain.pem").c_str(), pki.path("server.key").c_str()));
    ASSERT_EQ(0, svc.ListenSecured("127.0.0.1", 0));
    ASSERT_EQ(0, svc.Start());
  }
  void TearDown() override { svc.Stop(); }

  TempDir dir;
  Pki pki;
  Conn_Service svc;
};

// Sends one value and returns the writer's status, or -1 when the form cannot be opened. The
// request form ends with the function, so the caller can open the answer form on the same
// connector straight away.
int send_request(Conn_Connector& c, unsigned v) {
  int st = -1;
  Conn_Form req(&c, CONN_OUTPUT, "PING_REQ", st);
  return st == 0 ? req.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, v, 0) : -1;
}

}  // namespace

TEST_F(SslConnectorTest, EndToEndAndHasMoreData) {
  Conn_SSLConnector c(tls_token(svc.GetSecuredPort()));
  EXPECT_TRUE(c.isSecured());
  ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_"));
  ASSERT_EQ(0, send_request(c, 10));
  {
    // The block ends the answer form before hasMoreData() is asked again: inside it one value is
    // still waiting, after it nothing is.
    int st = -1;
    Conn_Form rep(&c, CONN_INPUT, "PING_RES", st);
    ASSERT_EQ(0, st);
    unsigned a = 0;
    ASSERT_EQ(0, rep.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, a));
    EXPECT_EQ(11u, a);
    // The rest of the form is decrypted and held by TLS, not on the socket.
    EXPECT_EQ(1u, c.hasMoreData());
    unsigned b = 0;
    ASSERT_EQ(0, rep.GetReader()->ReadU32Value(Conn_ElementConn_PingWindowSize, b));
    EXPECT_EQ(12u, b);
  }
  EXPECT_EQ(0u, c.hasMoreData());
  EXPECT_EQ(0, c.DisConnect());
  EXPECT_EQ(0u, c.hasMoreData());
}

TEST_F(SslConnectorTest, UntrustedServerIsRefused) {
  LogCapture log(dir.file("log.txt"));
  // Replaces the context that SetUp() gave the test CA. The capture above is already active, so it
  // also sees what the service logs about this handshake.
  Conn_SSL_Context::close();   // a process context that trusts nothing
  Conn_SSLConnector c(tls_token(svc.GetSecuredPort()));
  c.SetOneTimeConnection();
  EXPECT_NE(0, c.Connect("PING_SERVICE", "CONNECT_"));
  EXPECT_EQ(0, c.IsConnected());
  // The chain could be followed up to its self-signed root, but that root is not among the trusted
  // ones.
  EXPECT_EQ("certificate verify failed: self-signed certificate in certificate chain",
            Conn_SSL_Failure::last_in_thread().text());
  // The service names the alert the client refused it with.
  bool named = false;
  // The service logs on its own thread, possibly after Connect() has returned, so the log is
  // polled for up to 250 times 20 ms, about 5 seconds.
  for (int i = 0; i < 250 && !named; ++i) {
    named = log.contains("the peer refused the handshake: unknown CA");
    if (!named) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(named) << log.text();
}

TEST_F(SslConnectorTest, ManyClientsOnManyThreads) {
  const int kThreads = 8, kClients = 200, kExchanges = 100;
  std::atomic<int> ok{0}, bad{0};
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Clients are dealt out by stride: thread 3 takes 3, 11, 19 and so on up to 195. That gives
      // 25 clients per thread and 20,000 exchanges in all.
      for (int c = t; c < kClients; c += kThreads) {
        Conn_SSLConnector conn(tls_token(svc.GetSecuredPort()));
        if (conn.Connect("PING_SERVICE", "CONNECT_") != 0) {
          // A failed connect counts all of its exchanges as bad, so ok and bad together still add
          // up to the full number.
          bad += kExchanges;
          continue;
        }
        for (int i = 0; i < kExchanges; ++i) {
          // Each exchange has its own number because i stays below 1000: client 12, exchange 7
          // sends 12007 and expects 12008 and 12009. An answer delivered to the wrong connection
          // would therefore show.
          unsigned v = static_cast<unsigned>(c * 1000 + i);
          unsigned a = 0, b = 0;
          if (send_request(conn, v) == 0) {
            int st = -1;
            Conn_Form rep(&conn, CONN_INPUT, "PING_RES", st);
            if (st == 0 && rep.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, a) == 0 &&
                rep.GetReader()->ReadU32Value(Conn_ElementConn_PingWindowSize, b) == 0 && a == v + 1 && b == v + 2) {
              ++ok;
              // Skips the ++bad below, which every failed step of an exchange falls through to.
              continue;
            }
          }
          ++bad;
        }
        conn.DisConnect();
      }
    });
  for (auto& th : threads) th.join();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The rate is printed for information; no check depends on the speed of the machine.
  std::printf("TLS load: %d exchanges in %.2f s, %.0f exchanges/s\n", ok.load(), s, ok.load() / s);
  EXPECT_EQ(kClients * kExchanges, ok.load());
  EXPECT_EQ(0, bad.load());
}

namespace {

// Records whether the handler saw a direct secured connection.
std::atomic<int> g_direct{0};

// Counts the session before handing over to the common loop, so the count is in place before the
// client gets its first answer.
void direct_handler(Conn_RealSession& s, const Conn_ServiceConnection& c) {
  if (c.directSecured && c.secured) ++g_direct;
  pair_handler(s, c);
}

}  // namespace

TEST_F(SslConnectorTest, DirectSecuredStartsPlainThenSwitchesToTls) {
  Conn_Service plain;
  plain.RegisterHandler("PING_SERVICE", direct_handler);
  // The listener is a plain one, yet the service needs the certificate for the switch to TLS
  // within the connection.
  ASSERT_EQ(0, plain.SetCertificate(pki.path("server_chain.pem").c_str(), pki.path("server.key").c_str()));
  ASSERT_EQ(0, plain.Listen("127.0.0.1", 0));
  ASSERT_EQ(0, plain.Start());
  Bsl_TNLToken t = tls_token(plain.GetPort());
  // Both ports of the token lead to the same plain listener.
  t.SetPlainPort(plain.GetPort());
  Conn_DirectSecuredConnector c(t);
  EXPECT_EQ(0, c.Validate());   // no traffic
  ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_"));
  ASSERT_EQ(0, send_request(c, 5));
  int st = -1;
  {
    Conn_Form rep(&c, CONN_INPUT, "PING_RES", st);
    ASSERT_EQ(0, st);
    unsigned a = 0;
    ASSERT_EQ(0, rep.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, a));
    EXPECT_EQ(6u, a);
  }
  EXPECT_NE(nullptr, SSL_get_current_cipher(c.GetStream()->ssl()));   // the session runs over TLS
  c.DisConnect();
  plain.Stop();
  // Exactly one session reached the handler, so Validate() did not start one of its own.
  EXPECT_EQ(1, g_direct.load());
}

TEST(ConnDirectSecured, PlainStartOnTheWireAndCommandNeverSent) {
  Conn_Sock_Acceptor acceptor;
  ASSERT_EQ(0, acceptor.open(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1"), 1, AF_INET, 4, 0));
  ACE_INET_Addr bound;
  acceptor.get_local_addr(bound);
  std::string wire;
  std::thread peer([&] {
    ACE_SOCK_Stream s;
    ACE_Time_Value t(10);
    if (acceptor.accept(s, nullptr, &t) != 0) return;
    char buf[4096];
    for (;;) {   // what arrives until the client waits for the TLS answer
      // Half a second of silence is taken as the client waiting for the server's TLS reply. The
      // loop then ends and the socket is closed, which makes the client's handshake fail.
      pollfd p{s.get_handle(), POLLIN, 0};
      if (::poll(&p, 1, 500) <= 0) break;
      ssize_t n = ::recv(s.get_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      wire.append(buf, static_cast<size_t>(n));
    }
    s.close();
  });
  Bsl_TNLToken t = tls_token(bound.get_port_number());
  Conn_DirectSecuredConnector c(t);
  c.SetOneTimeConnection();
  EXPECT_NE(0, c.Connect("PING_SERVICE", "MY_CMD__"));   // no TLS answer: the handshake fails
  peer.join();
  // Checked first because the comparison below needs 13 bytes and the search for the handshake
  // starts behind them.
  ASSERT_GT(wire.size(), 13u);
  // The length is given explicitly because the text contains zero bytes, where a plain C string
  // would end: nine characters and four bytes make 13.
  EXPECT_EQ(std::string("CONNSSL_L\x0c\0\0\0", 13), wire.substr(0, 13));
  EXPECT_NE(std::string::npos, wire.find("CMD_CONN"));
  EXPECT_NE(std::string::npos, wire.find("PING_SERVICE"));
  EXPECT_EQ(std::string::npos, wire.find("MY_CMD__"));
  EXPECT_EQ(std::string::npos, wire.find("CONNECT_"));   // the service session never started in plain
  // 0x16 is the TLS record type for handshake messages and 0x03 the major version that follows it.
  // The search starts at 13 to skip the plain prefix.
  size_t clientHello = wire.find(std::string("\x16\x03", 2), 13);
  EXPECT_NE(std::string::npos, clientHello);   // the TLS handshake followed on the same socket
}

TEST_F(SslConnectorTest, ServiceWithoutCertificateRefusesDirectSecured) {
  Conn_Service plain;
  plain.RegisterHandler("PING_SERVICE", pair_handler);
  ASSERT_EQ(0, plain.Listen("127.0.0.1", 0));
  ASSERT_EQ(0, plain.Start());
  Bsl_TNLToken t = tls_token(plain.GetPort());
  Conn_DirectSecuredConnector c(t);
  c.SetOneTimeConnection();
  // This service never received a certificate, so it has nothing to switch to TLS with and turns
  // the client away.
  EXPECT_NE(0, c.Connect("PING_SERVICE", "CONNECT_"));
  plain.Stop();
  EXPECT_GE(plain.GetRefused(), 1);
}

TEST_F(SslConnectorTest, DirectSecuredWithInvalidContextFailsAtTheHandshake) {
  Conn_Service plain;
  plain.RegisterHandler("PING_SERVICE", pair_handler);
  ASSERT_EQ(0, plain.SetCertificate(pki.path("server_chain.pem").c_str(), pki.path("server.key").c_str()));
  ASSERT_EQ(0, plain.Listen("127.0.0.1", 0));
  ASSERT_EQ(0, plain.Start());
  // Done after the service has its certificate, so that only the client's side is broken: naming a
  // missing certificate file marks the new process context invalid.
  Conn_SSL_Context::close();
  Conn_SSL_Context::instance()->certificate(dir.file("missing.pem").c_str(), SSL_FILETYPE_PEM);   // invalid now
  ASSERT_FALSE(Conn_SSL_Context::instance()->isValid());
  LogCapture log(dir.file("log.txt"));
  Conn_DirectSecuredConnector c(tls_token(plain.GetPort()));
  c.SetOneTimeConnection();
  EXPECT_NE(0, c.Connect("PING_SERVICE", "CONNECT_"));   // TCP and the plain start-up went through
  EXPECT_TRUE(log.contains("Connect: Invalid certificates, connection failed"));
  EXPECT_TRUE(log.contains("Error in connect_ssl, handshake failed"));
  c.DisConnect();
  plain.Stop();
  // Drops the invalid context so that nothing later in this process picks it up.
  Conn_SSL_Context::close();
}

namespace {
// Splits a file into lines without their newlines; a newline at the very end adds no empty entry,
// so the size equals the number of log lines.
std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(read_file(path));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}
}  // namespace

// The TLS key log: never from SSLKEYLOGFILE alone; a service's own call
// and a client's general setting turn it on, each side writing the same
// secrets in private files; a file that is not private is refused; off
// again, nothing more is written.
TEST_F(SslConnectorTest, KeyLogOnlyWhenItsOwnSettingAsksForIt) {
  EnvGuard env;
  LogCapture log(dir.file("log.txt"));
  // Key log settings take effect when a context is made, so the process context is discarded and
  // rebuilt with the test CA.
  auto reconnect_client = [&] {
    Conn_SSL_Context::close();
    Conn_SSL_Context::instance()->load_trusted_ca(pki.path("ca.pem").c_str());
  };
  // Makes one complete connection and reads its answer. The ASSERT macros leave only this lambda,
  // not the test that calls it.
  auto connect_once = [&] {
    Conn_SSLConnector c(tls_token(svc.GetSecuredPort()));
    c.SetOneTimeConnection();
    ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_"));
    ASSERT_EQ(0, send_request(c, 1));
    int st = -1;
    Conn_Form rep(&c, CONN_INPUT, "PING_RES", st);
    EXPECT_EQ(0, st);
  };
  const std::string fromEnv = dir.file("env.keys"), service = dir.file("service.keys"),
                    client = dir.file("client.keys");
  env.set("SSLKEYLOGFILE", fromEnv.c_str());
  reconnect_client();
  connect_once();
  EXPECT_FALSE(exists(fromEnv)) << "the environment alone wrote a key log";

  // The two sides are switched on in different ways: the running service by this call, the client
  // by the setting its next context reads.
  ASSERT_EQ(0, svc.SetKeyLogFile(service.c_str()));
  use_general_settings(env, dir.file("general.ini"), "tls_key_log_file = " + client + "\n");
  reconnect_client();
  EXPECT_EQ(client, Conn_SSL_Context::instance()->key_log_file());
  connect_once();
  std::vector<std::string> s = lines_of(service), c = lines_of(client);
  // These are the client and server handshake secrets, the client and server traffic secrets and
  // the exporter secret. Five rather than ten also shows that the earlier connection logged
  // nothing here.
  EXPECT_EQ(5u, c.size());   // TLS 1.3: five secrets per connection
  // Both lists are sorted because the two sides need not write their secrets in the same order.
  std::sort(s.begin(), s.end());
  std::sort(c.begin(), c.end());
  EXPECT_EQ(c, s) << "both sides log the same secrets";
  for (const std::string& path : {service, client}) {
    struct stat st;
    // lstat() does not follow links, so the mode belongs to the file itself; the mask below
    // removes the file type bits.
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777) << path;
  }
  EXPECT_EQ(1u, count_of(log.text(), "asked for by the application")) << log.text();
  EXPECT_EQ(1u, count_of(log.text(), "asked for by the general setting tls_key_log_file")) << log.text();
  EXPECT_FALSE(exists(fromEnv));

  // Not private files: a symbolic link, a file others can read.
  const std::string target = dir.file("target"), link = dir.file("link.keys"), shared = dir.file("shared.keys");
  write_file(target, "");
  ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
  write_file(shared, "");
  // Set explicitly, so the umask of the test run does not decide whether others can read the file.
  ASSERT_EQ(0, ::chmod(shared.c_str(), 0644));
  for (const std::string& path : {link, shared}) {
    std::string why;
    EXPECT_EQ(-1, Conn_SSL_Context::instance()->set_key_log_file(path.c_str(), &why)) << path;
    EXPECT_FALSE(why.empty());
  }
  // The refused files did not replace the key log in use.
  EXPECT_EQ(client, Conn_SSL_Context::instance()->key_log_file());

  // Switched off on both sides: the next connection writes nothing.
  ASSERT_EQ(0, svc.SetKeyLogFile(nullptr));
  ASSERT_EQ(0, Conn_SSL_Context::instance()->set_key_log_file(nullptr));
  connect_once();
  // Still the five lines of the one logged connection: the last one added none on either side.
  EXPECT_EQ(5u, lines_of(service).size());
  EXPECT_EQ(5u, lines_of(client).size());
  EXPECT_EQ("", read_file(target));
  EXPECT_EQ("", read_file(shared));
}
