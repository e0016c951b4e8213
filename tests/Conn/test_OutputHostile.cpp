// The write side against peers that stop reading, close, reset or are
// slow, and against signals that cut sends short: what the writer reports,
// what the peer receives, and what the next write does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <ace/SOCK_Stream.h>

#include "Conn/Conn_App.h"
#include "Conn/Conn_MemorySession.h"
#include "Conn/Conn_SSL_HandleStream.h"
#include "Conn/Conn_oHandleBufferedStream.h"

namespace {

std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + static_cast<size_t>(seed)) % 26);
  return s;
}

// A connected AF_UNIX stream pair with a small send buffer on the writer's
// end, so that every large send is cut short by the kernel.
struct Pair {
  int w = -1, r = -1;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    w = fds[0];
    r = fds[1];
    int small = 4096;
    ::setsockopt(w, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
  ~Pair() {
    if (w >= 0) ::close(w);
    if (r >= 0) ::close(r);
  }
  void send_timeout(int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(w, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
};

// Reads everything until the peer closes or stays silent for 5 s; sleeps
// a little after each read so that the writer finds the socket full.
std::string drain(int fd, bool slow) {
  std::string got;
  std::vector<char> buf(1500);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got.append(buf.data(), static_cast<size_t>(n));
    if (slow) std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  return got;
}

// Fills the writer's end of `p` until the kernel takes no more.
size_t fill(const Pair& p) {
  std::string junk(65536, 'j');
  size_t total = 0;
  for (int i = 0; i < 10000; ++i) {
    ssize_t n = ::send(p.w, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  return total;
}

}  // namespace

// A table of entries of every size, including empty ones, longer than the
// 64 one send takes and longer than the system's limit for one gather
// send: every byte arrives once and in order over a socket that takes a
// few kilobytes at a time.
TEST(ConnOutputHostile, GatherTablesOfAnyLengthSendEveryByteInOrder) {
  for (int count : {1, 63, 64, 65, 200, IOV_MAX + 5}) {
    SCOPED_TRACE(count);
    Pair p;
    ASSERT_GE(p.w, 0);
    std::string data = pattern(static_cast<size_t>(count) * 97 + 5000, count);
    std::vector<iovec> table;
    size_t at = 0;
    for (int i = 0; i < count; ++i) {
      // Sizes 0, 1, ..., a few hundred bytes, and the rest in the last.
      size_t len = i + 1 == count ? data.size() - at : static_cast<size_t>((i * 37) % 190);
      table.push_back(iovec{&data[at], len});
      at += len;
    }
    std::string got;
    std::thread reader([&] { got = drain(p.r, true); });
    ACE_SOCK_Stream s(p.w);
    const int rc = write_io_external(table.data(), count, static_cast<int>(data.size()), &s);
    ::shutdown(p.w, SHUT_WR);
    reader.join();
    EXPECT_EQ(0, rc);
    EXPECT_EQ(data.size(), got.size());
    EXPECT_TRUE(got == data);
  }
}

// A table that holds fewer bytes than the caller counted is a failure that
// says so, after every byte it holds went out; never a wait for bytes that
// do not exist.
TEST(ConnOutputHostile, GatherTableShorterThanItsTotalFails) {
  Pair p;
  std::string data = pattern(100 * 10, 3);
  std::vector<iovec> table;
  for (int i = 0; i < 100; ++i) table.push_back(iovec{&data[static_cast<size_t>(i) * 10], 10});
  std::string got;
  std::thread reader([&] { got = drain(p.r, false); });
  ACE_SOCK_Stream s(p.w);
  errno = 0;
  EXPECT_EQ(-1, write_io_external(table.data(), 100, 1001, &s));
  EXPECT_EQ(EINVAL, errno);
  ::shutdown(p.w, SHUT_WR);
  reader.join();
  EXPECT_TRUE(got == data);
}

namespace {

std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

// Signals without SA_RESTART cut the sends of a buffered output short at
// arbitrary offsets (EINTR or a partial send): small items, pool buffers
// filled in place, blocks of each ownership and groups of a packet size
// still arrive byte for byte, and the byte count matches.
TEST(ConnOutputHostile, SignalsDuringSendsLoseNoByte) {
  struct sigaction sa{}, old{};
  sa.sa_handler = count_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;   // no SA_RESTART: a blocked send returns early
  ASSERT_EQ(0, ::sigaction(SIGUSR2, &sa, &old));
  for (int packet : {0, 3000}) {
    SCOPED_TRACE(packet);
    Pair p;
    std::string expected;
    std::string got;
    std::thread reader([&] { got = drain(p.r, true); });
    std::atomic<bool> done{false};
    const pthread_t self = ::pthread_self();
    g_signals = 0;
    std::thread pest([&] {
      while (!done.load()) {
        ::pthread_kill(self, SIGUSR2);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
    {
      ACE_SOCK_Stream s(p.w);
      Conn_oSockBufferedStream out(&s);
      if (packet) out.SetSendPacketSize(packet);
      static std::string big = pattern(300000, 9);
      for (int i = 0; i < 60; ++i) {
        std::string small = pattern(static_cast<size_t>(1 + i * 13 % 900), i);
        ASSERT_EQ(0, out.Write(&small[0], small.size(), CONN_DATA_DONT_OWN, nullptr));
        expected += small;
        const size_t n = 5000 + static_cast<size_t>(i) * 1000;
        void* owned = std::malloc(n);
        std::memcpy(owned, big.data() + i, n);
        ASSERT_EQ(0, out.Write(owned, n, CONN_DATA_OWN, nullptr));
        expected.append(big.data() + i, n);
        if (i % 7 == 0) {
          ASSERT_EQ(0, out.Write(&big[0], big.size(), CONN_DATA_ASSIGN, nullptr));
          expected += big;
          ASSERT_EQ(0, out.Flush());   // the assigned block must go before it changes
        }
      }
      ASSERT_EQ(0, out.Flush());
    }
    done = true;
    pest.join();
    ::shutdown(p.w, SHUT_WR);
    reader.join();
    EXPECT_GT(g_signals.load(), 0);
    EXPECT_EQ(expected.size(), got.size());
    EXPECT_TRUE(got == expected);
  }
  ::sigaction(SIGUSR2, &old, nullptr);
}

// A peer that stops reading: a send time-out ends the flush with
// ETIMEDOUT; without one, a shutdown of the socket from another thread or
// the peer's close ends it. Never SIGPIPE; the error names the cause; the
// blocks handed over are released once (LSan/ASan); and the next flush
// fails at once with the socket's error instead of waiting again.
TEST(ConnOutputHostile, AStalledPeerEndsTheFlushWithItsCause) {
  enum How { kTimeOut, kShutdown, kPeerCloses };
  struct Case { const char* what; How how; } cases[] = {
      {"a send time-out", kTimeOut},
      {"a shutdown from another thread", kShutdown},
      {"the peer closes", kPeerCloses},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    if (c.how == kTimeOut) p.send_timeout(150);
    ASSERT_GT(fill(p), 0u);
    ACE_SOCK_Stream s(p.w);
    Conn_oSockBufferedStream out(&s);
    std::thread ender;
    if (c.how != kTimeOut)
      ender = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (c.how == kShutdown) ::shutdown(p.w, SHUT_RDWR);
        else {
          ::close(p.r);
          p.r = -1;
        }
      });
    std::string small = pattern(100, 1);
    ASSERT_EQ(0, out.Write(&small[0], small.size(), CONN_DATA_DONT_OWN, nullptr));
    void* owned = std::malloc(200000);
    std::memset(owned, 'o', 200000);
    // The large block makes the table due: the write itself flushes.
    errno = 0;
    EXPECT_EQ(-1, out.Write(owned, 200000, CONN_DATA_OWN, nullptr));
    const int first = errno;
    if (ender.joinable()) ender.join();
    if (c.how == kTimeOut) EXPECT_EQ(ETIMEDOUT, first);
    else EXPECT_TRUE(first == EPIPE || first == ECONNRESET) << std::strerror(first);
    EXPECT_EQ(0, out.GetPendingLength());   // nothing kept to be sent twice
    if (c.how == kTimeOut) continue;   // the peer is still there and may read on
    // The next form's bytes: the socket's error at once.
    ASSERT_EQ(0, out.Write(&small[0], small.size(), CONN_DATA_DONT_OWN, nullptr));
    errno = 0;
    EXPECT_EQ(-1, out.Flush());
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << std::strerror(errno);
  }
}

namespace {

// Numbers outside the dictionary: sent with any type.
const unsigned kFree = 9990001;

// A session whose output is a buffered socket on `fd`.
class SocketOutputSession : public Conn_MemorySession {
public:
  explicit SocketOutputSession(int fd) : sock(fd), stream(&sock) {}
  ~SocketOutputSession() override { DisConnect(); }
  Conn_oHandleStream* GetOutputStream() override { return &stream; }
  ACE_SOCK_Stream sock;
  Conn_oSockBufferedStream stream;
};

// Everything waiting on `fd` now.
std::string take_queued(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

}  // namespace

// A form whose middle could not be sent (a send time-out while the peer
// read nothing, so not one byte of that flush went out) must not be ended:
// the peer would otherwise read a well-formed form without the elements
// that were lost. The writer reports the loss on every later call,
// including the end, and sends nothing more of the form; the peer's reader
// never reaches an end; the next form, on a new connection, goes whole.
TEST(ConnOutputHostile, AFormThatLostItsMiddleIsNeverEnded) {
  std::string received;   // what the peer's socket carried of the form
  {
    Pair p;
    SocketOutputSession session(p.w);
    int status = -1;
    Conn_AppWriter w(&session, status);
    ASSERT_EQ(0, status);
    ASSERT_EQ(0, w.WriteLongValue(kFree, 1, 0));
    ASSERT_EQ(0, w.FlushCurrentData());
    received = take_queued(p.r);
    ASSERT_EQ(28u, received.size());   // the start and the first element
    const size_t junk = fill(p);
    ASSERT_GT(junk, 0u);
    p.send_timeout(100);
    static char block[100000];
    std::memset(block, 'b', sizeof block);
    errno = 0;
    EXPECT_EQ(-1, w.WriteBinaryValue(kFree + 1, block, sizeof block, CONN_DATA_DONT_OWN, 0));
    EXPECT_EQ(ETIMEDOUT, errno);
    // The peer reads again: the socket would carry whatever follows.
    std::string queued;
    std::thread reader([&] { queued = drain(p.r, false); });
    EXPECT_NE(0, w.WriteLongValue(kFree + 2, 3, 0));
    EXPECT_NE(0, w.FlushCurrentData());
    EXPECT_NE(0, w.WriteEndMessageAndFlush());
    ::shutdown(p.w, SHUT_WR);
    reader.join();
    ASSERT_GE(queued.size(), junk);
    received += queued.substr(junk);   // the filler is not the form's
  }
  Conn_MemorySession peer;
  peer.SetInput(received.data(), received.size(), CONN_DATA_DONT_OWN);
  int status = -1;
  Conn_AppReader r(&peer, status);
  unsigned v = 0;
  EXPECT_EQ(0, r.ReadU32Value(kFree, v));
  EXPECT_EQ(1u, v);
  EXPECT_NE(0, r.ReadFormToEnd());
  EXPECT_FALSE(r.IsGotEnd());

  // The next form on a new connection.
  Pair p;
  std::string got;
  std::thread reader([&] { got = drain(p.r, false); });
  {
    SocketOutputSession session(p.w);
    int st = -1;
    Conn_AppWriter w(&session, st);
    ASSERT_EQ(0, st);
    EXPECT_EQ(0, w.WriteLongValue(kFree, 5, 0));
    EXPECT_EQ(0, w.WriteEndMessageAndFlush());
    ::shutdown(p.w, SHUT_WR);
  }
  reader.join();
  Conn_MemorySession peer2;
  peer2.SetInput(got.data(), got.size(), CONN_DATA_DONT_OWN);
  Conn_AppReader r2(&peer2, status);
  EXPECT_EQ(0, r2.ReadU32Value(kFree, v));
  EXPECT_EQ(5u, v);
  EXPECT_EQ(0, r2.ReadFormToEnd());
  EXPECT_TRUE(r2.IsGotEnd());
}
