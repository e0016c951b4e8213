// conn-echo: an echo service and its client. It starts the service on
// 127.0.0.1 (plain TCP and TLS, the TLS side with a throwaway certificate
// made at start), connects to it over both, sends request forms with a
// number, a text and a binary block, checks every reply and prints what
// happened. Exits non-zero when anything went wrong.
//
// Usage: conn-echo [--requests N] [--serve SECONDS]
//   --serve keeps the service running for SECONDS after the demonstration
//   and prints its ports, for trying other clients against it.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ToolCertificate.h"
#include "Conn/Conn_ConnectorSecured.h"
#include "Conn/Conn_ConnectorT.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_SSL.h"
#include "Conn/Conn_Service.h"

namespace {

const char* kService = "ECHO_SERVICE";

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

int exchange(Conn_Connector& c, int requests) {
  std::vector<char> block(100000);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
  for (int i = 0; i < requests; ++i) {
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
    Conn_Form rep(&c, CONN_INPUT, "PING_RES", st);
    if (st != 0) return -1;
    Conn_AppReader* r = rep.GetReader();
    unsigned number = 0;
    RWCString back;
    std::vector<char> got(block.size());
    unsigned long long length = 0;
    if (r->ReadU32Value(Conn_ElementConn_PingRequestType, number) != 0 || number != static_cast<unsigned>(i) + 1 ||
        r->ReadStringValue(Conn_ElementConn_PingGenericStringData, back) != 0 || back.str() != text ||
        r->ReadBinaryValueIntoBuff(Conn_ElementConn_PingGenericBinaryData, got.data(), length, got.size()) != 0 ||
        got != block) {
      std::printf("  client: reply %d differs from the request\n", i);
      return -1;
    }
  }
  return 0;
}


template <class Connector>
int run_client(const char* what, int port, Bsl_TNLToken::SEC_TYPE security, int requests) {
  Bsl_TNLToken token(RWCString("demo-grid"), Bsl_TNLToken::LINE_SPEED_FAST, security, Bsl_TNLToken::Token_Prop_None,
                     false, RWCString("demo-grid"), RWCString("127.0.0.1"), port, port);
  token.SetRequestedService(kService);
  Connector c(token);
  c.SetOneTimeConnection();
  auto t0 = std::chrono::steady_clock::now();
  if (c.Connect(kService, "CONNECT_") != 0) {
    std::printf("  client (%s): connect failed\n", what);
    return -1;
  }
  int rc = exchange(c, requests);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  c.DisConnect();
  if (rc == 0)
    std::printf("  client (%s): %d requests of 100 KB answered and checked in %.1f ms\n", what, requests, ms);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  int requests = 5;
  int serveSeconds = 0;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--requests") && i + 1 < argc) requests = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--serve") && i + 1 < argc) serveSeconds = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: %s [--requests N] [--serve SECONDS]\n", argv[0]);
      return 2;
    }
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  char dir[] = "/tmp/conn-echo-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::string cert = std::string(dir) + "/cert.pem", key = std::string(dir) + "/key.pem";
  if (!conn_tools::make_certificate(cert, key)) {
    std::fprintf(stderr, "cannot make the throwaway certificate\n");
    return 1;
  }
  Conn_Service service;
  service.RegisterHandler(kService, echo);
  if (service.SetCertificate(cert.c_str(), key.c_str()) != 0 || service.Listen("127.0.0.1", 0) != 0 ||
      service.ListenSecured("127.0.0.1", 0) != 0 || service.Start() != 0) {
    std::fprintf(stderr, "cannot start the service\n");
    return 1;
  }
  std::printf("echo service on 127.0.0.1: plain port %d, TLS port %d\n", service.GetPort(), service.GetSecuredPort());
  // The client trusts the throwaway certificate.
  Conn_SSL_Context::instance()->load_trusted_ca(cert.c_str());
  int rc = run_client<Conn_PlainConnector>("plain TCP", service.GetPort(), Bsl_TNLToken::SEC_TYPE_PLAIN, requests);
  if (rc == 0)
    rc = run_client<Conn_SSLConnector>("TLS", service.GetSecuredPort(), Bsl_TNLToken::SEC_TYPE_SECURED, requests);
  if (serveSeconds > 0) std::this_thread::sleep_for(std::chrono::seconds(serveSeconds));
  service.Stop();
  std::printf("served %lld connections, refused %lld\n", service.GetServed(), service.GetRefused());
  std::remove(cert.c_str());
  std::remove(key.c_str());
  rmdir(dir);
  std::printf("%s\n", rc == 0 ? "all replies checked" : "FAILED");
  return rc == 0 ? 0 : 1;
}
