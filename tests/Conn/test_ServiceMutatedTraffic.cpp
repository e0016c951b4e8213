// The service against mutated client transcripts: real ping-client
// connections are recorded, then replayed cut, with bytes flipped, with
// length fields at their limits, and closed with FIN or RST mid-form, on
// the plain port, the TLS port and through the direct secured start. The
// service must stay up, answer a real ping after each batch, and give back
// every descriptor and thread.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Conn/Conn_ConnectMsg.h"
#include "Conn/Conn_MemorySession.h"
#include "Conn/Conn_Msg.h"
#include "Conn/Conn_PingClient.h"
#include "Conn/Conn_PingService.h"
#include "Conn/Conn_SSL.h"
#include "Conn/Conn_Service.h"
#include "CryptLib/TlsTestSupport.h"
#include "support/RecordingRelay.h"

namespace {

int count_entries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n - 1;   // the directory stream's own descriptor, for /proc/self/fd
}
int descriptors() { return count_entries("/proc/self/fd"); }
int threads() { return count_entries("/proc/self/task") + 1; }

// What a client sends before its session turns to TLS in a direct secured
// start, and the same start in plain: the protocol exchange and the
// connect message, as the connector writes them.
std::string start_of(const char* protocol) {
  Conn_MemorySession s;
  {
    Conn_Msg msg(s.GetOutputStream(), protocol, nullptr, 'L');
    msg.GetStreamer()->WriteLong(12);
    msg.GetStreamer()->Flush();
  }
  {
    int st = -1;
    Conn_ConnectMsg m(&s, CONN_OUTPUT, "PING_SERVICE", st);
  }
  return std::string(s.GetOutputData(), s.GetOutputLength());
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Ends the connection: FIN (then waits, bounded, for the service to close
// its side) or RST.
void finish(int fd, bool reset) {
  if (reset) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else {
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    for (int i = 0; i < 50; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) break;
      if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
    }
  }
  ::close(fd);
}

enum Transport { PLAIN, TLS, DIRECT };

class MutatedTraffic : public ::testing::Test {
protected:
  MutatedTraffic() : pki(dir.path()) {}
  void SetUp() override {
    Conn_SSL_Context::close();
    Conn_SSL_Context::instance()->load_trusted_ca(pki.path("ca.pem").c_str());
    Conn_PingService::Identity id;
    id.gridName = "grid";
    id.hostName = "host";
    id.hostIP = "127.0.0.1";
    id.stringData = "string data";
    Conn_PingService::Limits limits;
    limits.maxDownloadBytes = 64 * 1024;
    limits.maxUploadBytes = 64 * 1024;
    limits.maxLatencyRounds = 16;
    limits.maxWaitMs = 200;
    limits.idleTimeoutMs = 2000;
    ping.reset(new Conn_PingService(id, limits));
    Conn_Service::Options o;
    o.handshakeTimeoutMs = 2000;
    o.maxConnections = 256;
    svc.reset(new Conn_Service(o));
    ping->Register(*svc);
    ASSERT_EQ(0, svc->SetCertificate(pki.path("server_chain.pem").c_str(), pki.path("server.key").c_str()));
    ASSERT_EQ(0, svc->Listen("127.0.0.1", 0));
    ASSERT_EQ(0, svc->ListenSecured("127.0.0.1", 0));
    ASSERT_EQ(0, svc->Start());
    client = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);
  }
  void TearDown() override {
    svc->Stop();
    SSL_CTX_free(client);
    Conn_SSL_Context::close();
  }

  // Real client connections, recorded: what each client sent.
  std::vector<std::string> record() {
    conn_test::RecordingRelay relay(svc->GetPort());
    Conn_PingClient c;
    c.SetTimeOut(5, 0);
    Conn_ServerPingStatus st;
    c.PingServer("127.0.0.1", relay.port, st, "plain");
    c.CheckLatency("127.0.0.1", relay.port, 3, st, nullptr, "plain");
    c.CheckBandwidth("127.0.0.1", relay.port, 8 * 30000, st, "plain");
    Conn_PingTransactionParams params;
    params.download_expected_bandwidth = 8 * 20000;
    params.upload_expected_bandwidth = 8 * 20000;
    params.tests = BANDWIDTH_TRANSACTION_DOWNLOAD | BANDWIDTH_TRANSACTION_LATENCY | BANDWIDTH_TRANSACTION_UPLOAD;
    params.latency_num_tests = 2;
    c.CheckBandwidthTransaction("127.0.0.1", relay.port, params, st, "plain");
    EXPECT_TRUE(relay.WaitFor(4, 5000));
    std::vector<std::string> out;
    std::lock_guard<std::mutex> g(relay.m);
    for (auto& t : relay.transcripts) out.push_back(t.first);
    return out;
  }

  std::string mutate(const std::string& in, std::mt19937& rng) {
    std::string s = in;
    auto pick = [&](size_t n) { return n ? std::uniform_int_distribution<size_t>(0, n - 1)(rng) : 0; };
    int kind = static_cast<int>(pick(4));
    if ((kind == 0 || kind == 3) && !s.empty()) s.resize(pick(s.size()));   // cut mid-form
    if (kind == 1 || kind == 3) {
      for (size_t i = 0, n = 1 + pick(4); i < n && !s.empty(); ++i) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
    }
    if (kind == 2 && s.size() >= 4) {
      // A length (or any 4 bytes) at a limit.
      static const uint32_t limits[] = {0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 0u, 0xFFFFu, 0x10000u, 65u << 20};
      uint32_t v = limits[pick(sizeof limits / sizeof limits[0])];
      std::memcpy(&s[pick(s.size() - 3)], &v, 4);
    }
    return s;
  }

  void send_all(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;   // the service may close first
      at += static_cast<size_t>(n);
    }
  }

  // One mutated transcript on `t`; the plain start of a direct secured
  // connection and what follows the TLS handshake are mutated apart.
  void replay(Transport t, const std::string& transcript, std::mt19937& rng) {
    bool reset = rng() % 2 == 0;
    if (t == PLAIN) {
      int fd = connect_to(svc->GetPort());
      if (fd < 0) return;
      send_all(fd, mutate(transcript, rng));
      finish(fd, reset);
      return;
    }
    std::string inner = transcript;
    int fd = connect_to(t == TLS ? svc->GetSecuredPort() : svc->GetPort());
    if (fd < 0) return;
    if (t == DIRECT) {
      const std::string plainStart = start_of("CONNECT_");
      if (inner.compare(0, plainStart.size(), plainStart) == 0) inner = inner.substr(plainStart.size());
      std::string start = directStart;
      if (rng() % 4 == 0) start = mutate(start, rng);
      send_all(fd, start);
      if (start != directStart) {
        finish(fd, reset);
        return;
      }
    }
    SSL* ssl = SSL_new(client);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      std::string bytes = mutate(inner, rng);
      size_t at = 0;
      while (at < bytes.size()) {
        int n = SSL_write(ssl, bytes.data() + at, static_cast<int>(std::min<size_t>(bytes.size() - at, 16384)));
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
    }
    SSL_free(ssl);
    finish(fd, reset);
  }

  void real_pings(int batch) {
    Conn_PingClient c;
    c.SetTimeOut(5, 0);
    Conn_ServerPingStatus st;
    EXPECT_EQ(PING_SUCCEEDED, c.PingServer("127.0.0.1", svc->GetPort(), st, "plain")) << "batch " << batch;
    EXPECT_EQ(PING_SUCCEEDED, c.PingServer("127.0.0.1", svc->GetSecuredPort(), st, "secure")) << "batch " << batch;
    EXPECT_EQ(PING_SUCCEEDED,
              c.PingServer("127.0.0.1", svc->GetPort(), st, "plain", Bsl_TNLToken::Token_Prop_DirectSecured))
        << "batch " << batch;
  }

  // Waits until no connection is served and the counts held still for a
  // while (connection threads end just after their count drops).
  bool settle(int& fds, int& tasks) {
    int still = 0;
    fds = descriptors();
    tasks = threads();
    for (int i = 0; i < 200 && still < 8; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      int f = descriptors(), t = threads();
      still = svc->GetActive() == 0 && f == fds && t == tasks ? still + 1 : 0;
      fds = f;
      tasks = t;
    }
    return still >= 8;
  }
  bool back_to(int fds, int tasks) {
    for (int i = 0; i < 200; ++i) {
      if (svc->GetActive() == 0 && descriptors() == fds && threads() == tasks) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  tls_test::TempDir dir;
  tls_test::Pki pki;
  std::unique_ptr<Conn_PingService> ping;
  std::unique_ptr<Conn_Service> svc;
  SSL_CTX* client = nullptr;
  const std::string directStart = start_of("CONNSSL_");
};

}  // namespace

TEST_F(MutatedTraffic, TheServiceSurvivesAndGivesEverythingBack) {
  std::vector<std::string> transcripts = record();
  ASSERT_GE(transcripts.size(), 4u);
  // Warm: every transport once, so lazily made state is not counted.
  real_pings(-1);
  int fds = 0, tasks = 0;
  ASSERT_TRUE(settle(fds, tasks));
  const unsigned seed = 20261225;
  std::mt19937 rng(seed);
  const int kBatches = 12, kPerBatch = 60;   // 720 per transport
  long long refusedBefore = svc->GetRefused(), servedBefore = svc->GetServed();
  for (int b = 0; b < kBatches; ++b) {
    for (int i = 0; i < kPerBatch; ++i) {
      const std::string& t = transcripts[rng() % transcripts.size()];
      replay(PLAIN, t, rng);
      replay(TLS, t, rng);
      replay(DIRECT, t, rng);
    }
    real_pings(b);
    if (HasFailure()) break;
  }
  // Mutations were refused at the handshake, and others reached the ping
  // service's request handling.
  std::fprintf(stderr, "refused %lld, served %lld of %d\n", svc->GetRefused() - refusedBefore,
               svc->GetServed() - servedBefore, 3 * kBatches * kPerBatch);
  EXPECT_GT(svc->GetRefused() - refusedBefore, kBatches * kPerBatch / 4);
  EXPECT_GT(svc->GetServed() - servedBefore, kBatches * kPerBatch / 4);
  EXPECT_TRUE(back_to(fds, tasks)) << "seed " << seed << ": descriptors " << descriptors() << " (were " << fds
                                   << "), threads " << threads() << " (were " << tasks << "), active "
                                   << svc->GetActive();
}
