// What the command-line tools share: the command line (CLI11) with checked
// values and usage errors that name the argument, the version text, HOST:PORT
// targets (IPv6 as [::1]:PORT) and their resolution, JSON output valid for
// any bytes, and the exit statuses.
//
// A usage error prints one line "TOOL: ARGUMENT: WHY" and a hint to stderr
// and exits 64; --help prints every option with its default to stdout and
// exits 0.
#ifndef CONN_TOOL_COMMON_H
#define CONN_TOOL_COMMON_H

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "Bsl/Bsl_LogFile.h"
#include "Bsl/Bsl_Version.h"
#include "Conn/Conn_RealSession.h"
#include "Conn/Conn_SSL.h"

#ifndef CONN_TOOLS_VERSION
#define CONN_TOOLS_VERSION "unknown"
#endif

namespace conn_tools {

// Exit statuses. 0 to 5 are the ping client's results (Conn_PingResult),
// which scripts rely on; 6 to 9 tell the causes the tool finds itself.
enum Exit {
  EXIT_OK = 0,
  EXIT_CONNECT_FAILED = 1,    // the TCP connection (or the direct secured start) failed
  EXIT_SEND_FAILED = 2,       // the request could not be sent
  EXIT_RESPONSE_FAILED = 3,   // the response was not read; also no answer in time
  EXIT_GENERAL_ERROR = 4,     // no connector, or another failure
  EXIT_NOT_AVAILABLE = 5,     // the ping client's undefined result
  EXIT_RESOLVE_FAILED = 6,    // the host name does not resolve
  EXIT_TLS_FAILED = 7,        // TLS refused: certificate verification or handshake
  EXIT_WRONG_SERVICE = 8,     // connected, but the peer is not the expected service
  EXIT_PARTIAL = 9,           // the ping succeeded, a test after it failed
  EXIT_USAGE = 64
};

// The text of the exit statuses, for --help.
inline const char* exit_status_help() {
  return "Exit status:\n"
         "  0   success\n"
         "  1   connect failed (connection refused, unreachable, timed out; direct secured start refused)\n"
         "  2   request not sent\n"
         "  3   response not read (also: no answer within --timeout)\n"
         "  4   general error (also: the report could not be written)\n"
         "  5   not available\n"
         "  6   cannot resolve the host name\n"
         "  7   TLS refused: certificate verification or handshake failed\n"
         "  8   wrong service: the peer accepted the connection but is not the service asked for\n"
         "  9   partial failure: the ping succeeded, a test after it failed\n"
         "  64  usage error\n";
}

inline std::string version_string(const Bsl_Version& v) {
  char* t = v.ToString();
  std::string s = t ? t : "";
  delete[] t;
  return s;
}

// --version: the tool's, the library's and the wire versions.
inline std::string version_text(const char* tool) {
  return std::string(tool) + " " + CONN_TOOLS_VERSION + "\n" + "library: conn " +
         version_string(Conn_RealSession::GetMyConnVersion()) + ", general version " +
         version_string(Conn_RealSession::GetMyGeneralVersion()) + "\n" +
         "wire: prologue \"CONNECT_\" (direct secured \"CONNSSL_\"), byte order 'L', element header 12 bytes, "
         "session header \"CONN_SESSION_HDR\", ping requests 1-10; capture \"Conn Sniffer ver 2.1.0\"\n";
}

// ==== Checked values ====

// A whole number in [lo, hi]; the message names the value and the range.
inline CLI::Validator integer(long long lo, long long hi) {
  return CLI::Validator(
      [lo, hi](std::string& s) -> std::string {
        errno = 0;
        char* end = nullptr;
        long long v = std::strtoll(s.c_str(), &end, 10);
        if (s.empty() || !end || *end != '\0' || std::isspace(static_cast<unsigned char>(s[0])))
          return "\"" + s + "\" is not a whole number";
        if (errno == ERANGE || v < lo || v > hi)
          return "\"" + s + "\" is out of range (" + std::to_string(lo) + " to " + std::to_string(hi) + ")";
        return std::string();
      },
      std::to_string(lo) + ".." + std::to_string(hi));
}

// A number in [lo, hi].
inline CLI::Validator number(double lo, double hi) {
  char range[64];
  std::snprintf(range, sizeof range, "%g..%g", lo, hi);
  std::string r = range;
  return CLI::Validator(
      [lo, hi, r](std::string& s) -> std::string {
        char* end = nullptr;
        double v = std::strtod(s.c_str(), &end);
        if (s.empty() || !end || *end != '\0' || !std::isfinite(v) || std::isspace(static_cast<unsigned char>(s[0])))
          return "\"" + s + "\" is not a number";
        if (v < lo || v > hi) return "\"" + s + "\" is out of range (" + r + ")";
        return std::string();
      },
      r);
}

// ==== Targets ====

struct Target {
  std::string host;   // without the brackets of an IPv6 address
  int port = 0;
  std::string text() const { return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port); }
};

// HOST:PORT or [IPV6]:PORT; an empty string when it parses, else why not.
inline std::string parse_target(const std::string& s, Target& t) {
  std::string host, port;
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string::npos) return "\"" + s + "\": no closing ']' after the IPv6 address";
    host = s.substr(1, close - 1);
    if (close + 1 >= s.size() || s[close + 1] != ':') return "\"" + s + "\" has no port (write [ADDRESS]:PORT)";
    port = s.substr(close + 2);
  } else {
    size_t colon = s.rfind(':');
    if (colon == std::string::npos) return "\"" + s + "\" has no port (write HOST:PORT)";
    host = s.substr(0, colon);
    if (host.find(':') != std::string::npos) return "\"" + s + "\": write an IPv6 address as [ADDRESS]:PORT";
    port = s.substr(colon + 1);
  }
  if (host.empty()) return "\"" + s + "\" has no host";
  std::string p = port;
  std::string why = integer(1, 65535)(p);
  if (!why.empty()) return "port " + why;
  t.host = host;
  t.port = std::atoi(port.c_str());
  return std::string();
}

// Resolves `host`: an empty string on success (`numeric` then holds the
// first address), else the resolver's reason.
inline std::string resolve(const std::string& host, std::string& numeric) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
  char text[NI_MAXHOST] = "";
  getnameinfo(res->ai_addr, res->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
  numeric = text;
  freeaddrinfo(res);
  return std::string();
}

// ==== Output ====

// One line of JSON, valid whatever bytes the strings hold: text that is not
// UTF-8 has its faulty bytes replaced by U+FFFD, and everything outside
// ASCII is written as \u escapes.
template <class Json>
std::string json_line(const Json& j) {
  return j.dump(-1, ' ', true, Json::error_handler_t::replace) + "\n";
}

// A finite number, or null.
inline nlohmann::json json_number(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(); }

// The start of a command line: --version and the help layout. Options with
// a default show it in --help through capture_default_str().
inline void setup(CLI::App& app, const char* tool) {
  app.set_version_flag("--version", [tool]() { return version_text(tool); }, "print the tool's, the library's and the wire versions");
  app.get_formatter()->column_width(34);
}

// Whether what was printed to stdout failed to reach it (a full disk, a
// closed output): then one line on stderr says so. Output that was lost is
// no success.
inline bool output_failed(const char* tool) {
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return false;
  std::fprintf(stderr, "%s: cannot write to standard output: %s\n", tool, errno ? std::strerror(errno) : "write error");
  return true;
}

// Parses; on --help or --version prints to stdout and exits 0 (or
// `outputFailed` when that text could not be written), on a usage error
// prints "TOOL: WHAT" to stderr and exits 64.
inline void parse(CLI::App& app, const char* tool, int argc, char** argv, int outputFailed = EXIT_GENERAL_ERROR) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    std::exit(output_failed(tool) ? outputFailed : EXIT_OK);
  } catch (const CLI::CallForAllHelp&) {
    std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
    std::exit(output_failed(tool) ? outputFailed : EXIT_OK);
  } catch (const CLI::CallForVersion& e) {
    std::fputs(e.what(), stdout);
    std::exit(output_failed(tool) ? outputFailed : EXIT_OK);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "%s: %s\n%s: see %s --help\n", tool, e.what(), tool, tool);
    std::exit(EXIT_USAGE);
  }
}

// The library's log level on stderr: `level` when the option was given,
// else off unless CONN_LOG_LEVEL asks for messages, so that a failure shows
// as the tool's one line.
inline void set_library_log_level(int level, bool given) {
  if (!given && (std::getenv("CONN_LOG_LEVEL") || std::getenv("CONN_LOG_LEVELS"))) return;
  for (int module : {554, 230, 197, 17}) Bsl_LogFile::Instance().SetLogLevel(module, given ? level : 0);
}

// SSLKEYLOGFILE, for decrypting a recorded run: the secrets of the TLS
// connections made from `context` are appended to the named file (a
// private file of this user), with one line on stderr saying so. Nothing
// when the variable is unset or empty.
inline void key_log_from_environment(const char* tool, Conn_SSL_Context* context) {
  const char* path = std::getenv("SSLKEYLOGFILE");
  if (!path || !*path || !context) return;
  std::string why;
  if (context->set_key_log_file(path, &why) == 0)
    std::fprintf(stderr, "%s: SSLKEYLOGFILE: the TLS secrets of this run are written to %s\n", tool, path);
  else
    std::fprintf(stderr, "%s: SSLKEYLOGFILE: no key log: %s\n", tool, why.c_str());
}

[[noreturn]] inline void usage_error(const char* tool, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n%s: see %s --help\n", tool, what.c_str(), tool, tool);
  std::exit(EXIT_USAGE);
}

}  // namespace conn_tools

#endif
