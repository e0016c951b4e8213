// One large binary value split over 1, 2, 4 and 8 sockets of a multi-socket
// connection (WriteBinaryValueSplitToSockets; the service reads the pieces
// in parallel and answers when it has them all), plain and TLS, each next
// to one socket of the same kind carrying the same bytes in the same run.
// Usage: bench_multi [MiB]   (default 1024)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../tests/CryptLib/TlsTestSupport.h"
#include "Conn/Conn_ConnectorSecured.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_MultiConnectorT.h"
#include "Conn/Conn_MultiForm.h"
#include "Conn/Conn_Service.h"

namespace {

typedef std::chrono::steady_clock Clock;

// Receive buffers per socket count, allocated and touched before the timed
// runs: the pieces land in memory that is already mapped, so the parallel
// reads do not queue on page faults. Each piece is the value / sockets; the
// last takes the remainder too.
std::map<size_t, std::vector<std::vector<char>>> g_buffers;

void prepare_buffers(size_t valueBytes, size_t sockets) {
  std::vector<std::vector<char>>& b = g_buffers[sockets];
  b.assign(sockets, std::vector<char>(valueBytes / sockets + sockets, 1));
}

// Reads the pieces of one split value, each socket on its own thread, and
// answers with the total.
void receive(Conn_RealSession& main, const Conn_ServiceConnection& c) {
  for (;;) {
    std::atomic<unsigned long long> total{0};
    std::atomic<bool> ok{true};
    auto found = g_buffers.find(c.parts.size() + 1);
    if (found == g_buffers.end()) return;
    std::vector<std::vector<char>>& into = found->second;
    auto read_piece = [&](Conn_Session* s, bool started, std::vector<char>& buf) {
      int st = -1;
      unsigned long long len = 0;
      if (started) {
        Conn_AppReader r(s, st);
        char* cmd = nullptr;
        if (st != 0 || r.ReadCommandID(&cmd) != 0) {
          ok = false;
          return;
        }
        std::free(cmd);
        if (r.ReadBinaryValueIntoBuff(Conn_ElementConn_PingBandwidthBigData, buf.data(), len, buf.size()) != 0)
          ok = false;
      } else {
        Conn::Conn_PieceReader r(s, st);
        if (st != 0 || r.ReadPieceIntoBuff(Conn_ElementConn_PingBandwidthBigData, buf.data(), len, buf.size()) != 0)
          ok = false;
      }
      total += len;
    };
    std::vector<std::thread> parts;
    for (size_t k = 0; k < c.parts.size(); ++k) parts.emplace_back(read_piece, c.parts[k], false, std::ref(into[k + 1]));
    read_piece(&main, true, into[0]);
    for (auto& t : parts) t.join();
    if (!ok) return;
    int st = -1;
    Conn_Form ack(&main, CONN_OUTPUT, "PING_RES", st);
    if (st != 0) return;
    ack.GetWriter()->WriteLongValue(Conn_ElementConn_PingBandwidthInitData, static_cast<unsigned>(total.load()), 0);
  }
}

template <class Base>
double run(const Bsl_TNLToken& token, unsigned int sockets, std::vector<char>& data) {
  Conn::Conn_MultiConnector<Base> c(token, sockets);
  c.SetOneTimeConnection();
  if (c.Connect("BULK_SERVICE", "CONNECT_") != 0) return 0;
  std::vector<Conn_Session*> parts = c.GetSessions();
  Conn::Conn_DefaultMainSocketStrategy onMain;
  Clock::time_point t0 = Clock::now();
  {
    int st = -1;
    Conn::Conn_MultiForm f(c.GetMainSession(), parts, CONN_OUTPUT, "PING_REQ", &onMain, st);
    if (st != 0 || f.GetMultiWriter()->WriteBinaryValueSplitToSockets(Conn_ElementConn_PingBandwidthBigData,
                                                                      data.data(), data.size(), CONN_ELEMENTTYPE_BINARY,
                                                                      0, CONN_DATA_ASSIGN) != 0)
      return 0;
  }
  int st = -1;
  Conn_Form ack(&c, CONN_INPUT, "PING_RES", st);
  unsigned int got = 0;
  if (st != 0 || ack.GetReader()->ReadU32Value(Conn_ElementConn_PingBandwidthInitData, got) != 0 ||
      got != data.size())
    return 0;
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  c.DisConnect();
  return static_cast<double>(data.size()) / s;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!std::getenv("CONN_LOG_LEVEL")) Bsl_LogFile::Instance().SetLogLevel(554, 2);   // large flushes log at level 3
  unsigned long long mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  std::vector<char> data(static_cast<size_t>(mib) << 20);
  for (size_t n : {1, 2, 4, 8}) prepare_buffers(data.size(), n);
  for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i >> 12);

  tls_test::TempDir dir;
  tls_test::Pki pki(dir.path());
  Conn_SSL_Context::instance()->load_trusted_ca(pki.path("ca.pem").c_str());
  Conn_Service::Options o;
  o.handshakeTimeoutMs = 20000;
  Conn_Service svc(o);
  svc.RegisterHandler("BULK_SERVICE", receive);
  if (svc.SetCertificate(pki.path("server_chain.pem").c_str(), pki.path("server.key").c_str()) != 0 ||
      svc.Listen("127.0.0.1", 0) != 0 || svc.ListenSecured("127.0.0.1", 0) != 0 || svc.Start() != 0) {
    std::fprintf(stderr, "cannot start the service\n");
    return 1;
  }
  int rc = 0;
  for (int secured = 0; secured < 2; ++secured) {
    Bsl_TNLToken t(RWCString("grid"), Bsl_TNLToken::LINE_SPEED_FAST,
                   secured ? Bsl_TNLToken::SEC_TYPE_SECURED : Bsl_TNLToken::SEC_TYPE_PLAIN,
                   Bsl_TNLToken::Token_Prop_None, false, RWCString(), RWCString("127.0.0.1"), svc.GetPort(),
                   svc.GetSecuredPort());
    t.SetRequestedService("BULK_SERVICE");
    double one = 0;
    for (unsigned int n : {1u, 2u, 4u, 8u}) {
      double rate = secured ? run<Conn_SSLConnector>(t, n, data) : run<Conn_PlainConnector>(t, n, data);
      if (n == 1) one = rate;
      if (rate <= 0) rc = 1;
      std::printf("%s %llu MiB over %u socket%s: %.2f GB/s (x%.2f of one socket)\n", secured ? "TLS  " : "plain", mib,
                  n, n == 1 ? " " : "s", rate / 1e9, one > 0 ? rate / one : 0);
    }
  }
  svc.Stop();
  return rc;
}
