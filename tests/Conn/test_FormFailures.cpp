// What a form reader answers once a form cannot be read whole: a lost
// stream (cut short, a peer that closes or resets, a read that times out)
// and an element refused for its type or length. Neither may ever turn
// into a default, a "missing" element or a complete form.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <ace/INET_Addr.h>
#include <ace/SOCK_Connector.h>

#include "Bsl/Bsl_Compression.h"
#include "Bsl/Bsl_LogFile.h"
#include "Conn/Conn_AcceptedSession.h"
#include "Conn/Conn_App.h"
#include "Conn/Conn_ConnectorT.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_FormReader.h"
#include "Conn/Conn_Limits.h"
#include "Conn/Conn_MemorySession.h"
#include "Conn/Conn_Pipe.h"
#include "Conn/Conn_Service.h"
#include "Conn/Conn_SessionHeaderMsg.h"
#include "support/SocketPair.h"

namespace {

// Numbers outside the dictionary, and one that is never sent.
const unsigned kA = 9992001, kIn = 9992002, kS = 9992003, kW = 9992004, kBlk = 9992005, kZs = 9992006,
               kZ = 9992007, kMissing = 9992099;
const unsigned kSec = 9993001;

// Wire bytes ('L'), remembering where each element ends.
struct Wire {
  std::string bytes;
  std::map<std::string, size_t> ends;
  unsigned headerSize = 12;

  Wire& put(unsigned long long v, int n) {
    for (int i = 0; i < n; ++i) bytes += static_cast<char>(v >> (8 * i));
    return *this;
  }
  Wire& header(unsigned long long length, unsigned name, unsigned type, unsigned flags = 0) {
    put(length, 4).put(name, 4).put(type, 2).put(flags, 2);
    bytes += std::string(headerSize - 12, '\x5a');
    return *this;
  }
  Wire& mark(const std::string& what) {
    ends[what] = bytes.size();
    return *this;
  }
  Wire& start() { return header(0, 5540001, 1).mark("start"); }
  Wire& end() { return header(0, 5540002, 2).mark("end"); }
  Wire& u32(unsigned name, unsigned v, unsigned type = 13) { return header(4, name, type).put(v, 4); }
  Wire& str(unsigned name, const std::string& s, unsigned type = 15) {
    header(s.size(), name, type);
    bytes += s;
    return *this;
  }
  Wire& zstr(unsigned name, const std::string& s) {
    Bsl_Compression c;
    if (c.Compress(s.data(), s.size()) != 0 || !c.GetCompressedData()) {
      ADD_FAILURE() << "compression failed";
      return *this;
    }
    std::string z(static_cast<char*>(c.GetCompressedData()), c.GetCompressedLength());
    header(4 + z.size(), name, 15, 1).put(s.size(), 4);
    bytes += z;
    return *this;
  }
  Wire& open(unsigned s) { return u32(5540003, s, 3).mark("section start"); }
  Wire& close(unsigned s) { return u32(5540004, s, 4).mark("section end"); }
};

// A form with a section, strings, a wide string, a block and a
// compressed string; `ends` names each element's last byte.
Wire rich_form() {
  Wire w;
  w.start().u32(kA, 1).mark("a").open(kSec).u32(kIn, 10).mark("in").close(kSec);
  w.str(kS, "text").mark("s").str(kW, std::string("h\0i\0", 4), 16).mark("w");
  w.str(kBlk, std::string(300, '\x7f'), 18).mark("blk").zstr(kZs, std::string(1000, 'y')).mark("zs");
  w.u32(kZ, 77).mark("z").end();
  return w;
}

std::string ok(const std::string& v) { return "rc=0 v=" + v; }
std::string fail(Conn_Error e) { return "rc=-1 err=" + std::to_string(static_cast<int>(e)); }
std::string outcome(int rc, Conn_Session& s, const std::string& v) { return rc == 0 ? ok(v) : fail(s.GetError()); }

// A reader that lets the test take an element's data itself.
struct ProbeReader : Conn_FormReader {
  ProbeReader(Conn_Session* s, int& status) : Conn_FormReader(s, status) {}
  using Conn_FormReader::read_element;
};

// One later operation on a reader, called twice: what it returned, and
// what it must return given which parts of the form arrived whole.
struct Op {
  const char* name;
  std::function<std::string(Conn_FormReader&, Conn_Session&, int call)> run;
  std::function<std::string(const std::function<bool(const char*)>& whole, int call)> expect;
};

// A read of an element that must give `value` the first time when the
// element arrived whole, and the stream's error otherwise; the second
// call needs the stream again.
Op value_op(const char* name, const char* part, const std::string& value,
            std::function<std::string(Conn_FormReader&, Conn_Session&)> read) {
  return {name, [=](Conn_FormReader& r, Conn_Session& s, int) { return read(r, s); },
          [=](const std::function<bool(const char*)>& whole, int call) {
            return call == 0 && whole(part) ? ok(value) : fail(CONN_ERR_READ);
          }};
}

std::vector<Op> later_operations() {
  std::vector<Op> ops;
  ops.push_back(value_op("typed read", "z", "77", [](Conn_FormReader& r, Conn_Session& s) {
    unsigned v = 0;
    int rc = r.ReadU32Value(kZ, v);
    return outcome(rc, s, std::to_string(v));
  }));
  ops.push_back({"read with default, element never sent",
                 [](Conn_FormReader& r, Conn_Session& s, int) {
                   int v = 0;
                   int rc = r.ReadIntValueWithDefault(kMissing, v, 5);
                   return outcome(rc, s, std::to_string(v));
                 },
                 [](const std::function<bool(const char*)>&, int) { return fail(CONN_ERR_READ); }});
  ops.push_back(value_op("read with default, element sent", "s", "text", [](Conn_FormReader& r, Conn_Session& s) {
    RWCString t;
    int rc = r.ReadStringValueWithDefault(kS, t, "default");
    return outcome(rc, s, std::string(t.data(), t.length()));
  }));
  ops.push_back(value_op("wide string", "w", "2", [](Conn_FormReader& r, Conn_Session& s) {
    wchar_t* w = nullptr;
    unsigned n = 0;
    int rc = r.ReadWideStringValue(kW, &w, &n);
    std::free(w);
    return outcome(rc, s, std::to_string(n));
  }));
  ops.push_back(value_op("compressed string", "zs", "1000", [](Conn_FormReader& r, Conn_Session& s) {
    char* t = nullptr;
    unsigned n = 0;
    int rc = r.ReadStringValue(kZs, &t, &n);
    std::free(t);
    return outcome(rc, s, std::to_string(n));
  }));
  ops.push_back(value_op("block taken with CONN_OWNER_TAKE_DATA", "blk", "300", [](Conn_FormReader& r, Conn_Session& s) {
    Conn_ReadStatus st = CONN_READ_OK;
    Conn_Element* e = static_cast<ProbeReader&>(r).read_element(kBlk, CONN_OWNER_TAKE_DATA, st, nullptr, 0);
    if (!e || st != CONN_READ_OK) return fail(s.GetError());
    unsigned long long n = e->GetLength();
    std::free(e->GetData());
    return ok(std::to_string(n));
  }));
  // In the section: its element, then (second call) the same number again,
  // which is missing only once the section's end arrived.
  ops.push_back({"section item",
                 [](Conn_FormReader& r, Conn_Session& s, int call) {
                   if (call == 0 && r.ReadSection(kSec) != 0) return "section " + fail(s.GetError());
                   unsigned v = 0;
                   int rc = r.ReadU32Value(kIn, v);
                   return outcome(rc, s, std::to_string(v));
                 },
                 [](const std::function<bool(const char*)>& whole, int call) {
                   if (!whole("section start")) return call == 0 ? "section " + fail(CONN_ERR_READ) : fail(CONN_ERR_READ);
                   if (call == 0) return whole("in") ? ok("10") : fail(CONN_ERR_READ);
                   return fail(whole("section end") ? CONN_ERR_NOT_FOUND : CONN_ERR_READ);
                 }});
  ops.push_back({"ReadFormToEnd",
                 [](Conn_FormReader& r, Conn_Session& s, int) { return outcome(r.ReadFormToEnd(), s, ""); },
                 [](const std::function<bool(const char*)>&, int) { return fail(CONN_ERR_READ); }});
  ops.push_back({"ReadAllFormToContainer",
                 [](Conn_FormReader& r, Conn_Session& s, int) { return outcome(r.ReadAllFormToContainer(), s, ""); },
                 [](const std::function<bool(const char*)>&, int) { return fail(CONN_ERR_READ); }});
  return ops;
}

// Runs every operation twice on a fresh reader over `session`, whose input
// holds the first `cut` bytes of `w` (made ready by `load`).
void check_operations(const Wire& w, size_t cut, const std::function<Conn_Session*(int op)>& load) {
  auto whole = [&](const char* part) { return w.ends.at(part) <= cut; };
  std::vector<Op> ops = later_operations();
  for (size_t i = 0; i < ops.size(); ++i) {
    Conn_Session* s = load(static_cast<int>(i));
    ASSERT_NE(nullptr, s);
    int status = -1;
    ProbeReader r(s, status);
    ASSERT_EQ(0, status);
    for (int call = 0; call < 2; ++call)
      EXPECT_EQ(ops[i].expect(whole, call), ops[i].run(r, *s, call))
          << ops[i].name << ", call " << call + 1 << ", cut at " << cut << " of " << w.bytes.size();
    EXPECT_FALSE(r.IsGotEnd());
  }
}

// The whole form reads as the cut table expects of it.
TEST(ConnFormLostStream, TheUncutFormReadsWhole) {
  Wire w = rich_form();
  Conn_MemorySession s;
  s.SetInput(w.bytes.data(), w.bytes.size(), CONN_DATA_DONT_OWN);
  int status = -1;
  ProbeReader r(&s, status);
  std::vector<Op> ops = later_operations();
  auto whole = [](const char*) { return true; };
  EXPECT_EQ(ok("77"), ops[0].run(r, s, 0));
  EXPECT_EQ(ops[2].expect(whole, 0), ops[2].run(r, s, 0));
  EXPECT_EQ(0, r.ReadFormToEnd());
  int v = 0;
  EXPECT_EQ(0, r.ReadIntValueWithDefault(kMissing, v, 5));
  EXPECT_EQ(5, v);
}

TEST(ConnFormLostStream, CutAtEveryByteThroughMemory) {
  const Wire w = rich_form();
  for (size_t cut = 12; cut < w.bytes.size(); ++cut) {
    Conn_MemorySession s;
    check_operations(w, cut, [&](int) {
      s.SetInput(w.bytes.data(), cut, CONN_DATA_DONT_OWN);
      return &s;
    });
    if (::testing::Test::HasFailure()) break;   // one cut's report is enough
  }
}

TEST(ConnFormLostStream, NoFurtherFormAfterTheStreamWentOutOfStep) {
  // A payload refused for its length is not skipped: the next form's start
  // is unknown, so no later form is read from this reader.
  Wire w;
  w.start().str(kS, "abcd").u32(kZ, 77).end().start().u32(kZ, 88).end();
  Conn_MemorySession s;
  s.SetInput(w.bytes.data(), w.bytes.size(), CONN_DATA_DONT_OWN);
  int status = -1;
  Conn_FormReader r(&s, status);
  Conn_Limits::SetMaxElementLength(3);
  char* t = nullptr;
  EXPECT_EQ(-1, r.ReadStringValue(kS, &t, nullptr));
  Conn_Limits::SetMaxElementLength(0);
  unsigned v = 0;
  EXPECT_EQ(-1, r.ReadU32Value(kZ, v));
  EXPECT_EQ(CONN_ERR_READ, s.GetError());
  r.ResetReader();
  EXPECT_EQ(-1, r.ReadU32Value(kZ, v));
  EXPECT_EQ(CONN_ERR_READ, s.GetError());
  EXPECT_EQ(-1, r.ReadFormToEnd());
}

// ==== Over a socket ====

using conn_test::SocketPair;

TEST(ConnFormLostStream, PeerClosesOrResetsMidForm) {
  const Wire w = rich_form();
  // Cuts inside a header, a string, the block, the compressed payload and
  // the end element.
  const size_t cuts[] = {w.ends.at("a") + 5, w.ends.at("s") - 1, w.ends.at("w") + 100, w.ends.at("blk") + 20,
                         w.bytes.size() - 1};
  for (bool reset : {false, true})
    for (size_t cut : cuts) {
      SCOPED_TRACE(reset ? "the peer resets" : "the peer closes");
      std::vector<std::unique_ptr<SocketPair>> pairs;
      check_operations(w, cut, [&](int) -> Conn_Session* {
        pairs.emplace_back(new SocketPair());
        SocketPair& p = *pairs.back();
        if (!p.service || !p.handshake() || !p.send(w.bytes.substr(0, cut))) return nullptr;
        p.wait_queued(cut);
        if (reset) p.reset();
        else p.client.close();
        return p.service.get();
      });
    }
}

TEST(ConnFormLostStream, ReadTimeOutMidForm) {
  const Wire w = rich_form();
  for (size_t cut : {w.ends.at("a") + 3, w.ends.at("z")}) {
    SocketPair p;
    ASSERT_TRUE(p.service && p.handshake() && p.send(w.bytes.substr(0, cut)));
    int status = -1;
    Conn_FormReader r(p.service.get(), status);
    ASSERT_EQ(0, status);
    r.SetTimeOut(0, 100000);
    unsigned v = 0;
    int d = 0;
    const bool zArrived = cut >= w.ends.at("z");
    EXPECT_EQ(zArrived ? 0 : -1, r.ReadU32Value(kZ, v)) << cut;
    EXPECT_EQ(-1, r.ReadIntValueWithDefault(kMissing, d, 5)) << cut;   // the time-out, not a default
    EXPECT_EQ(CONN_ERR_READ, p.service->GetError());
    EXPECT_EQ(-1, r.ReadIntValueWithDefault(kMissing, d, 5)) << cut;   // every time, without waiting again
    EXPECT_EQ(-1, r.ReadFormToEnd());
    EXPECT_EQ(CONN_ERR_READ, p.service->GetError());
    EXPECT_FALSE(r.IsGotEnd());
  }
}

// What a service handler saw of a request whose client died mid-form.
struct HandlerSaw {
  std::atomic<int> done{0}, typed{99}, withDefault{99}, defaultError{-1}, toEnd{99};   // results of the reads
};
HandlerSaw* handlerSaw = nullptr;

void read_request(Conn_RealSession& s, const Conn_ServiceConnection&) {
  HandlerSaw& saw = *handlerSaw;
  int st = -1;
  Conn_Form req(&s, CONN_INPUT, "PING_REQ", st);
  if (st == 0) {
    unsigned v = 0;
    saw.typed = req.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, v);
    // Twice: the first read hits the end of the stream, the second must
    // not take that for the end of the form.
    int d = 0;
    saw.withDefault = req.GetReader()->ReadIntValueWithDefault(kMissing, d, 5);
    saw.withDefault = saw.withDefault + req.GetReader()->ReadIntValueWithDefault(kMissing + 1, d, 5);
    saw.defaultError = s.GetError();
    saw.toEnd = req.GetReader()->ReadFormToEnd();
  }
  saw.done = 1;
}

TEST(ConnFormLostStream, AServiceHandlerSeesTheClientDieMidRequest) {
  HandlerSaw saw;
  handlerSaw = &saw;
  Conn_Service svc;
  svc.RegisterHandler("PING_SERVICE", read_request);
  ASSERT_EQ(0, svc.Listen("127.0.0.1", 0));
  ASSERT_EQ(0, svc.Start());
  Bsl_TNLToken t(RWCString("grid-a"), Bsl_TNLToken::LINE_SPEED_FAST, Bsl_TNLToken::SEC_TYPE_PLAIN,
                 Bsl_TNLToken::Token_Prop_None, false, RWCString("grid-default"), RWCString("127.0.0.1"),
                 svc.GetPort(), svc.GetPort());
  t.SetRequestedService("PING_SERVICE");
  Conn_PlainConnector c(t);
  ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_"));
  {
    int st = -1;
    Conn_Form req(&c, CONN_OUTPUT, "PING_REQ", st);
    ASSERT_EQ(0, st);
    ASSERT_EQ(0, req.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, 7, 0));
    ASSERT_EQ(0, req.FlushForm());
    ::shutdown(Conn_VoidToHandle(static_cast<Conn_Session&>(c).getACEHandle()), SHUT_RDWR);   // before the form's end
  }
  for (int i = 0; i < 2500 && !saw.done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  svc.Stop();
  handlerSaw = nullptr;
  ASSERT_EQ(1, saw.done.load());
  EXPECT_EQ(0, saw.typed.load());
  EXPECT_EQ(-2, saw.withDefault.load());   // never the default
  EXPECT_EQ(CONN_ERR_READ, saw.defaultError.load());
  EXPECT_EQ(-1, saw.toEnd.load());
}

// ==== Refused elements ====

struct Refusal {
  const char* name;
  std::function<void(Wire&)> add;   // the refused element
  Conn_Error error;
};

TEST(ConnFormRefused, StopsTheFormAndTheNextFormReadsNormally) {
  const unsigned kDictLong = 5540017;   // a Long in the dictionary
  const Refusal cases[] = {
      {"a string under a Long's number", [&](Wire& w) { w.str(kDictLong, "xx"); }, CONN_ERR_TYPE_MISMATCH},
      {"a Long of 5 bytes", [](Wire& w) { w.header(5, kIn, 13); w.bytes += "12345"; }, CONN_ERR_READ},
      {"a char of 0 bytes", [](Wire& w) { w.header(0, kIn, 12); }, CONN_ERR_READ},
      {"an Int64 of 4 bytes", [](Wire& w) { w.u32(kIn, 1, 14); }, CONN_ERR_READ},
      {"a null element with a payload", [](Wire& w) { w.str(kIn, "abc", 11); }, CONN_ERR_READ},
      {"a compressed string of 3 bytes", [](Wire& w) { w.header(3, kIn, 15, 1); w.bytes += "abc"; }, CONN_ERR_READ},
      {"a compressed string that does not inflate",
       [](Wire& w) { w.header(8, kIn, 15, 1).put(20, 4); w.bytes += "junk"; }, CONN_ERR_READ},
      {"a section end that closes nothing", [](Wire& w) { w.close(kSec); }, CONN_ERR_SECTION_END},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w;
    w.start().u32(kA, 1);
    c.add(w);
    w.str(kS, "after").u32(kZ, 77).end();
    const size_t firstForm = w.bytes.size();
    w.start().u32(kZ, 88).end();
    Conn_MemorySession s;
    s.SetInput(w.bytes.data(), w.bytes.size(), CONN_DATA_DONT_OWN);
    {
      int status = -1;
      Conn_FormReader r(&s, status);
      ASSERT_EQ(0, status);
      unsigned v = 0;
      EXPECT_EQ(-1, r.ReadU32Value(kZ, v));   // reads through the refused element
      EXPECT_EQ(c.error, s.GetError());
      RWCString t;
      EXPECT_EQ(-1, r.ReadStringValueWithDefault(kS, t, "default"));
      EXPECT_EQ(c.error, s.GetError());
      int d = 0;
      EXPECT_EQ(-1, r.ReadIntValueWithDefault(kMissing, d, 5));
      EXPECT_EQ(c.error, s.GetError());
      EXPECT_EQ(-1, r.ReadU32Value(kA, v));   // not even what was read before
      EXPECT_EQ(-1, r.ReadFormToEnd());
      EXPECT_EQ(c.error, s.GetError());
      EXPECT_EQ(w.bytes.size() - firstForm, s.Input().Remaining());   // the rest of the form consumed
      EXPECT_EQ(-1, r.ReadFormToEnd());
      EXPECT_EQ(-1, r.ConsumeForm());
      EXPECT_EQ(c.error, s.GetError());
    }
    int status = -1;
    Conn_FormReader next(&s, status);
    ASSERT_EQ(0, status);
    unsigned v = 0;
    EXPECT_EQ(0, next.ReadU32Value(kZ, v));
    EXPECT_EQ(88u, v);
    EXPECT_EQ(0, next.ReadFormToEnd());
  }
}

TEST(ConnFormRefused, ALaterReaderOfTheSameSessionAfterResetReader) {
  Wire w;
  w.start().u32(kA, 1).str(5540017, "xx").u32(kZ, 77).end().start().u32(kZ, 88).end();
  Conn_MemorySession s;
  s.SetInput(w.bytes.data(), w.bytes.size(), CONN_DATA_DONT_OWN);
  int status = -1;
  Conn_FormReader r(&s, status);
  unsigned v = 0;
  EXPECT_EQ(-1, r.ReadU32Value(kZ, v));
  r.ResetReader();
  EXPECT_EQ(0, r.ReadU32Value(kZ, v));
  EXPECT_EQ(88u, v);
  EXPECT_EQ(0, r.ReadFormToEnd());
}

TEST(ConnFormRefused, UnknownNumbersTypesAndArraysDoNotStopTheForm) {
  Wire w;
  w.start().u32(kA, 1).str(kMissing + 1, "block", 18).str(kMissing + 2, "odd type", 99).u32(kMissing + 3, 5, 20)
      .str(kMissing + 4, "array", 21).u32(kZ, 77).end();
  Conn_MemorySession s;
  s.SetInput(w.bytes.data(), w.bytes.size(), CONN_DATA_DONT_OWN);
  int status = -1;
  Conn_FormReader r(&s, status);
  unsigned v = 0;
  EXPECT_EQ(0, r.ReadU32Value(kZ, v));
  EXPECT_EQ(77u, v);
  int d = 0;
  EXPECT_EQ(0, r.ReadIntValueWithDefault(kMissing, d, 5));
  EXPECT_EQ(5, d);
  EXPECT_EQ(0, r.ReadFormToEnd());
  EXPECT_EQ(CONN_ERR_NONE, s.GetError());
}

// ==== Header sizes ====

TEST(ConnFormHeaderSize, AnySizeFromTwelveIsReadBelowTwelveRefused) {
  for (unsigned size : {12u, 16u, 256u, 257u, 0x10000u, 0x10001u}) {
    SCOPED_TRACE(size);
    Wire w;
    w.headerSize = size;
    w.start().u32(kA, 1).str(kS, "text").u32(kZ, 77).end();
    Conn_MemorySession s;
    s.SetPeerHeaderLength(static_cast<long>(size));
    s.SetInput(w.bytes.data(), w.bytes.size(), CONN_DATA_DONT_OWN);
    int status = -1;
    Conn_FormReader r(&s, status);
    unsigned v = 0;
    char* t = nullptr;
    EXPECT_EQ(0, r.ReadU32Value(kZ, v));
    EXPECT_EQ(77u, v);
    EXPECT_EQ(0, r.ReadStringValue(kS, &t, nullptr));
    EXPECT_STREQ("text", t);
    std::free(t);
    EXPECT_EQ(0, r.ReadFormToEnd());
  }
  for (long size : {0l, 11l}) {
    Wire w;
    w.start().u32(kZ, 77).end();
    Conn_MemorySession s;
    s.SetPeerHeaderLength(size);
    s.SetInput(w.bytes.data(), w.bytes.size(), CONN_DATA_DONT_OWN);
    int status = -1;
    Conn_FormReader r(&s, status);
    unsigned v = 0;
    EXPECT_EQ(-1, r.ReadU32Value(kZ, v)) << size;
    EXPECT_EQ(-1, r.ReadFormToEnd()) << size;
  }
}

TEST(ConnFormHeaderSize, TheHandshakeTakesSizesAsUnsigned) {
  for (unsigned size : {257u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    SocketPair p;
    ASSERT_TRUE(p.service && p.handshake(size)) << size;
    EXPECT_EQ(static_cast<long>(size), p.service->GetPeerHeaderLength());
  }
  // A peer with 257-byte headers is read.
  SocketPair p;
  ASSERT_TRUE(p.service && p.handshake(257));
  Wire w;
  w.headerSize = 257;
  w.start().u32(kZ, 77).end();
  ASSERT_TRUE(p.send(w.bytes));
  int status = -1;
  Conn_FormReader r(p.service.get(), status);
  unsigned v = 0;
  EXPECT_EQ(0, r.ReadU32Value(kZ, v));
  EXPECT_EQ(77u, v);
  EXPECT_EQ(0, r.ReadFormToEnd());
}

// ==== Logging ====

TEST(ConnSessionHeaderLog, AFormFailureLogsTheConnErrorNotTheSystemsText) {
  char path[] = "/tmp/conn_form_log_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  Bsl_LogFile::Instance().SetOutputFile(path);
  {
    // A form with another command than the session header's.
    Wire w;
    w.start().str(5540006, "SOMETHING_ELSE").end();
    Conn_MemorySession s;
    s.SetInput(w.bytes.data(), w.bytes.size(), CONN_DATA_DONT_OWN);
    int status = -1;
    Bsl_Version* conn = nullptr;
    Bsl_Version* general = nullptr;
    errno = 0;
    Conn_SessionHeaderMsg m(&s, s.GetInputStream(), conn, general, status);
    EXPECT_NE(0, status);
    delete conn;
    delete general;
  }
  Bsl_LogFile::Instance().SetOutputFile(nullptr);
  std::string text;
  if (FILE* f = std::fopen(path, "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
  }
  std::remove(path);
  size_t at = text.find("Read in Ctor: ");
  ASSERT_NE(std::string::npos, at) << text;
  std::string line = text.substr(at, text.find('\n', at) - at);
  EXPECT_EQ(std::string::npos, line.find("Success")) << line;
  EXPECT_NE(std::string::npos, line.find("another command identifier than expected (1)")) << line;
}

}  // namespace
