// conn-pingd: runs the ping service on an address and port, over plain TCP
// and, with a certificate, over TLS (the plain port also takes direct
// secured "CONNSSL_" starts when a certificate is loaded). Logs go to
// standard error; SIGINT or SIGTERM stops it cleanly.
//
// Usage: conn-pingd [options]
//   --address A          listen address (127.0.0.1)
//   --port P             plain port, 0 for any (0); -1 for none
//   --tls-port P         TLS port, 0 for any; needs a certificate (none)
//   --cert FILE --key FILE   certificate chain and private key (PEM)
//   --self-signed FILE   make a throwaway certificate for 127.0.0.1 and
//                        localhost and write it to FILE for clients to trust
//   --settings FILE      identity and bounds ("key = value", see below)
//   --max-connections N  connections served at once (64)
//   --log-level N        library log level (3)
// Settings keys: grid_name host_name host_ip fir_ae issuer certificate_file
// string_data binary_data_file max_download_bytes max_upload_bytes
// max_latency_rounds max_wait_ms idle_timeout_ms.
// Prints "conn-pingd listening on ADDRESS plain PORT tls PORT" once ready.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "Bsl/Bsl_LogFile.h"
#include "ToolCertificate.h"
#include "Conn/Conn_PingService.h"
#include "Conn/Conn_Service.h"

namespace {

void usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s [--address A] [--port P] [--tls-port P] [--cert FILE --key FILE] [--self-signed FILE]\n"
               "          [--settings FILE] [--max-connections N] [--log-level N]\n",
               self);
}


std::string read_text(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1", cert, key, selfSigned, settings;
  int port = 0, tlsPort = -1, maxConnections = 64, logLevel = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    std::string v;
    bool ok = true;
    if (a == "--address") ok = value(address);
    else if (a == "--port") ok = value(v) && (port = std::atoi(v.c_str()), true);
    else if (a == "--tls-port") ok = value(v) && (tlsPort = std::atoi(v.c_str()), true);
    else if (a == "--cert") ok = value(cert);
    else if (a == "--key") ok = value(key);
    else if (a == "--self-signed") ok = value(selfSigned);
    else if (a == "--settings") ok = value(settings);
    else if (a == "--max-connections") ok = value(v) && (maxConnections = std::atoi(v.c_str())) > 0;
    else if (a == "--log-level") ok = value(v) && (logLevel = std::atoi(v.c_str()), true);
    else ok = false;
    if (!ok) {
      usage(argv[0]);
      return 64;
    }
  }
  if (logLevel >= 0) Bsl_LogFile::Instance().SetLogLevel(554, logLevel);

  // The stop signals are taken by sigwait below, not by any thread.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  Conn_PingService ping;
  std::string error;
  if (!settings.empty() && ping.LoadSettings(settings.c_str(), error) != 0) {
    std::fprintf(stderr, "conn-pingd: settings: %s\n", error.c_str());
    return 64;
  }
  std::string keyFile;
  if (!selfSigned.empty()) {
    keyFile = selfSigned + ".key";
    if (!conn_tools::make_certificate(selfSigned, keyFile)) {
      std::fprintf(stderr, "conn-pingd: cannot make the throwaway certificate %s\n", selfSigned.c_str());
      return 1;
    }
    cert = selfSigned;
    key = keyFile;
    if (tlsPort < 0) tlsPort = 0;
  }
  Conn_Service::Options options;
  options.maxConnections = maxConnections;
  Conn_Service service(options);
  ping.Register(service);
  if (!cert.empty()) {
    if (service.SetCertificate(cert.c_str(), key.c_str()) != 0) {
      std::fprintf(stderr, "conn-pingd: cannot load the certificate %s and key %s\n", cert.c_str(), key.c_str());
      return 1;
    }
    if (ping.GetIdentity().certificate.empty()) ping.GetIdentity().certificate = read_text(cert);
  } else if (tlsPort >= 0) {
    std::fprintf(stderr, "conn-pingd: --tls-port needs --cert and --key, or --self-signed\n");
    return 64;
  }
  if ((port >= 0 && service.Listen(address.c_str(), port) != 0) ||
      (tlsPort >= 0 && service.ListenSecured(address.c_str(), tlsPort) != 0) || service.Start() != 0) {
    std::fprintf(stderr, "conn-pingd: cannot listen on %s\n", address.c_str());
    return 1;
  }
  std::printf("conn-pingd listening on %s plain %d tls %d\n", address.c_str(), port >= 0 ? service.GetPort() : -1,
              tlsPort >= 0 ? service.GetSecuredPort() : -1);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  std::fprintf(stderr, "conn-pingd: signal %d, stopping\n", sig);
  service.Stop();
  std::printf("conn-pingd stopped: %lld connections served, %lld refused, %lld requests\n", service.GetServed(),
              service.GetRefused(), ping.GetCounters().requests.load());
  if (!keyFile.empty()) std::remove(keyFile.c_str());
  return 0;
}
