// conn-pingd: runs the ping service on an address and port, over plain TCP
// and, with a certificate, over TLS (the plain port also takes direct
// secured "CONNSSL_" starts when a certificate is loaded). Logs go to
// standard error; SIGINT or SIGTERM stops it cleanly.
//
// Options and settings keys: conn-pingd --help. Prints "conn-pingd
// listening on ADDRESS plain PORT tls PORT" once ready.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "Bsl/Bsl_LogFile.h"
#include "ToolCertificate.h"
#include "ToolCommon.h"
#include "Conn/Conn_PingService.h"
#include "Conn/Conn_Service.h"

namespace {

const char* kTool = "conn-pingd";

// Reads the whole file into memory. A file that cannot be opened gives an empty string, the same
// as an empty file, so a caller cannot tell the two apart.
std::string read_text(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1", cert, key, selfSigned, settings;
  // For both ports -1 means not listening and 0 lets the system choose. By default there is a
  // plain port on any free number and no TLS port.
  int port = 0, tlsPort = -1, logLevel = 3;
  // The service's bounds start at the library's defaults.
  Conn_Service::Options options;

  CLI::App app("Runs the ping service over plain TCP and, with a certificate, over TLS.\n", kTool);
  conn_tools::setup(app, kTool);
  app.add_option("--address", address, "listen address (IPv4 or IPv6)")->capture_default_str();
  app.add_option("--port", port, "plain port, 0 for any free one, -1 for none")
      ->check(conn_tools::integer(-1, 65535))
      ->type_name("P")
      ->capture_default_str();
  app.add_option("--tls-port", tlsPort, "TLS port, 0 for any free one; needs a certificate (default: none)")
      ->check(conn_tools::integer(0, 65535))
      ->type_name("P");
  CLI::Option* oCert = app.add_option("--cert", cert, "certificate chain (PEM)")->check(CLI::ExistingFile);
  CLI::Option* oKey = app.add_option("--key", key, "private key (PEM)")->check(CLI::ExistingFile);
  // Each of the two requires the other, so a certificate never comes without its key. Because
  // --self-signed excludes --cert, it rules out --key as well.
  oCert->needs(oKey);
  oKey->needs(oCert);
  app.add_option("--self-signed", selfSigned,
                 "make a throwaway certificate for 127.0.0.1 and localhost and write it to FILE for clients to trust")
      ->type_name("FILE")
      ->excludes(oCert);
  app.add_option("--settings", settings, "identity and bounds, \"key = value\" lines (see below)")
      ->check(CLI::ExistingFile);
  // The bounds are written straight into options by the parser, so parsing has to be complete
  // before the service is constructed from it.
  app.add_option("--max-connections", options.maxConnections, "established sessions served at once")
      ->check(conn_tools::integer(1, 100000))
      ->type_name("N")
      ->capture_default_str();
  app.add_option("--handshake-timeout", options.handshakeTimeoutMs,
                 "milliseconds a connection has from its accept to finish its whole handshake")
      ->check(conn_tools::integer(100, 600000))
      ->type_name("MS")
      ->capture_default_str();
  app.add_option("--max-handshakes", options.maxHandshakes, "connections in their handshake at once")
      ->check(conn_tools::integer(1, 100000))
      ->type_name("N")
      ->capture_default_str();
  app.add_option("--max-handshakes-per-peer", options.maxHandshakesPerPeer,
                 "of them from one peer address")
      ->check(conn_tools::integer(1, 100000))
      ->type_name("N")
      ->capture_default_str();
  app.add_option("--listen-backlog", options.listenBacklog, "listen backlog, 0 for the system's maximum")
      ->check(conn_tools::integer(0, 1000000))
      ->type_name("N")
      ->capture_default_str();
  std::string keyLog;
  // FILE may be left out, so an empty keyLog does not mean the option is absent. The code below
  // asks for the option's count instead.
  CLI::Option* oKeyLog =
      app.add_option("--key-log", keyLog,
                     "append the TLS secrets of every connection to FILE (NSS key log, a private file); "
                     "without FILE: $SSLKEYLOGFILE. Off unless given: the variable alone never turns it on")
          ->expected(0, 1)
          ->type_name("[FILE]");
  app.add_option("--log-level", logLevel, "library log level on stderr, 0 none to 7 trace")
      ->check(conn_tools::integer(0, 7))
      ->type_name("N")
      ->capture_default_str();
  app.footer(
      "Settings keys: grid_name host_name host_ip fir_ae issuer certificate_file string_data\n"
      "binary_data_file max_download_bytes max_upload_bytes max_latency_rounds max_wait_ms idle_timeout_ms\n"
      "max_sockets.\n"
      "Prints \"conn-pingd listening on ADDRESS plain PORT tls PORT\" once ready (-1: not listening);\n"
      "SIGINT or SIGTERM stops it.\n"
      "Exit status: 0 stopped by a signal, 1 cannot start (certificate, listen), 64 usage error.\n");
  conn_tools::parse(app, kTool, argc, argv, 1);
  conn_tools::set_library_log_level(logLevel, true);

  // A log or output reader that goes away (a closed pipe on stderr or
  // stdout) must not end the service: its writes fail instead.
  signal(SIGPIPE, SIG_IGN);
  // The stop signals are taken by sigwait below, not by any thread.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Must come before any thread is started, since new threads inherit the mask. A thread with
  // these signals unblocked could receive one, and the default action would end the process
  // without the orderly stop. sigwait also needs them blocked.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // Declared before the service it is registered with. Locals are destroyed in reverse order, so
  // the service goes first and never outlives this object.
  Conn_PingService ping;
  std::string error;
  // Loaded ahead of the service, because the idle time-out copied into options further down may
  // come from this file.
  if (!settings.empty() && ping.LoadSettings(settings.c_str(), error) != 0) {
    std::fprintf(stderr, "conn-pingd: settings: %s\n", error.c_str());
    return 64;
  }
  std::string keyFile;
  conn_tools::ThrowawayFiles throwaway;
  // From here on a self-signed certificate is handled like one given with --cert, since cert and
  // key are pointed at the new files. Only the key is listed for removal; the certificate stays
  // for clients to trust.
  if (!selfSigned.empty()) {
    keyFile = selfSigned + ".key";
    std::string why;
    if (!conn_tools::make_certificate(selfSigned, keyFile, &why)) {
      std::fprintf(stderr, "conn-pingd: cannot make the throwaway certificate %s: %s\n", selfSigned.c_str(),
                   why.c_str());
      return 1;
    }
    throwaway.files.push_back(keyFile);   // ours now: removed however the tool ends
    cert = selfSigned;
    key = keyFile;
    // Asking for a throwaway certificate implies wanting TLS, so without --tls-port any free port
    // is taken.
    if (tlsPort < 0) tlsPort = 0;
  }
  // A send that makes no progress fails after the same idle time as the
  // ping service's reads.
  options.idleTimeoutMs = ping.GetLimits().idleTimeoutMs;
  Conn_Service service(options);
  ping.Register(service);
  if (!cert.empty()) {
    if (service.SetCertificate(cert.c_str(), key.c_str()) != 0) {
      std::fprintf(stderr, "conn-pingd: cannot load the certificate %s and key %s\n", cert.c_str(), key.c_str());
      return 1;
    }
    // A certificate named in the settings takes precedence. Otherwise the identity gets the text
    // of the chain the service itself uses.
    if (ping.GetIdentity().certificate.empty()) ping.GetIdentity().certificate = read_text(cert);
    if (oKeyLog->count() > 0) {
      // A FILE on the command line wins over the variable. If the variable is unset or empty too,
      // keyLog stays empty and the run ends as a usage error.
      if (keyLog.empty()) {
        const char* env = std::getenv("SSLKEYLOGFILE");
        keyLog = env ? env : "";
      }
      if (keyLog.empty()) {
        std::fprintf(stderr, "conn-pingd: --key-log without FILE needs SSLKEYLOGFILE\n");
        return 64;
      }
      if (service.SetKeyLogFile(keyLog.c_str()) != 0) {
        std::fprintf(stderr, "conn-pingd: --key-log: cannot write %s (it must be a private file of this user)\n",
                     keyLog.c_str());
        return 1;
      }
      std::fprintf(stderr, "conn-pingd: the TLS secrets of every connection are written to %s\n", keyLog.c_str());
    }
  } else if (tlsPort >= 0) {
    std::fprintf(stderr, "conn-pingd: --tls-port needs --cert and --key, or --self-signed\n");
    return 64;
  }
  // Covers the run without a certificate, where the block above that handles the key log is
  // skipped and the option would otherwise be ignored in silence.
  if (cert.empty() && oKeyLog->count() > 0) {
    std::fprintf(stderr, "conn-pingd: --key-log needs --cert and --key, or --self-signed (no TLS without them)\n");
    return 64;
  }
  if (port < 0 && tlsPort < 0) {
    std::fprintf(stderr, "conn-pingd: --port -1 without --tls-port: nothing to listen on\n");
    return 64;
  }
  // Looked up here so that a bad address gets a message of its own instead of a listen error.
  // Listen is still given the address as it was typed.
  std::string numeric, why = conn_tools::resolve(address, numeric);
  if (!why.empty()) {
    std::fprintf(stderr, "conn-pingd: cannot resolve \"%s\": %s\n", address.c_str(), why.c_str());
    return 1;
  }
  // Cleared so that a value left by an earlier call is not printed as the reason. If the listen
  // fails without setting it, the message says "refused".
  errno = 0;
  if (port >= 0 && service.Listen(address.c_str(), port) != 0) {
    std::fprintf(stderr, "conn-pingd: cannot listen on %s port %d: %s\n", address.c_str(), port,
                 errno ? std::strerror(errno) : "refused");
    return 1;
  }
  // Cleared again, since the plain listen may have left a value behind even though it succeeded.
  errno = 0;
  if (tlsPort >= 0 && service.ListenSecured(address.c_str(), tlsPort) != 0) {
    std::fprintf(stderr, "conn-pingd: cannot listen on %s TLS port %d: %s\n", address.c_str(), tlsPort,
                 errno ? std::strerror(errno) : "refused");
    return 1;
  }
  if (service.Start() != 0) {
    std::fprintf(stderr, "conn-pingd: cannot start the service\n");
    return 1;
  }
  // The ports are asked of the service, not taken from the options: with port 0 the real number is
  // known only after the bind. A port that was not asked for is shown as -1.
  std::printf("conn-pingd listening on %s plain %d tls %d\n", address.c_str(), port >= 0 ? service.GetPort() : -1,
              tlsPort >= 0 ? service.GetSecuredPort() : -1);
  // Output to a pipe or file is buffered, so without the flush a script waiting for this line
  // would not see it while the service runs.
  std::fflush(stdout);
  int sig = 0;
  // The main thread sleeps here for the whole life of the service and wakes with the signal's
  // number, such as 2 for SIGINT or 15 for SIGTERM.
  sigwait(&stop, &sig);
  std::fprintf(stderr, "conn-pingd: signal %d, stopping\n", sig);
  service.Stop();
  // Read after Stop, so the totals take in what was served up to the end. The request count is an
  // atomic, hence the load before it is passed to printf.
  std::printf("conn-pingd stopped: %lld connections served, %lld refused, %lld requests\n", service.GetServed(),
              service.GetRefused(), ping.GetCounters().requests.load());
  return 0;
}
