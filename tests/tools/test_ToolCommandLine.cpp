// The command line of every tool: each bad argument named with its reason
// and exit status 64, --help with every option and its default, --version
// with the tool's, the library's and the wire versions.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CryptLib/TlsTestSupport.h"
#include "tools/ToolTestSupport.h"

using namespace conn_tool_test;

namespace {

std::string tool_path(const std::string& name) {
  std::string env = name;
  for (char& c : env) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return built_tool(("CONN_TOOL_" + env).c_str(), name.c_str());
}

const char* kTools[] = {"conn-ping", "conn-pingd", "conn-echo", "conn-demo", "conn-capture"};

}  // namespace

TEST(ToolCommandLine, BadArgumentsAreNamedWithTheirReason) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string notPem = dir.file("not.pem");
  write_file(notPem, "-----BEGIN CERTIFICATE-----\nnot base64 at all\n");
  struct Case {
    const char* tool;
    std::string args;
    std::string message;   // the first line of stderr
  } cases[] = {
      {"conn-ping", "127.0.0.1:99999", "conn-ping: target: port \"99999\" is out of range (1 to 65535)"},
      {"conn-ping", "127.0.0.1:0", "conn-ping: target: port \"0\" is out of range (1 to 65535)"},
      {"conn-ping", "127.0.0.1:abc", "conn-ping: target: port \"abc\" is not a whole number"},
      {"conn-ping", "127.0.0.1:", "conn-ping: target: port \"\" is not a whole number"},
      {"conn-ping", "127.0.0.1", "conn-ping: target: \"127.0.0.1\" has no port (write HOST:PORT)"},
      {"conn-ping", "::1:25001", "conn-ping: target: \"::1:25001\": write an IPv6 address as [ADDRESS]:PORT"},
      {"conn-ping", "[::1:25001", "conn-ping: target: \"[::1:25001\": no closing ']' after the IPv6 address"},
      {"conn-ping", ":25001", "conn-ping: target: \":25001\" has no host"},
      {"conn-ping", "127.0.0.1:1 --timeout abc", "conn-ping: --timeout: \"abc\" is not a number"},
      {"conn-ping", "127.0.0.1:1 --timeout -1", "conn-ping: --timeout: \"-1\" is out of range (0..86400)"},
      {"conn-ping", "127.0.0.1:1 --latency x", "conn-ping: --latency: \"x\" is not a whole number"},
      {"conn-ping", "127.0.0.1:1 --latency 1000000", "conn-ping: --latency: \"1000000\" is out of range (1 to 10000)"},
      {"conn-ping", "127.0.0.1:1 --download 4000000000",
       "conn-ping: --download: \"4000000000\" is out of range (8 to 536870912)"},
      {"conn-ping", "127.0.0.1:1 --upload 1e9", "conn-ping: --upload: \"1e9\" is not a whole number"},
      {"conn-ping", "127.0.0.1:1 --sockets 65", "conn-ping: --sockets: \"65\" is out of range (1 to 64)"},
      {"conn-ping", "127.0.0.1:1 --window 0", "conn-ping: --window: \"0\" is out of range (1 to 2147483647)"},
      {"conn-ping", "127.0.0.1:1 --latency", "conn-ping: --latency: 1 required N:1..10000 missing"},
      {"conn-ping", "127.0.0.1:1 --tls --connssl", "conn-ping: --tls excludes --connssl"},
      {"conn-ping", "127.0.0.1:1 --pem", "conn-ping: --pem requires --certificate"},
      {"conn-ping", "127.0.0.1:1 --bogus", "conn-ping: The following argument was not expected: --bogus"},
      {"conn-ping", "", "conn-ping: target is required"},
      {"conn-pingd", "--port 99999", "conn-pingd: --port: \"99999\" is out of range (-1 to 65535)"},
      {"conn-pingd", "--port abc", "conn-pingd: --port: \"abc\" is not a whole number"},
      {"conn-pingd", "--tls-port -1", "conn-pingd: --tls-port: \"-1\" is out of range (0 to 65535)"},
      {"conn-pingd", "--max-connections 0", "conn-pingd: --max-connections: \"0\" is out of range (1 to 100000)"},
      {"conn-pingd", "--handshake-timeout 5", "conn-pingd: --handshake-timeout: \"5\" is out of range (100 to 600000)"},
      {"conn-pingd", "--max-handshakes-per-peer x", "conn-pingd: --max-handshakes-per-peer: \"x\" is not a whole number"},
      {"conn-pingd", "--tls-port 0", "conn-pingd: --tls-port needs --cert and --key, or --self-signed"},
      {"conn-pingd", "--port -1", "conn-pingd: --port -1 without --tls-port: nothing to listen on"},
      {"conn-pingd", "--key-log k.log", "conn-pingd: --key-log needs --cert and --key, or --self-signed (no TLS without them)"},
      {"conn-echo", "--requests x", "conn-echo: --requests: \"x\" is not a whole number"},
      {"conn-echo", "--requests 0", "conn-echo: --requests: \"0\" is out of range (1 to 100000)"},
      {"conn-echo", "127.0.0.1:70000", "conn-echo: target: port \"70000\" is out of range (1 to 65535)"},
      {"conn-echo", "--tls", "conn-echo: --tls requires target"},
      {"conn-echo", "--tls --ca " + notPem + " 127.0.0.1:1",
       "conn-echo: --ca: \"" + notPem + "\" holds no certificate that can be read (PEM)"},
      {"conn-ping", "--connssl --ca " + notPem + " 127.0.0.1:1",
       "conn-ping: --ca: \"" + notPem + "\" holds no certificate that can be read (PEM)"},
      {"conn-demo", "--bogus", "conn-demo: The following argument was not expected: --bogus"},
      {"conn-capture", "--session x f", "conn-capture: --session: \"x\" is not a whole number"},
      {"conn-capture", "", "conn-capture: file is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    std::string tool = tool_path(c.tool);
    ASSERT_TRUE(exists(tool)) << tool;
    ToolRun r = run("'" + tool + "' " + c.args, dir);
    EXPECT_EQ(64, r.code) << r.err;
    EXPECT_EQ(c.message, r.err.substr(0, r.err.find('\n'))) << r.err;
    EXPECT_EQ("", r.out);
  }
}

TEST(ToolCommandLine, HelpListsEveryOptionWithItsDefault) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  struct Case {
    const char* tool;
    std::vector<std::string> expected;   // fragments of the help text
  } cases[] = {
      {"conn-ping",
       {"--tls", "--connssl", "--ca", "--certificate", "--pem", "--latency N:1..10000", "--download BITS:8..536870912",
        "--upload", "--transaction", "--sockets N:1..64=1", "--timeout SEC:0..86400=30", "--window", "--retries N:1..10=3",
        "--retry-pause MS:0..60000=2000", "--json", "--version", "Exit status:", "  6   cannot resolve",
        "  7   TLS refused", "  8   wrong service", "  9   partial failure", "  64  usage error"}},
      {"conn-pingd",
       {"--address TEXT=127.0.0.1", "--port P:-1..65535=0", "--tls-port", "--cert", "--key", "--self-signed",
        "--settings", "--max-connections N:1..100000=1024", "--handshake-timeout MS:100..600000=10000",
        "--max-handshakes N:1..100000=4096", "--max-handshakes-per-peer N:1..100000=64",
        "--listen-backlog N:0..1000000=0", "--log-level N:0..7=3", "Exit status"}},
      {"conn-echo",
       {"target", "--tls", "--ca", "--requests N:1..100000=5", "--serve SECONDS:0..86400=0", "--timeout SEC:0..86400=30",
        "Exit status"}},
      {"conn-demo", {"--big-endian", "--hex", "Exit status"}},
      {"conn-capture", {"--json", "--summary", "--session", "--message", "--element", "--utc", "Exit status"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    for (const char* flag : {"-h", "--help"}) {
      ToolRun r = run("'" + tool_path(c.tool) + "' " + flag, dir);
      EXPECT_EQ(0, r.code) << r.err;
      EXPECT_EQ("", r.err);
      for (const auto& e : c.expected) EXPECT_NE(std::string::npos, r.out.find(e)) << e << "\n" << r.out;
    }
  }
}

TEST(ToolCommandLine, VersionNamesToolLibraryAndWire) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  for (const char* tool : kTools) {
    SCOPED_TRACE(tool);
    ToolRun r = run("'" + tool_path(tool) + "' --version", dir);
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ(0u, r.out.find(std::string(tool) + " 1.")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\nlibrary: conn 1.0.0.0, general version ")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\nwire: prologue \"CONNECT_\"")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("element header 12 bytes")) << r.out;
  }
}

// The log reads the general settings and its variables when the process
// starts: a value that does not parse is warned about with its file and
// line (or its variable), and the default is used.
TEST(ToolCommandLine, SettingsThatDoNotParseAreWarnedAboutOnce) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  write_file(dir.file("general.ini"), "log_level = banana\njunk\nlog_levels = 554=4, x=3\n");
  ToolRun r = run("CONN_GENERAL_SETTINGS='" + dir.file("general.ini") + "' CONN_LOG_LEVEL=abc '" +
                      tool_path("conn-demo") + "'",
                  dir);
  EXPECT_EQ(0, r.code) << r.err;
  std::string f = dir.file("general.ini");
  for (const std::string& w :
       {"settings: " + f + ":2: not a setting (no '='), ignored: junk\n",
        "settings: " + f + ":1: log_level \"banana\" is not a log level (0 to 7), the default 3 is used\n",
        "settings: " + f + ":3: log_levels: \"x=3\" is not ID=LEVEL (a level 0 to 7), ignored\n",
        std::string("settings: CONN_LOG_LEVEL: \"abc\" is not a log level (0 to 7), the level 3 is kept\n")}) {
    size_t at = r.err.find(w);
    EXPECT_NE(std::string::npos, at) << w << r.err;
    if (at != std::string::npos) {
      EXPECT_EQ(std::string::npos, r.err.find(w, at + 1)) << "once: " << w;
    }
  }
}

// Output that never reached stdout (a full disk) is no success: one line
// on stderr names the cause, and the status is the one each tool documents
// for it. With room, the same run succeeds.
TEST(ToolCommandLine, OutputThatCannotBeWrittenIsNoSuccess) {
  if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  struct Case {
    const char* tool;
    const char* args;
    const char* redirect;
    int code;
    const char* why;
  } cases[] = {
      {"conn-demo", "", ">/dev/full", 1, "No space left on device"},
      {"conn-demo", "--help", ">/dev/full", 1, "No space left on device"},
      // Line by line: the cause of the first failed line is not kept.
      {"conn-echo", "--requests 1", ">/dev/full", 4, "write error"},
      {"conn-echo", "--version", ">/dev/full", 4, "No space left on device"},
      {"conn-ping", "--help", ">/dev/full", 4, "No space left on device"},
      {"conn-pingd", "--version", ">/dev/full", 1, "No space left on device"},
      {"conn-capture", "--help", ">/dev/full", 2, "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args + " " + c.redirect);
    ToolRun r = run("sh -c \"exec '" + tool_path(c.tool) + "' " + c.args + " " + c.redirect + "\"", dir);
    EXPECT_EQ(c.code, r.code) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(std::string(c.tool) + ": cannot write to standard output: " + c.why + "\n"))
        << r.err;
    ToolRun ok = run("'" + tool_path(c.tool) + "' " + c.args, dir);
    EXPECT_EQ(0, ok.code) << ok.err;
    EXPECT_EQ("", ok.err);
  }
}

// SIGINT or SIGTERM stops conn-echo at once, also in the middle of a long
// demonstration: the service stops, nothing claims every reply was checked,
// and the status is 128 + the signal. While it serves after the
// demonstration, the same signal is the normal end: status 0.
TEST(ToolCommandLine, EchoStopsOnSigintOrSigterm) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    tls_test::Child echo({tool_path("conn-echo"), "--requests", "100000"}, dir.file("echo-" + std::to_string(sig)));
    ASSERT_TRUE(echo.wait_for_output("service: 127.0.0.1 connected")) << echo.output();
    ::kill(echo.pid(), sig);
    EXPECT_EQ(128 + sig, echo.wait_exit(10000)) << echo.output();
    std::string out = echo.output();
    EXPECT_NE(std::string::npos, out.find("signal " + std::to_string(sig) + ", stopping before every reply was checked\n"))
        << out;
    EXPECT_NE(std::string::npos, out.find("served 1 connections, refused 0\n")) << out;
    EXPECT_EQ(std::string::npos, out.find("all replies checked")) << out;
  }
  tls_test::Child serving({tool_path("conn-echo"), "--requests", "1", "--serve", "60"}, dir.file("serve.out"));
  ASSERT_TRUE(serving.wait_for_output("client (TLS)")) << serving.output();
  ::kill(serving.pid(), SIGTERM);
  EXPECT_EQ(0, serving.wait_exit(10000)) << serving.output();
  std::string out = serving.output();
  EXPECT_NE(std::string::npos, out.find("signal 15, stopping\nserved 2 connections, refused 0\nall replies checked\n"))
      << out;
}

// What the process reads at its start cannot hold it or redirect its log:
// a pipe named as the settings file is not waited on, a symbolic link
// named as the log file is not followed; each is named on stderr and the
// tool runs with the defaults.
TEST(ToolCommandLine, StartupFilesThatCannotBeUsedAreNamed) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string fifo = dir.file("settings.ini"), target = dir.file("target"), link = dir.file("conn.log");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  write_file(target, "untouched\n");
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  ToolRun r = run("CONN_GENERAL_SETTINGS='" + fifo + "' CONN_LOG_FILE='" + link + "' timeout 20 '" +
                      tool_path("conn-demo") + "'",
                  dir);
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("settings: " + fifo + ": is not a regular file: not read, the defaults are used\n"))
      << r.err;
  EXPECT_NE(std::string::npos, r.err.find("settings: CONN_LOG_FILE: " + link +
                                          " is a symbolic link, which is not followed: refused; the log goes to "
                                          "standard error\n"))
      << r.err;
  EXPECT_EQ("untouched\n", read_file(target));
}

// A peer that takes the connection and never says a word (a listening
// socket nobody accepts on) does not hold the echo client: --timeout
// bounds each reply and the TLS handshake, with the cause named.
TEST(ToolCommandLine, EchoClientGivesUpOnASilentPeer) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(0, ::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, ::listen(silent, 8));
  ASSERT_EQ(0, ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len));
  const std::string target = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  struct Case {
    const char* args;
    int code;
    std::string message;
  } cases[] = {
      {"--timeout 0.5", 3, "conn-echo: " + target + ": no answer within 0.5 s (plain TCP)\n"},
      {"--timeout 0.5 --tls", 7, "conn-echo: " + target + ": TLS: the handshake did not complete in time\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ToolRun r = run("timeout 20 '" + tool_path("conn-echo") + "' " + c.args + " " + target, dir);
    EXPECT_EQ(c.code, r.code) << r.err;
    EXPECT_EQ(c.message, r.err);
    EXPECT_EQ("", r.out);
  }
  ::close(silent);
}

// Started with standard error closed, a client's first socket would take
// descriptor 2, and the library's log lines would go to the peer over it:
// the descriptor is held on /dev/null instead, and the exchange is clean.
TEST(ToolCommandLine, ClosedStandardErrorNeverCarriesTheLogToAPeer) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  tls_test::Child service({tool_path("conn-echo"), "--requests", "1", "--serve", "60"}, dir.file("service.out"));
  ASSERT_TRUE(service.wait_for_output("client (TLS)")) << service.output();
  std::string first = service.output();
  first = first.substr(0, first.find('\n'));
  const std::string port = first.substr(first.find("plain port ") + 11, first.find(',') - first.find("plain port ") - 11);
  ToolRun r = run("sh -c \"exec timeout 20 '" + tool_path("conn-echo") + "' --log-level 7 --requests 3 127.0.0.1:" +
                      port + " 2>&-\"",
                  dir);
  EXPECT_EQ(0, r.code) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("client (plain TCP): 3 requests of 100 KB answered and checked")) << r.out;
  // Standard output closed as well: held on /dev/null like standard error,
  // so that no socket takes number 1 and gets the report.
  r = run("sh -c \"exec timeout 20 '" + tool_path("conn-echo") + "' --log-level 7 --requests 3 127.0.0.1:" + port +
              " >&- 2>&-\"",
          dir);
  EXPECT_EQ(0, r.code);
  // The service saw the clients and goes on serving.
  ::kill(service.pid(), SIGTERM);
  EXPECT_EQ(0, service.wait_exit(10000)) << service.output();
  EXPECT_NE(std::string::npos, service.output().find("served 4 connections, refused 0")) << service.output();
}
