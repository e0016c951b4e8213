/*
 * Exercises the buffered output stream, mostly against an in-memory transport and once over a real
 * socket pair. Tests queue blocks with Write, check how many table entries they take, then flush
 * and compare the bytes that reached the wire with the bytes written, in order. GatherFake stands
 * in for the transport: the Conn_GatherSend specialization routes gather sends into its records,
 * and a test steers the outcome through accept and fail. The last test replaces the fake with a
 * non-blocking socket and a slow reader thread, so partial sends come from the kernel.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <ace/SOCK_Stream.h>

#include "Conn/Conn_Pipe.h"
#include "Conn/Conn_oHandleBufferedStream.h"

// A transport that records its gather sends; send_some takes at most
// `accept` bytes per call (0 = would block).
struct GatherFake {
  std::vector<unsigned long long> sends;   // bytes per send
  // Runs parallel to sends. After a partial send it still holds the number of entries offered, not
  // the number used up.
  std::vector<int> counts;                 // entries per send
  std::string wire;
  long long accept = -1;                   // -1: everything
  bool fail = false;
  ssize_t send_n(const void*, int n, int) { return n; }   // the unbuffered path, unused here
};

// Both specializations for GatherFake have to be declared before the tests instantiate
// FakeBuffered, or the primary templates would be used instead.
template <>
struct Conn_HandleStreamNames<GatherFake> {
  static constexpr const char* read = "GatherFake::read";
  static constexpr const char* atomicRead = "GatherFake::AtomicRead";
  static constexpr const char* write = "GatherFake::write";
  static constexpr const char* setSendPacketSize = "GatherFake::SetSendPacketSize";
  static constexpr const char* setBlocking = "GatherFake::SetBlocking";
};

template <>
struct Conn_GatherSend<GatherFake> {
  // Copies at most limit bytes and may stop inside an entry: with entries of 700 and 3000 bytes
  // and limit 1000 it takes 700, then 300. The entries themselves are left unchanged, so moving
  // past the sent bytes is up to the stream.
  static void take(GatherFake* s, iovec* e, int count, unsigned long long limit) {
    unsigned long long left = limit;
    for (int i = 0; i < count && left; ++i) {
      size_t n = e[i].iov_len < left ? e[i].iov_len : static_cast<size_t>(left);
      s->wire.append(static_cast<const char*>(e[i].iov_base), n);
      left -= n;
    }
  }
  // All or nothing: accept is ignored here, so only fail can stop a blocking send. A refused send
  // records nothing.
  static int send_all(GatherFake* s, iovec* e, int count, unsigned long long total) {
    if (s->fail) return -1;
    s->sends.push_back(total);
    s->counts.push_back(count);
    take(s, e, count, total);
    return 0;
  }
  // Mimics a non-blocking socket: returns the bytes taken, or -1 with errno set to EAGAIN when
  // nothing fits and EPIPE when fail is set.
  static long long send_some(GatherFake* s, iovec* e, int count, unsigned long long total) {
    if (s->fail) {
      errno = EPIPE;
      return -1;
    }
    // The sign has to be tested first, because std::min compares as unsigned and -1 would become a
    // huge limit.
    unsigned long long n = s->accept < 0 ? total : std::min<unsigned long long>(total, s->accept);
    if (n == 0) {
      errno = EAGAIN;
      return -1;
    }
    s->sends.push_back(n);
    s->counts.push_back(count);
    take(s, e, count, n);
    return static_cast<long long>(n);
  }
};

typedef Conn_oHandleBufferedStream<GatherFake> FakeBuffered;

namespace {

// Steps of 7 share no factor with 26, so all 26 letters appear before the text repeats, and the
// seed shifts the start: seed 1 begins "bip". Swapped or lost blocks therefore show up in the
// comparison.
std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + static_cast<size_t>(seed)) % 26);
  return s;
}

}  // namespace

// 100 blocks of 50 bytes make 5000, which fits one 8192-byte pool buffer, so a single entry and a
// single send are expected.
TEST(ConnBufferedStream, SmallBlocksPackIntoOnePoolBuffer) {
  GatherFake f;
  FakeBuffered out(&f);
  std::string expect;
  for (int i = 0; i < 100; ++i) {
    std::string b = pattern(50, i);
    expect += b;
    ASSERT_EQ(0, out.Write(&b[0], b.size(), CONN_DATA_DONT_OWN, nullptr));
  }
  EXPECT_EQ(1, out.GetEntryCount());
  EXPECT_TRUE(f.sends.empty());   // nothing sent before the flush
  ASSERT_EQ(0, out.Flush());
  EXPECT_EQ((std::vector<unsigned long long>{5000}), f.sends);
  EXPECT_EQ(expect, f.wire);
}

TEST(ConnBufferedStream, LargeBlocksTakeTheirOwnEntries) {
  GatherFake f;
  FakeBuffered out(&f);
  std::string big = pattern(2000, 1), a = "0123456789", b = "abcdefghij";
  ASSERT_EQ(0, out.Write(&big[0], big.size(), CONN_DATA_ASSIGN, nullptr));
  ASSERT_EQ(0, out.Write(&a[0], a.size(), CONN_DATA_DONT_OWN, nullptr));
  EXPECT_EQ(2, out.GetEntryCount());
  // The 10 bytes of b join a in the pool buffer already open, so the count stays at 2.
  ASSERT_EQ(0, out.Write(&b[0], b.size(), CONN_DATA_DONT_OWN, nullptr));
  EXPECT_EQ(2, out.GetEntryCount());
  // Adopted blocks are released when the table is cleared (LSan checks).
  char* owned = static_cast<char*>(std::malloc(3000));
  std::memset(owned, 'O', 3000);
  ASSERT_EQ(0, out.Write(owned, 3000, CONN_DATA_OWN, nullptr));
  // A small owned block is copied and released at once.
  char* tiny = static_cast<char*>(std::malloc(4));
  std::memcpy(tiny, "TINY", 4);
  ASSERT_EQ(0, out.Write(tiny, 4, CONN_DATA_OWN, nullptr));
  ASSERT_EQ(0, out.Flush());
  EXPECT_EQ(big + a + b + std::string(3000, 'O') + "TINY", f.wire);
}

TEST(ConnBufferedStream, BlockingModeFlushesAtThresholdAndAtSixtyFourEntries) {
  GatherFake f;
  FakeBuffered out(&f);
  std::string block = pattern(4096, 3);
  for (int i = 0; i < 15; ++i) ASSERT_EQ(0, out.Write(&block[0], block.size(), CONN_DATA_ASSIGN, nullptr));
  EXPECT_TRUE(f.sends.empty());
  ASSERT_EQ(0, out.Write(&block[0], block.size(), CONN_DATA_ASSIGN, nullptr));   // 65536 reached
  EXPECT_EQ((std::vector<unsigned long long>{65536}), f.sends);
  EXPECT_EQ(0, out.GetEntryCount());

  GatherFake g;
  FakeBuffered many(&g);
  std::string mid = pattern(1001, 4);
  // 63 blocks of 1001 bytes are 63063, and the 64th brings 64064, still below 65536. Only the
  // entry count can trigger this send.
  for (int i = 0; i < 63; ++i) ASSERT_EQ(0, many.Write(&mid[0], mid.size(), CONN_DATA_ASSIGN, nullptr));
  EXPECT_TRUE(g.sends.empty());
  ASSERT_EQ(0, many.Write(&mid[0], mid.size(), CONN_DATA_ASSIGN, nullptr));   // the 64th entry
  ASSERT_EQ(1u, g.counts.size());
  EXPECT_EQ(64, g.counts[0]);
}

TEST(ConnBufferedStream, PacketSizeCutsTheFlushIntoGroups) {
  GatherFake f;
  FakeBuffered out(&f);
  out.SetSendPacketSize(4097);
  std::string b = pattern(2500, 5);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, out.Write(&b[0], b.size(), CONN_DATA_ASSIGN, nullptr));
  EXPECT_TRUE(f.sends.empty());   // 7500 is not more than twice 4096
  ASSERT_EQ(0, out.Flush());
  // The first group takes one whole block and 1596 bytes of the second; the other 904 and the
  // third block make 3404. A block may thus be split between two sends.
  EXPECT_EQ((std::vector<unsigned long long>{4096, 3404}), f.sends);
  EXPECT_EQ(b + b + b, f.wire);
}

TEST(ConnBufferedStream, NonBlockingRefusesASixtyFifthEntry) {
  GatherFake f;
  FakeBuffered out(&f);
  out.SetBlocking(true);   // true: non-blocking
  std::string mid = pattern(2000, 6), small = "0123456789", big = pattern(3000, 9);
  // These are 126000 bytes, well past the 65536 that makes a blocking Write send. In non-blocking
  // mode Write only queues, which the empty sends list confirms below.
  for (int i = 0; i < 63; ++i) ASSERT_EQ(0, out.Write(&mid[0], mid.size(), CONN_DATA_ASSIGN, nullptr));
  ASSERT_EQ(0, out.Write(&small[0], small.size(), CONN_DATA_DONT_OWN, nullptr));   // 64th: a pool buffer
  EXPECT_EQ(64, out.GetEntryCount());
  char* owned = static_cast<char*>(std::malloc(2000));
  EXPECT_EQ(-1, out.Write(owned, 2000, CONN_DATA_OWN, nullptr));   // refused, released (LSan)
  EXPECT_EQ(0, out.Write(&small[0], small.size(), CONN_DATA_DONT_OWN, nullptr));   // fits the pool buffer
  EXPECT_TRUE(f.sends.empty());
  bool done = false;
  ASSERT_EQ(0, out.NonBlockFlush(done, nullptr));
  EXPECT_TRUE(done);

  // Full again, then blocking: the next block sends the table first and
  // is taken, not refused; the bytes keep their order.
  f.wire.clear();
  std::string expect;
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(0, out.Write(&mid[0], mid.size(), CONN_DATA_ASSIGN, nullptr));
    expect += mid;
  }
  out.SetBlocking(false);
  // Taken after the mode switch, so the one extra send counted below belongs to the Write of big.
  const size_t sendsBefore = f.sends.size();
  char* handed = static_cast<char*>(std::malloc(small.size()));
  std::memcpy(handed, small.data(), small.size());
  ASSERT_EQ(0, out.Write(&big[0], big.size(), CONN_DATA_ASSIGN, nullptr));
  expect += big;
  EXPECT_EQ(sendsBefore + 1, f.sends.size());
  // The send carries the 64 old entries alone, 128000 bytes; big stays behind as the single entry
  // of the emptied table.
  EXPECT_EQ(64u * mid.size(), f.sends.back());
  EXPECT_EQ(1, out.GetEntryCount());
  ASSERT_EQ(0, out.Write(handed, small.size(), CONN_DATA_OWN, nullptr));
  expect += small;
  ASSERT_EQ(0, out.Flush());
  EXPECT_EQ(expect, f.wire);
}

TEST(ConnBufferedStream, PartialSendsResumeAtTheFirstUnsentByte) {
  GatherFake f;
  FakeBuffered out(&f);
  out.SetBlocking(true);
  std::string a = pattern(700, 7), big = pattern(3000, 8), c = pattern(300, 9);
  ASSERT_EQ(0, out.Write(&a[0], a.size(), CONN_DATA_DONT_OWN, nullptr));
  ASSERT_EQ(0, out.Write(&big[0], big.size(), CONN_DATA_ASSIGN, nullptr));
  f.accept = 1000;   // ends inside the second entry
  // Starts as true so that the check proves the call itself cleared it.
  bool done = true;
  int err = 0;
  ASSERT_EQ(0, out.NonBlockFlush(done, &err));
  EXPECT_FALSE(done);
  // 3700 bytes were queued and 1000 taken: all 700 of a and 300 of big.
  EXPECT_EQ(2700u, out.GetPendingLength());
  f.accept = 0;   // would block
  // A send that would block is not a failure: the call returns 0, leaves done false and reports
  // EAGAIN through err.
  ASSERT_EQ(0, out.NonBlockFlush(done, &err));
  EXPECT_FALSE(done);
  EXPECT_EQ(EAGAIN, err);
  // A block added now goes behind the unsent rest.
  ASSERT_EQ(0, out.Write(&c[0], c.size(), CONN_DATA_DONT_OWN, nullptr));
  // A blocking flush sends only what is left: nothing twice.
  f.accept = -1;
  ASSERT_EQ(0, out.Flush());
  EXPECT_EQ(a + big + c, f.wire);
}

TEST(ConnBufferedStream, AppendAfterPartialSendStaysInsideThePoolBuffer) {
  GatherFake f;
  FakeBuffered out(&f);
  out.SetBlocking(true);
  std::string first = pattern(1000, 10);
  std::string expect;
  for (int i = 0; i < 8; ++i) {   // 8000 bytes in one pool buffer
    ASSERT_EQ(0, out.Write(&first[0], first.size(), CONN_DATA_DONT_OWN, nullptr));
    expect += first;
  }
  // Leaves 500 of the 8000 bytes unsent. Free space judged by that remainder would look like 7692
  // bytes, while only 192 are left at the end of the buffer.
  f.accept = 7500;
  bool done = true;
  ASSERT_EQ(0, out.NonBlockFlush(done, nullptr));
  EXPECT_FALSE(done);
  // 500 unsent bytes remain in the entry, but its buffer holds 8000: a
  // 1000-byte block must go to a new buffer, not past the 8192 bytes.
  ASSERT_EQ(0, out.Write(&first[0], first.size(), CONN_DATA_DONT_OWN, nullptr));
  expect += first;
  EXPECT_EQ(2, out.GetEntryCount());
  f.accept = -1;
  ASSERT_EQ(0, out.NonBlockFlush(done, nullptr));
  EXPECT_TRUE(done);
  EXPECT_EQ(expect, f.wire);
}

TEST(ConnBufferedStream, FailedNonBlockingSendKeepsTheTable) {
  GatherFake f;
  FakeBuffered out(&f);
  out.SetBlocking(true);
  std::string a = "abc";
  ASSERT_EQ(0, out.Write(&a[0], a.size(), CONN_DATA_DONT_OWN, nullptr));
  f.fail = true;
  bool done = true;
  int err = 0;
  // Unlike a send that would block, a real error gives -1, and the entry stays queued.
  EXPECT_EQ(-1, out.NonBlockFlush(done, &err));
  EXPECT_EQ(EPIPE, err);
  EXPECT_EQ(1, out.GetEntryCount());
  // Lets the fake accept data again before out is destroyed with "abc" still in its table.
  f.fail = false;
}

TEST(ConnBufferedStream, DestructorSendsWhatIsBuffered) {
  GatherFake f;
  {
    FakeBuffered out(&f);
    // Declared after out, so it is destroyed first. The bytes sent by the destructor have to come
    // from the stream's own copy.
    std::string a = "last words";
    ASSERT_EQ(0, out.Write(&a[0], a.size(), CONN_DATA_DONT_OWN, nullptr));
  }
  EXPECT_EQ("last words", f.wire);
}

// One mebibyte against a small send buffer and a pausing reader keeps the socket filling up, so
// the flush has to resume many times at the right byte.
TEST(ConnBufferedStream, RealSocketNonBlockingFlushWithSlowReader) {
  Conn_Pipe pipe;
  ASSERT_EQ(0, pipe.open(65535));
  int small = 8192;
  setsockopt(pipe.write_fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  // Only wraps the descriptor: ACE_SOCK_Stream does not close it on destruction, so the pipe
  // remains responsible for closing it.
  ACE_SOCK_Stream ws(pipe.write_fd());
  ws.enable(ACE_NONBLOCK);
  std::string data = pattern(1 << 20, 11);
  std::string got;
  std::thread reader([&] {
    std::vector<char> buf(16384);
    while (got.size() < data.size()) {
      pollfd p{pipe.read_fd(), POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;   // bounded: the writer stalled
      ssize_t n = ::recv(pipe.read_fd(), buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got.append(buf.data(), static_cast<size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(50));   // a slow reader
    }
  });
  {
    Conn_oSockBufferedStream out(&ws);
    out.SetBlocking(true);
    std::string a = pattern(10, 12);
    ASSERT_EQ(0, out.Write(&a[0], a.size(), CONN_DATA_DONT_OWN, nullptr));
    // The entry refers to data from byte 10 on, so data has to outlive out, which the inner scope
    // ensures.
    ASSERT_EQ(0, out.Write(&data[a.size()], data.size() - a.size(), CONN_DATA_ASSIGN, nullptr));
    // The first 10 bytes went out from a, so they are put into data to make it the expected
    // stream. The queued range starts behind them and is not touched.
    std::memcpy(&data[0], a.data(), a.size());
    bool done = false;
    int notDone = 0;
    for (int i = 0; i < 1000000 && !done; ++i) {
      int err = 0;
      ASSERT_EQ(0, out.NonBlockFlush(done, &err));
      if (!done) {
        ++notDone;
        // Waits up to a second for room instead of spinning; together with the loop limit this
        // keeps a stalled reader from hanging the test.
        pollfd p{pipe.write_fd(), POLLOUT, 0};
        ::poll(&p, 1, 1000);
      }
    }
    EXPECT_TRUE(done);
    EXPECT_GT(notDone, 0);   // the socket took the data in several sends
  }
  // The reader appends to got without a lock, so it may be compared only after the join.
  reader.join();
  EXPECT_TRUE(got == data);
  pipe.close();
}
