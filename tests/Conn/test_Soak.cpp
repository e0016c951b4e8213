// A mixed soak of one service as a busy site sees it: a plus-one service,
// a multi-socket service and the ping service behind one plain and one TLS
// listener, and at the same time, from many threads, plain, TLS and direct
// secured clients, multi-socket clients moving large binary values, ping
// latency and bandwidth rounds, the synchronous helper, a client that
// reconnects in a loop, and hostile peers (silent, half a handshake,
// garbage, resets mid-form, a reader that stops). An operator switches
// the traffic capture and the detailed log on and off meanwhile, and stops
// and starts the service once in the middle.
//
// Every answer is checked against its request; a failure is excused only
// when the service was stopped during that client's exchange. At the end
// the service's counters must agree with what the clients and handlers
// saw, and every descriptor and thread must be given back.
//
// The run lasts CONN_SOAK_SECONDS (default 3) seconds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <sys/uio.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Bsl/Bsl_LogFile.h"
#include "Conn/Conn_CaptureReader.h"
#include "Conn/Conn_ConnectorSecured.h"
#include "Conn/Conn_ConnectorT.h"
#include "Conn/Conn_DirectSecuredConnector.h"
#include "Conn/Conn_ElementNames.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_Helper.h"
#include "Conn/Conn_MultiConnectorT.h"
#include "Conn/Conn_MultiForm.h"
#include "Conn/Conn_PingClient.h"
#include "Conn/Conn_PingService.h"
#include "Conn/Conn_Pipe.h"
#include "Conn/Conn_SSL.h"
#include "Conn/Conn_Service.h"
#include "Conn/Conn_Sniffer.h"
#include "Conn/Conn_SyncConnector.h"
#include "CryptLib/TlsTestSupport.h"
#include "support/Latch.h"
#include "support/PlusOneService.h"
#include "support/ProcessCounts.h"

using Conn::Conn_DefaultMainSocketStrategy;
using Conn::Conn_MultiForm;
typedef Conn::Conn_MultiConnector<Conn_PlainConnector> MultiPlain;

// The sends of the process, with a hook a test can run before each send of
// one thread: the place where that thread is between two steps of an
// operation. Unarmed, they go straight to the system.
namespace {
std::atomic<bool> g_sendHookArmed{false};
std::atomic<pthread_t> g_sendHookThread{};
std::function<void()> g_sendHook;   // set before arming, cleared after
void before_send() {
  if (g_sendHookArmed.load() && pthread_equal(g_sendHookThread.load(), pthread_self())) g_sendHook();
}
template <class F>
F next_symbol(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" ssize_t send(int fd, const void* data, size_t n, int flags) {
  static auto real = next_symbol<ssize_t (*)(int, const void*, size_t, int)>("send");
  before_send();
  return real(fd, data, n, flags);
}
extern "C" ssize_t sendmsg(int fd, const struct msghdr* m, int flags) {
  static auto real = next_symbol<ssize_t (*)(int, const struct msghdr*, int)>("sendmsg");
  before_send();
  return real(fd, m, flags);
}
extern "C" ssize_t writev(int fd, const struct iovec* v, int n) {
  static auto real = next_symbol<ssize_t (*)(int, const struct iovec*, int)>("writev");
  before_send();
  return real(fd, v, n);
}

namespace {

typedef std::chrono::steady_clock Clock;

using conn_test::open_descriptors;
using conn_test::thread_count;
using conn_test::wait_for;

int soak_seconds() {
  const char* v = std::getenv("CONN_SOAK_SECONDS");
  int s = v && *v ? std::atoi(v) : 3;
  return s < 1 ? 1 : (s > 3600 ? 3600 : s);
}

// What the open descriptors are, for a failure message.
std::string descriptor_list() {
  std::string out;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[512] = "";
      ssize_t n = ::readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target, sizeof target - 1);
      out += std::string(" ") + e->d_name + "=" + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?");
    }
    ::closedir(d);
  }
  return out;
}

uint32_t fnv(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

std::string random_bytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(rng());
  return s;
}

bool send_all(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t w = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (w <= 0) return false;
    at += static_cast<size_t>(w);
  }
  return true;
}

// Drains `fd` until the peer closes it; the bytes read, or -1 when it was
// still open after `ms`.
long long drain_until_closed(int fd, int ms) {
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
  long long got = 0;
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (left < 0) return -1;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) continue;
    char b[65536];
    ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (n > 0) got += n;
    else if (n == 0 || (errno != EAGAIN && errno != EINTR)) return got;
  }
}

void reset_and_close(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// The session kinds the handlers tell apart.
enum Kind { kPlain, kTls, kDirect, kKinds };
const char* const kKindName[] = {"plain", "tls", "direct secured"};
Kind kind_of(const Conn_ServiceConnection& c) { return c.directSecured ? kDirect : (c.secured ? kTls : kPlain); }

// The helper's exchange description for the plus-one service.
class PlusOneParams : public ConnHelper_Params {
public:
  PlusOneParams() : ConnHelper_Params(RWCString("soak"), RWCString("soak")) {}
  const char* GetCommandId() override { return "PING_REQ"; }
  const char* GetResponseCommandId() override { return "PING_RES"; }
  int GetMethodId() override { return 2300017; }
};

// A plain connector leaving from another loopback address, for the
// hostile peers: their handshakes are bounded per address apart from the
// clients under test.
template <class Base>
struct FromOtherAddress : Base {
  explicit FromOtherAddress(const Bsl_TNLToken& t) : Base(t) {}

protected:
  // The socket itself (under a TLS stream too).
  int open_stream_pre_connect() override {
    int rc = Base::open_stream_pre_connect();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    if (::bind(this->handle(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) rc = -1;
    return rc;
  }
};

class ConnSoak : public ::testing::Test {
protected:
  void SetUp() override {
    conn_connector::set_retry_pause_ms(1);
    Conn_PingClient::SetLatencyRoundPauseMs(1);
    // The capture's directory is taken once per process, by the first
    // sniffer: every run of the fixture in this process shares one, and
    // the capture file of an earlier run is removed (the capture is closed
    // between runs) so that each run reads only its own records.
    static tls_test::TempDir captureDir;
    env.set("CONN_CAPTURE_DIR", captureDir.path().c_str());
    {
      Conn_Sniffer probe;
      capturePath = Conn_Sniffer::GetCapturePath();
    }
    ::unlink(capturePath.c_str());
    Bsl_LogFile::Instance().SetOutputFile(dir.file("log.txt").c_str());
    Conn_SSL_Context::close();
    Conn_SSL_Context::instance()->load_trusted_ca(pki.path("ca.pem").c_str());
    // What a real client sends up to and with its first request, for the
    // peers that stop or reset part way.
    handshakeBytes = conn_test::recorded_client_bytes(false);
    requestBytes = conn_test::recorded_client_bytes(true);
    ASSERT_FALSE(handshakeBytes.empty());
    ASSERT_GT(requestBytes.size(), handshakeBytes.size());
  }
  void TearDown() override {
    stop_capture();
    Bsl_LogFile::Instance().ClearLogLevel(554);
    Bsl_LogFile::Instance().SetOutputFile(nullptr);
    Conn_SSL_Context::close();
    conn_connector::set_retry_pause_ms(2000);
    Conn_PingClient::SetLatencyRoundPauseMs(100);
  }
  static void capture_on(bool on) { Bsl_LogFile::Instance().SetLogLevel(Conn_Sniffer::kCaptureLogId, on ? 7 : 6); }
  // The first record made while the level is not 7 closes the file.
  static void stop_capture() {
    Bsl_LogFile::Instance().ClearLogLevel(Conn_Sniffer::kCaptureLogId);
    Conn_Sniffer s;
    s.Dump(0, SNIFF_WRITE, SNIFF_ELEMENT_DATA, "", 0, 5540020, 15, 0, 0);
  }

  // ---- the service ----
  void plus_one(Conn_RealSession& s, const Conn_ServiceConnection& c) {
    ++handled[kind_of(c)];
    for (;;) {
      unsigned v = 0;
      {
        int st = -1;
        Conn_Form req(&s, CONN_INPUT, "PING_REQ", st);
        if (st != 0 || req.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, v) != 0 ||
            req.GetReader()->ReadFormToEnd() != 0)
          return;
      }
      int st = -1;
      Conn_Form rep(&s, CONN_OUTPUT, "PING_RES", st);
      if (st != 0 || rep.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, v + 1, 0) != 0) return;
    }
  }
  // Reassembles each value spread over the sockets and answers with its
  // length and hash.
  void multi(Conn_RealSession& main, const Conn_ServiceConnection& c) {
    ++multiHandled;
    if (c.parts.size() + 1 != kMultiSockets) ++multiWrongParts;
    for (;;) {
      std::string value;
      {
        int st = -1;
        Conn_Form f(&main, CONN_INPUT, "PING_REQ", st);
        void* block = nullptr;
        unsigned long long len = 0;
        if (st != 0 || f.GetReader()->ReadBinaryValue(Conn_ElementConn_PingBandwidthBigData, &block, len) != 0) {
          std::free(block);
          return;
        }
        value.append(static_cast<char*>(block), len);
        std::free(block);
      }
      for (Conn_RealSession* p : c.parts) {
        int st = -1;
        Conn::Conn_PieceReader r(p, st);
        void* block = nullptr;
        unsigned long long len = 0;
        int rc = st == 0 ? r.ReadPiece(Conn_ElementConn_PingBandwidthBigData, &block, len) : -1;
        if (rc == 0) value.append(static_cast<char*>(block), len);
        std::free(block);
        if (rc != 0) return;
      }
      int st = -1;
      Conn_Form ack(&main, CONN_OUTPUT, "PING_RES", st);
      if (st != 0 || ack.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, fnv(value), 0) != 0 ||
          ack.GetWriter()->WriteLongValue(Conn_ElementConn_PingBandwidthSendData,
                                          static_cast<unsigned>(value.size()), 0) != 0)
        return;
    }
  }
  void start_service() {
    Conn_PingService::Identity id;
    id.hostName = "soak-node";
    Conn_PingService::Limits limits;
    limits.idleTimeoutMs = kIdleMs;
    ping.reset(new Conn_PingService(id, limits));
    Conn_Service::Options o;
    o.handshakeTimeoutMs = kHandshakeMs;
    o.idleTimeoutMs = kIdleMs;
    o.maxSockets = 8;
    svc.reset(new Conn_Service(o));
    svc->RegisterHandler("PLUS_ONE", [this](Conn_RealSession& s, const Conn_ServiceConnection& c) { plus_one(s, c); });
    svc->RegisterHandler("SOAK_MULTI", [this](Conn_RealSession& s, const Conn_ServiceConnection& c) { multi(s, c); });
    svc->RegisterHandler("PING_SERVICE", [this](Conn_RealSession& s, const Conn_ServiceConnection& c) {
      ++pingHandled;
      const int port = c.peerIP == "127.0.0.2" ? peer_port(s) : -1;
      ping->Serve(s, c);
      if (port > 0) {
        std::lock_guard<std::mutex> g(failMu);
        pingEndedFromOther.insert(port);
      }
    });
    ASSERT_EQ(0, svc->SetCertificate(pki.path("server_chain.pem").c_str(), pki.path("server.key").c_str()));
    ASSERT_EQ(0, svc->Listen("127.0.0.1", 0));
    ASSERT_EQ(0, svc->ListenSecured("127.0.0.1", 0));
    ASSERT_EQ(0, svc->Start());
    plainPort = svc->GetPort();
    tlsPort = svc->GetSecuredPort();
  }
  // Stop, then the same ports again.
  void restart() {
    ++generation;   // odd: the service is down
    const Clock::time_point t0 = Clock::now();
    svc->Stop();
    stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    if (svc->GetActive() != 0) failure("operator", "connections left active after Stop");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bool up = svc->Listen("127.0.0.1", plainPort) == 0 && svc->ListenSecured("127.0.0.1", tlsPort) == 0 &&
              svc->Start() == 0;
    if (!up) failure("operator", "the service did not start again on its ports");
    ++generation;
  }

  Bsl_TNLToken token(Kind kind, const char* service) {
    Bsl_TNLToken t(RWCString("grid"), Bsl_TNLToken::LINE_SPEED_FAST,
                   kind == kPlain ? Bsl_TNLToken::SEC_TYPE_PLAIN : Bsl_TNLToken::SEC_TYPE_SECURED,
                   Bsl_TNLToken::Token_Prop_None, false, RWCString("grid"), RWCString("127.0.0.1"), plainPort,
                   kind == kTls ? tlsPort : plainPort);
    t.SetRequestedService(service);
    return t;
  }

  // ---- the clients' book-keeping ----
  void failure(const char* who, const std::string& what) {
    std::lock_guard<std::mutex> g(failMu);
    if (failures.size() < 40) failures.push_back(std::string(who) + ": " + what);
  }
  // Runs one client exchange; a false result counts as a failure unless
  // the service was stopped meanwhile.
  bool attempt(const char* who, const std::function<bool(std::string&)>& exchange) {
    const int g0 = generation.load();
    std::string why;
    bool ok = exchange(why);
    const int g1 = generation.load();
    const bool wrong = why.compare(0, 6, "wrong ") == 0;   // never excused
    if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!ok && !wrong && !(g0 == g1 && g0 % 2 == 0)) ++excused;
    if (!ok && (wrong || (g0 == g1 && g0 % 2 == 0)))
      failure(who, why.empty() ? "failed while the service was up" : why);
    return ok;
  }
  bool running() const { return Clock::now() < end; }

  // Plus-one rounds on a connected connector, each reply checked; reads
  // wait at most 10 s.
  static bool plus_one_rounds(Conn_Connector& c, std::mt19937& rng, int rounds, std::string& why) {
    if (c.GetInputStream()) c.GetInputStream()->SetTimeOut(10, 0);
    for (int i = 0; i < rounds; ++i) {
      unsigned v = 1 + rng() % 1000000;
      unsigned a = conn_test::round_trip(c, v);
      if (a != v + 1) {
        why = a == 0 ? "a round failed" : "wrong answer " + std::to_string(a) + " to " + std::to_string(v);
        return false;
      }
    }
    return true;
  }
  template <class Connector>
  void plus_one_client(Kind kind, unsigned seed) {
    std::mt19937 rng(seed);
    while (running()) {
      if (attempt(kKindName[kind], [&](std::string& why) {
            Connector c(token(kind, "PLUS_ONE"));
            c.SetOneTimeConnection();
            if (c.Connect("PLUS_ONE", "CONNECT_") != 0) {
              why = "connect failed";
              return false;
            }
            bool ok = plus_one_rounds(c, rng, 1 + static_cast<int>(rng() % 20), why);
            c.DisConnect();
            return ok;
          }))
        ++clientOk[kind];
      ++clientTries[kind];
    }
  }
  // One connector connected and disconnected again and again, with a
  // round now and then.
  void reconnecting_client(unsigned seed) {
    std::mt19937 rng(seed);
    Conn_PlainConnector c(token(kPlain, "PLUS_ONE"));
    c.SetOneTimeConnection();
    while (running()) {
      if (attempt("reconnecting", [&](std::string& why) {
            if (c.Connect("PLUS_ONE", "CONNECT_") != 0) {
              why = "connect failed";
              return false;
            }
            bool ok = plus_one_rounds(c, rng, static_cast<int>(rng() % 2), why);
            c.DisConnect();
            return ok;
          }))
        ++clientOk[kPlain];
      ++clientTries[kPlain];
    }
  }
  // Values of a few hundred kB spread over the sockets, each checked by
  // the service's hash of what it reassembled.
  template <class Multi>
  bool multi_exchange(Kind kind, std::mt19937& rng, std::string& why) {
    Multi c(token(kind, "SOAK_MULTI"), kMultiSockets);
    c.SetOneTimeConnection();
    if (c.Connect("SOAK_MULTI", "CONNECT_") != 0) {
      why = "connect failed";
      return false;
    }
    if (c.GetMainSession()->GetInputStream()) c.GetMainSession()->GetInputStream()->SetTimeOut(10, 0);
    bool ok = true;
    for (int i = 0; ok && i < 2; ++i) {
      const std::string value = random_bytes(rng, 100000 + rng() % 300000);
      std::vector<Conn_Session*> parts = c.GetSessions();
      {
        Conn_DefaultMainSocketStrategy onMain;
        int st = -1;
        Conn_MultiForm f(c.GetMainSession(), parts, CONN_OUTPUT, "PING_REQ", &onMain, st);
        ok = st == 0 && f.GetMultiWriter()->WriteBinaryValueSplitToSockets(
                            Conn_ElementConn_PingBandwidthBigData, const_cast<char*>(value.data()), value.size(),
                            CONN_ELEMENTTYPE_BINARY, 0, CONN_DATA_DONT_OWN) == 0;
      }
      if (!ok) {
        why = "the value was not sent";
        break;
      }
      int st = -1;
      Conn_Form ack(c.GetMainSession(), CONN_INPUT, "PING_RES", st);
      unsigned hash = 0, size = 0;
      ok = st == 0 && ack.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, hash) == 0 &&
           ack.GetReader()->ReadU32Value(Conn_ElementConn_PingBandwidthSendData, size) == 0;
      if (!ok) {
        why = "no acknowledgement";
      } else if (hash != fnv(value) || size != value.size()) {
        why = "wrong value at the service: " + std::to_string(size) + " bytes of " + std::to_string(value.size());
        ok = false;
      }
    }
    c.DisConnect();
    return ok;
  }
  // The kinds in turn; past the end of the run until each kind has
  // succeeded once (a slow machine makes few of these), for at most 10 s.
  void multi_client(unsigned seed) {
    typedef Conn::Conn_MultiConnector<Conn_SSLConnector> MultiTls;
    typedef Conn::Conn_MultiConnector<Conn_DirectSecuredConnector> MultiDirect;
    std::mt19937 rng(seed);
    auto everyKindServed = [this] { return multiOk[kPlain] > 0 && multiOk[kTls] > 0 && multiOk[kDirect] > 0; };
    for (unsigned turn = seed;
         running() || (!everyKindServed() && Clock::now() < end + std::chrono::seconds(10)); ++turn) {
      ++multiTries;
      const Kind kind = static_cast<Kind>(turn % kKinds);
      if (attempt("multi-socket", [&](std::string& why) {
            return kind == kPlain ? multi_exchange<MultiPlain>(kind, rng, why)
                                  : kind == kTls ? multi_exchange<MultiTls>(kind, rng, why)
                                                 : multi_exchange<MultiDirect>(kind, rng, why);
          }))
        ++multiOk[kind];
    }
  }
  void ping_client(unsigned seed) {
    std::mt19937 rng(seed);
    Conn_PingClient client;
    client.SetTimeOut(10, 0);
    client.SetOneTimeConnection(true);
    while (running()) {
      const bool secure = rng() % 2 != 0;
      const char* mode = secure ? "secure" : "plain";
      const int port = secure ? tlsPort : plainPort;
      const int test = static_cast<int>(rng() % 5);
      ++pingTries;
      if (test == 3) ++pingMultiTries;
      if (attempt("ping", [&](std::string& why) {
            Conn_ServerPingStatus st;
            if (test == 0) {
              if (client.PingServer("127.0.0.1", port, st, mode) != PING_SUCCEEDED) return false;
              if (st.GetServerNodeName() != RWCString("soak-node")) {
                why = "wrong node name " + st.GetServerNodeName().str();
                return false;
              }
            } else if (test == 1) {
              if (client.CheckLatency("127.0.0.1", port, 5, st, nullptr, mode) != PING_SUCCEEDED) return false;
            } else if (test == 2 || test == 3) {
              const unsigned bytes = 1000 + rng() % 50000;
              const Conn_PingResult r =
                  test == 2 ? client.CheckBandwidth("127.0.0.1", port, bytes * 8, st, mode)
                            : client.CheckBandwidthMultiSocket("127.0.0.1", port, bytes * 8, 3, st, mode);
              if (r != PING_SUCCEEDED) return false;
              if (st.GetDataSize() != bytes) {
                why = "wrong download size " + std::to_string(st.GetDataSize()) + " for " + std::to_string(bytes);
                return false;
              }
            } else {
              Conn_PingTransactionParams p;
              p.tests = BANDWIDTH_TRANSACTION_DOWNLOAD | BANDWIDTH_TRANSACTION_LATENCY | BANDWIDTH_TRANSACTION_UPLOAD;
              const unsigned down = 1000 + rng() % 50000, up = 1000 + rng() % 50000;
              p.download_expected_bandwidth = down * 8;
              p.upload_expected_bandwidth = up * 8;
              p.latency_num_tests = 3;
              if (client.CheckBandwidthTransaction("127.0.0.1", port, p, st, mode) != PING_SUCCEEDED) return false;
              if (st.GetDataSize() != down || st.GetUploadDataSize() != up) {
                why = "wrong transaction sizes " + std::to_string(st.GetDataSize()) + "/" +
                      std::to_string(st.GetUploadDataSize()) + " for " + std::to_string(down) + "/" +
                      std::to_string(up);
                return false;
              }
            }
            return true;
          }))
        ++pingOk;
    }
  }
  void sync_client(unsigned seed) {
    std::mt19937 rng(seed);
    Conn_SyncConnector sync;
    sync.m_service = "PLUS_ONE";
    if (sync.InitConn("127.0.0.1", plainPort, "plain", "soak", Bsl_TNLToken::Token_Prop_None, 1) != 1) {
      failure("sync", "no connector");
      return;
    }
    PlusOneParams params;
    while (running()) {
      ++syncTries;
      if (attempt("sync", [&](std::string& why) {
            // Some exchanges share one connection inside a transaction.
            const bool transaction = rng() % 2 != 0;
            if (transaction) sync.StartTransaction();
            bool ok = true;
            for (int i = 0; ok && i < (transaction ? 3 : 1); ++i) {
              unsigned v = 1 + rng() % 1000000;
              Conn_Helper h("soak", &sync, &sync.m_connector, &params, true, true);
              unsigned r = 0;
              ok = h.IsValid() && h.GetOutMsg()->GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, v,
                                                                              0) == 0 &&
                   h.GetResponseHeaders(10, 0) == 0 &&
                   h.GetInMsg()->GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, r) == 0;
              if (ok && r != v + 1) {
                why = "wrong answer " + std::to_string(r) + " to " + std::to_string(v);
                ok = false;
              }
            }
            if (transaction) {
              sync.EndTransaction();
              sync.Disconnect();
            }
            if (!ok) sync.DropConnection();
            return ok;
          }))
        ++syncOk;
    }
  }

  // ---- hostile peers, from 127.0.0.2 ----
  // A peer that never finishes its handshake must be closed by the service
  // within the handshake time-out (the margin is for a slow instrumented
  // build on a busy machine, not a speed).
  void expect_closed(const char* who, int fd) {
    const int g0 = generation.load();
    if (drain_until_closed(fd, kHandshakeMs + 10000) < 0 && g0 == generation.load())
      failure(who, "left open past the handshake time-out");
    ::close(fd);
  }
  void hostile(unsigned seed) {
    std::mt19937 rng(seed);
    while (running()) {
      const int what = static_cast<int>(rng() % 6);
      const bool toTls = what <= 2 && rng() % 2;   // silent and garbage peers to either listener
      int fd = conn_test::connect_from("127.0.0.2", toTls ? tlsPort : plainPort);
      if (fd < 0) {
        if (generation.load() % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      switch (what) {
        case 0:   // silent
          ++unfinished;
          expect_closed("silent peer", fd);
          break;
        case 1:   // half a handshake
          ++unfinished;
          send_all(fd, handshakeBytes.substr(0, 1 + rng() % (handshakeBytes.size() - 1)));
          expect_closed("half-handshake peer", fd);
          break;
        case 2:   // garbage, to either listener
          ++unfinished;
          send_all(fd, random_bytes(rng, 1 + rng() % 3000));
          expect_closed("garbage peer", fd);
          break;
        case 3:   // the handshake, then a reset in the middle of a form
          send_all(fd, requestBytes.substr(0, handshakeBytes.size() + 1 +
                                                  rng() % (requestBytes.size() - handshakeBytes.size() - 1)));
          std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
          reset_and_close(fd);
          break;
        case 4:   // half a handshake, then a reset
          ++unfinished;
          send_all(fd, handshakeBytes.substr(0, 1 + rng() % (handshakeBytes.size() - 1)));
          reset_and_close(fd);
          break;
        default:   // the reader that stops, over plain TCP or TLS
          ::close(fd);
          if (rng() % 2) stalled_reader<Conn_PlainConnector>(kPlain);
          else stalled_reader<Conn_SSLConnector>(kTls);
          break;
      }
    }
  }
  // Asks for a download larger than the socket buffers and reads nothing:
  // the service's send must give up after its idle time-out, long before
  // the whole download, and end that connection.
  template <class Base>
  void stalled_reader(Kind kind) {
    const int g0 = generation.load();
    FromOtherAddress<Base> c(token(kind, "PING_SERVICE"));
    c.SetOneTimeConnection();
    if (c.Connect("PING_SERVICE", "CONNECT_") != 0) return;
    if (c.GetInputStream()) c.GetInputStream()->SetTimeOut(10, 0);
    const int fd = static_cast<int>(Conn_VoidToHandle(static_cast<Conn_Session&>(c).getACEHandle()));
    const int port = local_port(fd);
    {
      std::lock_guard<std::mutex> g(failMu);   // an earlier connection's, from the same port
      pingEndedFromOther.erase(port);
    }
    int st = -1;
    Conn_Form request(&c, CONN_OUTPUT, "PING_REQ", st);
    bool asked = st == 0 && request.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, 4, 0) == 0 &&
                 request.FlushForm() == 0;
    if (asked) {
      int rs = -1;
      Conn_Form response(&c, CONN_INPUT, "PING_RES", rs);
      unsigned init = 0;
      asked = rs == 0 && response.GetReader()->ReadU32Value(Conn_ElementConn_PingBandwidthInitData, init) == 0 &&
              request.GetWriter()->WriteLongValue(Conn_ElementConn_PingBandwidthSendData, UINT_MAX, 0) == 0 &&
              request.FlushFormAndEndForm() == 0;
      if (asked) {
        ++stalledReaders;
        // The service may first write the whole download to the capture,
        // which takes seconds in an instrumented build on a busy machine:
        // the bound is for a connection that is never ended, not a speed.
        const Clock::time_point t0 = Clock::now();
        const bool ended = wait_for([&] { return ping_ended(port); }, kIdleMs + 30000);
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        const long long got = drain_until_closed(fd, 10000);
        if (g0 == generation.load() && (!ended || got < 0 || got >= kStalledDownload))
          failure("stalled reader", std::string(kKindName[kind]) + (ended ? "" : ": its connection was not ended") +
                                        " after " + std::to_string(ms) + " ms; the service sent " +
                                        std::to_string(got) + " bytes");
      }
    }
    c.DisConnect();
  }
  static int local_port(int fd) {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0 || a.ss_family != AF_INET) return -1;
    return ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port);
  }
  static int peer_port(Conn_RealSession& s) {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    int fd = static_cast<int>(Conn_VoidToHandle(s.getACEHandle()));
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0 || a.ss_family != AF_INET) return -1;
    return ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port);
  }
  bool ping_ended(int port) {
    std::lock_guard<std::mutex> g(failMu);
    return pingEndedFromOther.count(port) != 0;
  }

  // ---- the operator ----
  void operator_thread() {
    std::mt19937 rng(7);
    const Clock::time_point middle = start + (end - start) / 2;
    bool restarted = false;
    while (running()) {
      capture_on(rng() % 2 != 0);
      if (rng() % 2) Bsl_LogFile::Instance().SetLogLevel(554, 7);
      else Bsl_LogFile::Instance().ClearLogLevel(554);
      if (!restarted && Clock::now() >= middle) {
        restarted = true;
        restart();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 100));
    }
    if (!restarted) restart();
  }

  static constexpr int kHandshakeMs = 1500;
  static constexpr int kIdleMs = 800;
  static constexpr unsigned kMultiSockets = 3;
  // The largest download the ping service sends: more than the socket
  // buffers of both ends can hold.
  static constexpr unsigned kStalledDownload = 64u * 1024 * 1024;

  tls_test::TempDir dir;
  tls_test::Pki pki{dir.path()};
  tls_test::EnvGuard env;
  std::string capturePath, handshakeBytes, requestBytes;
  std::unique_ptr<Conn_PingService> ping;
  std::unique_ptr<Conn_Service> svc;   // stopped before the ping service goes
  int plainPort = 0, tlsPort = 0;
  Clock::time_point start, end;
  std::atomic<int> generation{0};

  std::mutex failMu;
  std::vector<std::string> failures;
  std::set<int> pingEndedFromOther;   // peer ports of ping connections from 127.0.0.2 that ended
  std::atomic<long long> handled[kKinds] = {}, clientOk[kKinds] = {}, clientTries[kKinds] = {};
  std::atomic<long long> multiHandled{0}, multiWrongParts{0}, multiOk[kKinds] = {}, multiTries{0};
  std::atomic<long long> pingHandled{0}, pingOk{0}, pingTries{0}, pingMultiTries{0}, syncOk{0}, syncTries{0};
  std::atomic<long long> unfinished{0}, stalledReaders{0}, excused{0}, stopMs{0};
};

}  // namespace

// Every kind of client and hostile peer at once against one service that
// is stopped and started in the middle, with the capture and the detailed
// log switched meanwhile.
TEST_F(ConnSoak, MixedClientsAndHostilePeersAgainstOneService) {
  const int fdsBefore = open_descriptors();
  const int threadsBefore = thread_count();
  start_service();
  start = Clock::now();
  end = start + std::chrono::seconds(soak_seconds());
  std::vector<std::thread> workers;
  unsigned seed = 1;
  for (int i = 0; i < 2; ++i)
    workers.emplace_back([this, s = seed++] { plus_one_client<Conn_PlainConnector>(kPlain, s); });
  for (int i = 0; i < 2; ++i) workers.emplace_back([this, s = seed++] { plus_one_client<Conn_SSLConnector>(kTls, s); });
  workers.emplace_back([this, s = seed++] { plus_one_client<Conn_DirectSecuredConnector>(kDirect, s); });
  workers.emplace_back([this, s = seed++] { reconnecting_client(s); });
  for (int i = 0; i < 2; ++i) workers.emplace_back([this, s = seed++] { multi_client(s); });
  for (int i = 0; i < 2; ++i) workers.emplace_back([this, s = seed++] { ping_client(s); });
  workers.emplace_back([this, s = seed++] { sync_client(s); });
  for (int i = 0; i < 3; ++i) workers.emplace_back([this, s = seed++] { hostile(s); });
  workers.emplace_back([this] { operator_thread(); });
  for (auto& t : workers) t.join();
  stop_capture();
  svc->Stop();

  for (const std::string& f : failures) ADD_FAILURE() << f;
  // Each kind was really exercised.
  for (int k = 0; k < kKinds; ++k) {
    EXPECT_GT(clientOk[k].load(), 0) << kKindName[k];
    // A client's success was a handler's connection; a handler ran only
    // for a client that tried.
    EXPECT_LE(clientOk[k].load(), handled[k].load()) << kKindName[k];
  }
  for (int k = 0; k < kKinds; ++k) EXPECT_GT(multiOk[k].load(), 0) << "multi-socket " << kKindName[k];
  EXPECT_GT(pingOk.load(), 0);
  EXPECT_GT(syncOk.load(), 0);
  EXPECT_EQ(0, multiWrongParts.load());
  EXPECT_LE(multiOk[kPlain] + multiOk[kTls] + multiOk[kDirect], multiHandled.load());
  EXPECT_LE(multiHandled.load(), multiTries.load());
  EXPECT_LE(pingOk.load(), pingHandled.load());
  EXPECT_LE(pingOk.load(), ping->GetCounters().requests.load());

  // The service's counters against the handlers': every connection served
  // ran one handler; every accepted socket was served, refused, or joined
  // a multi-socket connection (the soak's own or a ping download's) as a
  // part.
  const long long handlers = handled[kPlain] + handled[kTls] + handled[kDirect] + multiHandled + pingHandled;
  const long long accepted = svc->GetAccepted(), served = svc->GetServed(), refused = svc->GetRefused();
  EXPECT_EQ(handlers, served);
  const long long parts = accepted - served - refused;
  EXPECT_GE(parts, multiHandled.load() * (kMultiSockets - 1));
  EXPECT_LE(parts, (multiTries.load() + pingMultiTries.load()) * (kMultiSockets - 1));
  EXPECT_GE(refused, unfinished.load());
  EXPECT_EQ(0, svc->GetActive());
  EXPECT_EQ(0, svc->GetHandshaking());
  EXPECT_EQ(0, svc->GetEstablished());

  // The capture, written from every connection's thread while switched,
  // holds whole records only.
  {
    Conn_CaptureReader reader(1 << 24);
    ASSERT_EQ(0, reader.Open(capturePath.c_str())) << "no capture written: " << reader.GetError();
    Conn_CaptureRecord r;
    long long records = 0;
    Conn_CaptureReader::Item got;
    while ((got = reader.Next(r)) != Conn_CaptureReader::ITEM_END && got != Conn_CaptureReader::ITEM_ERROR) ++records;
    EXPECT_NE(Conn_CaptureReader::ITEM_ERROR, got) << reader.GetError() << " after " << records << " items";
    EXPECT_GT(records, 0);
  }

  // Nothing left behind once the service is stopped.
  svc.reset();
  EXPECT_TRUE(wait_for([&] { return thread_count() <= threadsBefore; }, 5000))
      << thread_count() << " threads, " << threadsBefore << " before";
  EXPECT_TRUE(wait_for([&] { return open_descriptors() <= fdsBefore; }, 5000))
      << open_descriptors() << " descriptors, " << fdsBefore << " before:" << descriptor_list();

  std::printf("soak %d s: plain %lld/%lld tls %lld/%lld direct %lld/%lld multi %lld/%lld ping %lld/%lld sync %lld/%lld "
              "hostile unfinished %lld stalled readers %lld; accepted %lld served %lld refused %lld; "
              "excused %lld, stop %lld ms\n",
              soak_seconds(), clientOk[kPlain].load(), clientTries[kPlain].load(), clientOk[kTls].load(),
              clientTries[kTls].load(), clientOk[kDirect].load(), clientTries[kDirect].load(),
              multiOk[kPlain] + multiOk[kTls] + multiOk[kDirect],
              multiTries.load(), pingOk.load(), pingTries.load(), syncOk.load(), syncTries.load(), unfinished.load(),
              stalledReaders.load(), accepted, served, refused, excused.load(), stopMs.load());
}

namespace {

// The ping service behind a plain listener; the first connection's handler
// can be held before it serves.
class ConnSoakPingTable : public ::testing::Test {
protected:
  void SetUp() override {
    conn_connector::set_retry_pause_ms(1);
    Conn_PingClient::SetLatencyRoundPauseMs(1);
    Conn_PingService::Identity id;
    id.hostName = "soak-node";
    ping.reset(new Conn_PingService(id, Conn_PingService::Limits()));
    svc.reset(new Conn_Service());
    svc->RegisterHandler("PING_SERVICE", [this](Conn_RealSession& s, const Conn_ServiceConnection& c) {
      if (entered++ == 0 && holdFirst) {
        held = true;
        release.wait(std::chrono::milliseconds(10000));
      }
      ping->Serve(s, c);
    });
    ASSERT_EQ(0, svc->Listen("127.0.0.1", 0));
    ASSERT_EQ(0, svc->Start());
    port = svc->GetPort();
  }
  void TearDown() override {
    g_sendHookArmed = false;
    g_sendHook = nullptr;
    release.open();
    svc->Stop();
    conn_connector::set_retry_pause_ms(2000);
    Conn_PingClient::SetLatencyRoundPauseMs(100);
  }

  std::unique_ptr<Conn_PingService> ping;
  std::unique_ptr<Conn_Service> svc;
  std::atomic<int> entered{0};
  std::atomic<bool> held{false};
  bool holdFirst = false;
  conn_test::Latch release;
  int port = 0;
};

}  // namespace

// A bandwidth transaction overlaps a plain ping of the same server that
// started while the transaction's upload held the server's entry out of
// the table and ends between the upload and the download: the
// transaction's status keeps its own upload result instead of taking the
// ping's record, and the table then holds the transaction's (it finished
// last).
TEST_F(ConnSoakPingTable, ATransactionKeepsItsResultsWhenAnotherOperationEndsBetweenItsTests) {
  holdFirst = true;
  Conn_PingClient client;
  client.SetTimeOut(10, 0);
  client.SetOneTimeConnection(true);
  Conn_ServerPingStatus other;
  Conn_PingResult otherResult = PING_GENERAL_ERROR;
  std::thread ping;
  int phase = 0;
  g_sendHook = [&] {
    if (phase == 0) {
      // The transaction's first send: the other operation starts now and
      // waits in the service.
      phase = 1;
      ping = std::thread([&] { otherResult = client.PingServer("127.0.0.1", port, other, "plain"); });
      wait_for([&] { return held.load(); }, 5000);
    } else if (phase == 1) {
      // The upload stored its result: the other operation ends now.
      Conn_ServerPingStatus stored;
      if (!Conn_PingClient::GetServerPingStatus("127.0.0.1", port, stored)) return;
      phase = 2;
      release.open();
      ping.join();
    }
  };
  g_sendHookThread = pthread_self();
  g_sendHookArmed = true;
  Conn_PingTransactionParams p;
  p.tests = BANDWIDTH_TRANSACTION_UPLOAD | BANDWIDTH_TRANSACTION_DOWNLOAD;
  p.upload_expected_bandwidth = 8 * 30000;
  p.download_expected_bandwidth = 8 * 20000;
  Conn_ServerPingStatus st;
  const Conn_PingResult result = client.CheckBandwidthTransaction("127.0.0.1", port, p, st, "plain");
  g_sendHookArmed = false;
  if (ping.joinable()) ping.join();
  ASSERT_EQ(2, phase) << "the other operation did not end between the tests";
  EXPECT_EQ(PING_SUCCEEDED, otherResult);
  EXPECT_EQ(RWCString("soak-node"), other.GetServerNodeName());
  ASSERT_EQ(PING_SUCCEEDED, result);
  EXPECT_EQ(30000u, st.GetUploadDataSize());
  EXPECT_EQ(20000u, st.GetDataSize());
  Conn_ServerPingStatus stored;
  ASSERT_TRUE(Conn_PingClient::GetServerPingStatus("127.0.0.1", port, stored));
  EXPECT_EQ(30000u, stored.GetUploadDataSize());
  EXPECT_EQ(20000u, stored.GetDataSize());
  // The next transaction of the server continues from there.
  Conn_ServerPingStatus next;
  p.tests = BANDWIDTH_TRANSACTION_DOWNLOAD;
  ASSERT_EQ(PING_SUCCEEDED, client.CheckBandwidthTransaction("127.0.0.1", port, p, next, "plain"));
  EXPECT_EQ(30000u, next.GetUploadDataSize());
  EXPECT_EQ(20000u, next.GetDataSize());
}
