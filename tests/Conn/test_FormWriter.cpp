#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "Bsl/Bsl_Compression.h"
#include "Bsl/Bsl_LogFile.h"
#include "Conn/Conn_App.h"
#include "Conn/Conn_FormWriter.h"
#include "Conn/Conn_MemorySession.h"
#include "Conn/Conn_SSL_Acceptor.h"
#include "Conn/Conn_SSL_HandleStream.h"
#include "Conn/Conn_oHandleBufferedStream.h"
#include "CryptLib/TlsTestSupport.h"
#include "support/CaptureRecords.h"
#include "support/ConnTestUtil.h"
#include "support/SocketPair.h"

using conn_test::hex;
using conn_test::to_hex;

namespace {

// Numbers outside the dictionary: sent with any type.
const unsigned kFree = 9990001;

std::string output_of(Conn_MemorySession& s) { return std::string(s.GetOutputData() ? s.GetOutputData() : "", s.GetOutputLength()); }

// A writer whose form counts as started, so elements go out alone.
struct WriterFixture : ::testing::Test {
  Conn_MemorySession session;
  int status = -1;
  Conn_AppWriter* writer = new Conn_AppWriter(&session, false, status);
  void TearDown() override {
    writer->AvoidSendingEndMessage();
    delete writer;
  }
};

}  // namespace

TEST(ConnFormWriter, EmptyFormIsTwentyFourBytes) {
  Conn_MemorySession session;
  {
    int status = -1;
    Conn_AppWriter w(&session, status);
    ASSERT_EQ(0, status);
    EXPECT_EQ(&w, session.GetWriter());
  }
  EXPECT_EQ(nullptr, session.GetWriter());
  // start 5540001 type 1, end 5540002 type 2
  EXPECT_EQ("00 00 00 00 a1 88 54 00 01 00 00 00 00 00 00 00 a2 88 54 00 02 00 00 00", to_hex(output_of(session)));
  EXPECT_EQ(1u, session.Output().FlushCount());
}

TEST_F(WriterFixture, FixedSizeValuesClearTheCompressionBit) {
  ASSERT_EQ(0, status);
  struct Case { int (*write)(Conn_FormWriter*); const char* bytes; } cases[] = {
      // 5540017 = 0x5488b1, type 13, flags 1 -> 0, value 2
      {[](Conn_FormWriter* w) { return w->WriteLongValue(5540017, 2, 1); }, "04 00 00 00 b1 88 54 00 0d 00 00 00 02 00 00 00"},
      // 9990001 = 0x986f71
      {[](Conn_FormWriter* w) { return w->WriteCharValue(kFree, 0x41, 1); }, "01 00 00 00 71 6f 98 00 0c 00 00 00 41"},
      {[](Conn_FormWriter* w) { return w->WriteBoolValue(kFree, true, 0); }, "01 00 00 00 71 6f 98 00 0c 00 00 00 01"},
      {[](Conn_FormWriter* w) { return w->WriteInt64Value(kFree, 0x0102030405060708ull, 1); },
       "08 00 00 00 71 6f 98 00 0e 00 00 00 08 07 06 05 04 03 02 01"},
      // section items: 5540003 / 5540004 carrying the section number
      {[](Conn_FormWriter* w) { return w->WriteSectionStartItem(kFree, 1); }, "04 00 00 00 a3 88 54 00 03 00 00 00 71 6f 98 00"},
      {[](Conn_FormWriter* w) { return w->WriteSectionEndItem(kFree, 0); }, "04 00 00 00 a4 88 54 00 04 00 00 00 71 6f 98 00"},
  };
  for (const Case& c : cases) {
    session.ClearOutput();
    ASSERT_EQ(0, c.write(writer));
    EXPECT_EQ(c.bytes, to_hex(output_of(session)));
  }
}

TEST_F(WriterFixture, StringsAndBlocks) {
  ASSERT_EQ(0, status);
  RWCString text("abc");
  ASSERT_EQ(0, writer->WriteStringValue(kFree, text, CONN_DATA_OWN, 0));   // taken as a copy
  EXPECT_EQ("abc", std::string(text.data()));
  EXPECT_EQ("03 00 00 00 71 6f 98 00 0f 00 00 00 61 62 63", to_hex(output_of(session)));

  session.ClearOutput();
  ASSERT_EQ(0, writer->WriteStringValue(kFree, static_cast<const char*>(nullptr), CONN_DATA_DONT_OWN, 0));
  EXPECT_EQ("00 00 00 00 71 6f 98 00 0f 00 00 00", to_hex(output_of(session)));

  session.ClearOutput();
  wchar_t wide[] = L"a\U0001F600";   // surrogate pair d83d de00
  ASSERT_EQ(0, writer->WriteWideStringValue(kFree, wide, CONN_DATA_DONT_OWN, 0));
  EXPECT_EQ("06 00 00 00 71 6f 98 00 10 00 00 00 61 00 3d d8 00 de", to_hex(output_of(session)));

  // Blocks handed over are released (LeakSanitizer checks), zero-length ones too.
  session.ClearOutput();
  ASSERT_EQ(0, writer->WriteBinaryValue(kFree, std::malloc(1), 0, CONN_DATA_OWN, 0));
  char* owned = static_cast<char*>(std::malloc(2));
  owned[0] = 1;
  owned[1] = 2;
  ASSERT_EQ(0, writer->WriteBinaryValue(kFree, owned, 2, CONN_DATA_OWN, 0));
  EXPECT_EQ("00 00 00 00 71 6f 98 00 12 00 00 00 02 00 00 00 71 6f 98 00 12 00 00 00 01 02", to_hex(output_of(session)));
}

TEST_F(WriterFixture, RefusedElementsWriteNothing) {
  ASSERT_EQ(0, status);
  // 5540017 is a Long: type 15 is refused, the owned block released.
  EXPECT_EQ(-1, writer->WriteRawElementName(5540017, std::malloc(4), 4, 15, 0, CONN_DATA_OWN));
  // Null data with a length would announce bytes that never follow.
  EXPECT_EQ(-1, writer->WriteBinaryValue(kFree, nullptr, 5, CONN_DATA_DONT_OWN, 0));
  EXPECT_EQ(0u, session.GetOutputLength());
  // A number outside the dictionary is sent.
  EXPECT_EQ(0, writer->WriteRawElementName(kFree, nullptr, 0, 11, 0, CONN_DATA_DONT_OWN));
  EXPECT_EQ(12u, session.GetOutputLength());
  writer->OnDisconnect();
  EXPECT_EQ(-1, writer->WriteLongValue(kFree, 1, 0));
}

TEST_F(WriterFixture, CompressedPayloadCarriesItsLength) {
  ASSERT_EQ(0, status);
  std::string text(1000, 'x');
  ASSERT_EQ(0, writer->WriteStringValue(kFree, text.c_str(), CONN_DATA_DONT_OWN, 1));
  std::string out = output_of(session);
  ASSERT_GT(out.size(), 16u);
  unsigned len = 0, original = 0;
  std::memcpy(&len, out.data(), 4);
  std::memcpy(&original, out.data() + 12, 4);
  EXPECT_EQ(out.size() - 12, len);   // compressed length + 4
  EXPECT_EQ(1000u, original);
  EXPECT_EQ("0f 00 01 00", to_hex(out.substr(8, 4)));   // type 15, flags 1
  Bsl_Compression c;
  ASSERT_EQ(0, c.Uncompress(out.data() + 16, out.size() - 16, 1000));
  EXPECT_EQ(text, std::string(static_cast<char*>(c.GetUncompressedData()), 1000));
}

TEST(ConnFormWriter, EndElementOnceAndAutoFlush) {
  struct Case { bool autoFlush; bool avoidEnd; int ends; unsigned long long flushes; } cases[] = {
      {true, false, 1, 1}, {false, false, 1, 0}, {true, true, 0, 1}};
  for (const Case& c : cases) {
    Conn_MemorySession session;
    int status = -1;
    Conn_AppWriter w(&session, status);
    ASSERT_EQ(0, status);
    w.SetAutoFlushFlag(c.autoFlush);
    if (c.avoidEnd) w.AvoidSendingEndMessage();
    EXPECT_EQ(0, w.WriteEndMessageAndFlush());
    EXPECT_EQ(0, w.WriteEndMessageAndFlush());
    EXPECT_EQ(12u + 12u * c.ends, session.GetOutputLength());
    EXPECT_EQ(c.flushes * 2, session.Output().FlushCount()) << c.autoFlush;
  }
}

TEST(ConnFormWriter, SecondWriterNeitherWritesNorUnregistersTheFirst) {
  Conn_MemorySession session;
  int s1 = -1, s2 = -1;
  Conn_AppWriter first(&session, s1);
  ASSERT_EQ(0, s1);
  {
    Conn_AppWriter second(&session, s2);
    EXPECT_NE(0, s2);
    EXPECT_TRUE(second.IsFinalised());
    EXPECT_EQ(-1, second.WriteLongValue(kFree, 1, 0));
  }
  EXPECT_EQ(&first, session.GetWriter());
  EXPECT_EQ(12u, session.GetOutputLength());   // only the first writer's start
}

TEST(ConnFormWriter, NoEndElementAfterEndOfFile) {
  Conn_MemorySession session;
  {
    int status = -1;
    Conn_AppWriter w(&session, status);
    session.SetEndOfFile(true);
  }
  EXPECT_EQ(12u, session.GetOutputLength());
  EXPECT_EQ(nullptr, session.GetWriter());
}

namespace {

// Output that would block `blocked` times, then sends what is pending.
class BlockingStream : public Conn_oMemoryStream {
public:
  int blocked = 0;
  int attempts = 0;
  int NonBlockFlush(bool& done, int* error) override {
    ++attempts;
    if (blocked > 0) {
      --blocked;
      done = false;
      *error = Conn_FormWriter::kWouldBlockPosix;
      return 0;
    }
    done = true;
    return 0;
  }
};

class BlockingSession : public Conn_MemorySession {
public:
  BlockingStream stream;
  Conn_oHandleStream* GetOutputStream() override { return &stream; }
};

}  // namespace

TEST(ConnFormWriter, NonBlockingFlushRetries) {
  struct Case { int blocked; int tries; int attempts; bool done; } cases[] = {
      {100, 3, 3, false},   // always blocks: three attempts, gives up
      {2, 5, 3, true},      // blocks twice, the third attempt sends
      {100, 1, 1, false},   // a single attempt
      {100, 0, 1, false}};
  for (const Case& c : cases) {
    BlockingSession session;
    session.stream.blocked = c.blocked;
    int status = -1;
    Conn_AppWriter w(&session, status);
    ASSERT_EQ(0, status);
    bool done = !c.done;
    EXPECT_EQ(0, w.WriteEndMessageAndNonBlockFlushWithRetry(done, c.tries, 1));
    EXPECT_EQ(c.done, done);
    EXPECT_EQ(c.attempts, session.stream.attempts) << c.blocked << " " << c.tries;
    EXPECT_EQ(24u, session.stream.Size());   // one end element whatever the retries
    w.AvoidSendingEndMessage();
    session.DisConnect();
  }
}

// ==== Blocks handed over: released exactly once on every path ====

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CONN_TEST_SANITIZED_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CONN_TEST_SANITIZED_ALLOCATOR 1
#endif

#if defined(CONN_TEST_SANITIZED_ALLOCATOR)
extern "C" int __sanitizer_get_ownership(const volatile void* p);
#endif

// ThreadSanitizer's allocator still reports a freed block as owned: the
// release counts are taken under the other builds.
#if defined(__SANITIZE_THREAD__)
#define CONN_TEST_SKIP_RELEASE_COUNTS() GTEST_SKIP() << "ThreadSanitizer reports freed blocks as owned"
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CONN_TEST_SKIP_RELEASE_COUNTS() GTEST_SKIP() << "ThreadSanitizer reports freed blocks as owned"
#endif
#endif
#ifndef CONN_TEST_SKIP_RELEASE_COUNTS
#define CONN_TEST_SKIP_RELEASE_COUNTS() (void)0
#endif

namespace {

// Counts the releases of a few watched blocks. Under a sanitizer's
// allocator a second release aborts the test and a block still owned is
// not released; elsewhere free() is wrapped and counts them.
constexpr int kWatched = 4;
std::atomic<void*> g_watched[kWatched];
std::atomic<int> g_released[kWatched];

void* watched_block(int slot, size_t n, char fill) {
  void* p = std::malloc(n);
  std::memset(p, fill, n);
  g_released[slot] = 0;
  g_watched[slot] = p;
  return p;
}

int releases(int slot) {
#if defined(CONN_TEST_SANITIZED_ALLOCATOR)
  return __sanitizer_get_ownership(g_watched[slot].load()) ? 0 : 1;
#else
  return g_released[slot].load();
#endif
}

void unwatch() {
  for (auto& w : g_watched) w = nullptr;
}

}  // namespace

#if !defined(CONN_TEST_SANITIZED_ALLOCATOR)
extern "C" void __libc_free(void*);
extern "C" void free(void* p) {
  if (p)
    for (int i = 0; i < kWatched; ++i)
      if (g_watched[i].load(std::memory_order_relaxed) == p) {
        g_released[i].fetch_add(1);
        // The address may be handed out again; a second release of the
        // same block is caught by the allocator's double-free check.
        g_watched[i] = nullptr;
      }
  __libc_free(p);
}
#endif

TEST(ConnFormWriter, HandedOverBlockIsReleasedOnceOnEveryPath) {
  CONN_TEST_SKIP_RELEASE_COUNTS();
  enum Failure { kNone, kStreamFails, kRefused, kFinalised, kTooLong };
  struct Case { const char* what; Failure failure; size_t size; unsigned flags; bool string; int rc; } cases[] = {
      {"small, written", kNone, 16, 0, true, 0},
      {"large, written", kNone, 3000, 0, false, 0},
      {"compressed, written", kNone, 3000, 1, true, 0},
      {"small, stream fails", kStreamFails, 16, 0, true, -1},
      {"large, stream fails", kStreamFails, 3000, 0, false, -1},
      {"compressed, stream fails", kStreamFails, 3000, 1, false, -1},
      {"small, type refused", kRefused, 16, 0, false, -1},
      {"large, type refused", kRefused, 3000, 0, false, -1},
      {"small, writer finalised", kFinalised, 16, 0, true, -1},
      {"compressed, writer finalised", kFinalised, 3000, 1, false, -1},
      {"longer than the output can hold", kTooLong, 16, 0, false, -1},
      {"too long to compress, then too long to hold", kTooLong, 16, 1, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Conn_MemorySession session;
    int status = -1;
    auto* w = new Conn_AppWriter(&session, status);
    ASSERT_EQ(0, status);
    char* block = static_cast<char*>(watched_block(0, c.size, 'q'));
    unsigned long long length = c.failure == kTooLong ? 0x8000000000000000ull : c.size;
    // 5540017 is a Long in the dictionary: any other type is refused.
    unsigned name = c.failure == kRefused ? 5540017u : kFree;
    if (c.failure == kStreamFails) session.Output().SetFailWrites(true);
    if (c.failure == kFinalised) w->OnDisconnect();
    unsigned long long before = session.GetOutputLength();
    int rc = c.string ? w->WriteStringValueWithLength(name, block, static_cast<unsigned>(length), CONN_DATA_OWN, c.flags)
                      : w->WriteBinaryValue(name, block, length, CONN_DATA_OWN, c.flags);
    EXPECT_EQ(c.rc, rc);
    EXPECT_EQ(1, releases(0));
    if (c.failure == kRefused || c.failure == kFinalised) {
      EXPECT_EQ(before, session.GetOutputLength());
    }
    unwatch();

    // What follows the failure: the next element on this writer, then the next form.
    session.Output().SetFailWrites(false);
    if (c.failure == kNone || c.failure == kStreamFails || c.failure == kRefused) {
      session.ClearOutput();
      EXPECT_EQ(0, w->WriteLongValue(kFree, 7, 0));
      EXPECT_EQ("04 00 00 00 71 6f 98 00 0d 00 00 00 07 00 00 00", to_hex(output_of(session)));
    }
    delete w;
    session.ClearOutput();
    {
      Conn_AppWriter next(&session, status);
      ASSERT_EQ(0, status);
      EXPECT_EQ(0, next.WriteLongValue(kFree, 8, 0));
    }
    EXPECT_EQ(12u + 16u + 12u, session.GetOutputLength());
  }
}

// Wide text handed over is released once converted, converted or not
// written; the converted block is the writer's own.
TEST_F(WriterFixture, HandedOverWideTextIsReleasedOnce) {
  ASSERT_EQ(0, status);
  for (bool fails : {false, true}) {
    session.Output().SetFailWrites(fails);
    wchar_t* text = static_cast<wchar_t*>(watched_block(1, 4 * sizeof(wchar_t), 0));
    text[0] = L'a';
    text[1] = L'b';
    EXPECT_EQ(fails ? -1 : 0, writer->WriteWideStringValue(kFree, text, CONN_DATA_OWN, 0));
    EXPECT_EQ(1, releases(1)) << fails;
    unwatch();
  }
  session.Output().SetFailWrites(false);
}

// ==== The same bytes through memory and through a buffered socket ====

namespace {

// A session whose output is a buffered socket stream (one end of a socket
// pair); the bytes are read back from the other end.
template <class Stream>
class SocketOutputSessionT : public Conn_MemorySession {
public:
  explicit SocketOutputSessionT(int fd) : sock(), stream(&sock) { sock.set_handle(fd); }
  ~SocketOutputSessionT() override {
    DisConnect();
    sock.close();
  }
  Conn_oHandleStream* GetOutputStream() override { return &stream; }
  ACE_SOCK_Stream sock;
  Stream stream;
};
using SocketOutputSession = SocketOutputSessionT<Conn_oSockBufferedStream>;

// Everything the peer end receives until the writer's end closes (bounded).
std::string drain(int fd) {
  std::string got;
  char buffer[65536];
  for (int rounds = 0; rounds < 10000; ++rounds) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

using WriteAll = std::function<void(Conn_FormWriter&)>;

std::string through_memory(const WriteAll& write) {
  Conn_MemorySession session;
  {
    int status = -1;
    Conn_AppWriter w(&session, status);
    write(w);
  }
  return output_of(session);
}

std::string through_socket(const WriteAll& write) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return "socketpair failed";
  std::string got;
  std::thread reader([&] { got = drain(fds[1]); });
  {
    SocketOutputSession session(fds[0]);
    {
      int status = -1;
      Conn_AppWriter w(&session, status);
      write(w);
    }
  }
  reader.join();
  ::close(fds[1]);
  return got;
}

}  // namespace

TEST(ConnFormWriter, SocketOutputIsByteIdenticalToMemory) {
  static char text[9000];
  for (size_t i = 0; i < sizeof text; ++i) text[i] = static_cast<char>('a' + i % 26);
  static wchar_t wide[] = L"wide \U0001F600 text";
  auto owned = [](size_t n) {
    void* p = std::malloc(n);
    std::memcpy(p, text, n);
    return p;
  };
  struct Case { const char* what; WriteAll write; } cases[] = {
      {"numbers and an empty section",
       [](Conn_FormWriter& w) {
         w.WriteLongValue(kFree, 0x01020304, 0);
         w.WriteInt64Value(kFree + 1, 0x0102030405060708ull, 1);
         w.WriteCharValue(kFree + 2, 'x', 0);
         w.WriteBoolValue(kFree + 3, true, 0);
         w.WriteSectionStartItem(kFree, 0);
         w.WriteSectionEndItem(kFree, 0);
       }},
      {"strings around the small-payload size",
       [](Conn_FormWriter& w) {
         for (unsigned n : {0u, 1u, 15u, 16u, 17u, 243u, 244u, 245u, 999u, 1000u, 1001u})
           w.WriteStringValueWithLength(kFree, text, n, CONN_DATA_DONT_OWN, 0);
         w.WriteStringValue(kFree, "with its zero", CONN_DATA_DONT_OWN, 0);
         w.WriteWideStringValue(kFree, wide, CONN_DATA_DONT_OWN, 0);
       }},
      {"small elements straddling pool buffers and filling the entry table",
       [](Conn_FormWriter& w) {
         for (unsigned i = 0; i < 700; ++i) {
           w.WriteStringValueWithLength(kFree, text + i % 7, 200 + i % 45, CONN_DATA_DONT_OWN, 0);
           w.WriteLongValue(kFree + 1, i, 0);
         }
       }},
      {"blocks larger than a pool buffer, each ownership",
       [&](Conn_FormWriter& w) {
         w.WriteBinaryValue(kFree, text, 8192, CONN_DATA_DONT_OWN, 0);
         w.WriteBinaryValue(kFree, text, 9000, CONN_DATA_ASSIGN, 0);
         w.WriteBinaryValue(kFree, owned(8193), 8193, CONN_DATA_OWN, 0);
         w.WriteLongValue(kFree, 1, 0);
         w.WriteBinaryValue(kFree, owned(300), 300, CONN_DATA_OWN, 0);
       }},
      {"compressed payloads",
       [&](Conn_FormWriter& w) {
         w.WriteStringValueWithLength(kFree, text, 9000, CONN_DATA_DONT_OWN, 1);
         w.WriteBinaryValue(kFree, owned(5000), 5000, CONN_DATA_OWN, 1);
         w.WriteStringValueWithLength(kFree, text, 10, CONN_DATA_DONT_OWN, 1);
       }},
  };
  for (const Case& c : cases) {
    std::string memory = through_memory(c.write);
    std::string socket = through_socket(c.write);
    EXPECT_GT(memory.size(), 24u) << c.what;
    EXPECT_EQ(memory.size(), socket.size()) << c.what;
    EXPECT_TRUE(memory == socket) << c.what;
  }
}

// Each send of a buffered socket seen as it was made (a record-keeping
// socket pair): a small form is one send, and with a send packet size no
// send is larger, whether the form's items went into a pool buffer in
// place or through Write; the bytes are memory's, and the next form too.
TEST(ConnFormWriter, EverySendOfAFormKeepsThePacketSize) {
  static char text[600];
  for (size_t i = 0; i < sizeof text; ++i) text[i] = static_cast<char>('A' + i % 50);
  const WriteAll forms[] = {
      [](Conn_FormWriter& w) { w.WriteLongValue(kFree, 7, 0); },
      [](Conn_FormWriter& w) {
        for (unsigned n : {244u, 10u, 244u, 600u, 3u}) w.WriteStringValueWithLength(kFree, text, n, CONN_DATA_DONT_OWN, 0);
      },
  };
  for (int packet : {0, 21, 301}) {
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds));
    {
      SocketOutputSession session(fds[0]);
      if (packet) session.stream.SetSendPacketSize(packet);
      for (int round = 0; round < 2; ++round) {
        for (const WriteAll& write : forms) {
          SCOPED_TRACE("packet size " + std::to_string(packet) + ", round " + std::to_string(round));
          {
            int status = -1;
            Conn_AppWriter w(&session, status);
            ASSERT_EQ(0, status);
            write(w);
          }
          std::string got;
          std::vector<size_t> sends;
          char record[65536];
          ssize_t n;
          while ((n = ::recv(fds[1], record, sizeof record, MSG_DONTWAIT)) > 0) {
            sends.push_back(static_cast<size_t>(n));
            got.append(record, static_cast<size_t>(n));
          }
          EXPECT_TRUE(got == through_memory(write));
          ASSERT_FALSE(sends.empty());
          if (packet == 0) {
            EXPECT_EQ(1u, sends.size());
          }
          for (size_t size : sends) EXPECT_LE(size, static_cast<size_t>(packet ? packet - 1 : 65536));
        }
      }
    }
    ::close(fds[1]);
  }
}

namespace {

// A writer that changes its own state the way a subclass may: another
// output, another byte order, or finalised by itself.
class StateChangingWriter : public Conn_AppWriter {
public:
  StateChangingWriter(Conn_Session* s, int& status) : Conn_AppWriter(s, false, status) {}
  void set_out(Conn_oStream* o) { out = o; }
  void set_order(char e) { endianity = e; }
  void set_finalised() { finalised = true; }
};

// The writes of every typed kind, then the bytes a little-endian or
// big-endian writer gives for them.
int write_each_kind(Conn_FormWriter& w) {
  static char text[] = "0123456789abcdef";
  int failures = 0;
  failures += w.WriteLongValue(kFree, 0x01020304, 0) != 0;
  failures += w.WriteInt64Value(kFree + 1, 0x0102030405060708ull, 0) != 0;
  failures += w.WriteCharValue(kFree + 2, 'x', 0) != 0;
  failures += w.WriteStringValueWithLength(kFree + 3, text, 16, CONN_DATA_DONT_OWN, 0) != 0;
  failures += w.WriteStringValue(kFree + 4, "ab", CONN_DATA_DONT_OWN, 0) != 0;
  return failures;
}
const char* const kEachKindLittle =
    "04 00 00 00 71 6f 98 00 0d 00 00 00 04 03 02 01 "
    "08 00 00 00 72 6f 98 00 0e 00 00 00 08 07 06 05 04 03 02 01 "
    "01 00 00 00 73 6f 98 00 0c 00 00 00 78 "
    "10 00 00 00 74 6f 98 00 0f 00 00 00 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 "
    "02 00 00 00 75 6f 98 00 0f 00 00 00 61 62";
const char* const kEachKindBig =
    "00 00 00 04 00 98 6f 71 00 0d 00 00 01 02 03 04 "
    "00 00 00 08 00 98 6f 72 00 0e 00 00 01 02 03 04 05 06 07 08 "
    "00 00 00 01 00 98 6f 73 00 0c 00 00 78 "
    "00 00 00 10 00 98 6f 74 00 0f 00 00 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 "
    "00 00 00 02 00 98 6f 75 00 0f 00 00 61 62";

// The output a writer is tested over: a plain memory session, or a
// buffered socket stream whose bytes are read back from the other end of
// a socket pair.
class TestOutput {
public:
  explicit TestOutput(bool overSocket) {
    if (overSocket && ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) socket.reset(new SocketOutputSession(fds[0]));
  }
  ~TestOutput() {
    socket.reset();
    if (fds[1] >= 0) ::close(fds[1]);
  }
  bool ready() const { return !wantSocket() || socket != nullptr; }
  Conn_Session* session() { return socket ? static_cast<Conn_Session*>(socket.get()) : &memory; }
  // The bytes written since the last call (a socket's are flushed first).
  std::string take() {
    if (!socket) {
      std::string got = output_of(memory);
      memory.ClearOutput();
      return got;
    }
    socket->stream.Flush();
    std::string got;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fds[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0) got.append(buffer, static_cast<size_t>(n));
    return got;
  }
  Conn_oHandleStream* output() { return session()->GetOutputStream(); }

private:
  bool wantSocket() const { return fds[0] >= 0; }
  int fds[2] = {-1, -1};
  Conn_MemorySession memory;
  std::unique_ptr<SocketOutputSession> socket;
};

}  // namespace

// Every typed write after a change of the writer's state, once the writer
// has already written through the output's fast way (a plain memory
// output's buffer, a buffered socket stream's pool buffer): the change is
// seen on the very next element, and the writer goes on after it.
TEST(ConnFormWriter, EveryWriteFollowsTheWritersStateAfterItChanges) {
  enum Change { kNone, kDisconnect, kForget, kFailWrites, kOtherOutput, kBigEndian, kFinalisedBySubclass };
  struct Case {
    const char* what;
    Change change;
    bool subclass;
    int failures;            // of the five writes after the change
    const char* bytes;       // what the session's output holds after them
    const char* otherBytes;  // what the other output holds
  } cases[] = {
      {"no change", kNone, false, 0, kEachKindLittle, ""},
      {"no change, subclass", kNone, true, 0, kEachKindLittle, ""},
      {"disconnected", kDisconnect, false, 5, "", ""},
      {"session forgotten", kForget, false, 5, "", ""},
      {"output failing", kFailWrites, false, 5, "", ""},
      {"output failing, subclass", kFailWrites, true, 5, "", ""},
      {"output replaced by the subclass", kOtherOutput, true, 0, "", kEachKindLittle},
      {"big-endian order set by the subclass", kBigEndian, true, 0, kEachKindBig, ""},
      {"finalised by the subclass", kFinalisedBySubclass, true, 5, "", ""},
  };
  for (bool overSocket : {false, true}) {
    for (const Case& c : cases) {
      // A failing output is the memory output's switch.
      if (overSocket && c.change == kFailWrites) continue;
      SCOPED_TRACE(std::string(c.what) + (overSocket ? ", buffered socket" : ", memory"));
      TestOutput target(overSocket);
      ASSERT_TRUE(target.ready());
      Conn_oMemoryStream other;
      int status = -1;
      StateChangingWriter* sub = nullptr;
      Conn_AppWriter* w;
      if (c.subclass) w = sub = new StateChangingWriter(target.session(), status);
      else w = new Conn_AppWriter(target.session(), false, status);
      ASSERT_EQ(0, status);
      // The first writes decide the writer's kind and take the fast way.
      ASSERT_EQ(0, write_each_kind(*w));
      ASSERT_EQ(to_hex(hex(kEachKindLittle)), to_hex(target.take()));
      switch (c.change) {
        case kNone: break;
        case kDisconnect:
          w->AvoidSendingEndMessage();
          w->OnDisconnect();
          break;
        case kForget:
          w->AvoidSendingEndMessage();
          w->ForgetSession();
          break;
        case kFailWrites: static_cast<Conn_oMemoryStream*>(target.output())->SetFailWrites(true); break;
        case kOtherOutput: sub->set_out(&other); break;
        case kBigEndian: sub->set_order('B'); break;
        case kFinalisedBySubclass: sub->set_finalised(); break;
      }
      EXPECT_EQ(c.failures, write_each_kind(*w));
      EXPECT_EQ(to_hex(hex(c.bytes)), to_hex(target.take()));
      EXPECT_EQ(to_hex(hex(c.otherBytes)), to_hex(std::string(other.Data() ? other.Data() : "", other.Size())));
      if (c.change == kFailWrites) {
        // The output works again: so does the next element, whole.
        static_cast<Conn_oMemoryStream*>(target.output())->SetFailWrites(false);
        EXPECT_EQ(0, write_each_kind(*w));
        EXPECT_EQ(to_hex(hex(kEachKindLittle)), to_hex(target.take()));
      }
      if (c.change == kOtherOutput) sub->set_out(target.output());
      w->AvoidSendingEndMessage();
      delete w;
    }
  }
}

// Items that land on every offset of a growing memory output (its room
// runs out mid-form again and again): the bytes are those of the items in
// order, none lost or doubled at the edges.
TEST(ConnFormWriter, MemoryOutputGrowsUnderTheFastWay) {
  Conn_MemorySession session;
  int status = -1;
  std::string expected;
  {
    Conn_AppWriter w(&session, false, status);
    ASSERT_EQ(0, status);
    for (int round = 0; round < 400; ++round) {
      ASSERT_EQ(0, write_each_kind(w));
      expected += hex(kEachKindLittle);
      // One more byte each round, so the items fall on every offset.
      ASSERT_EQ(0, w.WriteCharValue(kFree + 5, static_cast<unsigned char>(round), 0));
      expected += hex("01 00 00 00 76 6f 98 00 0c 00 00 00");
      expected += static_cast<char>(round);
    }
    w.AvoidSendingEndMessage();
  }
  ASSERT_EQ(expected.size(), session.GetOutputLength());
  EXPECT_TRUE(expected == output_of(session));
}

// ==== A buffered socket: the pool buffers filled in place against Write ====

namespace {

// A buffered socket stream of another type than the library's own: the
// writer hands it every piece through Write, as before it filled pool
// buffers itself. The reference for the bytes, the entries and the flushes.
class WriteOnlyBufferedStream : public Conn_oSockBufferedStream {
public:
  using Conn_oSockBufferedStream::Conn_oSockBufferedStream;
};

struct OutputSetting {
  const char* what;
  int flushThreshold;   // 0: the default
  int packetSize;       // 0: none
  bool nonBlocking;
  bool peerGone;        // the peer closed before the first form
};

using PoolStep = std::function<int(Conn_FormWriter&, Conn_oHandleStream&)>;

struct PoolSequence {
  const char* what;
  std::vector<PoolStep> steps;
  bool fillsTable = false;   // a non-blocking stream's table fills: items are refused
};

std::vector<PoolStep> repeat(int n, const std::function<PoolStep(int)>& make) {
  std::vector<PoolStep> steps;
  for (int i = 0; i < n; ++i) steps.push_back(make(i));
  return steps;
}

char g_text[9000];

PoolStep text_of(unsigned length) {
  return [=](Conn_FormWriter& w, Conn_oHandleStream&) {
    return w.WriteStringValueWithLength(kFree, g_text, length, CONN_DATA_DONT_OWN, 0);
  };
}
PoolStep long_of(unsigned v) {
  return [=](Conn_FormWriter& w, Conn_oHandleStream&) { return w.WriteLongValue(kFree + 1, v, 0); };
}
PoolStep block_of(unsigned length, CONN_DATA_OWNERSHIP ownership) {
  return [=](Conn_FormWriter& w, Conn_oHandleStream&) {
    return w.WriteBinaryValue(kFree + 2, g_text, length, ownership, 0);
  };
}
PoolStep non_block_flush() {
  return [](Conn_FormWriter& w, Conn_oHandleStream&) {
    bool done = false;
    int error = 0;
    const int rc = w.NonBlockFlushCurrentData(done, &error);
    return rc != 0 ? rc : done ? 0 : 100 + error;
  };
}

// Steps on the stream itself between the writer's items: a new setting,
// or a block written on it directly, as the library's other parts do.
PoolStep stream_step(const std::function<int(Conn_oHandleStream&)>& f) {
  return [f](Conn_FormWriter&, Conn_oHandleStream& out) { return f(out); };
}
PoolStep threshold_of(int bytes) {
  return stream_step([bytes](Conn_oHandleStream& out) { out.SetFlushThreshold(bytes); return 0; });
}
PoolStep packets_of(int bytes) {
  return stream_step([bytes](Conn_oHandleStream& out) { out.SetSendPacketSize(bytes); return 0; });
}
PoolStep non_blocking(bool on) {
  return stream_step([on](Conn_oHandleStream& out) { out.SetBlocking(on); return 0; });
}
PoolStep stream_write(unsigned length) {
  return stream_step([length](Conn_oHandleStream& out) { return out.Write(g_text, length, CONN_DATA_DONT_OWN, nullptr); });
}
// A block of any ownership written on the stream itself (a handed-over
// one is a copy the stream releases); a null one is refused.
PoolStep stream_block(unsigned length, CONN_DATA_OWNERSHIP ownership, bool null = false) {
  return stream_step([=](Conn_oHandleStream& out) {
    void* data = null ? nullptr : g_text;
    if (!null && ownership == CONN_DATA_OWN) {
      data = std::malloc(length ? length : 1);
      std::memcpy(data, g_text, length);
    }
    return out.Write(data, length, ownership, nullptr);
  });
}
// The stream's own flushes, as the latency rounds and the streamer call them.
PoolStep stream_flush() { return stream_step([](Conn_oHandleStream& out) { return out.Flush(); }); }
PoolStep stream_non_block_flush() {
  return stream_step([](Conn_oHandleStream& out) {
    bool done = false;
    int error = 0;
    const int rc = out.NonBlockFlush(done, &error);
    return rc != 0 ? rc : done ? 0 : 100 + error;
  });
}

// Everything a caller can see after each step of two forms on `out`, the
// output of `session`: the return code, the stream's entries and pending
// bytes, the process-wide written and sent totals.
template <class Stream>
std::string pool_forms(Conn_Session& session, Stream& out, const OutputSetting& setting, const PoolSequence& sequence,
                       bool subclassWriter) {
  std::string trace;
  if (setting.flushThreshold) out.SetFlushThreshold(setting.flushThreshold);
  if (setting.packetSize) out.SetSendPacketSize(setting.packetSize);
  out.SetBlocking(setting.nonBlocking);
  const long long written = Conn_oHandleStream::GetTotalBytesWritten();
  const long long sent = Conn_oHandleStream::GetLowResCounterBytesWriten();
  auto record = [&](const std::string& step, int rc) {
    trace += step + " rc=" + std::to_string(rc) + " entries=" + std::to_string(out.GetEntryCount()) +
             " pending=" + std::to_string(out.GetPendingLength()) +
             " written=" + std::to_string(Conn_oHandleStream::GetTotalBytesWritten() - written) +
             " sent=" + std::to_string(Conn_oHandleStream::GetLowResCounterBytesWriten() - sent) + "\n";
  };
  for (int form = 0; form < 2; ++form) {
    int status = -1;
    std::unique_ptr<Conn_AppWriter> w(subclassWriter ? new StateChangingWriter(&session, status)
                                                     : new Conn_AppWriter(&session, status));
    record("start", status);
    for (size_t i = 0; i < sequence.steps.size(); ++i) record("step " + std::to_string(i), sequence.steps[i](*w, out));
    record("end", w->WriteEndMessageAndFlush());
  }
  return trace;
}

std::string peer_got(const std::string& got) {
  return "peer got " + std::to_string(got.size()) + " bytes, hash " + std::to_string(std::hash<std::string>()(got)) +
         "\n";
}

// pool_forms on a buffered socket stream of type `Stream`, then the bytes
// the peer got.
template <class Stream>
std::string pool_trace(const OutputSetting& setting, const PoolSequence& sequence, bool subclassWriter) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return "socketpair failed";
  if (setting.peerGone) ::close(fds[1]);
  std::string got, trace;
  std::thread reader;
  if (!setting.peerGone) reader = std::thread([&] { got = drain(fds[1]); });
  {
    SocketOutputSessionT<Stream> session(fds[0]);
    trace = pool_forms(session, session.stream, setting, sequence, subclassWriter);
  }
  if (reader.joinable()) reader.join();
  if (!setting.peerGone) ::close(fds[1]);
  return trace + peer_got(got);
}

// The fixed sequences the pooled writes are compared over.
std::vector<PoolSequence> pool_sequences() {
  return {
      // 12 + 244 bytes: 32 items fill a pool buffer exactly.
      {"items of the largest small size", repeat(70, [](int) { return text_of(244); })},
      {"every small length in turn",
       repeat(500, [](int i) { return i % 2 ? long_of(static_cast<unsigned>(i)) : text_of(static_cast<unsigned>(i / 2) % 245); })},
      // An 8180-byte block is copied into a pool buffer of its own: the 12
      // bytes left take an empty string exactly, then a char needs another.
      {"a copied block, then the exact rest of its buffer",
       {block_of(8180, CONN_DATA_DONT_OWN), text_of(0), text_of(1), block_of(8179, CONN_DATA_DONT_OWN), text_of(1),
        text_of(0), long_of(1)}},
      // Each referenced block takes an entry, and so does the small item
      // after it: the 64-entry table fills.
      {"referenced blocks filling the entry table",
       [] {
         std::vector<PoolStep> s = repeat(80, [](int i) { return i % 2 ? long_of(static_cast<unsigned>(i)) : block_of(2000, CONN_DATA_ASSIGN); });
         s.push_back(non_block_flush());
         for (unsigned v : {1u, 2u, 3u}) s.push_back(long_of(v));
         return s;
       }(),
       true},
      // The room an item may fill follows the stream's settings and the
      // blocks written on it as they change: the flush points stay Write's.
      {"settings changed and blocks written between items",
       {text_of(244), text_of(244), threshold_of(700), text_of(100), text_of(244), text_of(244), text_of(244),
        threshold_of(65536), text_of(20), packets_of(201), text_of(244), long_of(1), text_of(244), packets_of(0),
        non_blocking(true), text_of(244), text_of(244), stream_write(5), long_of(2), stream_write(1500), long_of(3),
        non_blocking(false), text_of(244), threshold_of(0), long_of(4), long_of(5), threshold_of(-1), long_of(6),
        threshold_of(65536), stream_write(8000), text_of(200), text_of(244),
        // A Long's number: refused as any other type, as into memory.
        [](Conn_FormWriter& w, Conn_oHandleStream&) { return w.WriteCharValue(5540017u, 1, 0); },
        [](Conn_FormWriter& w, Conn_oHandleStream&) { return w.WriteInt64Value(5540017u, 2, 0); },
        [](Conn_FormWriter& w, Conn_oHandleStream&) { return w.WriteLongValue(5540017u, 3, 0); }}},
      // 63 entries, none a pool buffer: the item after them is the 64th,
      // after which a blocking stream sends.
      {"an item after 63 referenced blocks",
       [] {
         std::vector<PoolStep> s{[](Conn_FormWriter& w, Conn_oHandleStream&) { return w.FlushCurrentData(); },
                                 threshold_of(1 << 30)};
         for (int i = 0; i < 63; ++i)
           s.push_back(stream_step([](Conn_oHandleStream& out) { return out.Write(g_text, 1001, CONN_DATA_ASSIGN, nullptr); }));
         for (unsigned v : {7u, 8u}) s.push_back(long_of(v));
         s.push_back(threshold_of(65536));
         return s;
       }()},
      // Blocks of every ownership and size class, empty and null ones, and
      // the stream's own flushes, between items in the room.
      {"blocks of every ownership written on the stream between items",
       {text_of(244), stream_block(0, CONN_DATA_OWN), text_of(3), stream_block(16, CONN_DATA_OWN), long_of(1),
        stream_block(999, CONN_DATA_ASSIGN), text_of(10), stream_block(1001, CONN_DATA_OWN), text_of(244),
        stream_block(8192, CONN_DATA_DONT_OWN), long_of(2), stream_block(8193, CONN_DATA_OWN),
        stream_block(10, CONN_DATA_OWN, true), stream_block(0, CONN_DATA_ASSIGN), text_of(0), stream_flush(),
        text_of(5), stream_non_block_flush(), long_of(3), stream_block(8180, CONN_DATA_DONT_OWN), text_of(0),
        text_of(1)}},
      // A table filled while the stream was non-blocking: once blocking
      // again, the next piece sends it instead of being refused.
      {"a table filled while non-blocking, then blocking again",
       [] {
         std::vector<PoolStep> s{non_blocking(true)};
         for (int i = 0; i < 40; ++i) {
           s.push_back(block_of(2000, CONN_DATA_ASSIGN));
           s.push_back(long_of(static_cast<unsigned>(i)));
         }
         for (PoolStep step : {non_blocking(false), long_of(1), stream_block(2000, CONN_DATA_OWN), text_of(9)})
           s.push_back(step);
         return s;
       }()},
  };
}

}  // namespace

// Small items written straight into the last pool buffer give what Write
// gives: the same bytes, entries, flush points (entry table full, flush
// threshold, packet size), written and sent totals, refusals when a
// non-blocking stream's table is full, and failures once the peer has gone;
// and the form after them is the same too.
TEST(ConnFormWriter, PoolBuffersFilledInPlaceMatchWrite) {
  for (size_t i = 0; i < sizeof g_text; ++i) g_text[i] = static_cast<char>('A' + i % 53);
  const OutputSetting settings[] = {
      {"blocking, default threshold", 0, 0, false, false},
      {"flush threshold of 1000 bytes", 1000, 0, false, false},
      {"packets of 300 bytes", 301, 301, false, false},
      {"non-blocking", 0, 0, true, false},
      {"peer closed", 1000, 0, false, true},
  };
  const std::vector<PoolSequence> sequences = pool_sequences();
  for (const OutputSetting& setting : settings) {
    for (const PoolSequence& sequence : sequences) {
      for (bool subclassWriter : {false, true}) {
        SCOPED_TRACE(std::string(setting.what) + ", " + sequence.what + (subclassWriter ? ", writer subclass" : ""));
        const std::string reference = pool_trace<WriteOnlyBufferedStream>(setting, sequence, subclassWriter);
        const std::string pooled = pool_trace<Conn_oSockBufferedStream>(setting, sequence, subclassWriter);
        EXPECT_EQ(reference, pooled);
        if (setting.peerGone) {
          EXPECT_NE(std::string::npos, reference.find("rc=-1")) << reference;
        }
        if (setting.nonBlocking && sequence.fillsTable) {
          // Refused while the table is full, written again once flushed.
          EXPECT_NE(std::string::npos, reference.find("rc=-1 entries=64")) << reference;
          EXPECT_NE(std::string::npos, reference.find("rc=0 entries=1 ")) << reference;
        }
      }
    }
  }
}

namespace {

// A random form: every kind of write, sizes around the small-item, pool
// buffer and copy limits, each ownership, compression, refused elements,
// sections, raw items of any type, and flushes in between.
PoolSequence random_sequence(std::mt19937& rng) {
  auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  PoolSequence seq{"random", {}};
  const unsigned n = pick(300);
  for (unsigned i = 0; i < n; ++i) {
    const unsigned small = pick(3) == 0 ? 240 + pick(10) : pick(40);
    switch (pick(16)) {
      case 0: case 1: case 2: seq.steps.push_back(text_of(small)); break;
      case 3: case 4: seq.steps.push_back(long_of(rng())); break;
      case 5: {
        const unsigned long long v = (static_cast<unsigned long long>(rng()) << 32) | rng();
        seq.steps.push_back([v](Conn_FormWriter& w, Conn_oHandleStream&) { return w.WriteInt64Value(kFree + 3, v, 1); });
        break;
      }
      case 6: {
        const unsigned char c = static_cast<unsigned char>(rng());
        seq.steps.push_back([c](Conn_FormWriter& w, Conn_oHandleStream&) { return w.WriteCharValue(kFree + 4, c, 0); });
        break;
      }
      case 7: {
        const unsigned sizes[] = {small, 999, 1000, 1001, 4000, 8191, 8192, 8193};
        const unsigned length = sizes[pick(8)];
        const CONN_DATA_OWNERSHIP o = pick(3) == 0 ? CONN_DATA_ASSIGN : pick(2) ? CONN_DATA_DONT_OWN : CONN_DATA_OWN;
        if (o != CONN_DATA_OWN) {
          seq.steps.push_back(block_of(length, o));
        } else {
          seq.steps.push_back([length](Conn_FormWriter& w, Conn_oHandleStream&) {
            void* copy = std::malloc(length);
            std::memcpy(copy, g_text, length);
            return w.WriteBinaryValue(kFree + 2, copy, length, CONN_DATA_OWN, 0);
          });
        }
        break;
      }
      case 8: {
        const unsigned length = pick(2) ? small : 2000;
        seq.steps.push_back([length](Conn_FormWriter& w, Conn_oHandleStream&) {
          return w.WriteStringValueWithLength(kFree, g_text, length, CONN_DATA_DONT_OWN, 1);
        });
        break;
      }
      case 9: {
        // Any type, with or without a payload; a Long's number refuses all but its own.
        const unsigned type = pick(22), length = pick(2) ? 0 : small;
        const unsigned name = pick(4) == 0 ? 5540017u : kFree + 5;
        seq.steps.push_back([=](Conn_FormWriter& w, Conn_oHandleStream&) {
          return w.WriteRawElementName(name, length ? g_text : nullptr, length, type, 0, CONN_DATA_DONT_OWN);
        });
        break;
      }
      case 10: {
        const bool start = pick(2);
        seq.steps.push_back([start](Conn_FormWriter& w, Conn_oHandleStream&) {
          return start ? w.WriteSectionStartItem(kFree + 6, 0) : w.WriteSectionEndItem(kFree + 6, 0);
        });
        break;
      }
      case 11:
        if (pick(4) == 0) seq.steps.push_back(non_block_flush());
        else if (pick(4) == 0)
          seq.steps.push_back([](Conn_FormWriter& w, Conn_oHandleStream&) { return w.FlushCurrentData(); });
        break;
      case 12: {
        // A block on the stream itself between the writer's items.
        const unsigned sizes[] = {0, small, 999, 1000, 1001, 8180, 8192, 8193};
        const CONN_DATA_OWNERSHIP o = pick(3) == 0 ? CONN_DATA_ASSIGN : pick(2) ? CONN_DATA_DONT_OWN : CONN_DATA_OWN;
        seq.steps.push_back(stream_block(sizes[pick(8)], o, pick(20) == 0));
        break;
      }
      case 13:
        // A setting or a flush on the stream itself.
        switch (pick(6)) {
          case 0: {
            const int thresholds[] = {0, 1, 300, 700, 8192, 65536};
            seq.steps.push_back(threshold_of(thresholds[pick(6)]));
            break;
          }
          case 1: {
            const int packets[] = {0, 65, 98, 301, 8193};
            seq.steps.push_back(packets_of(packets[pick(5)]));
            break;
          }
          case 2: seq.steps.push_back(non_blocking(pick(2) == 0)); break;
          case 3: seq.steps.push_back(stream_flush()); break;
          default: seq.steps.push_back(stream_non_block_flush()); break;
        }
        break;
      default: seq.steps.push_back(text_of(pick(2) ? 0 : 244)); break;
    }
  }
  return seq;
}

}  // namespace

// Random forms (a fixed seed): filling the pool buffers in place gives
// what Write gives, under every output setting.
TEST(ConnFormWriter, PoolBuffersFilledInPlaceMatchWriteForRandomForms) {
  for (size_t i = 0; i < sizeof g_text; ++i) g_text[i] = static_cast<char>('A' + i % 53);
  const OutputSetting settings[] = {
      {"blocking", 0, 0, false, false},
      {"flush threshold of 700 bytes", 700, 0, false, false},
      {"packets of 97 bytes", 0, 98, false, false},
      {"non-blocking", 0, 0, true, false},
      {"peer closed", 0, 0, false, true},
  };
  std::mt19937 rng(1225);
  for (int round = 0; round < 24; ++round) {
    const PoolSequence sequence = random_sequence(rng);
    for (const OutputSetting& setting : settings) {
      const bool subclass = round % 2 == 1;
      SCOPED_TRACE(std::string(setting.what) + ", random form " + std::to_string(round));
      EXPECT_EQ(pool_trace<WriteOnlyBufferedStream>(setting, sequence, subclass),
                pool_trace<Conn_oSockBufferedStream>(setting, sequence, subclass));
    }
  }
}

namespace {

// The TLS variant of the buffered output, and a subclass of it the writer
// never fills in place: the reference.
class WriteOnlySslBufferedStream : public Conn_oSSLBufferedStream {
public:
  using Conn_oSSLBufferedStream::Conn_oSSLBufferedStream;
};

// A TLS service listening on 127.0.0.1 and a client context trusting it.
struct TlsLink {
  tls_test::TempDir dir;
  tls_test::Pki pki{dir.path()};
  Conn_SSL_Acceptor acceptor;
  Conn_SSL_Context client{Conn_SSL_Context::CLIENT};
  ACE_INET_Addr bound;
  bool ready = false;

  TlsLink() {
    ready = acceptor.set_certificate(pki.path("server_chain.pem").c_str(), pki.path("server.key").c_str()) == 0 &&
            acceptor.open(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1")) == 0 &&
            acceptor.get_local_addr(bound) == 0 && client.add_trusted_ca(pki.path("ca.pem").c_str()) == 0;
  }
  // A connected pair: `mine` writes, `theirs` reads.
  bool connect(std::unique_ptr<Conn_SSL_Stream>& mine, std::unique_ptr<Conn_SSL_Stream>& theirs) {
    theirs.reset(acceptor.make_stream());
    int acceptRc = -1;
    std::thread service([&] {
      ACE_Time_Value t(20);
      acceptRc = acceptor.accept(*theirs, nullptr, &t);
    });
    mine.reset(new Conn_SSL_Stream(&client));
    mine->set_host_name("localhost");
    Conn_SSL_Connector connector;
    ACE_Time_Value t(20);
    const int rc = connector.connect(*mine, ACE_INET_Addr(bound.get_port_number(), "127.0.0.1"), &t);
    service.join();
    return rc == 0 && acceptRc == 0;
  }
};

template <class Stream>
class TlsOutputSessionT : public Conn_MemorySession {
public:
  explicit TlsOutputSessionT(Conn_SSL_Stream* s) : stream(s) {}
  ~TlsOutputSessionT() override { DisConnect(); }
  Conn_oHandleStream* GetOutputStream() override { return &stream; }
  Stream stream;
};

// pool_forms on a buffered TLS stream of type `Stream`, then the bytes the
// peer decrypted.
template <class Stream>
std::string tls_pool_trace(TlsLink& link, const OutputSetting& setting, const PoolSequence& sequence,
                           bool subclassWriter) {
  std::unique_ptr<Conn_SSL_Stream> mine, theirs;
  if (!link.connect(mine, theirs)) return "TLS connection failed";
  std::string got, trace;
  std::thread reader([&] {
    // Until the writer's close; a record that has only partly arrived
    // makes a read would-block (bounded).
    char buffer[65536];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      ACE_Time_Value t(1);
      const ssize_t n = theirs->recv(buffer, sizeof buffer, &t);
      if (n > 0) got.append(buffer, static_cast<size_t>(n));
      else if (n == 0 || (errno != EWOULDBLOCK && errno != EAGAIN && errno != ETIME)) break;
    }
  });
  {
    TlsOutputSessionT<Stream> session(mine.get());
    trace = pool_forms(session, session.stream, setting, sequence, subclassWriter);
  }
  // The end of our side only: a close with the service's session tickets
  // unread would reset the connection under the bytes not yet read.
  SSL_shutdown(mine->ssl());
  ::shutdown(mine->get_handle(), SHUT_WR);
  reader.join();
  mine->close();
  theirs->close();
  return trace + peer_got(got);
}

}  // namespace

// The same over TLS: the TLS variant of the buffered output, filled in
// place, gives what Write gives, for the fixed and some random forms.
TEST(ConnFormWriter, PoolBuffersFilledInPlaceMatchWriteOverTls) {
  for (size_t i = 0; i < sizeof g_text; ++i) g_text[i] = static_cast<char>('A' + i % 53);
  TlsLink link;
  ASSERT_TRUE(link.ready);
  const OutputSetting settings[] = {
      {"blocking", 0, 0, false, false},
      {"flush threshold of 1000 bytes", 1000, 0, false, false},
      {"packets of 300 bytes", 301, 301, false, false},
      {"non-blocking", 0, 0, true, false},
  };
  std::vector<PoolSequence> sequences = pool_sequences();
  std::mt19937 rng(1226);
  for (int round = 0; round < 4; ++round) sequences.push_back(random_sequence(rng));
  for (const OutputSetting& setting : settings) {
    for (size_t k = 0; k < sequences.size(); ++k) {
      const bool subclass = k % 2 == 1;
      SCOPED_TRACE(std::string(setting.what) + ", " + sequences[k].what + " " + std::to_string(k));
      const std::string reference = tls_pool_trace<WriteOnlySslBufferedStream>(link, setting, sequences[k], subclass);
      const std::string pooled = tls_pool_trace<Conn_oSSLBufferedStream>(link, setting, sequences[k], subclass);
      EXPECT_EQ(reference, pooled);
      // Every byte sent reached the peer.
      const size_t sent = reference.rfind(" sent="), got = reference.rfind("peer got ");
      ASSERT_TRUE(sent != std::string::npos && got != std::string::npos) << reference;
      EXPECT_EQ(std::stoull(reference.substr(sent + 6)), std::stoull(reference.substr(got + 9)));
    }
  }
}

namespace {

// The per-piece log lines of the buffered stream and the writer's element
// traces, without time and process, of three forms on `Stream`: detailed
// logging off, on from the form's start, and on from the start but
// switched off halfway.
template <class Stream>
std::string level5_lines(const std::string& logPath) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return "socketpair failed";
  std::string got;
  std::thread reader([&] { got = drain(fds[1]); });
  Bsl_LogFile& log = Bsl_LogFile::Instance();
  std::remove(logPath.c_str());
  log.SetOutputFile(logPath.c_str());
  {
    SocketOutputSessionT<Stream> session(fds[0]);
    for (int form = 0; form < 3; ++form) {
      if (form > 0) log.SetLogLevel(554, 5);
      int status = -1;
      Conn_AppWriter w(&session, status);
      for (unsigned i = 0; i < 40; ++i) {
        if (form == 2 && i == 20) log.ClearLogLevel(554);
        w.WriteLongValue(kFree + 1, i, 0);
        w.WriteStringValueWithLength(kFree, g_text, 100 + i, CONN_DATA_DONT_OWN, 0);
      }
      w.WriteEndMessageAndFlush();
      log.ClearLogLevel(554);
    }
  }
  log.SetOutputFile(nullptr);
  reader.join();
  ::close(fds[1]);
  std::ifstream in(logPath);
  std::string line, lines;
  while (std::getline(in, line)) {
    for (const char* what : {"write buffer of length", "Write element hdr"}) {
      const size_t at = line.find(what);
      if (at != std::string::npos) lines += line.substr(at) + "\n";
    }
  }
  std::remove(logPath.c_str());
  return lines + "peer got " + std::to_string(got.size()) + " bytes";
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

// Detailed logging on at a form's start gives every piece's level-5 line
// on a buffered socket, as Write logs it; off, the items go in place
// without it, and the next form with it on logs again.
TEST(ConnFormWriter, LevelFiveLinesOnABufferedSocketMatchWrite) {
  for (size_t i = 0; i < sizeof g_text; ++i) g_text[i] = static_cast<char>('A' + i % 53);
  const std::string path = ::testing::TempDir() + "conn-writer-level5-" + std::to_string(::getpid()) + ".log";
  const std::string reference = level5_lines<WriteOnlyBufferedStream>(path);
  const std::string pooled = level5_lines<Conn_oSockBufferedStream>(path);
  EXPECT_EQ(reference, pooled);
  // Form two: start, 80 items, end; form three: start and its first 40 items.
  EXPECT_EQ(82u + 41u, count_of(pooled, "write buffer of length")) << pooled;
  EXPECT_EQ(count_of(pooled, "write buffer of length"), count_of(pooled, "Write element hdr"));
  EXPECT_NE(std::string::npos, pooled.find("write buffer of length 16 own flag")) << pooled;
}

namespace {

// Items written in turn with non-blocking flushes while the peer reads
// nothing, so that a flush sends part of the table and later items are
// added behind the unsent rest (also into a pool buffer sent in part);
// then the peer drains and the form ends with a blocking flush. The bytes
// the peer got, and how many flushes left bytes unsent.
template <class Stream>
std::string partly_sent(const std::function<void(Conn_FormWriter&)>& write, int& partial) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return "socketpair failed";
  const int small = 4096;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  std::string got;
  std::thread reader;
  {
    SocketOutputSessionT<Stream> session(fds[0]);
    session.stream.SetBlocking(true);
    int status = -1;
    Conn_AppWriter w(&session, status);
    for (int round = 0; round < 6; ++round) {
      write(w);
      bool done = true;
      int error = 0;
      if (w.NonBlockFlushCurrentData(done, &error) != 0) return "non-blocking flush failed";
      if (!done) ++partial;
    }
    reader = std::thread([&] { got = drain(fds[1]); });
    if (w.WriteEndMessageAndFlush() != 0) got = "final flush failed";
  }
  reader.join();
  ::close(fds[1]);
  return got;
}

}  // namespace

TEST(ConnFormWriter, ItemsBehindAPartlySentTableKeepEveryByte) {
  for (size_t i = 0; i < sizeof g_text; ++i) g_text[i] = static_cast<char>('A' + i % 53);
  // Per round: small items of many lengths and a referenced block, and
  // between them blocks written on the stream itself (copied, handed over).
  const std::function<void(Conn_FormWriter&)> write = [](Conn_FormWriter& w) {
    Conn_oHandleStream* out = w.GetConnSession()->GetOutputStream();
    for (unsigned i = 0; i < 60; ++i) {
      w.WriteStringValueWithLength(kFree, g_text + i, 3 + i * 4, CONN_DATA_DONT_OWN, 0);
      w.WriteLongValue(kFree + 1, i, 0);
      if (i % 20 == 7) out->Write(g_text + i, 1500 + i, CONN_DATA_DONT_OWN, nullptr);
      if (i % 20 == 13) {
        void* owned = std::malloc(20 + i);
        std::memcpy(owned, g_text + 2 * i, 20 + i);
        out->Write(owned, 20 + i, CONN_DATA_OWN, nullptr);
      }
    }
    w.WriteBinaryValue(kFree + 2, g_text, 3000, CONN_DATA_ASSIGN, 0);
  };
  std::string expected;
  {
    Conn_MemorySession m;
    {
      int status = -1;
      Conn_AppWriter w(&m, status);
      for (int round = 0; round < 6; ++round) write(w);
    }
    expected = output_of(m);
  }
  for (bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "pool buffers filled in place" : "every piece through Write");
    int partial = 0;
    const std::string got = pooled ? partly_sent<Conn_oSockBufferedStream>(write, partial)
                                   : partly_sent<WriteOnlyBufferedStream>(write, partial);
    EXPECT_GT(partial, 0) << "no flush left bytes unsent: the case tests nothing";
    EXPECT_EQ(expected.size(), got.size());
    EXPECT_TRUE(expected == got);
  }
}

// A block handed to a buffered socket stream with CONN_DATA_OWN is
// released once on every path, with the writer's room open around it:
// copied, adopted, empty, without data (its free pointer goes), refused by
// a full non-blocking table. The stream goes on with the right bytes (a
// full table it holds when blocking again is sent first).
TEST(ConnFormWriter, BlockHandedToABufferedSocketIsReleasedOnce) {
  CONN_TEST_SKIP_RELEASE_COUNTS();
  for (size_t i = 0; i < sizeof g_text; ++i) g_text[i] = static_cast<char>('A' + i % 53);
  enum Kind { kCopied, kAdopted, kEmpty, kNoData, kTableFull };
  struct Case { const char* what; Kind kind; size_t size; int rc; } cases[] = {
      {"copied into a pool buffer", kCopied, 16, 0},
      {"adopted", kAdopted, 3000, 0},
      {"empty", kEmpty, 0, 0},
      {"without data, with a free pointer", kNoData, 10, -1},
      {"refused by a full non-blocking table", kTableFull, 2000, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    std::string got, expected;
    std::thread reader([&] { got = drain(fds[1]); });
    {
      SocketOutputSession session(fds[0]);
      Conn_oSockBufferedStream& out = session.stream;
      int status = -1;
      Conn_AppWriter w(&session, false, status);
      EXPECT_EQ(0, status);
      // An item in the room before the block, and one after it.
      EXPECT_EQ(0, w.WriteLongValue(kFree + 1, 1, 0));
      expected += hex("04 00 00 00 72 6f 98 00 0d 00 00 00 01 00 00 00");
      if (c.kind == kTableFull) {
        out.SetBlocking(true);
        for (int i = 0; i < 63; ++i) {
          EXPECT_EQ(0, out.Write(g_text, 2000, CONN_DATA_ASSIGN, nullptr));
          expected.append(g_text, 2000);
        }
        EXPECT_EQ(64, out.GetEntryCount());
      }
      char* block = static_cast<char*>(watched_block(0, c.size ? c.size : 1, 'q'));
      const int rc = c.kind == kNoData ? out.Write(nullptr, c.size, CONN_DATA_OWN, block)
                                       : out.Write(block, c.size, CONN_DATA_OWN, nullptr);
      EXPECT_EQ(c.rc, rc);
      if (rc == 0) expected += std::string(c.size, 'q');
      if (c.kind == kAdopted) {
        EXPECT_EQ(0, releases(0));   // sent from its own memory at the flush
        EXPECT_EQ(0, out.Flush());
      }
      EXPECT_EQ(1, releases(0));
      unwatch();
      out.SetBlocking(false);
      EXPECT_EQ(0, w.WriteLongValue(kFree + 1, 2, 0));
      expected += hex("04 00 00 00 72 6f 98 00 0d 00 00 00 02 00 00 00");
      EXPECT_EQ(0, out.Flush());
      w.AvoidSendingEndMessage();
    }
    reader.join();
    ::close(fds[1]);
    EXPECT_EQ(expected.size(), got.size());
    EXPECT_TRUE(expected == got);
  }
}

namespace {

// One form of every small kind and some larger and compressed items.
void write_captured_form(Conn_FormWriter& w) {
  for (unsigned i = 0; i < 30; ++i) {
    w.WriteLongValue(kFree + 1, i, 0);
    w.WriteStringValueWithLength(kFree, g_text + i, i * 9, CONN_DATA_DONT_OWN, 0);
    w.WriteCharValue(kFree + 2, static_cast<unsigned char>(i), 0);
  }
  w.WriteInt64Value(kFree + 3, 0x0102030405060708ull, 0);
  w.WriteBinaryValue(kFree + 4, g_text, 3000, CONN_DATA_DONT_OWN, 0);
  w.WriteStringValueWithLength(kFree, g_text, 600, CONN_DATA_DONT_OWN, 1);
}

template <class Stream>
std::string capture_of_written(conn_test::CaptureOn& capture) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return "socketpair failed";
  std::thread reader([&] { drain(fds[1]); });
  {
    SocketOutputSessionT<Stream> session(fds[0]);
    int status = -1;
    Conn_AppWriter w(&session, status);
    write_captured_form(w);
  }
  reader.join();
  ::close(fds[1]);
  return capture.elements(SNIFF_WRITE);
}

// The form's elements read in order by typed reads, as their values.
std::string read_captured_form(Conn_Session* session) {
  int status = -1;
  Conn_AppReader r(session, status);
  std::string values;
  for (unsigned i = 0; i < 30; ++i) {
    unsigned v = 0;
    RWCString t;
    char c = 0;
    int rc = r.ReadU32Value(kFree + 1, v);
    rc |= r.ReadStringValue(kFree, t);
    rc |= r.ReadCharValue(kFree + 2, c);
    values += std::to_string(rc) + ":" + std::to_string(v) + ":" + std::to_string(t.length()) + ":" +
              std::to_string(static_cast<int>(c)) + " ";
  }
  unsigned long long big = 0;
  const int rc = r.ReadInt64Value(kFree + 3, big);
  values += std::to_string(rc) + ":" + std::to_string(big);
  values += " end=" + std::to_string(r.ReadFormToEnd());
  return values;
}

}  // namespace

// With the capture on, every element written to or read from a buffered
// socket is recorded as on a memory session: the small items then take
// the careful way, which records them, not the pool buffer or the
// read-ahead directly.
TEST(ConnFormWriter, CaptureRecordsEveryElementOverASocketAsInMemory) {
  for (size_t i = 0; i < sizeof g_text; ++i) g_text[i] = static_cast<char>('A' + i % 53);
  std::string form;
  {
    Conn_MemorySession m;
    {
      int status = -1;
      Conn_AppWriter w(&m, status);
      write_captured_form(w);
    }
    form = output_of(m);
  }
  conn_test::SocketPair pair;   // its handshake before the capture starts
  ASSERT_TRUE(pair.service && pair.handshake());
  pair.service->GetInputStream()->SetTimeOut(10, 0);
  conn_test::CaptureOn capture;
  // Writes: memory, every piece through Write, the pool buffers in place.
  std::string memory;
  {
    Conn_MemorySession m;
    {
      int status = -1;
      Conn_AppWriter w(&m, status);
      write_captured_form(w);
    }
    memory = capture.elements(SNIFF_WRITE);
  }
  EXPECT_NE(std::string::npos, memory.find("element=9990002 type=13")) << memory;
  EXPECT_EQ(memory, capture_of_written<WriteOnlyBufferedStream>(capture));
  EXPECT_EQ(memory, capture_of_written<Conn_oSockBufferedStream>(capture));
  // Reads: the same bytes from a memory input and, read ahead, from a socket.
  Conn_MemorySession m;
  m.Input().SetData(form.data(), form.size(), CONN_DATA_DONT_OWN);
  const std::string values = read_captured_form(&m);
  const std::string readInMemory = capture.elements(SNIFF_READ);
  EXPECT_NE(std::string::npos, values.find("0:29:261:29 0:72623859790382856 end=0")) << values;
  EXPECT_NE(std::string::npos, readInMemory.find("element=9990002 type=13")) << readInMemory;
  ASSERT_TRUE(pair.send(form));
  pair.wait_queued(form.size());
  EXPECT_EQ(values, read_captured_form(pair.service.get()));
  EXPECT_EQ(readInMemory, capture.elements(SNIFF_READ));
}
