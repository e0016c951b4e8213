// conn-ping: asks a server's ping service who it is and how good the line
// to it is, then runs the latency and bandwidth tests asked for.
//
// The host is resolved first. A failed TLS handshake is named from the
// library's record of it (certificate refused, the peer's alert); a connect
// that fails before that is looked at once more by the tool itself at the
// TCP level, so that the one line on stderr names the cause and the exit
// status tells the kind (see --help). Only a failure at the TCP level is
// retried; a TLS refusal or a wrong service is reported at once.
//
// --json prints one object (schema "conn-ping/1", documented in the
// README): a field the server did not send is null, a failure carries an
// "error" object with the exit status as its code.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "Conn/Conn_PingClient.h"
#include "Conn/Conn_PingService.h"
#include "Conn/Conn_SSL.h"
#include "Conn/Conn_Session.h"
#include "ToolCertificate.h"
#include "ToolCommon.h"
#include "ToolProbe.h"

using nlohmann::json;
using namespace conn_tools;

namespace {

const char* kTool = "conn-ping";

// A file-level variable because the callback receives only the round and its time, not the total.
// main sets it before each run that passes progress to the client, or the line would show a stale
// total.
unsigned int g_rounds = 0;
bool g_progress = false;

// A latency round, on a terminal only: the line is rewritten in place.
void progress(unsigned int round, double ms) {
  // Rounds arrive counted from 0, so the first of 10 shows as 1/10. The carriage return goes back
  // to the start of the line and no newline is written, so latencyReport has to end the line
  // before anything else is printed.
  if (g_progress) std::fprintf(stderr, "\r  latency round %u/%u: %.3f ms", round + 1, g_rounds, ms);
}

// Text the server sent, for a terminal: control bytes (an escape sequence
// could rewrite the operator's screen or title) are shown as \xNN; `keep`
// is one control byte left as it is (the PEM's line ends).
std::string printable(const std::string& text, char keep = 0) {
  std::string out;
  out.reserve(text.size());
  // The bytes are read as unsigned: where char is signed, a byte from 0x80 up would be negative,
  // fall below 0x20 and be escaped. As it is, UTF-8 text passes unchanged, and only 0x00 to 0x1f
  // and 0x7f are rewritten. ESC followed by "[2J" comes out as the visible text \x1b[2J.
  for (unsigned char c : text) {
    if ((c < 0x20 || c == 0x7f) && !(keep && c == static_cast<unsigned char>(keep))) {
      // Room for the backslash, the x, two hex digits and the terminating zero.
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Decimal megabits: 1,000,000 bytes in 0.5 s are 8,000,000 bits at 16,000,000 bit/s, so 16. A time
// of zero or less gives 0 rather than a division that would yield infinity or NaN.
double mbit(double bytes, double seconds) { return seconds > 0.0 ? bytes * 8.0 / seconds / 1e6 : 0.0; }

// The one failure a run reports. A code of EXIT_OK means none has been recorded, and kind and
// message are then empty.
struct Failure {
  int code = EXIT_OK;
  std::string kind, message;
};

}  // namespace

int main(int argc, char** argv) {
  // Default limits, used only to bound the option values below. The server being asked may have
  // been set up with others, so a value accepted here can still be turned down there.
  const Conn_PingService::Limits bounds;
  std::string targetText, ca;
  bool tls = false, connssl = false, asJson = false, transaction = false, certificate = false, pem = false;
  unsigned int latency = 0, sockets = 1;
  long long download = 0, upload = 0, window = 0;
  double timeout = 30;
  int retries = 3, retryPause = 2000, logLevel = 0;

  // CLI11 keeps references to the variables above and writes to them in parse, so they hold their
  // defaults until then. The option pointers are kept where the code later has to know whether an
  // option was given at all, which the value alone does not tell.
  CLI::App app("Asks a server's ping service who it is and runs latency and bandwidth tests.\n", kTool);
  setup(app, kTool);
  app.add_option("target", targetText, "the server: HOST:PORT, or [IPV6-ADDRESS]:PORT")->required();
  CLI::Option* oTls = app.add_flag("--tls", tls, "connect over TLS (the service's TLS port); with SSLKEYLOGFILE set, its secrets go to that file (NSS key log)");
  CLI::Option* oConnssl = app.add_flag("--connssl", connssl,
                                       "direct secured: start on the plain port with \"CONNSSL_\", then TLS");
  oTls->excludes(oConnssl);
  app.add_option("--ca", ca, "trust this certificate (PEM) for --tls and --connssl")->check(CLI::ExistingFile);
  CLI::Option* oCert = app.add_flag("--certificate", certificate,
                                    "ask for the server's certificate: subject, issuer, names, validity, SHA-256");
  app.add_flag("--pem", pem, "with --certificate: print the certificate's PEM as well")->needs(oCert);
  CLI::Option* oLatency = app.add_option("--latency", latency, "latency test with N rounds (default: none)")
                              ->check(integer(1, bounds.maxLatencyRounds))
                              ->type_name("N");
  CLI::Option* oDownload =
      app.add_option("--download", download, "download test expecting this bandwidth in bits (default: none)")
          ->check(integer(8, 8LL * bounds.maxDownloadBytes))
          ->type_name("BITS");
  CLI::Option* oUpload =
      app.add_option("--upload", upload, "upload test of this many bits; runs in a bandwidth transaction")
          ->check(integer(8, 8LL * Conn_PingClient::kMaxUploadSize))
          ->type_name("BITS");
  app.add_flag("--transaction", transaction, "run the selected latency, download and upload tests on one connection");
  app.add_option("--sockets", sockets,
                 "download over a multi-socket connection of N sockets (1 is the ordinary download); "
                 "without --download it expects 8388608 bits")
      ->check(integer(1, Conn_PingClient::kMaxSockets))
      ->type_name("N")
      ->capture_default_str();
  app.add_option("--timeout", timeout, "bound every response wait (the TLS handshake's too), in seconds; 0 for none")
      ->check(number(0, 86400))
      ->type_name("SEC")
      ->capture_default_str();
  CLI::Option* oWindow = app.add_option("--window", window, "receive window of the download tests, bytes")
                             ->check(integer(1, 0x7FFFFFFF))
                             ->type_name("BYTES");
  // Counts every attempt, the first included: the default of 3 means at most two pauses, and 1
  // means no retry.
  app.add_option("--retries", retries, "connect attempts when the TCP connection fails")
      ->check(integer(1, 10))
      ->type_name("N")
      ->capture_default_str();
  app.add_option("--retry-pause", retryPause, "pause between connect attempts, ms")
      ->check(integer(0, 60000))
      ->type_name("MS")
      ->capture_default_str();
  CLI::Option* oLog = app.add_option("--log-level", logLevel, "library log level on stderr, 0 none to 7 trace (default: none, or CONN_LOG_LEVEL)")
      ->check(integer(0, 7))
      ->type_name("N");
  app.add_flag("--json", asJson, "print one JSON object (schema \"conn-ping/1\") instead of the report");
  app.footer(exit_status_help());
  parse(app, kTool, argc, argv);

  Target target;
  std::string why = parse_target(targetText, target);
  if (!why.empty()) usage_error(kTool, "target: " + why);
  // Whether a test was asked for is taken from the option's count and not from its value.
  const bool hasLatency = oLatency->count() > 0, hasDownload = oDownload->count() > 0,
             hasUpload = oUpload->count() > 0;

  // Progress goes to stderr and only when that is a terminal, so a redirected stderr collects no
  // rewritten lines. With --json it is off in any case.
  g_progress = !asJson && isatty(STDERR_FILENO);
  // The library's own lines stay out of the way unless asked for: the
  // tool says what failed in one line.
  set_library_log_level(logLevel, oLog->count() > 0);
  // A --ca file without a readable certificate would otherwise show only
  // later, as a server that "cannot be verified".
  if ((tls || connssl) && !ca.empty() && Conn_SSL_Context::instance()->add_trusted_ca(ca.c_str()) != 0)
    usage_error(kTool, "--ca: \"" + ca + "\" holds no certificate that can be read (PEM)");
  if (tls || connssl) key_log_from_environment(kTool, Conn_SSL_Context::instance());
  // A direct secured start keeps the mode "plain", because it begins on the plain port; the
  // request for TLS travels in props instead. --tls and --connssl exclude each other, so the two
  // settings never both ask for TLS.
  const char* mode = tls ? "secure" : "plain";
  const Conn_PingClient::Properties props =
      connssl ? Bsl_TNLToken::Token_Prop_DirectSecured : Bsl_TNLToken::Token_Prop_None;
  const RWCString host(target.host.c_str());
  // A time-out below the clock's unit is still a bound: at least 1 ms for
  // the connect probe, 1 µs for the responses (0 would mean none).
  const int timeoutMs = timeout > 0 ? std::max(1, static_cast<int>(timeout * 1000)) : 30000;

  // The common keys are set before anything can fail, so an object printed after an early failure
  // has them too, with null where nothing was learned. The keys for the tests are added later, and
  // only for tests that ran.
  json out;
  out["schema"] = "conn-ping/1";
  out["target"] = target.text();
  out["host"] = target.host;
  out["port"] = target.port;
  out["address"] = nullptr;
  out["transport"] = tls ? "tls" : (connssl ? "connssl" : "plain");
  out["tls"] = tls;
  out["connssl"] = connssl;
  out["ping"] = nullptr;
  out["error"] = nullptr;
  Failure failure;
  // The first failure wins and later calls change nothing. Code further down can therefore report
  // what it sees without checking whether a more basic cause has already set the message and the
  // exit status.
  auto fail = [&](int code, const std::string& kind, const std::string& message) {
    if (failure.code != EXIT_OK) return;
    failure.code = code;
    failure.kind = kind;
    failure.message = message;
  };
  // The common way out from here on: it prints the failure line, completes and writes the JSON
  // object, and returns the exit status. A return from main that bypassed it would lose all three.
  auto finish = [&]() {
    if (failure.code != EXIT_OK) {
      std::fprintf(stderr, "%s: %s\n", kTool, failure.message.c_str());
      out["error"] = {{"code", failure.code}, {"kind", failure.kind}, {"message", failure.message}};
    }
    out["exit"] = failure.code;
    if (asJson) std::fputs(json_line(out).c_str(), stdout);
    // A report that could not be written (a full disk, a closed output) is
    // no success.
    errno = 0;
    // The stream's error flag also catches a write that failed earlier, when the flush itself may
    // succeed and leave errno at 0; the text is then "write error". A failed write turns only a
    // success into an error status, and an earlier failure keeps its own code.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      std::fprintf(stderr, "%s: cannot write the report: %s\n", kTool, errno ? std::strerror(errno) : "write error");
      if (failure.code == EXIT_OK) return static_cast<int>(EXIT_GENERAL_ERROR);
    }
    return failure.code;
  };

  std::string numeric;
  // An empty string means success, anything else is the reason. The numeric address is reported in
  // the JSON and is the one the TCP probe connects to, so the probe does no second lookup.
  why = resolve(target.host, numeric);
  if (!why.empty()) {
    fail(EXIT_RESOLVE_FAILED, "resolve", "cannot resolve \"" + target.host + "\": " + why);
    return finish();
  }
  out["address"] = numeric;

  Conn_PingClient client;
  client.SetOneTimeConnection(true);   // the tool retries, and only what may pass
  if (timeout > 0) {
    // Splits the seconds into whole seconds and microseconds: 2.5 becomes 2 and 500000. A value
    // such as 0.0000004 would give 0 and 0, which stands for no limit, so it is raised to 1
    // microsecond.
    long sec = static_cast<long>(timeout);
    long usec = static_cast<long>((timeout - sec) * 1e6);
    client.SetTimeOut(sec, sec == 0 && usec == 0 ? 1 : usec);
  }
  // The TLS handshake is a wait for the server's answer too: --timeout
  // bounds it (0: none) in place of the library's default.
  Conn_SSL_Connector::SetDefaultHandshakeTimeoutMs(timeout > 0 ? timeoutMs : 0);
  if (oWindow->count()) client.SetWindowSize(static_cast<int>(window));
  // Has to come before PingServer, since it adds to the request that call sends.
  if (certificate) client.AddCertificateRequest();

  Conn_ServerPingStatus st;
  Conn_PingResult pr = PING_GENERAL_ERROR;
  // The loop has no condition of its own. Each pass ends in a break, except when the TCP probe
  // fails with attempts left. On leaving, either pr is something other than PING_CONNECT_FAILED or
  // fail has been called.
  for (int attempt = 1;; ++attempt) {
    // Clears this thread's record, so that a TLS failure read after the call belongs to this
    // attempt and not to an earlier one.
    Conn_SSL_Failure::set_last_in_thread(Conn_SSL_Failure());
    pr = client.PingServer(host, target.port, st, mode, props);
    // Any other result means the connect stage is over, and it is sorted out after the loop, where
    // the ping object is built as well.
    if (pr != PING_CONNECT_FAILED) break;
    // The library's record of a failed TLS handshake: its cause, at once.
    const Conn_SSL_Failure tlsFailure = Conn_SSL_Failure::last_in_thread();
    // A direct secured start that the service broke off (no certificate
    // there) is a refused start, not a TLS verdict: only a deterministic
    // refusal counts as one.
    if ((tls && tlsFailure.failed()) || (connssl && tlsFailure.deterministic())) {
      fail(EXIT_TLS_FAILED, "tls", target.text() + ": TLS: " + tlsFailure.text());
      break;
    }
    int error = 0;
    // The client says only that the connect failed, so a bare TCP connect finds out at which
    // level. If this fails too, its error number supplies the message; if it succeeds, the port is
    // reachable and the fault lies in the session start, which a retry would not cure.
    int fd = tcp_connect(numeric, target.port, timeoutMs, error);
    if (fd < 0) {
      // With retries at 3, attempts 1 and 2 pause and go round again, and attempt 3 falls through
      // to the failure below.
      if (attempt < retries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(retryPause));
        continue;
      }
      fail(EXIT_CONNECT_FAILED, "connect", target.text() + ": " + error_text(error));
      break;
    }
    // The probe's descriptor is open here and no data is sent over it. Both branches close it, and
    // they differ only in what the successful connect says about the failure.
    if (tls) {
      ::close(fd);
      fail(EXIT_WRONG_SERVICE, "wrong-service", target.text() + ": TLS connected, but the session start failed");
    } else {
      ::close(fd);
      if (connssl)
        fail(EXIT_CONNECT_FAILED, "connect",
             target.text() + ": the direct secured start was refused or its TLS handshake failed");
      else
        fail(EXIT_WRONG_SERVICE, "wrong-service", target.text() + ": connected, but the session start failed");
    }
    break;
  }

  // Built for a failed ping too: result and result_text then carry the outcome, and the fields
  // about the server are null.
  json ping;
  ping["result"] = static_cast<int>(pr);
  ping["result_text"] = Conn_ServerPingStatus::PingResultAsString(pr);
  ping["reply_time_ms"] = json_number(st.GetReplyTime() * 1000.0);
  const bool answered = pr == PING_SUCCEEDED;
  // Keeps three cases apart: no answer or a field the server left out gives null, a field sent
  // empty gives an empty string, and otherwise the text is kept as sent. Escaping is left to the
  // terminal report.
  auto field = [&](Conn_ServerPingStatus::Field f, const RWCString& value) -> json {
    if (!answered || st.IsFieldAbsent(f)) return nullptr;
    return value.str();
  };
  ping["conn_version"] = answered ? json(version_string(st.GetServerConnVersion())) : json();
  ping["general_version"] = answered ? json(version_string(st.GetServerGeneralVersion())) : json();
  ping["grid_name"] = field(Conn_ServerPingStatus::FIELD_GRID_NAME, st.GetServerGridName());
  ping["node_name"] = field(Conn_ServerPingStatus::FIELD_NODE_NAME, st.GetServerNodeName());
  ping["ip"] = field(Conn_ServerPingStatus::FIELD_IP, st.GetServerIP());
  ping["fir_ae"] = field(Conn_ServerPingStatus::FIELD_FIR_AE, st.GetServerFirAE());
  ping["issuer"] = field(Conn_ServerPingStatus::FIELD_ISSUER, st.GetServerIssuer());
  CertificateInfo cert;
  // Stays null unless a certificate came. With --certificate the key "certificate" is then present
  // and null; without the option the key is missing altogether.
  json certJson;
  if (certificate && answered && !st.IsFieldAbsent(Conn_ServerPingStatus::FIELD_CERTIFICATE)) {
    std::string text = st.GetServerCertificate().str();
    cert = describe_certificate(text);
    // The text is kept even when it cannot be parsed. "parsed" is then false and the subject,
    // names and dates are left out, so a reader should test "parsed" before using them.
    certJson = {{"pem", text}, {"parsed", cert.ok}};
    if (cert.ok)
      certJson.update({{"subject", cert.subject},
                       {"issuer", cert.issuer},
                       {"names", cert.names},
                       {"not_before", cert.notBefore},
                       {"not_after", cert.notAfter},
                       {"sha256", cert.sha256}});
  }
  if (certificate) ping["certificate"] = certJson;
  out["ping"] = ping;

  // A failed connect has no branch here, because the loop has already recorded its cause.
  if (pr == PING_SEND_FAILED) {
    fail(EXIT_SEND_FAILED, "send", target.text() + ": the request could not be sent (the connection closed)");
  } else if (pr == PING_RESPONSE_FAILED) {
    int e = st.GetResponseError();
    // Tested before the error code, so that a wait which used up its time is named a time-out
    // whatever code came with it. The 5 percent allow for a measured time slightly under the
    // limit: with 30 s, anything from 28.5 s counts.
    if (timeout > 0 && st.GetReplyTime() >= timeout * 0.95) {
      char t[64];
      std::snprintf(t, sizeof t, "%g", timeout);
      fail(EXIT_RESPONSE_FAILED, "timeout", target.text() + ": no answer within " + t + " s");
    } else if (e == CONN_ERR_EOF || e == CONN_ERR_CMD_ID_MISMATCH || e == CONN_ERR_CMD_ID_MISSING) {
      fail(EXIT_WRONG_SERVICE, "wrong-service", target.text() + ": not a ping service: " +
                                                   conn_tools::response_problem(e, "--tls"));
    } else {
      fail(EXIT_RESPONSE_FAILED, "response", target.text() + ": " + conn_tools::response_problem(e, "--tls"));
    }
  } else if (pr == PING_GENERAL_ERROR || pr == PING_UNDEFINED_ERROR) {
    // The ping result's own number serves as the exit status here, so these two enum values are
    // part of what callers of the tool see.
    fail(pr, "general", target.text() + ": " + Conn_ServerPingStatus::PingResultAsString(pr));
  }

  // The report is printed only for an answered ping: a failure is the one
  // line on stderr.
  if (!asJson && answered) {
    std::printf("ping %s (%s): %s", target.text().c_str(),
                tls ? "TLS" : (connssl ? "direct secured: CONNSSL_ start, then TLS" : "plain TCP"),
                Conn_ServerPingStatus::PingResultAsString(pr));
    {
      std::printf(" in %.3f ms\n", st.GetReplyTime() * 1000.0);
      // Prints one field of the report, with "(not sent)" for null and "(empty)" for an empty
      // string, so the two can be told apart. The value must be a string or null, since get throws
      // for other JSON types.
      auto line = [](const char* name, const json& v) {
        std::string text = v.is_null() ? "(not sent)" : printable(v.get<std::string>());
        if (text.empty()) text = "(empty)";
        std::printf("  %-16s %s\n", name, text.c_str());
      };
      line("conn version", ping["conn_version"]);
      line("general version", ping["general_version"]);
      line("grid name", ping["grid_name"]);
      line("node name", ping["node_name"]);
      line("IP address", ping["ip"]);
      line("FIR AE", ping["fir_ae"]);
      line("issuer", ping["issuer"]);
      if (certificate) {
        if (certJson.is_null()) {
          std::printf("  certificate      (not sent)\n");
        } else if (!cert.ok) {
          std::printf("  certificate      (not a PEM certificate)\n");
        } else {
          std::printf("  certificate\n    subject        %s\n    issuer         %s\n", printable(cert.subject).c_str(),
                      printable(cert.issuer).c_str());
          std::string names;
          for (const auto& n : cert.names) names += (names.empty() ? "" : ", ") + printable(n);
          std::printf("    names          %s\n    valid          %s to %s\n    SHA-256        %s\n",
                      names.empty() ? "(none)" : names.c_str(), printable(cert.notBefore).c_str(),
                      printable(cert.notAfter).c_str(), cert.sha256.c_str());
        }
        if (pem && !certJson.is_null()) {
          // Trailing line ends and spaces are cut so that exactly one newline follows the block.
          // The newline is passed as the byte to keep, or the PEM would come out as one long line
          // with \x0a in it.
          std::string text = certJson["pem"].get<std::string>();
          while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
          std::printf("%s\n", printable(text, '\n').c_str());
        }
      }
    }
  }

  // Reads the figures from st, which the tests share, so it has to run before the next test is
  // started. The minimum, average and maximum are already in milliseconds, unlike GetReplyTime,
  // which is in seconds and is multiplied by 1000 where it is printed as such.
  auto latencyReport = [&](Conn_PingResult r, unsigned int rounds) {
    if (g_progress && rounds) std::fprintf(stderr, "\n");
    bool ok = r == PING_SUCCEEDED;
    if (asJson) {
      out["latency"] = {{"result", static_cast<int>(r)},
                        {"result_text", Conn_ServerPingStatus::PingResultAsString(r)},
                        {"rounds", rounds},
                        {"min_ms", ok ? json_number(st.GetMinReplyTime()) : json()},
                        {"avg_ms", ok ? json_number(st.GetAvgReplyTime()) : json()},
                        {"max_ms", ok ? json_number(st.GetMaxReplyTime()) : json()}};
    } else if (ok) {
      std::printf("latency (%u rounds): min %.3f ms, avg %.3f ms, max %.3f ms\n", rounds, st.GetMinReplyTime(),
                  st.GetAvgReplyTime(), st.GetMaxReplyTime());
    } else {
      std::printf("latency (%u rounds): %s\n", rounds, Conn_ServerPingStatus::PingResultAsString(r));
    }
  };
  // Takes the bytes and seconds as arguments because uploads and downloads have separate getters
  // in st. The name is both the JSON key and the label in the text report.
  auto bandwidthReport = [&](const char* name, Conn_PingResult r, unsigned int bytes, double seconds) {
    bool ok = r == PING_SUCCEEDED;
    if (asJson) {
      out[name] = {{"result", static_cast<int>(r)},
                   {"result_text", Conn_ServerPingStatus::PingResultAsString(r)},
                   {"bytes", ok ? json(bytes) : json()},
                   {"seconds", ok ? json_number(seconds) : json()},
                   {"mbit_per_s", ok ? json_number(mbit(bytes, seconds)) : json()}};
    } else if (ok) {
      std::printf("%s: %u bytes in %.6f s, %.1f Mbit/s\n", name, bytes, seconds, mbit(bytes, seconds));
    } else {
      std::printf("%s: %s\n", name, Conn_ServerPingStatus::PingResultAsString(r));
    }
  };
  // Turns a failed test into the "partial" exit status without stopping the run. The remaining
  // tests still go ahead, and the message names the first one that failed.
  auto note = [&](const char* test, Conn_PingResult r) {
    if (r != PING_SUCCEEDED)
      fail(EXIT_PARTIAL, "test", target.text() + ": " + test + " test failed: " +
                                     Conn_ServerPingStatus::PingResultAsString(r));
  };

  if (answered) {
    // An upload runs in a transaction even without --transaction, but then it is the only test in
    // it. With --upload and --latency 5, the transaction carries the upload alone and the latency
    // test follows in its own call; adding --transaction puts both into this one.
    if (transaction || hasUpload) {
      Conn_PingTransactionParams p;
      if (hasUpload) p.tests |= BANDWIDTH_TRANSACTION_UPLOAD, p.upload_expected_bandwidth = static_cast<unsigned>(upload);
      if (transaction && hasDownload)
        p.tests |= BANDWIDTH_TRANSACTION_DOWNLOAD, p.download_expected_bandwidth = static_cast<unsigned>(download);
      if (transaction && hasLatency) p.tests |= BANDWIDTH_TRANSACTION_LATENCY, p.latency_num_tests = latency;
      g_rounds = p.latency_num_tests;
      p.latency_callback = progress;
      // --transaction with no test selected leaves the mask at 0, and nothing is sent.
      if (p.tests != 0) {
        if (g_progress) std::fprintf(stderr, "  running the bandwidth transaction...\n");
        Conn_PingResult r = client.CheckBandwidthTransaction(host, target.port, p, st, mode, props);
        note("transaction", r);
        // The transaction has one result for all its tests, so each report below gets the same r
        // and differs only in its figures. If the transaction fails, every selected test is shown
        // as failed.
        if (p.tests & BANDWIDTH_TRANSACTION_UPLOAD) bandwidthReport("upload", r, st.GetUploadDataSize(), st.GetUploadReplyTime());
        if (p.tests & BANDWIDTH_TRANSACTION_DOWNLOAD) bandwidthReport("download", r, st.GetDataSize(), st.GetReplyTime());
        if (p.tests & BANDWIDTH_TRANSACTION_LATENCY) latencyReport(r, p.latency_num_tests);
      }
    }
    if (sockets > 1) {
      // The fallback of 8388608 bits is 1048576 bytes, or 1 MiB. This branch takes the place of
      // the ordinary download test, which runs only with a single socket.
      unsigned int expected = hasDownload ? static_cast<unsigned>(download) : 8388608u;
      if (g_progress) std::fprintf(stderr, "  running the download test over %u sockets...\n", sockets);
      Conn_PingResult r = client.CheckBandwidthMultiSocket(host, target.port, expected, static_cast<int>(sockets), st,
                                                           mode, props);
      note("download", r);
      bandwidthReport("download", r, st.GetDataSize(), st.GetReplyTime());
    } else if (!transaction && hasDownload) {
      if (g_progress) std::fprintf(stderr, "  running the download test...\n");
      Conn_PingResult r = client.CheckBandwidth(host, target.port, static_cast<unsigned>(download), st, mode, props);
      note("download", r);
      bandwidthReport("download", r, st.GetDataSize(), st.GetReplyTime());
    }
    // Skipped under --transaction, where the latency rounds have already run as part of the
    // transaction.
    if (!transaction && hasLatency) {
      g_rounds = latency;
      Conn_PingResult r = client.CheckLatency(host, target.port, g_rounds, st, progress, mode, props);
      note("latency", r);
      latencyReport(r, g_rounds);
    }
  }
  return finish();
}
