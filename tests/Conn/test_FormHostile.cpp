// Forms read from a real socket, sent by a peer that lies or dies: lengths
// that are not their type's, junk before a form, lengths of up to 4 GB
// with a few bytes behind them, compressed payloads whose length lies,
// sections nested too deep or closed wrongly, odd wide strings, the
// element limit at its edge, and a client that dies at each point of a
// request while the service goes on serving the next one. Each case checks
// what comes after the failure: the read again, the next form, the next
// session.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Bsl/Bsl_Compression.h"
#include "Conn/Conn_App.h"
#include "Conn/Conn_ConnectorT.h"
#include "Conn/Conn_ElementNames.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_FormReader.h"
#include "Conn/Conn_Limits.h"
#include "Conn/Conn_MemorySession.h"
#include "Conn/Conn_Pipe.h"
#include "Conn/Conn_Service.h"
#include "Conn/Conn_Streamer.h"
#include "support/SocketPair.h"

namespace {

using conn_test::SocketPair;
using Clock = std::chrono::steady_clock;

// Numbers outside the dictionary.
const unsigned kA = 9994001, kB = 9994002, kS = 9994003, kW = 9994004, kSec = 9995001;

// Wire bytes in the little-endian order.
struct Wire {
  std::string bytes;
  Wire& put(unsigned long long v, int n) {
    for (int i = 0; i < n; ++i) bytes += static_cast<char>(v >> (8 * i));
    return *this;
  }
  Wire& header(unsigned long long length, unsigned name, unsigned type, unsigned flags = 0) {
    put(length >= 0xFFFFFFFFull ? 0xFFFFFFFFull : length, 4).put(name, 4).put(type, 2).put(flags, 2);
    if (length >= 0xFFFFFFFFull) put(length, 8);
    return *this;
  }
  Wire& start() { return header(0, 5540001, 1); }
  Wire& end() { return header(0, 5540002, 2); }
  Wire& u32(unsigned name, unsigned v, unsigned type = 13) { return header(4, name, type).put(v, 4); }
  Wire& str(unsigned name, const std::string& s, unsigned type = 15) {
    header(s.size(), name, type);
    bytes += s;
    return *this;
  }
  Wire& raw(const std::string& s) {
    bytes += s;
    return *this;
  }
  Wire& open(unsigned s) { return u32(5540003, s, 3); }
  Wire& close(unsigned s) { return u32(5540004, s, 4); }
  // A compressed string of `text` whose prefix announces `announced` bytes.
  Wire& zstr(unsigned name, const std::string& text, unsigned long long announced) {
    Bsl_Compression c;
    if (c.Compress(text.data(), text.size()) != 0) ADD_FAILURE() << "compression failed";
    const std::string z(static_cast<const char*>(c.GetCompressedData()), c.GetCompressedLength());
    return header(4 + z.size(), name, 15, 1).put(announced, 4).raw(z);
  }
};

// The form every case is followed by.
std::string next_form() { return Wire().start().u32(kB, 42).end().bytes; }

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The value of kB in the session's next form, or -1.
long long next_value(Conn_FormReader& r) {
  r.ResetReader();
  unsigned v = 0;
  return r.ReadU32Value(kB, v) == 0 ? static_cast<long long>(v) : -1;
}

// The process's virtual size in bytes.
unsigned long long virtual_size() {
  unsigned long long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
}

// How far the virtual size grew above its value at the start while `f` ran
// (sampled every millisecond on a thread of its own).
unsigned long long growth_during(const std::function<void()>& f) {
  std::atomic<bool> done{false};
  std::atomic<unsigned long long> peak{0};
  const unsigned long long before = virtual_size();
  std::thread sampler([&] {
    while (!done) {
      unsigned long long now = virtual_size();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));   // the sampler's own stack counted before
  const unsigned long long base = std::max(before, peak.load());
  f();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  done = true;
  sampler.join();
  return peak > base ? peak - base : 0;
}

// ==== Lengths the reader must not wait for ====

// An item the reader throws away for its length (a number of another size,
// a payload on the form's start, anything before the start) is skipped
// when it is short; a long length is junk or a lie and fails the stream at
// once, even with no time-out on the socket, while the peer stays
// connected and silent.
TEST(FormHostile, MalformedLengthsFailAtOnceOrStayInStep) {
  struct Case {
    const char* what;
    std::string bytes;   // sent before next_form()
    bool inStep;         // the next form is read
  };
  const Case cases[] = {
      {"a Long announcing 1000 bytes", Wire().start().u32(kA, 1).header(1000, kA, 13).u32(kB, 7).end().bytes, false},
      {"a char announcing 4 GB", Wire().start().header(0xFFFFFFF0u, kA, 12).u32(kB, 7).end().bytes, false},
      {"an Int64 announcing 5 GB", Wire().start().header(5ull << 30, kA, 14).u32(kB, 7).end().bytes, false},
      {"a section start announcing 1 MB", Wire().start().header(1u << 20, 5540003, 3).u32(kB, 7).end().bytes, false},
      {"a null element announcing 65 bytes", Wire().start().header(65, kA, 11).u32(kB, 7).end().bytes, false},
      {"a form's start with a 4 GB payload", Wire().header(0xFFFFFFFEu, 5540001, 1).u32(kB, 7).end().bytes, false},
      {"a form's end with a 1 MB payload", Wire().start().u32(kA, 1).header(1u << 20, 5540002, 2).bytes, false},
      {"text before the form", "GET / HTTP/1.1\r\nHost: conn\r\n\r\n" + Wire().start().u32(kB, 7).end().bytes, false},
      {"a 1 MB block before the form", Wire().header(1u << 20, kA, 18).raw(std::string(100, 'x')).bytes, false},
      // Short lengths: skipped with their bytes, the stream stays in step.
      {"a Long of 5 bytes", Wire().start().header(5, kA, 13).raw("12345").u32(kB, 7).end().bytes, true},
      {"an Int64 of 64 bytes", Wire().start().header(64, kA, 14).raw(std::string(64, 'q')).u32(kB, 7).end().bytes,
       true},
      {"a section end of 8 bytes", Wire().start().open(kSec).header(8, 5540004, 4).put(kSec, 8).end().bytes, true},
  };
  for (unsigned readAhead : {Conn_iHandleStream::kDefaultReadAheadSize, 0u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(readAhead ? "read ahead" : "read exactly");
      Conn_iHandleStream::SetReadAheadSize(readAhead);
      SocketPair p;
      Conn_iHandleStream::SetReadAheadSize(Conn_iHandleStream::kDefaultReadAheadSize);
      ASSERT_TRUE(p.service && p.handshake());
      const std::string all = c.bytes + next_form();
      ASSERT_TRUE(p.send(all));
      p.wait_queued(all.size());
      // No time-out: a reader that waits for the announced bytes would wait
      // until this watchdog closes the peer.
      std::atomic<bool> finished{false};
      std::thread watchdog([&] {
        for (int i = 0; i < 300 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!finished) ::shutdown(p.client.get_handle(), SHUT_RDWR);
      });
      int st = -1;
      Conn_FormReader r(p.service.get(), st);
      EXPECT_EQ(0, st);   // no ASSERT while the watchdog runs
      unsigned v = 0;
      const auto t0 = Clock::now();
      EXPECT_EQ(-1, r.ReadU32Value(kB, v));
      EXPECT_EQ(CONN_ERR_READ, p.service->GetError());
      EXPECT_EQ(-1, r.ReadU32Value(kB, v));   // again: refused, never the value behind the junk
      EXPECT_EQ(CONN_ERR_READ, p.service->GetError());
      const double waited = since(t0);
      EXPECT_LT(waited, 1.5) << "waited for bytes it would throw away";
      EXPECT_FALSE(p.service->IsEndOfFileFound());
      EXPECT_EQ(c.inStep ? 42 : -1, next_value(r));
      finished = true;
      watchdog.join();
    }
  }
}

// A stray end element before a form (an earlier sender's) is still skipped:
// the read that meets it fails, the form behind it reads whole.
TEST(FormHostile, AStrayEndBeforeTheFormIsSkipped) {
  SocketPair p;
  ASSERT_TRUE(p.service && p.handshake());
  ASSERT_TRUE(p.send(Wire().end().bytes + next_form()));
  int st = -1;
  Conn_FormReader r(p.service.get(), st);
  unsigned v = 0;
  EXPECT_EQ(-1, r.ReadU32Value(kB, v));
  EXPECT_EQ(CONN_ERR_READ, p.service->GetError());
  EXPECT_EQ(0, r.ReadU32Value(kB, v));
  EXPECT_EQ(42u, v);
  EXPECT_EQ(0, r.ReadFormToEnd());
}

// ==== Lengths of up to 4 GB with a few bytes behind them ====

// Announced lengths allocate only what arrives: the peer sends 64 KB of
// the payload and stays silent (the read times out) or closes. Nothing of
// the announced size is taken while the reader waits, and the session
// reads no further form.
TEST(FormHostile, AnnouncedLengthsAllocateOnlyWhatArrives) {
  const std::string some(64 << 10, 'z');
  struct Case {
    const char* what;
    std::string bytes;
    std::function<int(Conn_Session&)> read;
  };
  auto form_read = [](unsigned name) {
    return [name](Conn_Session& s) {
      int st = -1;
      Conn_FormReader r(&s, st);
      void* data = nullptr;
      unsigned long long n = 0;
      int rc = r.ReadBinaryValue(name, &data, n);
      std::free(data);
      if (rc == 0 || next_value(r) != -1) return 0;
      return -1;
    };
  };
  auto streamer_read = [](bool compressed) {
    return [compressed](Conn_Session& s) {
      Conn_Streamer in(s.GetInputStream(), nullptr, 'L');
      void* data = nullptr;
      long n = 0;
      int rc = compressed ? in.ReadCompressedStreamedElement(&data, n) : in.ReadStreamedElement(&data, n, 1, 0);
      std::free(data);
      return rc;
    };
  };
  std::string streamed;
  Wire().put(0x7FFFFFFF, 4).raw(some).bytes.swap(streamed);
  const Case cases[] = {
      {"a string of 4 GB", Wire().start().header(0xFFFFFFFEu, kS, 15).raw(some).bytes, form_read(kS)},
      {"a block of 1 TB in the long header", Wire().start().header(1ull << 40, kS, 18).raw(some).bytes, form_read(kS)},
      {"a wide string of 4 GB", Wire().start().header(0xFFFFFFFEu, kW, 16).raw(some).bytes, form_read(kW)},
      {"a compressed block of 4 GB", Wire().start().header(0xFFFFFFF0u, kS, 18, 1).put(100, 4).raw(some).bytes,
       form_read(kS)},
      {"a streamed element of 2 GB", "L" + streamed, streamer_read(false)},
      {"a compressed streamed element of 2 GB", "L" + Wire().put(1000, 4).bytes + streamed, streamer_read(true)},
  };
  for (bool closes : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(closes ? "the peer closes" : "the peer is silent");
      SocketPair p;
      ASSERT_TRUE(p.service && p.handshake());
      p.service->GetInputStream()->SetTimeOut(0, 200000);
      ASSERT_TRUE(p.send(c.bytes));
      p.wait_queued(c.bytes.size());
      if (closes) p.client.close();
      int rc = 0;
      const unsigned long long grew = growth_during([&] { rc = c.read(*p.service); });
      EXPECT_EQ(-1, rc);
      EXPECT_LT(grew, 256ull << 20) << "bytes taken for an announced length";
      EXPECT_EQ(closes, p.service->IsEndOfFileFound());
    }
  }
}

// ==== Compressed payloads that lie ====

// The uncompressed length in front of a compressed payload must be the
// truth; a lie either way (or a bomb beyond the element limit) stops the
// form, whose bytes were all read, so the next form reads.
TEST(FormHostile, CompressedLengthLiesStopTheFormInStep) {
  const std::string text(10000, 'k');
  const std::string zeros(64u << 20, '\0');   // 64 MB that compress to about 64 KB
  struct Case {
    const char* what;
    std::string element;
    unsigned long long limit;
    int rc;
    size_t size;   // of the string read
  };
  const Case cases[] = {
      {"the truth", Wire().zstr(kS, text, text.size()).bytes, 0, 0, text.size()},
      {"one byte more than the truth", Wire().zstr(kS, text, text.size() + 1).bytes, 0, -1, 0},
      {"one byte less than the truth", Wire().zstr(kS, text, text.size() - 1).bytes, 0, -1, 0},
      {"4 GB for 10 KB", Wire().zstr(kS, text, 0xFFFFFFFFu).bytes, 0, -1, 0},
      {"nothing", Wire().zstr(kS, text, 0).bytes, 0, -1, 0},
      {"a bomb of 64 MB, limit 1 MB", Wire().zstr(kS, zeros, zeros.size()).bytes, 1u << 20, -1, 0},
      {"a bomb of 64 MB, no limit", Wire().zstr(kS, zeros, zeros.size()).bytes, 0, 0, zeros.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SocketPair p;
    ASSERT_TRUE(p.service && p.handshake());
    p.service->GetInputStream()->SetTimeOut(5, 0);
    const std::string all = Wire().start().bytes + c.element + Wire().u32(kB, 7).end().bytes + next_form();
    std::thread sender([&] { p.send(all); });
    Conn_Limits::SetMaxElementLength(c.limit);
    int st = -1;
    Conn_FormReader r(p.service.get(), st);
    char* s = nullptr;
    unsigned n = 0;
    EXPECT_EQ(c.rc, r.ReadStringValue(kS, &s, &n));
    if (c.rc == 0) {
      EXPECT_EQ(c.size, n);
      std::free(s);
    } else {
      EXPECT_EQ(CONN_ERR_READ, p.service->GetError());
      unsigned v = 0;
      EXPECT_EQ(-1, r.ReadU32Value(kB, v));   // the form stays stopped
    }
    Conn_Limits::SetMaxElementLength(0);
    EXPECT_EQ(42, next_value(r));
    sender.join();
  }
}

// ==== Sections ====

TEST(FormHostile, SectionsTooDeepOrClosedWrongly) {
  Wire deep;
  deep.start();
  for (int i = 0; i < 100000; ++i) deep.open(kSec);
  deep.u32(kB, 7);
  for (int i = 0; i < 100000; ++i) deep.close(kSec);
  deep.end();
  struct Case {
    const char* what;
    std::string bytes;
    Conn_Error error;
  };
  const Case cases[] = {
      {"100000 sections deep", deep.bytes, CONN_ERR_SECTION_END},
      {"an end for another section", Wire().start().open(kSec).close(kSec + 1).u32(kB, 7).end().bytes,
       CONN_ERR_SECTION_END},
      {"an end for the root", Wire().start().close(5540001).u32(kB, 7).end().bytes, CONN_ERR_SECTION_END},
      {"the form ends inside a section", Wire().start().open(kSec).u32(kB, 7).end().bytes, CONN_ERR_SECTION_END},
      {"a section start of 2 bytes", Wire().start().header(2, 5540003, 3).raw("ab").u32(kB, 7).end().bytes,
       CONN_ERR_READ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SocketPair p;
    ASSERT_TRUE(p.service && p.handshake());
    p.service->GetInputStream()->SetTimeOut(5, 0);
    const std::string all = c.bytes + next_form();
    std::thread sender([&] { p.send(all); });
    int st = -1;
    Conn_FormReader r(p.service.get(), st);
    EXPECT_EQ(-1, r.ReadSection(kSec + 2));   // walks the whole form
    EXPECT_EQ(c.error, p.service->GetError());
    unsigned v = 0;
    EXPECT_EQ(-1, r.ReadU32Value(kB, v));
    EXPECT_EQ(-1, r.ReadSection(kSec));   // a stopped form answers nothing, not even from its tree
    EXPECT_EQ(-1, r.ReadFormToEnd());
    EXPECT_EQ(c.error, p.service->GetError());
    EXPECT_EQ(42, next_value(r));
    sender.join();
  }
}

// ==== Wide strings ====

// Units as they came: an odd last byte is dropped, lone and reversed
// surrogates are kept as units (and go out again unchanged), a pair is one
// character; the element after each reads in step.
TEST(FormHostile, OddWideStrings) {
  struct Case {
    const char* what;
    std::string payload;
    std::vector<wchar_t> expected;
  };
  const Case cases[] = {
      {"an odd byte count", std::string("a\0b\0c", 5), {L'a', L'b'}},
      {"a single byte", std::string("a", 1), {}},
      {"a lone high surrogate", std::string("\x00\xd8x\0", 4), {0xD800, L'x'}},
      {"a lone low surrogate at the end", std::string("x\0\x00\xdc", 4), {L'x', 0xDC00}},
      {"a reversed pair", std::string("\x00\xdc\x00\xd8", 4), {0xDC00, 0xD800}},
      {"a pair", std::string("\x3d\xd8\x00\xde", 4), {0x1F600}},
      {"a zero unit inside", std::string("a\0\0\0b\0", 6), {L'a', 0, L'b'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SocketPair p;
    ASSERT_TRUE(p.service && p.handshake());
    p.service->GetInputStream()->SetTimeOut(5, 0);
    ASSERT_TRUE(p.send(Wire().start().str(kW, c.payload, 16).u32(kB, 7).end().bytes));
    int st = -1;
    Conn_FormReader r(p.service.get(), st);
    wchar_t* w = nullptr;
    unsigned units = 99;
    ASSERT_EQ(0, r.ReadWideStringValue(kW, &w, &units));
    EXPECT_EQ(std::vector<wchar_t>(w, w + units), c.expected);
    unsigned v = 0;
    EXPECT_EQ(0, r.ReadU32Value(kB, v));
    EXPECT_EQ(7u, v);
    EXPECT_EQ(0, r.ReadFormToEnd());
    // Written again, the same units go out.
    Conn_MemorySession out;
    {
      Conn_FormWriter fw(&out);
      EXPECT_EQ(0, fw.WriteWideStringValueWithLength(kW, w, units, CONN_DATA_DONT_OWN, 0));
    }
    std::free(w);
    const std::string sent(out.GetOutputData(), out.GetOutputLength());
    const std::string units16 = c.payload.substr(0, c.payload.size() & ~size_t(1));
    EXPECT_NE(std::string::npos, sent.find(Wire().header(units16.size(), kW, 16).bytes + units16));
  }
}

// ==== The element limit at its edge ====

// With a limit of N, payloads of N bytes read; N + 1 is refused before
// anything is taken and the stream is out of step (its bytes were not
// read); a compressed payload within the limit that inflates beyond it
// stops only its form.
TEST(FormHostile, ElementLimitJustBelowAndAbove) {
  const unsigned long long kLimit = 1000;
  struct Case {
    const char* what;
    std::string element;
    int rc;
    bool inStep;
  };
  const std::string n(kLimit, 'n'), n1(kLimit + 1, 'n');
  const Case cases[] = {
      {"a block of N", Wire().str(kS, n, 18).bytes, 0, true},
      {"a block of N + 1", Wire().str(kS, n1, 18).bytes, -1, false},
      {"a string of N + 1", Wire().str(kS, n1).bytes, -1, false},
      {"a wide string of N + 1", Wire().str(kS, n1, 16).bytes, -1, false},
      {"compressed, inflating to N", Wire().zstr(kS, n, kLimit).bytes, 0, true},
      {"compressed, inflating to N + 1", Wire().zstr(kS, n1, kLimit + 1).bytes, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SocketPair p;
    ASSERT_TRUE(p.service && p.handshake());
    p.service->GetInputStream()->SetTimeOut(5, 0);
    ASSERT_TRUE(p.send(Wire().start().bytes + c.element + Wire().u32(kB, 7).end().bytes + next_form()));
    Conn_Limits::SetMaxElementLength(kLimit);
    int st = -1;
    Conn_FormReader r(p.service.get(), st);
    Conn_ReadStatus status = CONN_READ_OK;
    unsigned v = 0;
    // The element itself through the reader's lookup (any kind).
    struct Probe : Conn_FormReader {
      using Conn_FormReader::Conn_FormReader;
      using Conn_FormReader::read_element;
    };
    Conn_Element* e = static_cast<Probe&>(r).read_element(kS, CONN_OWNER_TAKE_ELEMENT, status, nullptr, 0);
    EXPECT_EQ(c.rc == 0, e != nullptr);
    if (e) {
      EXPECT_EQ(kLimit, e->GetLength());
    } else {
      EXPECT_EQ(CONN_ERR_READ, p.service->GetError());
    }
    delete e;
    EXPECT_EQ(c.rc, r.ReadU32Value(kB, v));
    Conn_Limits::SetMaxElementLength(0);
    EXPECT_EQ(c.inStep ? 42 : -1, next_value(r));
  }
}

// ==== A client that dies mid-request, and the next client ====

// Requests the handler failed to read (it then ends its connection).
std::atomic<int> failedRequests{0};

void answer_requests(Conn_RealSession& s, const Conn_ServiceConnection&) {
  for (;;) {
    int st = -1;
    Conn_Form req(&s, CONN_INPUT, "PING_REQ", st);
    unsigned v = 0;
    RWCString text;
    int rc = st;
    if (rc == 0) rc = req.GetReader()->ReadSection(kSec);
    if (rc == 0) rc = req.GetReader()->ReadStringValue(Conn_ElementConn_PingGenericStringData, text);
    if (rc == 0) rc = req.GetReader()->ExitSection();
    if (rc == 0) rc = req.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, v);
    if (rc != 0) {
      ++failedRequests;
      return;   // the connection is closed
    }
    Conn_Form res(&s, CONN_OUTPUT, "PING_RES", st);
    res.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, v + static_cast<unsigned>(text.length()), 0);
  }
}

// The request's bytes as the client's writer puts them.
std::string request_bytes() {
  Conn_MemorySession mem;
  {
    int st = -1;
    Conn_Form f(&mem, CONN_OUTPUT, "PING_REQ", st);
    Conn_AppWriter* w = f.GetWriter();
    w->WriteSectionStartItem(kSec, 0);
    std::string big(5000, 'b');
    w->WriteStringValue(Conn_ElementConn_PingGenericStringData, big.c_str(), CONN_DATA_DONT_OWN, CONN_ELEMENT_FLAG_COMPRESSED);
    w->WriteSectionEndItem(kSec, 0);
    w->WriteLongValue(Conn_ElementConn_PingRequestType, 7, 0);
  }
  return std::string(mem.GetOutputData(), mem.GetOutputLength());
}

TEST(FormHostile, AClientDyingMidRequestLeavesTheServiceToTheNext) {
  failedRequests = 0;
  const std::string req = request_bytes();
  ASSERT_GT(req.size(), 100u);
  Conn_Service svc;
  svc.RegisterHandler("PING_SERVICE", answer_requests);
  ASSERT_EQ(0, svc.Listen("127.0.0.1", 0));
  ASSERT_EQ(0, svc.Start());
  Bsl_TNLToken t(RWCString("grid-a"), Bsl_TNLToken::LINE_SPEED_FAST, Bsl_TNLToken::SEC_TYPE_PLAIN,
                 Bsl_TNLToken::Token_Prop_None, false, RWCString("grid-default"), RWCString("127.0.0.1"),
                 svc.GetPort(), svc.GetPort());
  t.SetRequestedService("PING_SERVICE");
  // Mid-header of the start, after the start, mid-section header, in the
  // compressed element, before the section's end, mid-way through the
  // last number, one byte short of the end.
  const size_t cuts[] = {5, 12, 40, 60, req.size() - 40, req.size() - 16, req.size() - 1};
  int expectFailed = 0;
  for (bool reset : {false, true}) {
    for (size_t cut : cuts) {
      SCOPED_TRACE(cut);
      Conn_PlainConnector dying(t);
      ASSERT_EQ(0, dying.Connect("PING_SERVICE", "CONNECT_"));
      Conn_Session& ds = dying;
      ASSERT_EQ(0, ds.GetOutputStream()->Write(const_cast<char*>(req.data()), cut, CONN_DATA_DONT_OWN, nullptr));
      ASSERT_EQ(0, ds.GetOutputStream()->Flush());
      const int fd = Conn_VoidToHandle(ds.getACEHandle());
      if (reset) {
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      ::shutdown(fd, reset ? SHUT_RD : SHUT_RDWR);
      dying.DisConnect();
      if (!reset) {
        // The handler saw the failure and returned. (A reset may come
        // before the service finished the handshake: no handler then.)
        ++expectFailed;
        for (int i = 0; i < 2500 && failedRequests < expectFailed; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(expectFailed, failedRequests.load());
      }
      // The next client: two requests on one session, both answered.
      Conn_PlainConnector next(t);
      ASSERT_EQ(0, next.Connect("PING_SERVICE", "CONNECT_"));
      Conn_Session& ns = next;
      for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(0, ns.GetOutputStream()->Write(const_cast<char*>(req.data()), req.size(), CONN_DATA_DONT_OWN, nullptr));
        ASSERT_EQ(0, ns.GetOutputStream()->Flush());
        int st = -1;
        Conn_Form res(&next, CONN_INPUT, "PING_RES", st);
        ASSERT_EQ(0, st);
        unsigned v = 0;
        EXPECT_EQ(0, res.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, v));
        EXPECT_EQ(5007u, v);
      }
      next.DisConnect();
      if (!reset) {
        ++expectFailed;   // its handler ends on the closed session
        for (int i = 0; i < 2500 && failedRequests < expectFailed; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  }
  svc.Stop();
}

}  // namespace
