// conn-pingd and conn-ping: the JSON report, TLS and direct secured starts,
// exit statuses and a clean stop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <map>
#include <thread>
#include <vector>
#include <memory>
#include <sstream>
#include <string>

#include "Conn/Conn_Form.h"
#include "Conn/Conn_PingService.h"
#include "Conn/Conn_Service.h"
#include "CryptLib/TlsTestSupport.h"
#include "tools/ToolTestSupport.h"
#include "support/OlderPingService.h"

#include <nlohmann/json.hpp>

using conn_tool_test::ScratchDir;

namespace {

using nlohmann::json;

// Checks a conn-ping --json line against its schema ("conn-ping/1", see the
// README): the keys, their types, null where nothing is known, and an
// error object exactly when the exit status is not 0. Returns the object.
json checked_ping_json(const std::string& out, int exitCode) {
  json j = json::parse(out);   // throws (and fails the test) on invalid JSON
  EXPECT_EQ("conn-ping/1", j.at("schema"));
  EXPECT_TRUE(j.at("target").is_string());
  EXPECT_TRUE(j.at("host").is_string());
  EXPECT_TRUE(j.at("port").is_number_integer());
  EXPECT_TRUE(j.at("address").is_string() || j.at("address").is_null());
  EXPECT_TRUE(j.at("transport") == "plain" || j.at("transport") == "tls" || j.at("transport") == "connssl");
  EXPECT_TRUE(j.at("tls").is_boolean());
  EXPECT_TRUE(j.at("connssl").is_boolean());
  EXPECT_EQ(exitCode, j.at("exit"));
  if (exitCode == 0) {
    EXPECT_TRUE(j.at("error").is_null());
  } else {
    const json& e = j.at("error");
    EXPECT_EQ(exitCode, e.at("code"));
    EXPECT_TRUE(e.at("kind").is_string());
    EXPECT_FALSE(e.at("message").get<std::string>().empty());
  }
  const json& p = j.at("ping");
  if (!p.is_null()) {
    EXPECT_TRUE(p.at("result").is_number_integer());
    EXPECT_TRUE(p.at("result_text").is_string());
    for (const char* k : {"conn_version", "general_version", "grid_name", "node_name", "ip", "fir_ae", "issuer"})
      EXPECT_TRUE(p.at(k).is_string() || p.at(k).is_null()) << k;
    if (p.at("result") != 0) {
      for (const char* k : {"conn_version", "general_version", "node_name"}) EXPECT_TRUE(p.at(k).is_null()) << k;
    }
  }
  for (const char* test : {"latency", "download", "upload"}) {
    if (!j.contains(test)) continue;
    EXPECT_TRUE(j[test].at("result").is_number_integer()) << test;
    EXPECT_TRUE(j[test].at("result_text").is_string()) << test;
  }
  return j;
}

class PingToolsTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    pingd = conn_tool_test::built_tool("CONN_PINGD", "conn-pingd");
    ping = conn_tool_test::built_tool("CONN_PING", "conn-ping");
    ASSERT_TRUE(conn_tool_test::exists(pingd)) << pingd;
    ASSERT_TRUE(conn_tool_test::exists(ping)) << ping;
    daemon.reset(new tls_test::Child({pingd, "--port", "0", "--self-signed", dir.file("cert.pem")},
                                     dir.file("pingd.out")));
    ASSERT_TRUE(daemon->wait_for_output("listening on"));
    std::istringstream line(daemon->output().substr(daemon->output().find("listening on")));
    std::string w;
    line >> w >> w >> w >> w >> plainPort >> w >> tlsPort;
    ASSERT_GT(plainPort, 0);
    ASSERT_GT(tlsPort, 0);
  }
  conn_tool_test::ToolRun run(const std::string& args) { return conn_tool_test::run(ping + " " + args, dir); }

  ScratchDir dir;
  std::string pingd, ping;
  std::unique_ptr<tls_test::Child> daemon;
  int plainPort = 0, tlsPort = 0;
};

void silent(Conn_RealSession& s, const Conn_ServiceConnection&) {
  int st = -1;
  Conn_Form req(&s, CONN_INPUT, "PING_REQ", st);
  if (st == 0) req.GetReader()->ReadFormToEnd();
}

}  // namespace

TEST_F(PingToolsTest, JsonReportOfIdentityAndTests) {
  auto r = run("127.0.0.1:" + std::to_string(plainPort) + " --json --latency 2 --download 800000 --upload 80000");
  ASSERT_EQ(0, r.code) << r.out << r.err;
  json j = checked_ping_json(r.out, 0);
  EXPECT_EQ(0, j["ping"]["result"]);
  EXPECT_EQ("Ping Succeeded", j["ping"]["result_text"]);
  EXPECT_EQ("1.0.0.0", j["ping"]["conn_version"]);
  EXPECT_FALSE(j["ping"]["node_name"].get<std::string>().empty());
  EXPECT_EQ(100000, j["download"]["bytes"]);
  EXPECT_EQ(10000, j["upload"]["bytes"]);
  EXPECT_EQ(2, j["latency"]["rounds"]);
  EXPECT_EQ(0, j["latency"]["result"]);
  EXPECT_TRUE(j["latency"]["min_ms"].is_number());
  EXPECT_EQ("127.0.0.1", j["address"]);
  // Not on a terminal: no progress lines, and nothing but the JSON line.
  EXPECT_EQ(std::string::npos, r.err.find("latency round")) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find('\r')) << r.err;
  EXPECT_EQ(1, std::count(r.out.begin(), r.out.end(), '\n'));
}

TEST_F(PingToolsTest, ReportOverTlsWithTheThrowawayCertificate) {
  std::string base = "localhost:" + std::to_string(tlsPort) + " --tls --ca " + dir.file("cert.pem") + " --certificate";
  auto r = run(base + " --latency 1");
  ASSERT_EQ(0, r.code) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("(TLS): Ping Succeeded in ")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("    subject        CN=localhost\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("    names          DNS:localhost, IP:127.0.0.1\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("    SHA-256        ")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("BEGIN CERTIFICATE")) << "the PEM only with --pem";
  EXPECT_NE(std::string::npos, r.out.find("latency (1 rounds): min ")) << r.out;
  EXPECT_EQ(std::string::npos, r.err.find("latency round")) << "progress only on a terminal";
  // No line of the report ends in a blank.
  EXPECT_EQ(std::string::npos, r.out.find(" \n")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("\t\n")) << r.out;

  r = run(base + " --pem");
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("-----BEGIN CERTIFICATE-----")) << r.out;
  r = run(base + " --json");
  ASSERT_EQ(0, r.code) << r.err;
  json j = checked_ping_json(r.out, 0);
  const json& c = j["ping"]["certificate"];
  EXPECT_EQ("CN=localhost", c["subject"]);
  EXPECT_EQ(c["subject"], c["issuer"]);
  EXPECT_EQ(json::array({"DNS:localhost", "IP:127.0.0.1"}), c["names"]);
  EXPECT_EQ(95u, c["sha256"].get<std::string>().size());   // 32 bytes as XX:XX:...
  EXPECT_NE(std::string::npos, c["pem"].get<std::string>().find("-----BEGIN CERTIFICATE-----"));
}

TEST_F(PingToolsTest, DirectSecuredStartOnThePlainPort) {
  std::string plain = "127.0.0.1:" + std::to_string(plainPort);
  auto r = run(plain + " --connssl --ca " + dir.file("cert.pem") + " --json --latency 1");
  ASSERT_EQ(0, r.code) << r.out << r.err;
  json j = checked_ping_json(r.out, 0);
  EXPECT_EQ(true, j["connssl"]);
  EXPECT_EQ(false, j["tls"]);
  EXPECT_EQ("connssl", j["transport"]);
  EXPECT_EQ("1.0.0.0", j["ping"]["conn_version"]);
  EXPECT_EQ(0, j["latency"]["result"]);

  // Without trusting the throwaway certificate the TLS part is refused,
  // with the certificate's verdict.
  r = run(plain + " --connssl --retry-pause 1 --json");
  EXPECT_EQ(7, r.code) << r.out << r.err;
  j = checked_ping_json(r.out, 7);
  EXPECT_EQ(plain + ": TLS: certificate verify failed: self-signed certificate", j["error"]["message"]);
  EXPECT_EQ(64, run(plain + " --connssl --tls").code);
}

TEST_F(PingToolsTest, DirectSecuredStartRefusedByADaemonWithoutCertificate) {
  tls_test::Child plainOnly({pingd, "--port", "0"}, dir.file("plain-pingd.out"));
  ASSERT_TRUE(plainOnly.wait_for_output("listening on"));
  std::istringstream line(plainOnly.output().substr(plainOnly.output().find("listening on")));
  std::string w;
  int port = 0, noTls = 0;
  line >> w >> w >> w >> w >> port >> w >> noTls;
  ASSERT_GT(port, 0);
  EXPECT_EQ(-1, noTls);

  auto r = run("127.0.0.1:" + std::to_string(port) + " --connssl --ca " + dir.file("cert.pem") +
               " --retry-pause 1 --json");
  EXPECT_EQ(1, r.code) << r.out << r.err;
  json j = checked_ping_json(r.out, 1);
  EXPECT_EQ(1, j["ping"]["result"]);
  EXPECT_TRUE(plainOnly.wait_for_output("asks for a direct secured connection but the service has no certificate"))
      << plainOnly.output();
  // The plain start on the same daemon still works.
  EXPECT_EQ(0, run("127.0.0.1:" + std::to_string(port)).code);
}

namespace {
using conn_test::versions_only;
// Reads the request and holds the connection without answering (for at
// most 2 s).
void holds(Conn_RealSession& s, const Conn_ServiceConnection&) {
  int st = -1;
  Conn_Form req(&s, CONN_INPUT, "PING_REQ", st);
  if (st == 0) req.GetReader()->ReadFormToEnd();
  std::this_thread::sleep_for(std::chrono::seconds(2));
}
// Answers with another form than a ping response.
void other_reply(Conn_RealSession& s, const Conn_ServiceConnection&) {
  int st = -1;
  Conn_Form req(&s, CONN_INPUT, "PING_REQ", st);
  if (st != 0 || req.GetReader()->ReadFormToEnd() != 0) return;
  Conn_Form rep(&s, CONN_OUTPUT, "OTHER_RES", st);
  if (st == 0) rep.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, 1, 0);
}

}  // namespace

// Each kind of failure: one line naming the cause on stderr, nothing on
// stdout but the JSON, and its own exit status.
TEST_F(PingToolsTest, EachFailureKindHasItsLineAndStatus) {
  Conn_Service silentService;
  silentService.RegisterHandler("PING_SERVICE", holds);
  ASSERT_EQ(0, silentService.Listen("127.0.0.1", 0));
  ASSERT_EQ(0, silentService.Start());
  Conn_Service closingService;   // reads the request, then closes
  closingService.RegisterHandler("PING_SERVICE", silent);
  ASSERT_EQ(0, closingService.Listen("127.0.0.1", 0));
  ASSERT_EQ(0, closingService.Start());
  Conn_Service otherService;
  otherService.RegisterHandler("PING_SERVICE", other_reply);
  ASSERT_EQ(0, otherService.Listen("127.0.0.1", 0));
  ASSERT_EQ(0, otherService.Start());
  Conn_Service closed;
  closed.Listen("127.0.0.1", 0);
  int closedPort = closed.GetPort();
  closed.Stop();
  ScratchDir settings;
  conn_tool_test::write_file(settings.file("pingd.conf"), "max_latency_rounds = 1\n");
  tls_test::Child bounded({pingd, "--port", "0", "--settings", settings.file("pingd.conf")}, dir.file("bounded.out"));
  ASSERT_TRUE(bounded.wait_for_output("listening on"));
  int boundedPort = std::atoi(bounded.output().substr(bounded.output().find("plain ") + 6).c_str());
  ASSERT_GT(boundedPort, 0);

  // A TLS server that requires a client certificate: it refuses the
  // handshake with an alert.
  tls_test::TempDir pkiDir;
  tls_test::Pki pki(pkiDir.path());
  tls_test::SServer wantsClientCert(pkiDir.path(), pki.path("server.pem"), pki.path("server.key"),
                                    {"-tls1_2", "-Verify", "1"});
  ASSERT_GT(wantsClientCert.port(), 0) << wantsClientCert.output();

  // A listener that never accepts: the kernel completes the TCP connect,
  // and a TLS client's hello is never answered.
  int mute = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in muteAddr{};
  muteAddr.sin_family = AF_INET;
  muteAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t muteLength = sizeof muteAddr;
  ASSERT_EQ(0, ::bind(mute, reinterpret_cast<sockaddr*>(&muteAddr), sizeof muteAddr));
  ASSERT_EQ(0, ::listen(mute, 8));
  ASSERT_EQ(0, ::getsockname(mute, reinterpret_cast<sockaddr*>(&muteAddr), &muteLength));
  const int mutePort = ntohs(muteAddr.sin_port);

  auto at = [](int port) { return "127.0.0.1:" + std::to_string(port); };
  struct {
    std::string args;
    int code;
    std::string line;   // the whole of stderr
  } cases[] = {
      {at(closedPort) + " --retries 2 --retry-pause 1", 1, "conn-ping: " + at(closedPort) + ": connection refused\n"},
      {"no..such.invalid:25001", 6, "conn-ping: cannot resolve \"no..such.invalid\": "},   // fails without a DNS query
      {at(tlsPort) + " --tls --log-level 4", 7,
       "conn-ping: " + at(tlsPort) + ": TLS: certificate verify failed: self-signed certificate\n"},
      {at(wantsClientCert.port()) + " --tls --ca " + pki.path("ca.pem") + " --log-level 4", 7,
       "conn-ping: " + at(wantsClientCert.port()) + ": TLS: the peer refused the handshake: handshake failure\n"},
      {at(silentService.GetPort()) + " --timeout 0.3", 3,
       "conn-ping: " + at(silentService.GetPort()) + ": no answer within 0.3 s\n"},
      {at(mutePort) + " --tls --timeout 0.3", 7,
       "conn-ping: " + at(mutePort) + ": TLS: the handshake did not complete in time\n"},
      {at(otherService.GetPort()), 8,
       "conn-ping: " + at(otherService.GetPort()) +
           ": not a ping service: it answered with another form than a ping response\n"},
      {at(closingService.GetPort()), 8,
       "conn-ping: " + at(closingService.GetPort()) +
           ": not a ping service: it closed the connection without answering (no PING_SERVICE there?)\n"},
      {at(boundedPort) + " --latency 2", 9,
       "conn-ping: " + at(boundedPort) + ": latency test failed: Failed to send ping request\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto started = std::chrono::steady_clock::now();
    auto r = run(c.args);
    // Each failure is met within its bounds (the mute TLS listener's within
    // --timeout, not the library's default of 30 s).
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 10.0);
    EXPECT_EQ(c.code, r.code) << r.out << r.err;
    if (c.line.back() == '\n') {
      // --log-level 4 shows the library's lines: one connect attempt only.
      std::string err = r.err.substr(r.err.empty() ? 0 : r.err.rfind("conn-ping: "));
      EXPECT_EQ(c.line, err) << r.err;
      EXPECT_EQ(std::string::npos, r.err.find("Problem in connect")) << "a TLS refusal is not retried";
    } else {
      EXPECT_EQ(0u, r.err.find(c.line)) << r.err;
      EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    }
    // The report is not printed for a failed ping.
    if (c.code != 9) {
      EXPECT_EQ("", r.out);
    }
    auto j = run(c.args + " --json");
    EXPECT_EQ(c.code, j.code);
    json parsed = checked_ping_json(j.out, c.code);
    EXPECT_NE(std::string::npos, r.err.find("conn-ping: " + parsed["error"]["message"].get<std::string>() + "\n"))
        << parsed.dump();
  }
  // A bound below a microsecond is still a bound, not none: the answer is
  // not waited for until the silent service closes (after 2 s).
  auto t0 = std::chrono::steady_clock::now();
  auto r = run(at(silentService.GetPort()) + " --timeout 0.0000001");
  EXPECT_EQ(3, r.code) << r.err;
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.5) << "no time-out applied";
  silentService.Stop();
  closingService.Stop();
  otherService.Stop();
  ::close(mute);
}

TEST_F(PingToolsTest, AbsentServerFieldsAreNull) {
  Conn_Service old;
  old.RegisterHandler("PING_SERVICE", versions_only);
  ASSERT_EQ(0, old.Listen("127.0.0.1", 0));
  ASSERT_EQ(0, old.Start());
  auto r = run("127.0.0.1:" + std::to_string(old.GetPort()) + " --json --certificate");
  ASSERT_EQ(0, r.code) << r.err;
  json j = checked_ping_json(r.out, 0);
  EXPECT_EQ("11.0.1.2", j["ping"]["general_version"]);
  for (const char* k : {"grid_name", "node_name", "ip", "fir_ae", "issuer", "certificate"})
    EXPECT_TRUE(j["ping"][k].is_null()) << k;
  r = run("127.0.0.1:" + std::to_string(old.GetPort()));
  EXPECT_NE(std::string::npos, r.out.find("  grid name        (not sent)\n")) << r.out;
  old.Stop();
}

TEST_F(PingToolsTest, IPv6TargetInBrackets) {
  tls_test::Child v6({pingd, "--address", "::1", "--port", "0"}, dir.file("v6.out"));
  if (!v6.wait_for_output("listening on")) GTEST_SKIP() << "no IPv6 loopback here: " << v6.output();
  int port = std::atoi(v6.output().substr(v6.output().find("plain ") + 6).c_str());
  ASSERT_GT(port, 0);
  auto r = run("[::1]:" + std::to_string(port) + " --json");
  ASSERT_EQ(0, r.code) << r.err;
  json j = checked_ping_json(r.out, 0);
  EXPECT_EQ("::1", j["host"]);
  EXPECT_EQ("[::1]:" + std::to_string(port), j["target"]);
}

TEST_F(PingToolsTest, DaemonStopsCleanlyOnSigterm) {
  ASSERT_EQ(0, run("127.0.0.1:" + std::to_string(plainPort)).code);
  ::kill(daemon->pid(), SIGTERM);
  EXPECT_EQ(0, daemon->wait_exit(5000));
  EXPECT_NE(std::string::npos, daemon->output().find("conn-pingd stopped: 1 connections served"));
}

// The throwaway certificate's key is a private file: created 0600, and a
// symbolic link or a file others can read at its name is refused, not
// followed or rewritten. A daemon's key log is written only with
// --key-log, never because SSLKEYLOGFILE is set.
TEST_F(PingToolsTest, ThrowawayKeyAndKeyLogArePrivateFiles) {
  struct stat st;
  ASSERT_EQ(0, ::lstat(dir.file("cert.pem.key").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  ScratchDir d;
  const std::string target = d.file("elsewhere"), shared = d.file("shared.pem");
  conn_tool_test::write_file(target, "untouched");
  ASSERT_EQ(0, ::symlink(target.c_str(), d.file("linked.pem.key").c_str()));
  conn_tool_test::write_file(shared + ".key", "untouched");
  ASSERT_EQ(0, ::chmod((shared + ".key").c_str(), 0644));
  for (const std::string& cert : {d.file("linked.pem"), shared}) {
    SCOPED_TRACE(cert);
    auto r = conn_tool_test::run(pingd + " --port 0 --self-signed " + cert, d);
    EXPECT_EQ(1, r.code) << r.err;
    EXPECT_EQ(0u, r.err.find("conn-pingd: cannot make the throwaway certificate " + cert + ": ")) << r.err;
    EXPECT_FALSE(conn_tool_test::exists(cert)) << "no certificate without its key";
  }
  EXPECT_EQ("untouched", conn_tool_test::read_file(target));
  EXPECT_EQ("untouched", conn_tool_test::read_file(shared + ".key"));
  // A daemon that made its key and then cannot start (its TLS port is
  // taken) leaves no key behind.
  {
    tls_test::Child holder({pingd, "--port", "-1", "--self-signed", d.file("holder.pem")}, d.file("holder.out"));
    ASSERT_TRUE(holder.wait_for_output("listening on")) << holder.output();
    std::string out = holder.output();
    size_t at = out.find(" tls ");
    ASSERT_NE(std::string::npos, at) << out;
    const std::string taken = std::to_string(std::atoi(out.c_str() + at + 5));
    auto r = conn_tool_test::run(pingd + " --port -1 --tls-port " + taken + " --self-signed " + d.file("late.pem"), d);
    EXPECT_EQ(1, r.code) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("cannot listen")) << r.err;
    EXPECT_FALSE(conn_tool_test::exists(d.file("late.pem.key"))) << "the private key was left behind";
  }

  // SSLKEYLOGFILE alone: the daemon writes nothing; with --key-log it does.
  const std::string keys = d.file("daemon.keys");
  for (bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "--key-log" : "SSLKEYLOGFILE only");
    std::string cmd = "SSLKEYLOGFILE='" + keys + "' exec " + pingd + " --port -1 --self-signed " +
                      d.file(asked ? "b.pem" : "a.pem") + (asked ? " --key-log" : "");
    tls_test::Child daemon2({"/bin/sh", "-c", cmd}, d.file(asked ? "asked.out" : "env.out"));
    ASSERT_TRUE(daemon2.wait_for_output("listening on")) << daemon2.output();
    std::string out = daemon2.output();
    int port = std::atoi(out.c_str() + out.find(" tls ") + 5);
    auto r = conn_tool_test::run("env -u SSLKEYLOGFILE " + ping + " 127.0.0.1:" + std::to_string(port) +
                                     " --tls --ca " + d.file(asked ? "b.pem" : "a.pem"),
                                 d);
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ(asked, conn_tool_test::exists(keys));
    if (asked) {
      EXPECT_NE(std::string::npos, out.find("the TLS secrets of every connection are written to " + keys)) << out;
      EXPECT_NE(std::string::npos, conn_tool_test::read_file(keys).find("CLIENT_TRAFFIC_SECRET_0 "));
      ASSERT_EQ(0, ::lstat(keys.c_str(), &st));
      EXPECT_EQ(0600u, st.st_mode & 0777);
    }
  }
}

// A daemon whose log reader goes away (its stderr a pipe closed at once, as
// when a log collector stops) keeps serving, and still stops cleanly. The
// daemon starts with SIGPIPE at its default, as from a shell.
TEST_F(PingToolsTest, DaemonOutlivesAClosedLogPipe) {
  int err[2];
  ASSERT_EQ(0, ::pipe(err));
  const std::string out = dir.file("lonely.out");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(err[1], 2);
    ::close(err[0]);
    ::close(err[1]);
    ::execl(pingd.c_str(), pingd.c_str(), "--port", "0", "--log-level", "7", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(err[0]);   // nobody reads the log
  ::close(err[1]);
  struct Reap {
    pid_t pid;
    int status = -1;
    int wait(int ms) {
      for (int waited = 0; pid > 0; waited += 20) {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid) {
          pid = -1;
          status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          break;
        }
        if (waited >= ms) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return status;
    }
    ~Reap() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } child{pid};
  int port = 0;
  for (int waited = 0; waited < 10000 && port == 0 && child.wait(0) < 0; waited += 20) {
    std::string text = conn_tool_test::read_file(out);
    size_t at = text.find(" plain ");
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) port = std::atoi(text.c_str() + at + 7);
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(port, 0) << "no listening line; exit status " << child.wait(100);
  for (int i = 0; i < 2; ++i) {
    auto r = run("127.0.0.1:" + std::to_string(port) + " --latency 1 --retries 1");
    EXPECT_EQ(0, r.code) << i << ": " << r.err;
  }
  ASSERT_EQ(0, ::kill(pid, SIGTERM));
  EXPECT_EQ(0, child.wait(5000));
  EXPECT_NE(std::string::npos, conn_tool_test::read_file(out).find("conn-pingd stopped: 4 connections served"));
}

// A report that cannot be written (stdout a full device) is no success:
// the cause on stderr and exit status 4, in the text and the JSON form;
// a failed ping keeps its own status.
TEST_F(PingToolsTest, AReportThatCannotBeWrittenIsNoSuccess) {
  if (!conn_tool_test::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  const std::string target = "127.0.0.1:" + std::to_string(plainPort);
  for (const char* json : {"", " --json"}) {
    SCOPED_TRACE(json);
    auto r = conn_tool_test::run("sh -c 'exec " + ping + " " + target + " --latency 1" + json + " >/dev/full'", dir);
    EXPECT_EQ(4, r.code) << r.err;
    EXPECT_EQ("conn-ping: cannot write the report: No space left on device\n", r.err);
  }
  auto r = conn_tool_test::run("sh -c 'exec " + ping + " no..such.invalid:1 --json >/dev/full'", dir);
  EXPECT_EQ(6, r.code) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("conn-ping: cannot write the report: ")) << r.err;
  EXPECT_EQ(0, run(target).code);   // and with room, a success
}

// Texts a server sends reach the operator's terminal without their control
// bytes: an escape sequence in the node name is shown as \xNN, not
// obeyed; the JSON carries the text itself.
TEST_F(PingToolsTest, ControlBytesOfTheServersTextsAreShownNotSent) {
  Conn_PingService::Identity id;
  id.hostName = "node\x1b]0;owned\x07\x1b[2J";
  id.gridName = "grid\rmasked";
  Conn_PingService ping{id, Conn_PingService::Limits()};
  Conn_Service s;
  ping.Register(s);
  ASSERT_EQ(0, s.Listen("127.0.0.1", 0));
  ASSERT_EQ(0, s.Start());
  auto r = run("127.0.0.1:" + std::to_string(s.GetPort()));
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ(std::string::npos, r.out.find_first_of("\x1b\x07\r")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("node name        node\\x1b]0;owned\\x07\\x1b[2J\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("grid name        grid\\x0dmasked\n")) << r.out;
  auto j = run("127.0.0.1:" + std::to_string(s.GetPort()) + " --json");
  json parsed = checked_ping_json(j.out, 0);
  EXPECT_EQ(id.hostName, parsed["ping"]["node_name"].get<std::string>());
  s.Stop();
}
