// conn-echo: an echo service and its client. Without a target it starts
// the service on 127.0.0.1 (plain TCP and TLS, the TLS side with a
// throwaway certificate made at start), connects to it over both, sends
// request forms with a number, a text and a binary block, checks every
// reply and prints what happened. With HOST:PORT it is only the client, of
// the echo service "ECHO_SERVICE" of another process (plain, or --tls).
// Options and exit statuses: conn-echo --help.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ToolCertificate.h"
#include "ToolCommon.h"
#include "ToolProbe.h"
#include "Conn/Conn_ConnectorSecured.h"
#include "Conn/Conn_ConnectorT.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_SSL.h"
#include "Conn/Conn_Service.h"

namespace {

const char* kService = "ECHO_SERVICE";
const char* kTool = "conn-echo";

// The stop signals (SIGINT, SIGTERM), blocked while the service runs; a
// client checks for one between its requests, so that a long
// demonstration stops when asked.
sigset_t g_stop;
bool g_stopBlocked = false;
const int kInterrupted = -4;
const int kNoAnswer = -5;

bool stop_pending() {
  if (!g_stopBlocked) return false;
  sigset_t pending;
  return sigpending(&pending) == 0 && (sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1);
}

// Sends back every element of each request: the number plus one, the text
// and the binary block unchanged.
void echo(Conn_RealSession& s, const Conn_ServiceConnection& c) {
  std::printf("  service: %s connected%s\n", c.peerIP.c_str(), c.secured ? " over TLS" : "");
  for (;;) {
    unsigned number = 0;
    RWCString text;
    void* block = nullptr;
    unsigned long long length = 0;
    {
      int st = -1;
      Conn_Form req(&s, CONN_INPUT, "PING_REQ", st);
      if (st != 0) return;   // the client is gone
      Conn_AppReader* r = req.GetReader();
      if (r->ReadU32Value(Conn_ElementConn_PingRequestType, number) != 0 ||
          r->ReadStringValue(Conn_ElementConn_PingGenericStringData, text) != 0 ||
          r->ReadBinaryValue(Conn_ElementConn_PingGenericBinaryData, &block, length) != 0)
        return;
    }
    int st = -1;
    Conn_Form rep(&s, CONN_OUTPUT, "PING_RES", st);
    if (st != 0) {
      std::free(block);
      return;
    }
    Conn_AppWriter* w = rep.GetWriter();
    w->WriteLongValue(Conn_ElementConn_PingRequestType, number + 1, 0);
    w->WriteStringValue(Conn_ElementConn_PingGenericStringData, text, CONN_DATA_DONT_OWN, 0);
    w->WriteBinaryValue(Conn_ElementConn_PingGenericBinaryData, block, length, CONN_DATA_OWN, 0);
  }
}

// Sends the requests and checks each reply: 0, or -1 a reply unreadable,
// -2 a reply that differs, -3 the service closed at once, kNoAnswer no
// reply within `timeoutSeconds` (0: no bound), kInterrupted a stop signal.
int exchange(Conn_Connector& c, int requests, double timeoutSeconds) {
  std::vector<char> block(100000);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
  for (int i = 0; i < requests; ++i) {
    if (stop_pending()) return kInterrupted;
    std::string text = "request " + std::to_string(i);
    {
      int st = -1;
      Conn_Form req(&c, CONN_OUTPUT, "PING_REQ", st);
      if (st != 0) return -1;
      Conn_AppWriter* w = req.GetWriter();
      w->WriteLongValue(Conn_ElementConn_PingRequestType, static_cast<unsigned>(i), 0);
      w->WriteStringValue(Conn_ElementConn_PingGenericStringData, text.c_str(), CONN_DATA_DONT_OWN, 0);
      w->WriteBinaryValue(Conn_ElementConn_PingGenericBinaryData, block.data(), block.size(), CONN_DATA_ASSIGN, 0);
    }
    int st = -1;
    const auto asked = std::chrono::steady_clock::now();
    Conn_Form rep(&c, CONN_INPUT, "PING_RES", st);
    if (st != 0) {
      double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
      if (timeoutSeconds > 0 && waited >= timeoutSeconds * 0.95) return kNoAnswer;
      // A service without ECHO_SERVICE closes the connection at once.
      return i == 0 && c.GetError() == CONN_ERR_EOF ? -3 : -1;
    }
    Conn_AppReader* r = rep.GetReader();
    unsigned number = 0;
    RWCString back;
    std::vector<char> got(block.size());
    unsigned long long length = 0;
    if (r->ReadU32Value(Conn_ElementConn_PingRequestType, number) != 0 || number != static_cast<unsigned>(i) + 1 ||
        r->ReadStringValue(Conn_ElementConn_PingGenericStringData, back) != 0 || back.str() != text ||
        r->ReadBinaryValueIntoBuff(Conn_ElementConn_PingGenericBinaryData, got.data(), length, got.size()) != 0 ||
        got != block) {
      return -2;
    }
  }
  return 0;
}


// Connects to `host`:`port` and runs the exchange: 0 when every reply was
// checked, else the exit status, with one line on stderr naming the cause.
template <class Connector>
int run_client(const char* what, const std::string& host, int port, Bsl_TNLToken::SEC_TYPE security, int requests,
               double timeoutSeconds) {
  Bsl_TNLToken token(RWCString("demo-grid"), Bsl_TNLToken::LINE_SPEED_FAST, security, Bsl_TNLToken::Token_Prop_None,
                     false, RWCString("demo-grid"), RWCString(host.c_str()), port, port);
  token.SetRequestedService(kService);
  Connector c(token);
  c.SetOneTimeConnection();
  auto t0 = std::chrono::steady_clock::now();
  std::string where = conn_tools::Target{host, port}.text();
  Conn_SSL_Failure::set_last_in_thread(Conn_SSL_Failure());
  if (c.Connect(kService, "CONNECT_") != 0) {
    // A failed TLS handshake: the library's record names the cause.
    const Conn_SSL_Failure tlsFailure = Conn_SSL_Failure::last_in_thread();
    if (security == Bsl_TNLToken::SEC_TYPE_SECURED && tlsFailure.failed()) {
      std::fprintf(stderr, "%s: %s: TLS: %s\n", kTool, where.c_str(), tlsFailure.text().c_str());
      return conn_tools::EXIT_TLS_FAILED;
    }
    int error = 0;
    int fd = conn_tools::tcp_connect(host, port, 5000, error);
    if (fd < 0) {
      std::fprintf(stderr, "%s: %s: %s\n", kTool, where.c_str(), conn_tools::error_text(error).c_str());
      return conn_tools::EXIT_CONNECT_FAILED;
    }
    ::close(fd);
    std::fprintf(stderr, "%s: %s: connected, but the session start failed (%s)\n", kTool, where.c_str(), what);
    return conn_tools::EXIT_WRONG_SERVICE;
  }
  // Every reply is waited for at most --timeout: a peer that accepts and
  // stays silent does not hold the client for ever.
  if (timeoutSeconds > 0 && c.GetInputStream()) {
    long sec = static_cast<long>(timeoutSeconds);
    long usec = static_cast<long>((timeoutSeconds - static_cast<double>(sec)) * 1e6);
    c.GetInputStream()->SetTimeOut(sec, sec == 0 && usec == 0 ? 1 : usec);
  }
  int rc = exchange(c, requests, timeoutSeconds);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  c.DisConnect();
  if (rc == kInterrupted) return kInterrupted;
  if (rc == kNoAnswer) {
    std::fprintf(stderr, "%s: %s: no answer within %g s (%s)\n", kTool, where.c_str(), timeoutSeconds, what);
    return conn_tools::EXIT_RESPONSE_FAILED;
  }
  if (rc == -3) {
    std::fprintf(stderr, "%s: %s: not an echo service: it closed the connection without answering (%s)\n", kTool,
                 where.c_str(), what);
    return conn_tools::EXIT_WRONG_SERVICE;
  }
  if (rc != 0) {
    std::fprintf(stderr, "%s: %s: a reply was missing or differed from its request (%s)%s\n", kTool, where.c_str(),
                 what, rc == -2 ? "" : "; is this an echo service?");
    return conn_tools::EXIT_RESPONSE_FAILED;
  }
  std::printf("  client (%s): %d requests of 100 KB answered and checked in %.1f ms\n", what, requests, ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int requests = 5;
  int serveSeconds = 0;
  double timeoutSeconds = 30;
  std::string targetText, ca;
  bool tls = false;
  CLI::App app("An echo service and its client: request forms with a number, a text and a 100 KB block,\n"
               "each reply checked. Without a target: the service on 127.0.0.1 and both clients.\n",
               kTool);
  conn_tools::setup(app, kTool);
  CLI::Option* oTarget =
      app.add_option("target", targetText, "only the client, of the ECHO_SERVICE at HOST:PORT or [IPV6]:PORT");
  app.add_flag("--tls", tls, "with a target: connect over TLS; with SSLKEYLOGFILE set, its secrets go to that file (NSS key log)")->needs(oTarget);
  app.add_option("--ca", ca, "with --tls: trust this certificate (PEM)")->check(CLI::ExistingFile)->needs(oTarget);
  app.add_option("--requests", requests, "requests each client sends")
      ->check(conn_tools::integer(1, 100000))
      ->type_name("N")
      ->capture_default_str();
  app.add_option("--serve", serveSeconds,
                 "without a target: keep the service running this long after the demonstration (0: stop at once); "
                 "SIGINT or SIGTERM stops it earlier")
      ->check(conn_tools::integer(0, 86400))
      ->type_name("SECONDS")
      ->excludes(oTarget)
      ->capture_default_str();
  app.add_option("--timeout", timeoutSeconds,
                 "bound the wait for each reply (and the TLS handshake), in seconds; 0 for none")
      ->check(conn_tools::number(0, 86400))
      ->type_name("SEC")
      ->capture_default_str();
  int logLevel = 0;
  CLI::Option* oLog = app.add_option("--log-level", logLevel, "library log level on stderr, 0 none to 7 trace")
                          ->check(conn_tools::integer(0, 7))
                          ->type_name("N");
  app.footer("Exit status: 0 every reply checked (also: stopped by SIGINT or SIGTERM while serving), 1 connect\n"
             "failed, 3 a reply missing or wrong (also: none within --timeout), 4 the service could not start or the output could not be\n"
             "written, 6 cannot resolve, 7 TLS refused, 8 not an echo service, 64 usage error, 128+N stopped\n"
             "by signal N before every reply was checked.\n");
  conn_tools::parse(app, kTool, argc, argv);
  conn_tools::set_library_log_level(logLevel, oLog->count() > 0);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Conn_SSL_Connector::SetDefaultHandshakeTimeoutMs(
      timeoutSeconds > 0 ? std::max(1, static_cast<int>(timeoutSeconds * 1000)) : 0);

  if (!targetText.empty()) {
    conn_tools::Target target;
    std::string why = conn_tools::parse_target(targetText, target);
    if (!why.empty()) conn_tools::usage_error(kTool, "target: " + why);
    std::string numeric;
    why = conn_tools::resolve(target.host, numeric);
    if (!why.empty()) {
      std::fprintf(stderr, "%s: cannot resolve \"%s\": %s\n", kTool, target.host.c_str(), why.c_str());
      return conn_tools::EXIT_RESOLVE_FAILED;
    }
    // A --ca file without a readable certificate would otherwise show
    // only later, as a server that "cannot be verified".
    if (tls && !ca.empty() && Conn_SSL_Context::instance()->add_trusted_ca(ca.c_str()) != 0)
      conn_tools::usage_error(kTool, "--ca: \"" + ca + "\" holds no certificate that can be read (PEM)");
    if (tls) conn_tools::key_log_from_environment(kTool, Conn_SSL_Context::instance());
    int rc = tls ? run_client<Conn_SSLConnector>("TLS", target.host, target.port, Bsl_TNLToken::SEC_TYPE_SECURED,
                                                 requests, timeoutSeconds)
                 : run_client<Conn_PlainConnector>("plain TCP", target.host, target.port,
                                                   Bsl_TNLToken::SEC_TYPE_PLAIN, requests, timeoutSeconds);
    if (rc == 0) std::printf("all replies checked\n");
    if (conn_tools::output_failed(kTool) && rc == 0) rc = conn_tools::EXIT_GENERAL_ERROR;
    return rc;
  }

  // While it serves, SIGINT and SIGTERM end the wait (taken by sigtimedwait
  // below, so the service stops and the throwaway certificate is removed);
  // blocked before the service's threads start, so that none of them takes
  // the signal. One that comes during the demonstration stops it before
  // its next request (status 128 + the signal).
  sigset_t& stop = g_stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  g_stopBlocked = true;

  char dir[] = "/tmp/conn-echo-XXXXXX";
  if (!mkdtemp(dir)) {
    std::fprintf(stderr, "%s: cannot make a directory for the throwaway certificate: %s\n", kTool,
                 std::strerror(errno));
    return conn_tools::EXIT_GENERAL_ERROR;
  }
  std::string cert = std::string(dir) + "/cert.pem", key = std::string(dir) + "/key.pem";
  conn_tools::ThrowawayFiles throwaway{{cert, key}, dir};
  std::string why;
  if (!conn_tools::make_certificate(cert, key, &why)) {
    std::fprintf(stderr, "%s: cannot make the throwaway certificate: %s\n", kTool, why.c_str());
    return conn_tools::EXIT_GENERAL_ERROR;
  }
  Conn_Service service;
  service.RegisterHandler(kService, echo);
  if (service.SetCertificate(cert.c_str(), key.c_str()) != 0 || service.Listen("127.0.0.1", 0) != 0 ||
      service.ListenSecured("127.0.0.1", 0) != 0 || service.Start() != 0) {
    std::fprintf(stderr, "%s: cannot start the service\n", kTool);
    return conn_tools::EXIT_GENERAL_ERROR;
  }
  std::printf("echo service on 127.0.0.1: plain port %d, TLS port %d\n", service.GetPort(), service.GetSecuredPort());
  // The client trusts the throwaway certificate.
  Conn_SSL_Context::instance()->load_trusted_ca(cert.c_str());
  conn_tools::key_log_from_environment(kTool, Conn_SSL_Context::instance());
  int rc = run_client<Conn_PlainConnector>("plain TCP", "127.0.0.1", service.GetPort(), Bsl_TNLToken::SEC_TYPE_PLAIN,
                                           requests, timeoutSeconds);
  if (rc == 0)
    rc = run_client<Conn_SSLConnector>("TLS", "127.0.0.1", service.GetSecuredPort(), Bsl_TNLToken::SEC_TYPE_SECURED,
                                       requests, timeoutSeconds);
  int stoppedBy = 0;
  if (rc == kInterrupted) {
    timespec now{0, 0};
    stoppedBy = sigtimedwait(&stop, nullptr, &now);
    if (stoppedBy <= 0) stoppedBy = SIGINT;
    std::printf("signal %d, stopping before every reply was checked\n", stoppedBy);
  } else if (serveSeconds > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(serveSeconds);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timespec wait{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
      int sig = sigtimedwait(&stop, nullptr, &wait);
      if (sig > 0) {
        std::printf("signal %d, stopping\n", sig);
        break;
      }
      if (errno != EINTR) break;   // EAGAIN: the time is up
    }
  }
  service.Stop();
  std::printf("served %lld connections, refused %lld\n", service.GetServed(), service.GetRefused());
  if (stoppedBy) {
    conn_tools::output_failed(kTool);
    return 128 + stoppedBy;
  }
  if (rc == 0) std::printf("all replies checked\n");
  if (conn_tools::output_failed(kTool) && rc == 0) rc = conn_tools::EXIT_GENERAL_ERROR;
  return rc;
}
