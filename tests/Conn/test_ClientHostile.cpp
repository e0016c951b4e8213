// Clients against services that lie, stall or die: answers cut at every
// byte, answered twice or in another protocol, multi-socket services that
// never send their join id or refuse the parts, synchronous requests
// answered with another command or not at all. Each case bounds the
// client's wait, checks that the failure is reported as one, and then
// serves the same or a new client from a sound service.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "Conn/Conn_ConnectMsg.h"
#include "Conn/Conn_ConnectorSecured.h"
#include "Conn/Conn_ConnectorT.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_Helper.h"
#include "Conn/Conn_MemorySession.h"
#include "Conn/Conn_MultiConnectorT.h"
#include "Conn/Conn_PingClient.h"
#include "Conn/Conn_Service.h"
#include "Conn/Conn_SessionHeaderMsg.h"
#include "Conn/Conn_SyncConnector.h"
#include "CryptLib/TlsTestSupport.h"
#include "support/PlusOneService.h"
#include "support/ProcessCounts.h"

namespace {

using Clock = std::chrono::steady_clock;
typedef Conn::Conn_MultiConnector<Conn_PlainConnector> MultiPlain;

Bsl_TNLToken token_for(int port) {
  Bsl_TNLToken t(RWCString("grid-a"), Bsl_TNLToken::LINE_SPEED_FAST, Bsl_TNLToken::SEC_TYPE_PLAIN,
                 Bsl_TNLToken::Token_Prop_None, false, RWCString("grid-default"), RWCString("127.0.0.1"), port, port);
  t.SetRequestedService("PING_SERVICE");
  t.SetSourceIP("127.0.0.1");
  return t;
}

using conn_test::open_descriptors;

// ==== what a service says ====

std::string prologue(const char* id = "CONNECT_", char order = 'L', unsigned headerLength = 12) {
  std::string p(id, 8);
  p += order;
  for (int i = 0; i < 4; ++i) p += static_cast<char>((headerLength >> (8 * i)) & 0xFF);
  return p;
}

std::string service_header() {
  Bsl_Version v(1, 0, 0, 0);
  Conn_MemorySession s;
  {
    int st = -1;
    Conn_SessionHeaderMsg h(&s, CONN_OUTPUT, &v, &v, false, st);
    EXPECT_EQ(0, st);
    EXPECT_EQ(0, h.FlushFormAndEndForm());
  }
  return std::string(s.GetOutputData(), s.GetOutputLength());
}

// The multi-socket connect message a service answers a main socket with.
std::string join_message(unsigned socketNumber, unsigned joinId, unsigned total) {
  Conn_MemorySession s;
  {
    int st = -1;
    Conn_ConnectMsg m(&s, CONN_OUTPUT, "PING_SERVICE", socketNumber, joinId, total, st);
    EXPECT_EQ(0, st);
  }
  return std::string(s.GetOutputData(), s.GetOutputLength());
}

std::string reply_form(unsigned value, const char* command = "PING_RES") {
  Conn_MemorySession s;
  {
    int st = -1;
    Conn_Form f(&s, CONN_OUTPUT, command, st);
    EXPECT_EQ(0, st);
    EXPECT_EQ(0, f.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, value, 0));
  }
  return std::string(s.GetOutputData(), s.GetOutputLength());
}

std::string sound_answer() { return prologue() + service_header(); }

// ==== a scripted service ====

// Reads what has arrived within `ms` (stops early after `atLeast` bytes
// and a quiet spell of 30 ms).
std::string read_some(int fd, int ms, size_t atLeast = 1) {
  std::string got;
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    int wait = got.size() >= atLeast ? 30 : 20;
    if (::poll(&p, 1, wait) <= 0) {
      if (got.size() >= atLeast) break;
      continue;
    }
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Reads until `what` has arrived (true), the peer closes or `ms` pass.
bool read_until(int fd, const std::string& what, int ms) {
  std::string got;
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end && got.find(what) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.find(what) != std::string::npos;
}

void send_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

// Accepts on 127.0.0.1:0 and hands each connection, in turn, to `script`
// on its own thread (the script gets the connection's index); the
// connection is closed when the script returns, or at the latest when the
// service is destroyed. Scripts must watch `stopping`.
struct ScriptedService {
  typedef std::function<void(ScriptedService&, int fd, int index)> Script;
  explicit ScriptedService(Script s) : script(std::move(s)) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 16) != 0) std::abort();
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    acceptor = std::thread([this] { run(); });
  }
  ~ScriptedService() {
    stopping = true;
    ::shutdown(fd, SHUT_RDWR);   // wakes the acceptor's poll
    acceptor.join();
    for (auto& t : handlers) t.join();
    ::close(fd);
  }
  // Waits until stopped (or `ms` passed): a service that never answers.
  void stall(int ms = 20000) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!stopping && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void run() {
    int index = 0;
    while (!stopping) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted;
      int i = index++;
      handlers.emplace_back([this, c, i] {
        script(*this, c, i);
        ::close(c);
      });
    }
  }
  int fd = -1, port = 0;
  Script script;
  std::atomic<bool> stopping{false};
  std::atomic<int> accepted{0};
  std::thread acceptor;
  std::vector<std::thread> handlers;
};

// One request through a connected connector: the reply's value, or -1.
int round_trip(Conn_Connector& c, unsigned v, long timeoutMs = 1500) {
  {
    int st = -1;
    Conn_Form req(&c, CONN_OUTPUT, "PING_REQ", st);
    if (st != 0 || req.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, v, 0) != 0) return -1;
  }
  if (c.GetInputStream()) c.GetInputStream()->SetTimeOut(timeoutMs / 1000, (timeoutMs % 1000) * 1000);
  int result = -1;
  {
    // The time-out stays until the form has been read to its end.
    int st = -1;
    Conn_Form rep(&c, CONN_INPUT, "PING_RES", st);
    unsigned got = 0;
    if (st == 0 && rep.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, got) == 0)
      result = static_cast<int>(got);
  }
  if (c.GetInputStream()) c.GetInputStream()->UnsetTimeOut();
  return result;
}

struct SoundService {
  SoundService() {
    svc.RegisterHandler("PING_SERVICE", conn_test::plus_one);
    if (svc.Listen("127.0.0.1", 0) != 0 || svc.Start() != 0) std::abort();
  }
  ~SoundService() { svc.Stop(); }
  int port() { return svc.GetPort(); }
  Conn_Service svc;
};

}  // namespace

// ==== the answer to a plain client's start ====

// The service's answer (exchange, header, reply) cut at every byte and then
// closed, or at some bytes and then left silent: the reply fails at once
// or within its time-out, and a new connector is served by a sound
// service. (A cut within the reply's end element still yields the value:
// the reader hands out an element as soon as it is whole.)
TEST(ClientHostile, AnAnswerCutAtEveryByte) {
  const std::string answer = sound_answer() + reply_form(8);
  const size_t valueEnd = answer.size() - 12;   // the end element follows the value
  SoundService sound;
  const int fds = open_descriptors();
  for (bool silent : {false, true}) {
    for (size_t cut = 0; cut < valueEnd; cut += silent ? 9 : 1) {
      SCOPED_TRACE(std::to_string(cut) + (silent ? " then silent" : " then closed"));
      ScriptedService hostile([&](ScriptedService& s, int fd, int) {
        if (!read_until(fd, "PING_REQ", 3000)) return;
        send_all(fd, answer.substr(0, cut));
        if (silent) s.stall(3000);
      });
      Conn_PlainConnector c(token_for(hostile.port));
      c.SetOneTimeConnection();
      ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_"));
      auto t0 = Clock::now();
      EXPECT_EQ(-1, round_trip(c, 7, 150));
      EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1500));
      c.DisConnect();
      if (cut % 23 == 0) {
        Conn_PlainConnector again(token_for(sound.port()));
        ASSERT_EQ(0, again.Connect("PING_SERVICE", "CONNECT_"));
        EXPECT_EQ(8, round_trip(again, 7));
      }
    }
  }
  EXPECT_LE(open_descriptors(), fds + 2);
}

// Answers in a shape the client does not speak (element-header sizes it
// cannot read, another byte order, the answer twice, a form in place of
// the header, a header without its versions): the first reply fails
// within its time-out and is not taken for a reply, and the same
// connector object, connecting again, is served by the service's next,
// sound connection.
TEST(ClientHostile, AnswersOfAnotherShapeThenASoundOne) {
  Conn_MemorySession bare;
  {
    int st = -1;
    Conn_Form f(&bare, CONN_OUTPUT, "CONN_SESSION_HDR", st);
    ASSERT_EQ(0, st);
  }
  const std::string header = service_header();
  struct Row {
    const char* what;
    std::string answer;
  } rows[] = {
      {"an element-header size of 0", prologue("CONNECT_", 'L', 0) + header},
      {"an element-header size of 11", prologue("CONNECT_", 'L', 11) + header},
      {"an element-header size of 13", prologue("CONNECT_", 'L', 13) + header},
      {"an element-header size of 4 GB", prologue("CONNECT_", 'L', 0xFFFFFFFFu) + header},
      {"another byte order", prologue("CONNECT_", 'B') + header},
      {"the answer twice", sound_answer() + sound_answer()},
      {"a reply in place of the header", prologue() + reply_form(8)},
      {"a header without its versions", prologue() + std::string(bare.GetOutputData(), bare.GetOutputLength())},
  };
  const int fds = open_descriptors();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ScriptedService hostile([&](ScriptedService& s, int fd, int index) {
      if (!read_until(fd, "PING_REQ", 3000)) return;
      send_all(fd, index == 0 ? r.answer + reply_form(8) : sound_answer() + reply_form(8));
      s.stall(3000);
    });
    Conn_PlainConnector c(token_for(hostile.port));
    c.SetOneTimeConnection();
    ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_"));
    auto t0 = Clock::now();
    EXPECT_EQ(-1, round_trip(c, 7, 300));
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1500));
    c.DisConnect();
    ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_"));
    EXPECT_EQ(8, round_trip(c, 7));
    EXPECT_EQ(12, c.GetPeerHeaderLength());
    c.DisConnect();
    EXPECT_EQ(2, hostile.accepted.load());
  }
  EXPECT_LE(open_descriptors(), fds + 2);
}

// ==== multi-socket services ====

struct AnswerTimeout {
  explicit AnswerTimeout(int ms) { Conn::Conn_MultiConnection::SetAnswerTimeoutMs(ms); }
  ~AnswerTimeout() {
    Conn::Conn_MultiConnection::SetAnswerTimeoutMs(Conn::Conn_MultiConnection::kDefaultAnswerTimeoutMs);
  }
};

// A multi-socket service that takes the main socket's start and then says
// nothing, or closes: the client's Connect (which reads the service's join
// id itself, so that its caller cannot bound the wait) gives up within its
// answer time-out, names the cause, and a new client connects to a sound
// service.
TEST(ClientHostile, AMultiSocketServiceThatNeverSendsItsJoinId) {
  AnswerTimeout bound(400);
  tls_test::TempDir dir;
  SoundService sound;
  for (bool closes : {false, true}) {
    SCOPED_TRACE(closes ? "closes" : "silent");
    ScriptedService hostile([&](ScriptedService& s, int fd, int) {
      read_some(fd, 2000, 20);
      if (!closes) s.stall(8000);
    });
    std::atomic<int> rc{99};
    std::atomic<bool> done{false};
    std::string text;
    MultiPlain c(token_for(hostile.port), 3);
    c.SetOneTimeConnection();
    auto t0 = Clock::now();
    {
      tls_test::LogCapture log(dir.file(closes ? "closes.txt" : "silent.txt"));
      std::thread client([&] {
        rc = c.Connect("PING_SERVICE", "CONNECT_");
        done = true;
      });
      while (!done && Clock::now() - t0 < std::chrono::seconds(6))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      hostile.stopping = true;   // whatever happened, the client ends now
      client.join();
      text = log.text();
    }
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3)) << "the connect waited until the service went";
    EXPECT_EQ(-1, rc.load());
    EXPECT_EQ(0, c.IsConnected());
    EXPECT_TRUE(c.GetSessions().empty());
    EXPECT_EQ(1, hostile.accepted.load()) << "no part socket may follow a main socket without a join id";
    const char* cause = closes ? "closed the main socket before sending it" : "within 400 ms";
    EXPECT_NE(std::string::npos, text.find(cause)) << text;

    MultiPlain next(token_for(sound.port()), 3);
    ASSERT_EQ(0, next.Connect("PING_SERVICE", "CONNECT_"));
    EXPECT_EQ(2u, next.GetSessions().size());
    EXPECT_EQ(5, round_trip(next, 4));
    next.DisConnect();
  }
}

// A multi-socket service that lies about the socket count, answers the
// main socket with something else than its join id, or refuses, resets or
// ignores a part: the client opens only the sockets it asked for, fails
// the whole connect when a part is not taken (keeping no part and no
// descriptor), and its next connect to a sound service works.
TEST(ClientHostile, MultiSocketServicesThatLieOrRefuseParts) {
  AnswerTimeout bound(400);
  enum Part { TAKE, CLOSE, RESET, SILENT };
  struct Row {
    const char* what;
    std::string mainAnswer;   // after the exchange and the header
    Part part;
    int expected;
  } rows[] = {
      {"a socket count of 0", join_message(0, 77, 0), TAKE, 0},
      {"a socket count of 1", join_message(0, 77, 1), TAKE, 0},
      {"a socket count of 4 billion", join_message(0, 77, 0xFFFFFFFFu), TAKE, 0},
      {"a socket number of 4 billion", join_message(0xFFFFFFFFu, 77, 3), TAKE, 0},
      {"a reply form for a join id", reply_form(1), TAKE, -1},
      {"the exchange once more", prologue() + service_header(), TAKE, -1},
      {"parts closed unanswered", join_message(0, 77, 3), CLOSE, -1},
      {"parts reset", join_message(0, 77, 3), RESET, -1},
      {"parts taken and never answered", join_message(0, 77, 3), SILENT, -1},
  };
  SoundService sound;
  const int fds = open_descriptors();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::atomic<int> partsSeen{0};
    std::atomic<int> countsSeen{0};
    ScriptedService hostile([&](ScriptedService& s, int fd, int index) {
      std::string start = read_some(fd, 2000, 20);
      if (index == 0) {
        send_all(fd, sound_answer() + r.mainAnswer);
        if (!read_some(fd, 1000).empty()) ++countsSeen;   // the client's socket count
        s.stall(3000);
        return;
      }
      ++partsSeen;
      if (start.find("CMD_CONN_MS") == std::string::npos) return;
      switch (r.part) {
        case TAKE:
          send_all(fd, sound_answer());
          s.stall(3000);
          break;
        case RESET: {
          linger l{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          break;
        }
        case SILENT: s.stall(3000); break;
        case CLOSE: break;
      }
    });
    MultiPlain c(token_for(hostile.port), 3);
    c.SetOneTimeConnection();
    auto t0 = Clock::now();
    EXPECT_EQ(r.expected, c.Connect("PING_SERVICE", "CONNECT_"));
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2000));
    if (r.expected == 0) {
      EXPECT_EQ(2u, c.GetSessions().size());
      EXPECT_EQ(1, countsSeen.load());
      EXPECT_EQ(2, partsSeen.load());
    } else {
      EXPECT_EQ(0, c.IsConnected());
      EXPECT_TRUE(c.GetSessions().empty());
      EXPECT_LE(partsSeen.load(), 1) << "the connect goes on after a part was not taken";
    }
    c.DisConnect();

    MultiPlain next(token_for(sound.port()), 3);
    ASSERT_EQ(0, next.Connect("PING_SERVICE", "CONNECT_"));
    EXPECT_EQ(10, round_trip(next, 9));
    next.DisConnect();
  }
  EXPECT_LE(open_descriptors(), fds + 2);
}

// ==== a ping service that lies ====

namespace {

// A ping reply: the two versions, then whatever `more` writes.
std::string ping_reply(const std::function<void(Conn_FormWriter*)>& more, const char* command = "PING_RES",
                       bool versions = true) {
  Conn_MemorySession s;
  {
    int st = -1;
    Conn_Form f(&s, CONN_OUTPUT, command, st);
    EXPECT_EQ(0, st);
    Conn_FormWriter* w = f.GetWriter();
    if (versions) {
      w->WriteStringValue(Conn_ElementConn_Conn_Version, "7.1.0.0", CONN_DATA_DONT_OWN, 0);
      w->WriteStringValue(Conn_ElementConn_General_Version, "7.2.0.0", CONN_DATA_DONT_OWN, 0);
    }
    if (more) more(w);
  }
  return std::string(s.GetOutputData(), s.GetOutputLength());
}

// `bytes` with the type of the first element `name` of type `from` set to `to`.
std::string retyped(std::string bytes, unsigned name, uint16_t from, uint16_t to) {
  for (size_t at = 4; at + 8 <= bytes.size(); ++at) {
    unsigned n = 0;
    uint16_t t = 0;
    std::memcpy(&n, &bytes[at], 4);
    std::memcpy(&t, &bytes[at + 4], 2);
    if (n == name && t == from) {
      std::memcpy(&bytes[at + 4], &to, 2);
      return bytes;
    }
  }
  ADD_FAILURE() << "element " << name << " not found";
  return bytes;
}

}  // namespace

// Ping replies whose texts are not terminated, of another type, missing,
// under another command or never sent: a text is taken for exactly its
// length, any other lie fails the ping (within the client's time-out)
// rather than succeeding with what was read so far, and the next ping of
// the same client to a sound reply succeeds.
TEST(ClientHostile, PingRepliesThatLie) {
  char unterminated[] = {'g', 'r', 'i', 'd', '-', 'x'};
  struct Row {
    const char* what;
    std::string reply;   // empty: no reply at all
    Conn_PingResult expected;
    const char* grid;
  } rows[] = {
      {"a grid name without its terminator",
       ping_reply([&](Conn_FormWriter* w) {
         w->WriteStringValueWithLength(Conn_ElementConn_Ping_GridName, unterminated, sizeof unterminated,
                                       CONN_DATA_DONT_OWN, 0);
       }),
       PING_SUCCEEDED, "grid-x"},
      {"a grid name that is a number",
       retyped(ping_reply([](Conn_FormWriter* w) {
                 w->WriteStringValue(Conn_ElementConn_Ping_GridName, "abcd", CONN_DATA_DONT_OWN, 0);
               }),
               Conn_ElementConn_Ping_GridName, CONN_ELEMENTTYPE_STRING, CONN_ELEMENTTYPE_LONG),
       PING_RESPONSE_FAILED, nullptr},
      {"no versions", ping_reply(nullptr, "PING_RES", false), PING_RESPONSE_FAILED, nullptr},
      {"another command", ping_reply(nullptr, "PING_REQ"), PING_RESPONSE_FAILED, nullptr},
      {"no reply", std::string(), PING_RESPONSE_FAILED, nullptr},
  };
  const std::string sound = ping_reply([](Conn_FormWriter* w) {
    w->WriteStringValue(Conn_ElementConn_Ping_GridName, "grid-sound", CONN_DATA_DONT_OWN, 0);
  });
  Conn_PingClient client;
  client.SetOneTimeConnection(true);
  client.SetTimeOut(0, 300000);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ScriptedService hostile([&](ScriptedService& s, int fd, int index) {
      if (!read_until(fd, "PING_REQ", 3000)) return;
      send_all(fd, sound_answer() + (index == 0 ? r.reply : sound));
      s.stall(3000);
    });
    Conn_ServerPingStatus st;
    auto t0 = Clock::now();
    EXPECT_EQ(r.expected, client.PingServer("127.0.0.1", hostile.port, st, "plain"));
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1500));
    if (r.grid) {
      EXPECT_EQ(std::string(r.grid), std::string(st.GetServerGridName().data()));
    }
    Conn_ServerPingStatus next;
    EXPECT_EQ(PING_SUCCEEDED, client.PingServer("127.0.0.1", hostile.port, next, "plain"));
    EXPECT_EQ("grid-sound", std::string(next.GetServerGridName().data()));
    EXPECT_EQ(2, hostile.accepted.load());
  }
}

// Reads exactly `n` bytes within `ms`; false otherwise.
bool read_exactly(int fd, size_t n, int ms) {
  std::string got;
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (got.size() < n && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[64];
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
    if (r <= 0) return false;
    got.append(buf, static_cast<size_t>(r));
  }
  return got.size() == n;
}

// A latency service that answers every round before the client asked
// (all at once, behind the ready indication) must not yield a latency:
// the test fails without figures. Answered honestly, but late, the same
// client measures at least the delay.
TEST(ClientHostile, LatencyRoundsAnsweredBeforeTheyAreAsked) {
  const unsigned rounds = 3;
  Conn_MemorySession s;
  {
    int st = -1;
    Conn_Form f(&s, CONN_OUTPUT, "PING_RES", st);
    ASSERT_EQ(0, st);
    f.GetWriter()->WriteLongValue(Conn_ElementConn_PingLatencyServerReady, 1, 0);
    f.GetWriter()->WriteStringValue(Conn_ElementConn_PingLatencyServerTime, "25/12/2026 19:00:00.000",
                                    CONN_DATA_DONT_OWN, 0);
  }
  const std::string form(s.GetOutputData(), s.GetOutputLength());
  const unsigned timeName = Conn_ElementConn_PingLatencyServerTime;
  const size_t at = form.find(std::string(reinterpret_cast<const char*>(&timeName), 4));
  ASSERT_NE(std::string::npos, at);
  const std::string head = form.substr(0, at - 4), tail = form.substr(at - 4);
  const std::string round("123\0", 4);
  Conn_PingClient::SetLatencyRoundPauseMs(10);
  struct Restore {
    ~Restore() { Conn_PingClient::SetLatencyRoundPauseMs(100); }
  } restore;
  Conn_PingClient client;
  client.SetOneTimeConnection(true);
  client.SetTimeOut(1, 0);
  ScriptedService hostile([&](ScriptedService& srv, int fd, int index) {
    if (!read_until(fd, "PING_REQ", 3000)) return;
    if (index == 0) {
      std::string early = sound_answer() + head;
      for (unsigned i = 0; i < rounds; ++i) early += round;
      send_all(fd, early + tail);
    } else {
      send_all(fd, sound_answer() + head);
      for (unsigned i = 0; i < rounds; ++i) {
        if (!read_exactly(fd, 4, 2000)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        send_all(fd, round);
      }
      send_all(fd, tail);
    }
    srv.stall(3000);
  });
  Conn_ServerPingStatus early;
  EXPECT_EQ(PING_RESPONSE_FAILED, client.CheckLatency("127.0.0.1", hostile.port, rounds, early, nullptr, "plain"));
  EXPECT_EQ(-1.0, early.GetMaxReplyTime());
  EXPECT_EQ(-1.0, early.GetMinReplyTime());

  Conn_ServerPingStatus late;
  EXPECT_EQ(PING_SUCCEEDED, client.CheckLatency("127.0.0.1", hostile.port, rounds, late, nullptr, "plain"));
  EXPECT_GE(late.GetMinReplyTime(), 29.0);
  EXPECT_EQ(2, hostile.accepted.load());
}

// ==== the synchronous helper ====

namespace {

class PingParams : public ConnHelper_Params {
public:
  PingParams() : ConnHelper_Params(RWCString("alice"), RWCString("viewer")) {}
  const char* GetCommandId() override { return "PING_REQ"; }
  const char* GetResponseCommandId() override { return "PING_RES"; }
  int GetMethodId() override { return 2300017; }
};

long helper_exchange(Conn_SyncConnector& sync, PingParams& params, long timeoutMs) {
  Conn_Helper h("exchange", &sync, &sync.m_connector, &params, true, true);
  if (!h.IsValid() || h.GetOutMsg()->GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, 1, 0) != 0 ||
      h.GetResponseHeaders(timeoutMs / 1000, (timeoutMs % 1000) * 1000) != 0)
    return -1;
  unsigned r = 0;
  return h.GetInMsg()->GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, r) == 0 ? r : -1;
}

}  // namespace

// One transaction of a synchronous connector against a service that
// answers with another command, then with a reply too many, then not at
// all, then soundly: each bad exchange fails (within the time-out where
// nothing comes), costs its connection, and never hands one exchange's
// reply to the next; the same connector is then served.
TEST(ClientHostile, TheSynchronousHelperAgainstWrongExtraAndMissingReplies) {
  conn_connector::set_retry_pause_ms(100);
  struct Restore {
    ~Restore() { conn_connector::set_retry_pause_ms(2000); }
  } restore;
  ScriptedService hostile([&](ScriptedService& s, int fd, int index) {
    if (!read_until(fd, "PING_REQ", 3000)) return;
    switch (index) {
      case 0: send_all(fd, sound_answer() + reply_form(7, "PING_XYZ")); break;
      case 1: send_all(fd, sound_answer() + reply_form(11) + reply_form(99)); break;
      case 2: send_all(fd, sound_answer()); break;   // and no reply
      default: send_all(fd, sound_answer() + reply_form(42)); break;
    }
    s.stall(4000);
  });
  Conn_SyncConnector sync;
  sync.m_service = "PING_SERVICE";
  PingParams params;
  ASSERT_EQ(1, sync.InitConn("127.0.0.1", hostile.port, "plain", "PING_SERVICE", Bsl_TNLToken::Token_Prop_None, 1));
  ASSERT_EQ(1, sync.StartTransaction());
  EXPECT_EQ(-1, helper_exchange(sync, params, 1000)) << "another command taken for the reply";
  EXPECT_EQ(11, helper_exchange(sync, params, 1000));
  auto t0 = Clock::now();
  EXPECT_EQ(-1, helper_exchange(sync, params, 300)) << "the extra reply taken for this exchange's";
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1500));
  EXPECT_EQ(42, helper_exchange(sync, params, 1000));
  EXPECT_EQ(1, sync.EndTransaction());
  EXPECT_EQ(4, hostile.accepted.load());
}

// ==== TLS services ====

// A TLS service showing another host's certificate is refused by the
// client's handshake, naming the mismatch; one that closes right after its
// handshake (with or without saying so) fails the connect or the first
// reply at once. A new client is then served by a sound TLS service.
TEST(ClientHostile, TlsServicesOfAnotherHostOrThatCloseAfterTheHandshake) {
  tls_test::TempDir dir;
  tls_test::Pki pki(dir.path());
  Conn_SSL_Context::close();
  Conn_SSL_Context::instance()->load_trusted_ca(pki.path("ca.pem").c_str());
  struct Close {
    ~Close() { Conn_SSL_Context::close(); }
  } closeContext;
  auto secured = [](int port) {
    Bsl_TNLToken t = token_for(port);
    t.SetSecurityType(Bsl_TNLToken::SEC_TYPE_SECURED);
    return t;
  };
  {
    Conn_Service other;
    other.RegisterHandler("PING_SERVICE", conn_test::plus_one);
    ASSERT_EQ(0, other.SetCertificate(pki.path("otherhost.pem").c_str(), pki.path("otherhost.key").c_str()));
    ASSERT_EQ(0, other.ListenSecured("127.0.0.1", 0));
    ASSERT_EQ(0, other.Start());
    Conn_SSLConnector c(secured(other.GetSecuredPort()));
    c.SetOneTimeConnection();
    EXPECT_NE(0, c.Connect("PING_SERVICE", "CONNECT_"));
    EXPECT_EQ(0, c.IsConnected());
    EXPECT_NE(std::string::npos, Conn_SSL_Failure::last_in_thread().text().find("mismatch"))
        << Conn_SSL_Failure::last_in_thread().text();
    other.Stop();
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(nullptr, ctx);
  ASSERT_EQ(1, SSL_CTX_use_certificate_chain_file(ctx, pki.path("server_chain.pem").c_str()));
  ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(ctx, pki.path("server.key").c_str(), SSL_FILETYPE_PEM));
  for (bool notify : {true, false}) {
    SCOPED_TRACE(notify ? "close_notify, then closed" : "closed without a word");
    std::atomic<int> handshakes{0};
    ScriptedService hostile([&](ScriptedService&, int fd, int) {
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        ++handshakes;
        if (notify) SSL_shutdown(ssl);
      }
      SSL_free(ssl);
    });
    Conn_SSLConnector c(secured(hostile.port));
    c.SetOneTimeConnection();
    auto t0 = Clock::now();
    if (c.Connect("PING_SERVICE", "CONNECT_") == 0) {
      EXPECT_EQ(-1, round_trip(c, 1, 1000));
    }
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1500));
    c.DisConnect();
    EXPECT_EQ(1, handshakes.load());
  }
  SSL_CTX_free(ctx);

  Conn_Service sound;
  sound.RegisterHandler("PING_SERVICE", conn_test::plus_one);
  ASSERT_EQ(0, sound.SetCertificate(pki.path("server_chain.pem").c_str(), pki.path("server.key").c_str()));
  ASSERT_EQ(0, sound.ListenSecured("127.0.0.1", 0));
  ASSERT_EQ(0, sound.Start());
  Conn_SSLConnector next(secured(sound.GetSecuredPort()));
  ASSERT_EQ(0, next.Connect("PING_SERVICE", "CONNECT_"));
  EXPECT_EQ(3, round_trip(next, 2));
  next.DisConnect();
  sound.Stop();
}
