// conn-pingd and conn-ping: the JSON report, TLS and direct secured starts,
// exit statuses and a clean stop.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "Conn/Conn_Form.h"
#include "Conn/Conn_Service.h"
#include "CryptLib/TlsTestSupport.h"
#include "tools/ToolTestSupport.h"

using conn_tool_test::ScratchDir;

namespace {

// A small strict JSON reader: objects, strings, numbers, true, false and
// null, flattened into "outer.inner" -> value text (strings unquoted).
class FlatJson {
public:
  bool parse(const std::string& text) {
    s = text;
    p = 0;
    bool ok = value("") && (ws(), p == s.size() || (s[p] == '\n' && ++p == s.size()));
    return ok;
  }
  std::map<std::string, std::string> values;

private:
  void ws() {
    while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\r')) ++p;
  }
  bool str(std::string& out) {
    if (p >= s.size() || s[p] != '"') return false;
    for (++p; p < s.size() && s[p] != '"'; ++p) {
      if (s[p] == '\\') {
        if (++p >= s.size()) return false;
        if (s[p] == 'n') out += '\n';
        else if (s[p] == 'u') p += 4, out += '?';
        else out += s[p];
      } else {
        out += s[p];
      }
    }
    return p++ < s.size();
  }
  bool value(const std::string& path) {
    ws();
    if (p >= s.size()) return false;
    if (s[p] == '{') {
      ++p;
      ws();
      if (p < s.size() && s[p] == '}') return ++p, true;
      for (;;) {
        ws();
        std::string key;
        if (!str(key)) return false;
        ws();
        if (p >= s.size() || s[p++] != ':') return false;
        if (!value(path.empty() ? key : path + "." + key)) return false;
        ws();
        if (p < s.size() && s[p] == ',') { ++p; continue; }
        return p < s.size() && s[p++] == '}';
      }
    }
    if (s[p] == '"') {
      std::string v;
      if (!str(v)) return false;
      values[path] = v;
      return true;
    }
    size_t start = p;
    while (p < s.size() && (std::isalnum(static_cast<unsigned char>(s[p])) || s[p] == '-' || s[p] == '.' || s[p] == '+'))
      ++p;
    std::string v = s.substr(start, p - start);
    if (v.empty()) return false;
    if (v != "true" && v != "false" && v != "null") {
      char* end = nullptr;
      std::strtod(v.c_str(), &end);
      if (*end != '\0') return false;
    }
    values[path] = v;
    return true;
  }
  std::string s;
  size_t p = 0;
};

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
  FlatJson j;
  ASSERT_TRUE(j.parse(r.out)) << r.out;
  EXPECT_EQ("0", j.values["ping.result"]);
  EXPECT_EQ("Ping Succeeded", j.values["ping.result_text"]);
  EXPECT_EQ("1.0.0.0", j.values["ping.conn_version"]);
  EXPECT_FALSE(j.values["ping.node_name"].empty());
  EXPECT_EQ("100000", j.values["download.bytes"]);
  EXPECT_EQ("10000", j.values["upload.bytes"]);
  EXPECT_EQ("2", j.values["latency.rounds"]);
  EXPECT_EQ("0", j.values["latency.result"]);
  EXPECT_EQ("0", j.values["exit"]);
}

TEST_F(PingToolsTest, ReportOverTlsWithTheThrowawayCertificate) {
  auto r = run("127.0.0.1:" + std::to_string(tlsPort) + " --tls --ca " + dir.file("cert.pem") +
               " --certificate --latency 1");
  ASSERT_EQ(0, r.code) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("Ping Succeeded\n\n\tServer replied after"));
  EXPECT_NE(std::string::npos, r.out.find("Server certificate        -----BEGIN CERTIFICATE-----"));
  EXPECT_NE(std::string::npos, r.out.find("latency (1 rounds): Ping Succeeded"));
  EXPECT_NE(std::string::npos, r.err.find("latency round 1/1"));
}

TEST_F(PingToolsTest, DirectSecuredStartOnThePlainPort) {
  std::string plain = "127.0.0.1:" + std::to_string(plainPort);
  auto r = run(plain + " --connssl --ca " + dir.file("cert.pem") + " --json --latency 1");
  ASSERT_EQ(0, r.code) << r.out << r.err;
  FlatJson j;
  ASSERT_TRUE(j.parse(r.out)) << r.out;
  EXPECT_EQ("true", j.values["connssl"]);
  EXPECT_EQ("false", j.values["tls"]);
  EXPECT_EQ("0", j.values["ping.result"]);
  EXPECT_EQ("1.0.0.0", j.values["ping.conn_version"]);
  EXPECT_EQ("0", j.values["latency.result"]);
  EXPECT_EQ("0", j.values["exit"]);

  // Without trusting the throwaway certificate the TLS part is refused.
  r = run(plain + " --connssl --retry-pause 1 --json");
  EXPECT_EQ(1, r.code) << r.out << r.err;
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
  FlatJson j;
  ASSERT_TRUE(j.parse(r.out)) << r.out;
  EXPECT_EQ("1", j.values["ping.result"]);
  EXPECT_EQ("1", j.values["exit"]);
  EXPECT_TRUE(plainOnly.wait_for_output("asks for a direct secured connection but the service has no certificate"))
      << plainOnly.output();
  // The plain start on the same daemon still works.
  EXPECT_EQ(0, run("127.0.0.1:" + std::to_string(port)).code);
}

TEST_F(PingToolsTest, ExitStatusesTellFailureKinds) {
  Conn_Service silentService;
  silentService.RegisterHandler("PING_SERVICE", silent);
  ASSERT_EQ(0, silentService.Listen("127.0.0.1", 0));
  ASSERT_EQ(0, silentService.Start());
  Conn_Service closed;
  closed.Listen("127.0.0.1", 0);
  int closedPort = closed.GetPort();
  closed.Stop();
  struct {
    std::string args;
    int code;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(plainPort), 0},
      {"127.0.0.1:" + std::to_string(closedPort) + " --retry-pause 1 --json", 1},
      {"127.0.0.1:" + std::to_string(silentService.GetPort()) + " --timeout 0.3 --json", 3},
      {"127.0.0.1:" + std::to_string(plainPort) + " --sockets 4 --download 800000 --json", 0},
      {"127.0.0.1", 64},
      {"127.0.0.1:1 --latency", 64},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(c.code, r.code) << c.args << "\n" << r.out << r.err;
    if (c.args.find("--json") != std::string::npos) {
      FlatJson j;
      EXPECT_TRUE(j.parse(r.out)) << r.out;
      EXPECT_EQ(std::to_string(c.code), j.values["exit"]);
    }
  }
  silentService.Stop();
}

TEST_F(PingToolsTest, DaemonStopsCleanlyOnSigterm) {
  ASSERT_EQ(0, run("127.0.0.1:" + std::to_string(plainPort)).code);
  ::kill(daemon->pid(), SIGTERM);
  EXPECT_EQ(0, daemon->wait_exit(5000));
  EXPECT_NE(std::string::npos, daemon->output().find("conn-pingd stopped: 1 connections served"));
}
