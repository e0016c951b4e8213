#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>

#include "Conn/Conn_Form.h"
#include "Conn/Conn_MemorySession.h"
#include "support/SocketPair.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CONN_TEST_SANITIZED_ALLOCATOR 1
#endif

// Heap blocks taken by the thread that counts (malloc, calloc, realloc;
// operator new comes through malloc). Not under a sanitizer, whose
// allocator replaces these.
namespace {
thread_local bool t_counting = false;
std::atomic<long> g_blocks{0};
}  // namespace
#if !defined(CONN_TEST_SANITIZED_ALLOCATOR)
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* malloc(size_t n) {
  if (t_counting) g_blocks.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  if (t_counting) g_blocks.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  if (t_counting) g_blocks.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
}
#endif

namespace {

const unsigned kA = 9990001;

// Writes `forms` forms, each "SYNC_REQUEST" with kA = its index.
void write_forms(Conn_MemorySession& s, int forms) {
  for (int i = 0; i < forms; ++i) {
    int status = -1;
    Conn_Form f(&s, CONN_OUTPUT, "SYNC_REQUEST", status);
    ASSERT_EQ(0, status);
    ASSERT_EQ(0, f.GetWriter()->WriteLongValue(kA, static_cast<unsigned>(i), 0));
  }
}

}  // namespace

TEST(ConnForm, OutputFormWritesOneEndElement) {
  Conn_MemorySession s;
  {
    int status = -1;
    Conn_Form f(&s, CONN_OUTPUT, nullptr, status);
    ASSERT_EQ(0, status);
    EXPECT_EQ(nullptr, f.GetReader());
    EXPECT_EQ(0, f.FlushFormAndEndForm());
  }
  EXPECT_EQ(24u, s.GetOutputLength());   // start, end: destruction adds no second end
  EXPECT_EQ(nullptr, s.GetWriter());
}

TEST(ConnForm, AutoFlushOffWritesTheEndButDoesNotFlush) {
  Conn_MemorySession s;
  {
    int status = -1;
    Conn_Form f(&s, CONN_OUTPUT, "CONNECT_", status);
    f.SetAutoFlushFlag(false);
  }
  EXPECT_EQ(0u, s.Output().FlushCount());
  std::string out(s.GetOutputData(), s.GetOutputLength());
  EXPECT_EQ(std::string("\x00\x00\x00\x00\xa2\x88\x54\x00\x02\x00\x00\x00", 12), out.substr(out.size() - 12));
}

TEST(ConnForm, ConsecutiveInputFormsEachWithItsOwnReader) {
  Conn_MemorySession s;
  write_forms(s, 2);
  s.LoopOutputToInput();
  for (unsigned i = 0; i < 2; ++i) {
    int status = -1;
    Conn_Form f(&s, CONN_INPUT, "SYNC_REQUEST", status);
    ASSERT_EQ(0, status);
    EXPECT_EQ(f.GetReader(), s.GetReader());
    // Nothing read: the destructor skips the form.
    if (i == 1) {
      unsigned v = 99;
      ASSERT_EQ(0, f.GetReader()->ReadU32Value(kA, v));
      EXPECT_EQ(1u, v);
    }
  }
  EXPECT_EQ(nullptr, s.GetReader());
}

TEST(ConnForm, SessionReaderIsReusedAndReset) {
  Conn_MemorySession s;
  write_forms(s, 2);
  s.LoopOutputToInput();
  int status = -1;
  Conn_AppReader reader(&s, status);
  ASSERT_EQ(0, status);
  for (unsigned i = 0; i < 2; ++i) {
    Conn_Form f(&s, CONN_INPUT, "SYNC_REQUEST", status);
    ASSERT_EQ(0, status);
    EXPECT_EQ(&reader, f.GetReader());
    unsigned v = 99;
    ASSERT_EQ(0, f.GetReader()->ReadU32Value(kA, v));
    EXPECT_EQ(i, v);
  }
  EXPECT_EQ(&reader, s.GetReader());   // not deleted by the forms
}

TEST(ConnForm, WrongCommandAndNullSession) {
  Conn_MemorySession s;
  write_forms(s, 1);
  s.LoopOutputToInput();
  int status = 0;
  {
    Conn_Form f(&s, CONN_INPUT, "SYNC_RESPONSE", status);
    EXPECT_EQ(-1, status);
    EXPECT_EQ(CONN_ERR_CMD_ID_MISMATCH, s.GetError());
  }
  EXPECT_THROW(Conn_Form(nullptr, CONN_INPUT, "X", status), std::invalid_argument);
  Conn_Form none(nullptr, CONN_OUTPUT, "X", status);   // no crash: the writer refuses
  EXPECT_NE(0, status);
  Conn_Form empty;
  EXPECT_EQ(-1, empty.FlushForm());
  EXPECT_EQ(-1, empty.FlushFormAndEndForm());
}

namespace {

// One request and its reply ("PING_REQ" and "PING_RES", one Long each),
// client and service in this thread; false on any failure.
template <class Session>
bool request_and_reply(Session& client, Session& service, unsigned v) {
  unsigned got = 0;
  const auto legs = {std::make_tuple(&client, &service, "PING_REQ"), std::make_tuple(&service, &client, "PING_RES")};
  for (auto [from, to, id] : legs) {
    {
      int status = -1;
      Conn_Form out(from, CONN_OUTPUT, id, status);
      if (status != 0 || out.GetWriter()->WriteLongValue(kA, v, 0) != 0) return false;
    }
    constexpr bool memory = std::is_same_v<Session, Conn_MemorySession>;
    if constexpr (memory) to->SetInput(from->GetOutputData(), from->GetOutputLength(), CONN_DATA_DONT_OWN);
    int status = -1;
    Conn_Form in(to, CONN_INPUT, id, status);
    if (status != 0 || in.GetReader()->ReadU32Value(kA, got) != 0 || got != v) return false;
    if constexpr (memory) from->ClearOutput();
    ++v;
  }
  return true;
}

// Heap blocks taken by `rounds` request/reply rounds after a warm-up.
template <class Session>
long blocks_per_rounds(Session& client, Session& service, int rounds) {
  for (unsigned i = 0; i < 4; ++i) EXPECT_TRUE(request_and_reply(client, service, i));
  g_blocks = 0;
  t_counting = true;
  bool ok = true;
  for (int i = 0; i < rounds && ok; ++i) ok = request_and_reply(client, service, static_cast<unsigned>(i));
  t_counting = false;
  EXPECT_TRUE(ok);
  return g_blocks.load();
}

}  // namespace

// A small request and its reply take no heap block once the sessions run:
// the form's reader and writer live in the form, the command goes into a
// short string, and the socket streams reuse their buffers.
TEST(ConnForm, RequestAndReplyTakeNoHeapBlock) {
#if defined(CONN_TEST_SANITIZED_ALLOCATOR)
  GTEST_SKIP() << "the sanitizer's allocator replaces malloc";
#endif
  {
    Conn_MemorySession client, service;
    EXPECT_EQ(0, blocks_per_rounds(client, service, 50)) << "memory sessions";
  }
  conn_test::SessionPair p;
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p.handshake());
  EXPECT_EQ(0, blocks_per_rounds(*p.client, *p.service, 50)) << "socket sessions";
  // And the rounds after the count still carry their values.
  EXPECT_TRUE(request_and_reply(*p.client, *p.service, 1000));
}
