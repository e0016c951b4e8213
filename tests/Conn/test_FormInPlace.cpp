// The reader and writer decode and encode a plain memory session in place
// and every other stream the general way. The two must be
// indistinguishable: these tests run the same reads over the same bytes
// (and the same writes) through
//   - a plain Conn_MemorySession with Conn_FormReader / Conn_FormWriter
//     (every in-place path open),
//   - the same session with a reader or writer subclass (the typed
//     in-place reads and writes closed, the in-place items still open),
//   - a session whose streams are subclasses of the memory streams (no
//     in-place path at all),
// and compare, after every step, everything a caller can see: return
// codes, values, the session's error, the reader's counters and flags,
// the bytes left in the input, the bytes written and the flushes.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "Bsl/Bsl_Compression.h"
#include "Bsl/Bsl_LogFile.h"
#include "Conn/Conn_App.h"
#include "Conn/Conn_FormReader.h"
#include "Conn/Conn_FormWriter.h"
#include "Conn/Conn_InputWindow.h"
#include "Conn/Conn_Limits.h"
#include "Conn/Conn_MemorySession.h"
#include "Conn/Conn_Sniffer.h"
#include "support/ConnTestUtil.h"
#include "support/SocketPair.h"

using conn_test::to_hex;

namespace {

// Numbers outside the dictionary: any type goes.
const unsigned kA = 9990100, kB = 9990101, kC = 9990102, kD = 9990103, kE = 9990104, kF = 9990105, kG = 9990106,
               kH = 9990107;
// Section numbers travel as the payload of the items that open() and close() write, not as the
// name of an element. Two are needed so that a case can nest one section in another, or close a
// section under a number that is not the open one.
const unsigned kSec = 9991100, kSec2 = 9991101;
// Dictionary numbers and their types.
const unsigned kDictLong = 5540017;     // form version, type 13
const unsigned kDictString = 5540006;   // command string, type 15
const unsigned kDictChar = 5540041;     // multi-socket flag, type 12

std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The buffer cuts a longer result at 255 characters without reporting it. Text of open length,
// such as a 300-byte string or a finished trace line, is therefore appended with std::string and
// not passed through here as an argument.
std::string fmt(const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// Bytes as text: printable characters as they are, the rest escaped.
std::string shown(const char* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // The byte is made unsigned before it is compared, since a plain char of 0x80 or more can be
    // negative. The backslash is escaped like an unprintable byte, as \x5c, so that a literal
    // backslash in the data cannot be mistaken for the start of an escape.
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') s += static_cast<char>(c);
    else s += fmt("\\x%02x", c);
  }
  return s;
}

// Wire bytes in either byte order and with any announced header size.
struct Wire {
  // 'L' puts the low byte first; put() treats any other value as the high byte first. A case hands
  // this same letter to the session as the peer's byte order, so the bytes and the announcement
  // agree.
  char e;
  // Must be at least 12, the bytes of the four fixed fields: header() subtracts 12 from it as an
  // unsigned number, so a smaller size would wrap to a huge padding.
  unsigned headerSize;
  std::string bytes;
  explicit Wire(char order = 'L', unsigned header = 12) : e(order), headerSize(header) {}

  Wire& put(unsigned long long v, int n) {
    // The shift picks the byte by its place in the output. For put(0x0102, 2) in order 'L' the
    // shifts are 0 and 8 and the bytes 02 01; in the other order they are 8 and 0 and the bytes 01
    // 02.
    for (int i = 0; i < n; ++i) bytes += static_cast<char>(v >> (8 * (e == 'L' ? i : n - 1 - i)));
    return *this;
  }
  // `extended` writes the 8-byte length even when 4 bytes would do.
  Wire& header(unsigned long long length, unsigned name, unsigned type, unsigned flags = 0, bool extended = false) {
    // A length field of 0xFFFFFFFF is the mark that an 8-byte length follows, so a real length of
    // that value or more can't be put into 4 bytes. Even 0xFFFFFFFF itself takes the long form;
    // 0xFFFFFFFE is the largest that fits the short one.
    extended = extended || length >= 0xFFFFFFFFull;
    put(extended ? 0xFFFFFFFFull : length, 4);
    put(name, 4);
    put(type, 2);
    put(flags, 2);
    // The padding of a longer header stands after the flags and before the 8-byte length. With a
    // header size of 16 that is four zero bytes, and an extended header then takes 24 bytes
    // altogether.
    bytes.append(headerSize - 12, '\0');
    if (extended) put(length, 8);
    return *this;
  }
  Wire& start() { return header(0, 5540001, 1); }
  Wire& end() { return header(0, 5540002, 2); }
  Wire& u32(unsigned name, unsigned v, unsigned type = 13) { return header(4, name, type).put(v, 4); }
  Wire& u64(unsigned name, unsigned long long v) { return header(8, name, 14).put(v, 8); }
  Wire& ch(unsigned name, char v) { return header(1, name, 12).raw(std::string(1, v)); }
  Wire& str(unsigned name, const std::string& s, unsigned type = 15, unsigned flags = 0) {
    return header(s.size(), name, type, flags).raw(s);
  }
  // A compressed string: u32 uncompressed length (off by `lie`) + deflate.
  Wire& zstr(unsigned name, const std::string& s, int lie = 0) {
    Bsl_Compression c;
    if (c.Compress(s.data(), s.size()) != 0 || !c.GetCompressedData()) {
      // The failure is recorded but the chain goes on without the element, so that the caller's
      // remaining calls still have a Wire to work on. The test is marked failed whatever its
      // comparisons say afterwards.
      ADD_FAILURE() << "compression failed";
      return *this;
    }
    std::string z(static_cast<char*>(c.GetCompressedData()), c.GetCompressedLength());
    // The announced element length counts the 4-byte prefix as well as the deflated bytes, and
    // flag 1 marks the payload as compressed. The prefix holds the length before compression: 1003
    // characters with a `lie` of 1 announce 1004.
    return header(4 + z.size(), name, 15, 1).put(s.size() + lie, 4).raw(z);
  }
  Wire& open(unsigned s) { return u32(5540003, s, 3); }
  Wire& close(unsigned s) { return u32(5540004, s, 4); }
  Wire& raw(const std::string& s) {
    bytes += s;
    return *this;
  }
};

// The letters run from a to z and start again, so a piece that is lost, doubled or moved changes
// the text, which a run of one letter would hide. pattern(28) ends in "ab".
std::string pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

// Memory streams that are not of the memory streams' exact type: the
// reader and writer treat them as any other stream.
class SubclassedInput : public Conn_iMemoryStream {};
class SubclassedOutput : public Conn_oMemoryStream {};

// Both accessors are overridden so that a reader or writer asking the session for its streams gets
// the subclassed ones. The streams are members and their addresses are handed out, so they live
// exactly as long as the session object.
class GeneralSession : public Conn_MemorySession {
public:
  // The reader and writer end while the streams they use still exist.
  ~GeneralSession() override { DisConnect(); }
  Conn_iHandleStream* GetInputStream() override { return &in; }
  Conn_oHandleStream* GetOutputStream() override { return &out; }
  // The read trace prints this as peerEOF, so the answer has to come from the stream the reader
  // really used, the member `in`, and not from a stream of the base class.
  bool IsEndOfFileFound() override { return in.FoundEOF() == 1; }
  SubclassedInput in;
  SubclassedOutput out;
};

// Readers and writers that are not the library's own classes: their typed
// reads and writes never take an element in place.
class SubclassedReader : public Conn_FormReader {
public:
  using Conn_FormReader::Conn_FormReader;
};
class SubclassedAppReader : public Conn_AppReader {
public:
  using Conn_AppReader::Conn_AppReader;
};
class SubclassedWriter : public Conn_FormWriter {
public:
  using Conn_FormWriter::Conn_FormWriter;
};
class SubclassedAppWriter : public Conn_AppWriter {
public:
  using Conn_AppWriter::Conn_AppWriter;
};

enum Path {
  kInPlace,       // plain session, the library's reader or writer
  kInPlaceItems,  // plain session, a reader or writer subclass
  kGeneral        // subclassed streams
};
// Indexed by Path when a comparison fails, so the order here must follow the enumerators above.
const char* const kPathNames[] = {"in place", "in place, subclassed reader/writer", "general"};

// A session of the path's kind and its two streams.
struct Side {
  // Owns the session. `in` and `out` are plain pointers to streams inside it and die with it, so
  // whatever uses a Side's streams, a reader or writer above all, must be gone before the Side is.
  std::unique_ptr<Conn_MemorySession> session;
  Conn_iMemoryStream* in;
  Conn_oMemoryStream* out;
  explicit Side(Path p) {
    if (p == kGeneral) {
      // The typed pointer is kept for a moment because the subclassed streams are members of
      // GeneralSession, not of the base class that `session` points to. A case must load its bytes
      // into these streams, as they are what the overridden accessors hand to the reader.
      GeneralSession* g = new GeneralSession;
      session.reset(g);
      in = &g->in;
      out = &g->out;
    } else {
      session.reset(new Conn_MemorySession);
      in = &session->Input();
      out = &session->Output();
    }
  }
};

// The comparison means something only when the plain session's streams are
// of the exact memory types, the other session's are not, and neither
// detailed logging nor the capture closes the in-place paths.
void check_paths() {
  Side plain(kInPlace), general(kGeneral);
  Conn_iHandleStream* plainIn = plain.session->GetInputStream();
  Conn_oHandleStream* plainOut = plain.session->GetOutputStream();
  Conn_iHandleStream* generalIn = general.session->GetInputStream();
  Conn_oHandleStream* generalOut = general.session->GetOutputStream();
  // typeid on a dereferenced pointer gives the object's own type, which is the distinction needed
  // here. A dynamic_cast would accept SubclassedInput as a Conn_iMemoryStream too and could not
  // tell the two sessions apart.
  ASSERT_TRUE(typeid(*plainIn) == typeid(Conn_iMemoryStream));
  ASSERT_TRUE(typeid(*plainOut) == typeid(Conn_oMemoryStream));
  ASSERT_FALSE(typeid(*generalIn) == typeid(Conn_iMemoryStream));
  ASSERT_FALSE(typeid(*generalOut) == typeid(Conn_oMemoryStream));
  ASSERT_FALSE(Bsl_LogFile::Instance().IsLevelOn(554, 5)) << "detailed logging closes the in-place paths";
  ASSERT_FALSE(Conn_Sniffer::IsSnifferOn()) << "the capture closes the in-place paths";
}

// The maximum element length is process-wide: back to none after each run.
struct LimitReset {
  // Runs on every way out of the function that holds it, early returns included. Without it a
  // limit of 3 or 30 bytes left by an rLimit step would refuse the strings of the next run, and
  // the traces would differ for a reason that has nothing to do with the path.
  ~LimitReset() { Conn_Limits::SetMaxElementLength(0); }
};

// ==== Reads ====

struct ReadCtx {
  // Selects the reader class in make_reader: kInPlaceItems gets the subclasses, the other two
  // paths the library's own readers. The general path needs no subclassed reader, as its streams
  // already keep everything from being taken in place.
  Path path;
  Conn_Session* session;
  Conn_iMemoryStream* in;   // null over a socket
  // Declared in a context that is local to trace_reads while the session belongs to the caller, so
  // the reader goes first even if a step leaves it standing.
  std::unique_ptr<Conn_FormReader> reader;

  std::string make_reader(bool app) {
    // Emptied in a step of its own, because reset(new ...) would construct the new reader first
    // and delete the old one after it, and the session would meet two at once.
    reader.reset();   // the session holds one reader at a time
    int status = -1;
    const bool sub = path == kInPlaceItems;
    if (app) reader.reset(sub ? new SubclassedAppReader(session, status) : new Conn_AppReader(session, status));
    else reader.reset(sub ? new SubclassedReader(session, status) : new Conn_FormReader(session, status));
    return fmt("%s status=%d", app ? "new app reader" : "new reader", status);
  }
  std::string state() const {
    const Conn_FormReader* r = reader.get();
    // Without a reader the four figures print as -1, a value that tells the line apart from one
    // with a live reader. The conditional also turns the flags into the int that %d expects.
    std::string s = fmt(" | err=%d read=%d start=%d end=%d fin=%d", session->GetError(), r ? r->GetElementsRead() : -1,
                        r ? r->IsGotStart() : -1, r ? r->IsGotEnd() : -1, r ? r->IsFinalised() : -1);
    // Where the memory input stands; a socket has no such figures.
    if (in) s += fmt(" rem=%llu eof=%d peerEOF=%d", in->Remaining(), in->FoundEOF(), session->IsEndOfFileFound() ? 1 : 0);
    // A line made with a memory input carries three more figures than one made without. Traces can
    // therefore be compared only if both were made with an input or both without, which is what
    // trace_reads_without_memory provides for the socket runs.
    return s;
  }
};

using ReadStep = std::function<std::string(ReadCtx&)>;

ReadStep on_reader(std::function<std::string(Conn_FormReader&)> f) {
  // The function is held by value, so a step can be stored in a case and replayed on one path
  // after another. It must keep no state between runs, as a leftover from one path would show up
  // as a difference on the next.
  return [f](ReadCtx& c) { return c.reader ? f(*c.reader) : std::string("no reader"); };
}

std::string label(const char* what, unsigned name) { return fmt("%s(%u)", what, name); }

// A typed read into a variable holding a sentinel: its value after the
// call is compared as well, whether the call succeeds or not.
template <class T>
ReadStep number(const char* what, int (Conn_FormReader::*read)(unsigned int, T&), unsigned name) {
  return on_reader([=](Conn_FormReader& r) {
    // The pattern is cut to the size of T, and the expected traces hold the results: 1515870810
    // for a 32-bit number, 6510615555426900570 for a 64-bit one and 90 for a char. For a bool it
    // is simply true, so v=1 after a failed bool read is the untouched sentinel.
    T v = static_cast<T>(0x5A5A5A5A5A5A5A5Aull);
    int rc = (r.*read)(name, v);
    // to_string turns a char into its number, so the expected text for 'z' is v=122 and for 'c'
    // v=99. This also keeps an unprintable char from ending up raw in the trace.
    return label(what, name) + fmt(" rc=%d v=", rc) + std::to_string(v);
  });
}
// The same sentinel goes in as for a plain read, so the trace tells three outcomes apart: the
// element's value, the default, and a variable nobody wrote to. T is deduced from the method and
// from the default alike, so the two must have exactly the same type.
template <class T>
ReadStep defaulted(const char* what, int (Conn_FormReader::*read)(unsigned int, T&, T), unsigned name, T dflt) {
  return on_reader([=](Conn_FormReader& r) {
    T v = static_cast<T>(0x5A5A5A5A5A5A5A5Aull);
    int rc = (r.*read)(name, v, dflt);
    return label(what, name) + fmt(" rc=%d v=", rc) + std::to_string(v);
  });
}

ReadStep rChar(unsigned n) { return number("ReadCharValue", &Conn_FormReader::ReadCharValue, n); }
ReadStep rBool(unsigned n) { return number("ReadBoolValue", &Conn_FormReader::ReadBoolValue, n); }
ReadStep rInt(unsigned n) { return number("ReadIntValue", &Conn_FormReader::ReadIntValue, n); }
ReadStep rLong(unsigned n) { return number("ReadLongValue", &Conn_FormReader::ReadLongValue, n); }
ReadStep rU32(unsigned n) { return number("ReadU32Value", &Conn_FormReader::ReadU32Value, n); }
ReadStep rI64(unsigned n) { return number("ReadInt64Value", &Conn_FormReader::ReadInt64Value, n); }
ReadStep rCharD(unsigned n, char d) {
  return defaulted("ReadCharValueWithDefault", &Conn_FormReader::ReadCharValueWithDefault, n, d);
}
ReadStep rBoolD(unsigned n, bool d) {
  return defaulted("ReadBoolValueWithDefault", &Conn_FormReader::ReadBoolValueWithDefault, n, d);
}
ReadStep rIntD(unsigned n, int d) {
  return defaulted("ReadIntValueWithDefault", &Conn_FormReader::ReadIntValueWithDefault, n, d);
}
ReadStep rLongD(unsigned n, long d) {
  return defaulted("ReadLongValueWithDefault", &Conn_FormReader::ReadLongValueWithDefault, n, d);
}
ReadStep rU32D(unsigned n, unsigned d) {
  return defaulted("ReadU32ValueWithDefault", &Conn_FormReader::ReadU32ValueWithDefault, n, d);
}
ReadStep rI64D(unsigned n, unsigned long long d) {
  return defaulted("ReadInt64ValueWithDefault", &Conn_FormReader::ReadInt64ValueWithDefault, n, d);
}

// The malloc string, its reported length and its terminator.
std::string taken_string(int rc, char* s, unsigned n, bool withLength) {
  // Shared by the reads that hand out a malloc'd string. It frees the string itself after a
  // successful read, so a caller must not touch the pointer again, and must pass `withLength` as
  // false when it asked the reader for no length.
  std::string out = fmt(" rc=%d", rc);
  if (withLength) out += fmt(" n=%u", n);
  if (!s) return out + " s=null";
  if (rc != 0) return out + " s=set";   // not ours to read or free
  // The byte at s[len] is looked at as well, so a successful read has to hand out one byte more
  // than it reports, holding a zero. Without a length strlen finds the end, and the terminator
  // test is then true by construction.
  size_t len = withLength ? n : std::strlen(s);
  out += " s=" + shown(s, len) + fmt(" nul=%d", s[len] == '\0');
  std::free(s);
  return out;
}

ReadStep rStr(unsigned name) {
  return on_reader([=](Conn_FormReader& r) {
    char* s = nullptr;
    // Prints as 2779096485 when the read leaves the length alone. The expected traces use that
    // number to pin that a refused string read writes neither the pointer nor the length.
    unsigned n = 0xA5A5A5A5u;
    int rc = r.ReadStringValue(name, &s, &n);
    return label("ReadStringValue", name) + taken_string(rc, s, n, true);
  });
}
ReadStep rStrNoLength(unsigned name) {
  return on_reader([=](Conn_FormReader& r) {
    char* s = nullptr;
    int rc = r.ReadStringValue(name, &s, nullptr);
    return label("ReadStringValue/no length", name) + taken_string(rc, s, 0, false);
  });
}
ReadStep rStrD(unsigned name, const char* d) {
  return on_reader([=](Conn_FormReader& r) {
    // taken_string frees whatever a successful read returns, so a default too has to come back as
    // a malloc'd copy; the literal `d` itself could not be freed.
    char* s = nullptr;
    unsigned n = 0xA5A5A5A5u;
    int rc = r.ReadStringValueWithDefault(name, &s, d, &n);
    return label("ReadStringValueWithDefault", name) + taken_string(rc, s, n, true);
  });
}
ReadStep rRW(unsigned name) {
  return on_reader([=](Conn_FormReader& r) {
    // Eight characters, so a refused read that leaves the string as it was shows as n=8
    // s=sentinel, while an empty element shows as n=0 and an empty text.
    RWCString t("sentinel");
    int rc = r.ReadStringValue(name, t);
    return label("ReadStringValue/RWCString", name) + fmt(" rc=%d n=%zu s=", rc, t.length()) +
           shown(t.data(), t.length());
  });
}
ReadStep rRWD(unsigned name, const char* d) {
  return on_reader([=](Conn_FormReader& r) {
    RWCString t("sentinel");
    int rc = r.ReadStringValueWithDefault(name, t, d);
    return label("ReadStringValueWithDefault/RWCString", name) + fmt(" rc=%d n=%zu s=", rc, t.length()) +
           shown(t.data(), t.length());
  });
}
ReadStep rWide(unsigned name) {
  return on_reader([=](Conn_FormReader& r) {
    wchar_t* w = nullptr;
    unsigned n = 0xA5A5A5A5u;
    int rc = r.ReadWideStringValue(name, &w, &n);
    std::string out = label("ReadWideStringValue", name) + fmt(" rc=%d n=%u w=", rc, n);
    if (rc == 0 && w) {
      // Prints the units in hex up to the first zero unit, next to the reported count. "hi" gives
      // n=2 and 68 69. After a failed read the pointer is neither followed nor freed.
      for (const wchar_t* p = w; *p; ++p) out += fmt("%x ", static_cast<unsigned>(*p));
      std::free(w);
    }
    return out;
  });
}
ReadStep rBin(unsigned name) {
  return on_reader([=](Conn_FormReader& r) {
    void* block = nullptr;
    unsigned long long n = 0xA5A5A5A5ull;
    int rc = r.ReadBinaryValue(name, &block, n);
    std::string out = label("ReadBinaryValue", name) + fmt(" rc=%d n=%llu b=", rc, n);
    if (rc == 0 && block) {
      out += shown(static_cast<char*>(block), n);
      std::free(block);
    }
    return out;
  });
}
ReadStep rBinBuf(unsigned name, size_t size) {
  return on_reader([=](Conn_FormReader& r) {
    // Filled with '#' and printed in full whatever length the read reports, so bytes written
    // beyond the element show up too. The 7 bytes of "toolong" offered to a 4-byte buffer must
    // leave #### and the sentinel length behind.
    std::string buffer(size, '#');
    unsigned long long n = 0xA5A5A5A5ull;
    int rc = r.ReadBinaryValueIntoBuff(name, &buffer[0], n, size);
    return label("ReadBinaryValueIntoBuff", name) + fmt(" rc=%d n=%llu buf=", rc, n) + shown(buffer.data(), size);
  });
}
ReadStep rSection(unsigned s) {
  return on_reader([=](Conn_FormReader& r) { return label("ReadSection", s) + fmt(" rc=%d", r.ReadSection(s)); });
}
ReadStep rExit() {
  return on_reader([](Conn_FormReader& r) { return fmt("ExitSection rc=%d", r.ExitSection()); });
}
ReadStep rToEnd() {
  return on_reader([](Conn_FormReader& r) { return fmt("ReadFormToEnd rc=%d", r.ReadFormToEnd()); });
}
ReadStep rConsume() {
  return on_reader([](Conn_FormReader& r) { return fmt("ConsumeForm rc=%d", r.ConsumeForm()); });
}
ReadStep rReset() {
  return on_reader([](Conn_FormReader& r) {
    r.ResetReader();
    return std::string("ResetReader");
  });
}
// The form's tree handed out to the caller, who may mark the section
// the reader stands in as complete (as a caller that has all it wants
// does) or add an element of its own (a Long 99 of number kA).
enum TreeUse { kTreeHandedOut, kTreeFinished, kTreeFilled };
// kTreeHandedOut makes the call and changes nothing, to show that handing the tree out does not
// alter later reads. The other two uses change what a lookup can find: a finished section reports
// a number it lacks as missing, a filled one answers before anything is read.
ReadStep rTree(TreeUse use) {
  return on_reader([=](Conn_FormReader& r) {
    Conn_FormContainer* tree = r.GetFormContainer();
    if (use == kTreeFinished) tree->SetSectionFinished();
    // The new element is given to the tree and not deleted here, so the tree has to own it. Its
    // value 99 occurs nowhere in the forms it is used with, which makes an answer from the tree
    // easy to recognise.
    if (use == kTreeFilled) tree->AddElement(new Conn_BasicTypeElement<unsigned int>(kA, 13, 0, 99));
    return fmt("GetFormContainer%s", use == kTreeFinished ? ", section finished" : use == kTreeFilled ? ", filled" : "");
  });
}
// The reader is deleted (it consumes the rest of its form) and a new one made.
ReadStep rNewReader(bool app) {
  // Works on the context and not through on_reader, since it replaces the reader itself. A form
  // left half read by the old reader is finished by the deletion, and the new one starts at the
  // next form.
  return [=](ReadCtx& c) { return c.make_reader(app); };
}
// Takes effect for the reads that follow, whichever reader makes them, because the limit belongs
// to the process. Zero means no limit; LimitReset puts that back when the run ends.
ReadStep rLimit(unsigned long long max) {
  return [=](ReadCtx&) {
    Conn_Limits::SetMaxElementLength(max);
    return fmt("max element length %llu", max);
  };
}

struct ReadCase {
  // Not a copy: the text must outlive the case. Literals do; the random cases keep their names in
  // a vector of their own for this.
  const char* name;
  Wire input;
  std::vector<ReadStep> steps;
  // Fragments the trace must hold, so that a case checks what it is about
  // and not only that both paths agree.
  std::vector<std::string> expect;
};

// The steps' trace over `session`, whose input holds the case's bytes.
std::string trace_reads(Path path, Conn_Session* session, Conn_iMemoryStream* in, const ReadCase& c) {
  ReadCtx ctx{path, session, in, nullptr};
  std::string trace;
  // Each line: what the step returned, then the state it left.
  auto record = [&](const ReadStep& step) {
    // The step runs in a statement of its own before state() is called. In one expression the two
    // could be evaluated in either order, and the state might be the one from before the step.
    std::string line = step(ctx);
    trace += line + ctx.state() + "\n";
  };
  // The first reader is made as a recorded step, so its status and the state of a session nobody
  // has read from are compared too. The cases' own steps can then count on a reader being there.
  record(rNewReader(false));
  for (const ReadStep& step : c.steps) record(step);
  // What follows agrees as well: the rest of this form, then the next one.
  for (const ReadStep& step : {rToEnd(), rReset(), rU32(kA), rConsume()}) record(step);
  // Deleting the reader consumes what is left of its form. The last line shows what that did to
  // the session's error and to the bytes left over, with -1 for the reader's own figures.
  record([](ReadCtx& r) {
    r.reader.reset();
    return std::string("reader deleted");
  });
  return trace;
}

std::string run_reads(Path path, const ReadCase& c) {
  LimitReset limit;
  Side side(path);
  // A memory session has no handshake to learn these from, so they are set by hand, before
  // trace_reads makes the first reader. A big-endian or 16-byte-header case would otherwise be
  // decoded with the wrong layout.
  side.session->SetPeerEndianity(c.input.e);
  side.session->SetPeerHeaderLength(static_cast<long>(c.input.headerSize));
  // The session gets a pointer into the case's own string, without a copy or ownership. That holds
  // because the case outlives the Side, which ends with this function.
  side.in->SetData(c.input.bytes.data(), c.input.bytes.size(), CONN_DATA_DONT_OWN);
  return trace_reads(path, side.session.get(), side.in, c);
}

// The memory trace without the input's position, to compare with a socket's.
std::string trace_reads_without_memory(const ReadCase& c) {
  LimitReset limit;
  Side side(kInPlace);
  side.session->SetPeerEndianity(c.input.e);
  side.session->SetPeerHeaderLength(static_cast<long>(c.input.headerSize));
  side.in->SetData(c.input.bytes.data(), c.input.bytes.size(), CONN_DATA_DONT_OWN);
  // The input is loaded as for an ordinary in-place run, but a null pointer goes to the trace so
  // that state() leaves out the remaining bytes and end flags.
  return trace_reads(kInPlace, side.session.get(), nullptr, c);
}

// How the socket's peer sends a case's bytes.
enum class Arrival {
  kAtOnce,        // one send: most of the form is read ahead before the first read
  kInPieces,      // pieces of 1 to 11 bytes, each sent once the last was received: items arrive split
  kNothingAhead,  // at once, to a stream that reads nothing ahead (every read exact)
  kSmallWindow    // at once, to a stream whose window (256 bytes) is smaller than some items
};

// The same steps over a socket: the peer announces the case's byte order
// and header size, sends its bytes (from a thread, so that a case larger
// than the socket's buffers cannot stall) and closes its side, so that
// the end of the bytes is the end of the input, as in memory.
// `bytesRead`: the process-wide count of bytes read during the steps.
std::string run_reads_over_socket(const ReadCase& c, Arrival arrival, long long& bytesRead) {
  LimitReset limit;
  struct AheadBack {
    // The read-ahead size is process-wide and is put back on every way out, also when no socket
    // pair could be made. Otherwise a run with nothing read ahead would decide how the next
    // arrival mode is tested.
    ~AheadBack() { Conn_iHandleStream::SetReadAheadSize(Conn_iHandleStream::kDefaultReadAheadSize); }
  } back;
  // Set before the SocketPair below is constructed, so that the pair's streams are created under
  // the size this run is about. The default is left alone for the other two arrivals.
  if (arrival == Arrival::kNothingAhead) Conn_iHandleStream::SetReadAheadSize(0);
  if (arrival == Arrival::kSmallWindow) Conn_iHandleStream::SetReadAheadSize(256);
  conn_test::SocketPair p;
  // The text returned here matches no trace, so a pair that could not be made fails the comparison
  // and is not skipped silently. `bytesRead` then keeps the value it came in with.
  if (!p.service || !p.handshake(c.input.headerSize, c.input.e)) return "no socket pair";
  p.service->GetInputStream()->SetTimeOut(10, 0);   // a stall fails the case instead of hanging
  std::thread peer([&] {
    const std::string& b = c.input.bytes;
    size_t at = 0;
    if (arrival == Arrival::kInPieces) {
      int one = 1;
      // Without this option TCP may hold back a small piece until earlier data is acknowledged and
      // send several pieces together, and the items would no longer arrive split.
      setsockopt(p.client.get_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // None of the pieces holds a whole 12-byte header. The first three cover bytes 0-4, 5 and
      // 6-16, so the start element arrives in three parts and the third one reaches 5 bytes into
      // the next item. Together the five sizes make 27 bytes, so the cuts fall at shifting places
      // in longer forms.
      static const size_t kSizes[] = {5, 1, 11, 3, 7};
      for (unsigned i = 0; at < b.size(); ++i) {
        const size_t n = std::min(kSizes[i % 5], b.size() - at);
        if (!p.send(b.substr(at, n))) break;
        at += n;
        // Until the reader has taken the piece; a reader that stops
        // reading (a failed form) gets the rest at once.
        int waits = 0;
        while (p.queued() != 0 && ++waits < 400) std::this_thread::sleep_for(std::chrono::microseconds(50));
        // 400 waits of at least 50 microseconds are 20 ms or more. A reader that has stopped
        // taking bytes ends the splitting here, and the send after the loop delivers the rest, so
        // a failed form cannot hold the peer for long.
        if (waits >= 400) break;
      }
    }
    // Sends whatever the loop left. For the arrivals that do not split, `at` is still 0 and this
    // is the whole input; after a complete run in pieces it equals the size, where substr gives an
    // empty string.
    p.send(b.substr(at));
    ::shutdown(p.client.get_handle(), SHUT_WR);
  });
  // Taken after the handshake, so that its bytes stay out of the difference. The counter covers
  // the whole process, which is why no other connection may be reading while the steps run.
  const long long before = Conn_iHandleStream::GetTotalBytesRead();
  std::string trace = trace_reads(kInPlace, p.service.get(), nullptr, c);
  bytesRead = Conn_iHandleStream::GetTotalBytesRead() - before;
  // The thread holds references to the pair, the case and the arrival mode, so it has to finish
  // before this function returns. It is joined after the trace because it needs the reader to take
  // bytes in the meantime.
  peer.join();
  return trace;
}

void compare_reads(const std::vector<ReadCase>& cases) {
  check_paths();
  // A fatal failure inside check_paths leaves that function but not this one. Going on would
  // compare paths that are not what their names say, and their agreement would prove nothing.
  if (::testing::Test::HasFatalFailure()) return;
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The in-place trace is the one the other runs are measured against. If it is wrong itself,
    // the expected fragments at the end of the loop are what catches it.
    const std::string reference = run_reads(kInPlace, c);
    for (Path p : {kInPlaceItems, kGeneral}) EXPECT_EQ(reference, run_reads(p, c)) << kPathNames[p];
    // Through windows of a few bytes: every item longer than the window is
    // assembled from pieces, as when it arrives split.
    for (size_t window : {1u, 7u, 13u}) {
      // A window of 1 byte splits everything, 7 cuts a 12-byte header in two, and 13 holds a
      // header with a single byte of what follows. The limit goes back to 0 after each run;
      // EXPECT_EQ does not leave the loop, so a difference cannot skip that.
      conn_window::set_piece_limit(window);
      EXPECT_EQ(reference, run_reads(kInPlace, c)) << "window of " << window << " bytes";
      conn_window::set_piece_limit(0);
    }
    // Through a socket pair: the same trace, less the memory input's
    // position, whether the bytes arrive at once, split mid-item or are
    // read exactly.
    // The bytes counted as read are those the reads took, however they came.
    const std::string memory = trace_reads_without_memory(c);
    long long exact = -1, counted = -1;
    // This run comes first because it fills `exact`, the count the other three arrivals are held
    // to. With nothing read ahead the stream takes just the bytes that are asked for.
    EXPECT_EQ(memory, run_reads_over_socket(c, Arrival::kNothingAhead, exact)) << "over a socket, nothing read ahead";
    EXPECT_EQ(memory, run_reads_over_socket(c, Arrival::kAtOnce, counted)) << "over a socket";
    EXPECT_EQ(exact, counted) << "bytes read, over a socket";
    EXPECT_EQ(memory, run_reads_over_socket(c, Arrival::kInPieces, counted)) << "over a socket, in pieces";
    EXPECT_EQ(exact, counted) << "bytes read, over a socket, in pieces";
    EXPECT_EQ(memory, run_reads_over_socket(c, Arrival::kSmallWindow, counted)) << "over a socket, a small window";
    EXPECT_EQ(exact, counted) << "bytes read, over a socket, a small window";
    // The fragments are searched in the in-place trace alone, since the comparisons above already
    // tie the other traces to it. The whole trace is printed on a miss, because the fragment by
    // itself does not show what came in its place.
    for (const std::string& f : c.expect) EXPECT_NE(std::string::npos, reference.find(f)) << f << "\n" << reference;
  }
}

// Every typed read in order, in both byte orders.
Wire every_type(char order) {
  // The values are chosen to show a wrong size, sign or byte order: 0xFFFFFFFE must come back as
  // the int -2, and 0x0102030405060708, whose bytes all differ, as 72623859790382856. The last
  // string carries a number just past kH.
  Wire w(order);
  return w.start().ch(kA, 'z').ch(kB, 1).u32(kC, 0xFFFFFFFEu).u32(kD, 7).u32(kE, 8).u64(kF, 0x0102030405060708ull)
      .str(kG, "text").str(kH, "rw").str(9990108, "nolen").end();
}
// The reads follow the order of the elements in every_type, so each one finds its element next on
// the stream. With that order a typed read can be served in place right after the first one has
// opened the form.
const std::vector<ReadStep> kEveryTypeSteps = {rChar(kA), rBool(kB), rInt(kC), rLong(kD), rU32(kE), rI64(kF),
                                               rStr(kG), rRW(kH), rStrNoLength(9990108)};

}  // namespace

TEST(ConnFormInPlace, TypedReadsAndDefaultsAgree) {
  const std::string s300 = pattern(300);
  // In the expected traces err=4 goes with a number the section does not hold and err=9 with a
  // block larger than the buffer. In the case with the element still ahead, the default read of kB
  // walks past the section and finds the 3 behind it; the section's own 2 then comes from the
  // tree, and the next read there gets its default.
  compare_reads({
      {"every type, little-endian peer", every_type('L'), kEveryTypeSteps,
       {"ReadCharValue(9990100) rc=0 v=122", "ReadBoolValue(9990101) rc=0 v=1", "ReadIntValue(9990102) rc=0 v=-2",
        "ReadLongValue(9990103) rc=0 v=7", "ReadInt64Value(9990105) rc=0 v=72623859790382856",
        "ReadStringValue(9990106) rc=0 n=4 s=text nul=1", "ReadStringValue/RWCString(9990107) rc=0 n=2 s=rw",
        "ReadStringValue/no length(9990108) rc=0 s=nolen nul=1"}},
      {"every type, big-endian peer", every_type('B'), kEveryTypeSteps,
       {"ReadIntValue(9990102) rc=0 v=-2", "ReadInt64Value(9990105) rc=0 v=72623859790382856"}},
      {"defaults, elements present",
       Wire().start().ch(kA, 'c').u64(kB, 9).u32(kC, 3).u32(kD, 4).u32(kE, 5).u32(kF, 1).str(kG, "here")
           .str(kH, "also").end(),
       {rCharD(kA, 'd'), rI64D(kB, 1), rU32D(kC, 1), rIntD(kD, 1), rLongD(kE, 1), rBoolD(kF, false),
        rRWD(kG, "dflt"), rStrD(kH, "dflt")},
       {"ReadCharValueWithDefault(9990100) rc=0 v=99", "ReadBoolValueWithDefault(9990105) rc=0 v=1",
        "ReadStringValueWithDefault(9990107) rc=0 n=4 s=also nul=1"}},
      {"defaults, elements missing",
       Wire().start().u32(kA, 7).end(),
       {rU32D(kB, 42), rCharD(kB, 'd'), rI64D(kB, 9), rIntD(kB, -3), rLongD(kB, -4), rBoolD(kB, true),
        rRWD(kB, "dflt"), rStrD(kB, "xy"), rU32D(kA, 1)},
       {"ReadU32ValueWithDefault(9990101) rc=0 v=42", "ReadBoolValueWithDefault(9990101) rc=-1 v=1 | err=4",
        "ReadStringValueWithDefault(9990101) rc=0 n=2 s=xy nul=1 | err=4",
        "ReadU32ValueWithDefault(9990100) rc=0 v=7"}},
      {"a default while the element is still ahead",
       Wire().start().u32(kA, 1).open(kSec).u32(kB, 2).close(kSec).u32(kB, 3).end(),
       {rU32D(kB, 9), rSection(kSec), rU32D(kB, 8), rU32D(kB, 7), rExit(), rU32D(kB, 6)},
       {"ReadU32ValueWithDefault(9990101) rc=0 v=3", "ReadU32ValueWithDefault(9990101) rc=0 v=2"}},
      {"empty and 300-byte strings",
       Wire().start().str(kA, "").str(kB, "").str(kC, s300).str(kD, s300).str(kE, "after").end(),
       {rStr(kA), rRW(kB), rRW(kE), rStr(kC), rRW(kD)},
       {"ReadStringValue(9990100) rc=0 n=0 s= nul=1", "ReadStringValue/RWCString(9990101) rc=0 n=0 s= |",
        "ReadStringValue(9990102) rc=0 n=300 s=" + s300 + " nul=1"}},
      {"wide strings and blocks",
       Wire().start().str(kA, std::string("h\0i\0", 4), 16).str(kB, std::string("\x01\x00\x02", 3), 18)
           .str(kC, "0123", 18).str(kD, "toolong", 18).u32(kE, 5).end(),
       {rWide(kA), rBin(kB), rBinBuf(kC, 8), rBinBuf(kD, 4), rU32(kE), rBin(kE)},
       {"ReadWideStringValue(9990100) rc=0 n=2 w=68 69", "ReadBinaryValue(9990101) rc=0 n=3 b=\\x01\\x00\\x02",
        "ReadBinaryValueIntoBuff(9990103) rc=-1 n=2779096485 buf=#### | err=9"}},
  });
}

TEST(ConnFormInPlace, OutOfOrderAndMismatchedReadsAgree) {
  // One element of each kind a typed read may meet with the wrong expectation: Long, string, char,
  // Int64 and a null element of type 11. The Long under kG stands last so that reading it first
  // forces the rest into the tree.
  const Wire mixed = Wire().start().u32(kA, 7).str(kB, "12").ch(kC, 'x').u32(kD, 9).u64(kE, 5).header(0, kF, 11)
                         .u32(kG, 1).end();
  // The numbers are undeclared ones, so a read of the wrong type fails by itself without stopping
  // the form. Reading the string kB as a long gives err=8, yet the next read still takes the char
  // 'x' as the long 120. Narrower numbers are widened: the Long 7 is accepted as an Int64.
  const std::vector<ReadStep> mismatches = {rI64(kA), rLong(kB), rLong(kC), rStr(kD), rChar(kE), rU32(kF),
                                            rU32(kB), rRW(kB), rI64(kC), rRWD(kD, "d"), rCharD(kB, 'd')};
  // Repeated numbers are answered in wire order, wherever they are held. In the first case reading
  // kC moves 1, "b" and 3 into the tree; the reads of kA then give 1 and 3 from there, 5 from the
  // stream and finally err=4. A dictionary number under another type is harsher: it stops the
  // form, even when it is merely read past.
  compare_reads({
      {"a later element first, then the earlier, then one number thrice",
       Wire().start().u32(kA, 1).str(kB, "b").u32(kA, 3).ch(kC, 'c').u32(kA, 5).end(),
       {rChar(kC), rU32(kA), rU32(kA), rU32(kA), rU32(kA), rRW(kB), rRW(kB)},
       {"ReadCharValue(9990102) rc=0 v=99", "ReadU32Value(9990100) rc=0 v=1", "ReadU32Value(9990100) rc=0 v=3",
        "ReadU32Value(9990100) rc=0 v=5", "ReadU32Value(9990100) rc=-1 v=1515870810 | err=4"}},
      {"the same number twice, the first taken from the stream",
       Wire().start().u32(kA, 1).u32(kB, 2).u32(kA, 3).end(),
       {rU32(kA), rU32(kB), rU32(kA), rU32(kA)},
       {"ReadU32Value(9990100) rc=0 v=3"}},
      // Each read takes its element straight off the stream.
      {"types that differ, from the stream", mixed, mismatches,
       {"ReadInt64Value(9990100) rc=0 v=7", "ReadLongValue(9990101) rc=-1 v=6510615555426900570 | err=8",
        "ReadLongValue(9990102) rc=0 v=120", "ReadStringValue(9990103) rc=-1 n=2779096485 s=null | err=8",
        "ReadCharValue(9990104) rc=0 v=5", "ReadU32Value(9990105) rc=-1 v=1515870810 | err=8"}},
      // A read of the last element first puts the others in the tree.
      {"types that differ, from the tree", mixed,
       [&] {
         // This one read takes the place of none of the others: the list that follows is the same
         // as in the case before, and its pinned results are the same values, so a lookup in the
         // tree must convert and refuse as a read from the stream does.
         std::vector<ReadStep> s{rU32(kG)};
         s.insert(s.end(), mismatches.begin(), mismatches.end());
         return s;
       }(),
       {"ReadInt64Value(9990100) rc=0 v=7", "ReadLongValue(9990101) rc=-1 v=6510615555426900570 | err=8",
        "ReadLongValue(9990102) rc=0 v=120"}},
      {"dictionary numbers with another type",
       Wire().start().str(kDictLong, "xx").u32(kDictString, 5).ch(kDictChar, 1).u32(kDictChar, 1).u32(kDictLong, 6)
           .str(kDictString, "cmd").u32(kA, 2).end(),
       {rStr(kDictLong), rU32(kDictString), rBool(kDictChar), rU32(kDictChar), rU32(kDictLong), rStr(kDictString),
        rU32(kA)},
       // The first refusal stops the form: nothing after it is answered.
       {"ReadStringValue(5540017) rc=-1 n=2779096485 s=null | err=8", "ReadU32Value(5540006) rc=-1 v=1515870810 | err=8",
        "ReadBoolValue(5540041) rc=-1 v=1 | err=8", "ReadU32Value(5540017) rc=-1 v=1515870810 | err=8",
        "ReadU32Value(9990100) rc=-1 v=1515870810 | err=8", "ReadFormToEnd rc=-1 | err=8 read=9 start=1 end=1"}},
      {"a Long under a string's number", Wire().start().u32(kDictString, 5).u32(kA, 2).end(), {rU32(kDictString), rU32(kA)},
       {"ReadU32Value(5540006) rc=-1 v=1515870810 | err=8", "ReadU32Value(9990100) rc=-1 v=1515870810 | err=8"}},
      {"a Long under a char's number", Wire().start().u32(kDictChar, 1).u32(kA, 2).end(), {rU32(kA), rBool(kDictChar)},
       {"ReadU32Value(9990100) rc=-1 v=1515870810 | err=8", "ReadBoolValue(5540041) rc=-1 v=1 | err=8"}},
      {"a dictionary number with another type, into an RWCString",
       Wire().start().str(kDictLong, "xx").str(kDictString, "cmd").u32(kA, 2).end(),
       {rRW(kDictLong), rRWD(kDictString, "d"), rU32(kA)},
       {"ReadStringValue/RWCString(5540017) rc=-1 n=8 s=sentinel | err=8",
        "ReadStringValueWithDefault/RWCString(5540006) rc=-1 n=8 s=sentinel | err=8"}},
      {"a dictionary number with another type, read past",
       Wire().start().u32(kDictString, 5).str(kDictLong, "xx").u32(kA, 2).end(),
       {rU32(kA), rU32(kA), rU32(kA)},
       {"ReadU32Value(9990100) rc=-1 v=1515870810 | err=8", "ReadFormToEnd rc=-1 | err=8"}},
  });
}

TEST(ConnFormInPlace, MalformedElementsAndLimitsAgree) {
  // 1003 characters in all. The different tail makes a result that was cut at 1000 or filled with
  // more of the same letter visible.
  const std::string long1000 = std::string(1000, 'y') + "end";
  // A wrong length stops the form with err=5, though ReadFormToEnd still counts its items: start,
  // Long, Long and end make read=4. The limit is inclusive, so 4 lets "abcd" through and 3 refuses
  // it, leaving the count at 2. It covers numbers as well: with 7 a Long passes and an Int64 of 8
  // bytes does not. Cut-off input must leave the unread bytes in place, as in rem=5 eof=1.
  compare_reads({
      {"a Long of 5 bytes", Wire().start().header(5, kA, 13).raw("12345").u32(kB, 2).end(),
       {rU32(kA), rU32(kB), rU32(kA)},
       {"ReadU32Value(9990100) rc=-1 v=1515870810 | err=5", "ReadU32Value(9990101) rc=-1 v=1515870810 | err=5",
        "ReadFormToEnd rc=-1 | err=5 read=4 start=1 end=1"}},
      {"a Long of 5 bytes, read past", Wire().start().header(5, kA, 13).raw("12345").u32(kB, 2).end(),
       {rU32(kB), rU32(kB)}, {"ReadU32Value(9990101) rc=-1 v=1515870810 | err=5"}},
      {"a char of 0 bytes", Wire().start().header(0, kA, 12).ch(kB, 'b').end(), {rChar(kA), rChar(kB)},
       {"ReadCharValue(9990100) rc=-1 v=90 | err=5", "ReadCharValue(9990101) rc=-1 v=90 | err=5"}},
      {"an Int64 of 4 bytes", Wire().start().header(4, kA, 14).put(1, 4).u64(kB, 2).end(), {rI64(kA), rI64(kB)},
       {"ReadInt64Value(9990100) rc=-1 v=6510615555426900570 | err=5",
        "ReadInt64Value(9990101) rc=-1 v=6510615555426900570 | err=5"}},
      {"a Long with the compressed flag", Wire().start().header(4, kA, 13, 1).put(7, 4).u32(kB, 2).end(),
       {rU32(kA), rU32(kB)}, {"ReadU32Value(9990100) rc=-1"}},
      {"a char and a Long with other flag bits",
       Wire().start().header(1, kA, 12, 0x8002).raw("q").header(4, kB, 13, 0xFFFE).put(9, 4).end(),
       {rChar(kA), rU32(kB)}, {"ReadCharValue(9990100) rc=0 v=113", "ReadU32Value(9990101) rc=0 v=9"}},
      {"a compressed string", Wire().start().zstr(kA, long1000).str(kB, "after").end(), {rStr(kA), rRW(kB)},
       {"ReadStringValue(9990100) rc=0 n=1003", "ReadStringValue/RWCString(9990101) rc=0 n=5 s=after"}},
      {"a compressed string read ahead", Wire().start().zstr(kA, long1000).str(kB, "after").end(),
       {rRW(kB), rStr(kA)}, {"ReadStringValue(9990100) rc=0 n=1003"}},
      {"a compressed string into an RWCString", Wire().start().zstr(kA, long1000).str(kB, "after").end(),
       {rRW(kA), rRWD(kB, "d")}, {"ReadStringValue/RWCString(9990100) rc=0 n=1003"}},
      {"a compressed string announcing another length", Wire().start().zstr(kA, long1000, 1).str(kB, "b").end(),
       {rStr(kA), rRW(kB)}, {"ReadStringValue(9990100) rc=-1 n=2779096485 s=null | err=5"}},
      {"a string announcing compression in 3 bytes", Wire().start().header(3, kA, 15, 1).raw("abc").str(kB, "b").end(),
       {rStr(kA), rRW(kB)},
       {"ReadStringValue(9990100) rc=-1 n=2779096485 s=null | err=5",
        "ReadStringValue/RWCString(9990101) rc=-1 n=8 s=sentinel | err=5"}},
      {"the limit below a string's length", Wire().start().str(kA, "abcd").u32(kB, 1).end(),
       {rLimit(3), rStr(kA), rU32(kB)}, {"ReadStringValue(9990100) rc=-1 n=2779096485 s=null | err=5 read=2"}},
      {"the limit below a string's length, into an RWCString", Wire().start().str(kA, "abcd").u32(kB, 1).end(),
       {rLimit(3), rRW(kA), rU32(kB)}, {"ReadStringValue/RWCString(9990100) rc=-1 n=8 s=sentinel | err=5 read=2"}},
      {"the limit below a string read past", Wire().start().str(kA, "abcd").u32(kB, 1).end(),
       {rLimit(3), rU32(kB), rLimit(0), rU32(kB)}, {"ReadU32Value(9990101) rc=-1 v=1515870810 | err=5 read=2"}},
      {"the limit at a string's length", Wire().start().str(kA, "abcd").u32(kB, 1).end(),
       {rLimit(4), rStr(kA), rU32(kB)}, {"ReadStringValue(9990100) rc=0 n=4 s=abcd"}},
      {"the limit below 8 for an Int64", Wire().start().u32(kB, 1).u64(kA, 5).end(),
       {rLimit(7), rU32(kB), rI64(kA), rI64D(kA, 3)},
       {"ReadU32Value(9990101) rc=0 v=1", "ReadInt64Value(9990100) rc=-1 v=6510615555426900570 | err=5"}},
      {"a truncated header at the end", Wire().start().u32(kA, 1).raw(std::string("\x04\x00\x00\x00\x01", 5)),
       {rU32(kA), rU32(kB), rU32(kB)},
       {"ReadU32Value(9990101) rc=-1 v=1515870810 | err=5 read=3 start=1 end=0 fin=0 rem=5 eof=1"}},
      {"a truncated Long at the end", Wire().start().header(4, kB, 13).raw("\x01\x02"), {rU32(kB)},
       {"ReadU32Value(9990101) rc=-1 v=1515870810 | err=5", "rem=2 eof=1"}},
      {"a truncated string at the end", Wire().start().u32(kA, 1).header(10, kB, 15).raw("abc"),
       {rStr(kB), rU32(kA)}, {"ReadStringValue(9990101) rc=-1 n=2779096485 s=null | err=5"}},
      {"a truncated string read past", Wire().start().u32(kA, 1).header(10, kB, 15).raw("abc"), {rU32(kC)},
       {"ReadU32Value(9990102) rc=-1"}},
      {"a truncated extended length", Wire().start().header(0, kB, 15).put(0xFFFFFFFFu, 4).put(kA, 4).put(15, 4)
                                          .raw("\x05\x00\x00"),
       {rRW(kB), rStr(kA)}, {"ReadStringValue(9990100) rc=-1"}},
      {"64-bit extended lengths",
       Wire().start().header(4, kA, 13, 0, true).put(7, 4).header(5, kB, 15, 0, true).raw("hello")
           .header(8, kD, 14, 0, true).put(9, 8).u32(kC, 3).end(),
       {rU32(kA), rStr(kB), rU32(kC), rI64(kD)},
       {"ReadU32Value(9990100) rc=0 v=7", "ReadStringValue(9990101) rc=0 n=5 s=hello", "ReadU32Value(9990102) rc=0 v=3",
        "ReadInt64Value(9990103) rc=0 v=9"}},
      {"16-byte element headers", Wire('L', 16).start().u32(kA, 5).str(kB, "x").ch(kC, 'c').end(),
       {rU32(kA), rStr(kB), rChar(kC)}, {"ReadU32Value(9990100) rc=0 v=5", "ReadStringValue(9990101) rc=0 n=1 s=x"}},
  });
}

TEST(ConnFormInPlace, SectionReadsAgree) {
  // The same two numbers occur inside the section and outside it with different values: 1, 2 and
  // "out" at the root, 10 and "in" inside. Any answer from the wrong level is therefore visible in
  // the trace.
  const Wire nested = Wire().start().u32(kA, 1).open(kSec).u32(kA, 10).str(kB, "in").close(kSec).str(kB, "out")
                          .u32(kA, 2).end();
  // A lookup sees the section the reader stands in and nothing around it. In the first case the
  // second read of kA inside the section fails with err=4 although a 2 waits behind the section's
  // end, and after ExitSection that 2 is found. A section that was read past can still be entered
  // from the tree, once. A form that ends with a section open gives err=6.
  compare_reads({
      {"in order: the same numbers inside and outside", nested,
       {rU32(kA), rSection(kSec), rU32(kA), rRW(kB), rU32(kA), rExit(), rRW(kB), rU32(kA)},
       {"ReadSection(9991100) rc=0", "ReadU32Value(9990100) rc=0 v=10",
        "ReadStringValue/RWCString(9990101) rc=0 n=2 s=in",
        "ReadU32Value(9990100) rc=-1 v=1515870810 | err=4", "ReadStringValue/RWCString(9990101) rc=0 n=3 s=out",
        "ReadU32Value(9990100) rc=0 v=2"}},
      {"the parent's elements first, the section from the tree", nested,
       {rU32(kA), rU32(kA), rRW(kB), rSection(kSec), rU32(kA), rRW(kB), rExit(), rU32(kA)},
       {"ReadU32Value(9990100) rc=0 v=2", "ReadStringValue/RWCString(9990101) rc=0 n=3 s=out",
        "ReadU32Value(9990100) rc=0 v=10"}},
      {"a section left before its elements are read", nested,
       {rSection(kSec), rExit(), rU32(kA), rU32(kA), rSection(kSec), rExit(), rExit()},
       {"ReadU32Value(9990100) rc=0 v=1", "ReadU32Value(9990100) rc=0 v=2", "ReadSection(9991100) rc=-1",
        "ExitSection rc=-1"}},
      {"nested sections and one not in this section",
       Wire().start().open(kSec).u32(kB, 1).open(kSec2).u32(kA, 20).close(kSec2).close(kSec).open(kSec2).u32(kA, 30)
           .close(kSec2).end(),
       {rSection(kSec), rSection(kSec2), rU32(kA), rExit(), rU32(kB), rExit(), rSection(kSec2), rU32(kA)},
       {"ReadU32Value(9990100) rc=0 v=20", "ReadU32Value(9990101) rc=0 v=1", "ReadU32Value(9990100) rc=0 v=30"}},
      {"a section looked up from the root past everything",
       Wire().start().open(kSec).open(kSec2).u32(kA, 20).close(kSec2).close(kSec).end(),
       {rSection(kSec2), rSection(kSec), rSection(kSec2), rU32(kA)},
       {"ReadSection(9991101) rc=-1", "ReadU32Value(9990100) rc=0 v=20"}},
      {"a form that ends inside a section, read in it", Wire().start().open(kSec).u32(kA, 1).end(),
       {rSection(kSec), rU32(kA), rU32(kB), rExit(), rU32(kA)},
       {"ReadU32Value(9990100) rc=0 v=1", "ReadU32Value(9990101) rc=-1 v=1515870810 | err=6"}},
      {"a form that ends inside a section, consumed there", Wire().start().open(kSec).u32(kA, 1).end(),
       {rSection(kSec), rU32(kA), rConsume(), rU32(kA)}, {"ConsumeForm rc=-1 | err=6 read=4 start=1 end=1",
                                                        "ReadFormToEnd rc=-1 | err=6"}},
      {"a form that ends inside a section, read from the root", Wire().start().u32(kA, 1).open(kSec).u32(kB, 1).end(),
       {rU32(kA), rU32(kB)}, {"ReadU32Value(9990101) rc=-1 v=1515870810 | err=6"}},
      {"section items that do not nest", Wire().start().open(kSec).u32(kA, 1).close(kSec2).u32(kB, 2).end(),
       {rSection(kSec), rU32(kA), rU32(kB), rExit(), rU32(kB)}, {"| err=6"}},
  });
}

TEST(ConnFormInPlace, FormBoundariesAgree) {
  // kB is a Long in the first form and a string in the second, and kA is 1 and then 3. A read that
  // slipped over the boundary between the forms would show by its type or its value.
  const Wire twoForms = Wire().start().u32(kA, 1).u32(kB, 2).end().start().u32(kA, 3).str(kB, "second").end();
  // A reader stays inside its form until it is reset. In the first case the form is read to its
  // end, the first kA comes from the tree, and the second gives err=4 although another kA follows
  // on the wire. In the filled-tree case the 99 is answered with read=0; the next read then opens
  // the form and takes the 1, which makes read=2.
  compare_reads({
      {"reads after the end element", Wire().start().u32(kA, 1).end().u32(kA, 9),
       {rToEnd(), rU32(kA), rU32(kA), rU32(kB), rToEnd(), rConsume()},
       {"ReadFormToEnd rc=0 | err=0 read=3 start=1 end=1", "ReadU32Value(9990100) rc=0 v=1",
        "ReadU32Value(9990100) rc=-1 v=1515870810 | err=4"}},
      {"two forms read with ResetReader", twoForms, {rU32(kA), rReset(), rU32(kA), rU32(kB), rRW(kB), rReset()},
       {"ReadU32Value(9990100) rc=0 v=3", "ReadU32Value(9990101) rc=-1 v=1515870810 | err=8",
        "ReadStringValue/RWCString(9990101) rc=-1"}},
      {"two forms, the second typed reads first", twoForms, {rU32(kB), rReset(), rRW(kB), rU32(kA)},
       {"ReadStringValue/RWCString(9990101) rc=0 n=6 s=second", "ReadU32Value(9990100) rc=0 v=3"}},
      {"two forms, ResetReader before the first is started", twoForms, {rReset(), rU32(kA), rReset(), rU32(kA)},
       {"ReadU32Value(9990100) rc=0 v=1", "ReadU32Value(9990100) rc=0 v=3"}},
      {"the tree handed out, two forms", twoForms, {rTree(kTreeHandedOut), rU32(kA), rU32(kB), rReset(), rRW(kB), rU32(kA)},
       {"ReadU32Value(9990101) rc=0 v=2", "ReadStringValue/RWCString(9990101) rc=0 n=6 s=second",
        "ReadU32Value(9990100) rc=0 v=3"}},
      // Before the form: what the tree answers needs no start element yet.
      {"the tree marked complete before the form", twoForms, {rTree(kTreeFinished), rU32(kA), rU32(kB)},
       {"ReadU32Value(9990100) rc=-1 v=1515870810 | err=4 read=0 start=0"}},
      {"the tree filled before the form", twoForms, {rTree(kTreeFilled), rU32(kA), rU32(kA), rU32(kA)},
       {"ReadU32Value(9990100) rc=0 v=99 | err=0 read=0 start=0", "ReadU32Value(9990100) rc=0 v=1 | err=0 read=2 start=1"}},
      // Complete: what it does not hold is missing, though the wire has it next.
      {"the tree handed out and marked complete", twoForms,
       {rU32(kA), rTree(kTreeFinished), rU32(kB), rRW(kB), rReset(), rU32(kA)},
       {"ReadU32Value(9990101) rc=-1 v=1515870810 | err=4 read=2", "ReadU32Value(9990100) rc=0 v=3"}},
      {"two forms read with a second reader", twoForms, {rU32(kA), rNewReader(false), rU32(kA), rRW(kB)},
       {"new reader status=0", "ReadU32Value(9990100) rc=0 v=3",
        "ReadStringValue/RWCString(9990101) rc=0 n=6 s=second"}},
      {"two forms read with a second app reader", twoForms, {rToEnd(), rNewReader(true), rRW(kB), rU32(kA)},
       {"new app reader status=0", "ReadU32Value(9990100) rc=0 v=3"}},
      {"the end element next when a form is consumed, reset or left", twoForms,
       {rU32(kA), rU32(kB), rConsume(), rU32(kA), rReset(), rU32(kA), rStr(kB), rNewReader(false), rU32(kA)},
       {"ConsumeForm rc=0 | err=0 read=4 start=1 end=1", "ReadStringValue(9990101) rc=0 n=6 s=second",
        "new reader status=0 | err=4 read=0 start=0 end=0 fin=0 rem=0"}},
      {"two forms, ConsumeForm between them", twoForms, {rConsume(), rU32(kA), rReset(), rU32(kA)},
       {"ConsumeForm rc=0", "ReadU32Value(9990100) rc=0 v=3"}},
      {"input without a start element", Wire().u32(kA, 1).u32(kA, 2).end(), {rU32(kA), rU32(kA), rU32(kA), rU32(kA)},
       {"ReadU32Value(9990100) rc=-1 v=1515870810 | err=5 read=1 start=0", "err=7"}},
      {"a string before the start element", Wire().str(kA, "abc").start().str(kA, "def").end(), {rStr(kA), rStr(kA)},
       {"ReadStringValue(9990100) rc=0 n=3 s=def"}},
      {"empty input", Wire(), {rU32(kA), rStr(kA)}, {"ReadU32Value(9990100) rc=-1 v=1515870810 | err=7"}},
      {"a start element and nothing else", Wire().start(), {rU32(kA), rU32(kA)},
       {"ReadU32Value(9990100) rc=-1 v=1515870810 | err=5 read=2 start=1"}},
      {"a start element with a payload", Wire().header(4, 5540001, 1).put(0, 4).u32(kA, 1).end(), {rU32(kA)},
       {"ReadU32Value(9990100) rc=0 v=1"}},
      {"a start element with another number", Wire().header(0, kH, 1).u32(kA, 1).header(0, kG, 2), {rU32(kA), rToEnd()},
       {"ReadU32Value(9990100) rc=0 v=1"}},
      {"a start element of the end's number", Wire().header(0, 5540002, 1).u32(kA, 1).end(), {rU32(kA), rU32(kA)},
       {"ReadU32Value(9990100) rc=-1 v=1515870810 | err=8"}},
      {"two start elements", Wire().start().start().u32(kA, 1).end(), {rU32(kA), rU32(kA)},
       {"ReadU32Value(9990100) rc=-1 v=1515870810 | err=5"}},
      {"an end element with a payload", Wire().start().u32(kA, 1).header(2, 5540002, 2).raw("xy").u32(kA, 3),
       {rU32(kA), rToEnd(), rReset(), rU32(kA)}, {"ReadFormToEnd rc=0"}},
  });
}

namespace {

// A random form (or two) of the kinds the reads meet: numbers, strings of
// every size class, repeated numbers, nested sections, dictionary numbers
// with another type, compressed strings, and now and then a malformed item.
Wire random_input(std::mt19937& rng) {
  auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  // Four names for up to 13 items, so numbers repeat within a form and a random read has a fair
  // chance to hit something.
  const unsigned names[] = {kA, kB, kC, kD};
  // About one form in four is big-endian and one in six has 20-byte headers, which adds 8 bytes of
  // padding to each item. Both settings hold for the whole input, as a peer announces them once.
  Wire w(pick(4) == 0 ? 'B' : 'L', pick(6) == 0 ? 20 : 12);
  const unsigned forms = 1 + pick(2);
  for (unsigned f = 0; f < forms; ++f) {
    w.start();
    // The open sections, innermost last. Closing takes the number from the back, so generated
    // sections nest properly; ends that do not match are left to the fixed cases.
    std::vector<unsigned> open;
    const unsigned items = pick(14);
    for (unsigned i = 0; i < items; ++i) {
      const unsigned name = names[pick(4)];
      switch (pick(12)) {
        case 0: case 1: w.u32(name, rng()); break;
        case 2: w.u64(name, (static_cast<unsigned long long>(rng()) << 32) | rng()); break;
        case 3: w.ch(name, static_cast<char>('a' + pick(26))); break;
        case 4: w.str(name, pattern(pick(20))); break;
        // One time in three the length lies between 200 and 599, otherwise between 0 and 59. The
        // case above it keeps to strings below 20 bytes, so short ones are met most often.
        case 5: w.str(name, pattern(pick(3) == 0 ? 200 + pick(400) : pick(60))); break;
        case 6:
          if (open.size() < 3) {
            open.push_back(pick(2) ? kSec : kSec2);
            w.open(open.back());
          }
          break;
        case 7:
          // With nothing open this draw adds no item, so a form can hold fewer elements than
          // `items` says.
          if (!open.empty()) {
            w.close(open.back());
            open.pop_back();
          }
          break;
        case 8: if (pick(4) == 0) w.zstr(name, pattern(50 + pick(100))); break;
        case 9:
          // A dictionary number under its own type or another one.
          if (pick(2)) w.u32(kDictLong, pick(9));
          else w.str(kDictLong, "xx");
          break;
        case 10:
          // A Long of 5 bytes, which stops the form with err=5. It is kept to one draw in six of
          // this case, as a form that fails early leaves the later reads with nothing to compare.
          if (pick(6) == 0) w.header(5, name, 13).raw("12345");
          else if (pick(2)) w.str(name, std::string("h\0i\0", 4), 16);
          else w.header(4, name, 13, 0, true).put(rng(), 4);   // an 8-byte length where 4 would do
          break;
        default: w.str(name, "", 15); break;
      }
    }
    // Closes what is still open before the end element, innermost first. Otherwise most forms with
    // a section would end inside it and fail for that one reason.
    while (!open.empty()) {
      w.close(open.back());
      open.pop_back();
    }
    w.end();
  }
  return w;
}

std::vector<ReadStep> random_reads(std::mt19937& rng) {
  auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  // Holds kDictLong besides the four free numbers, so the reads also ask for the element whose
  // type the input sometimes gets wrong.
  const unsigned names[] = {kA, kB, kC, kD, kDictLong};
  std::vector<ReadStep> steps;
  const unsigned n = 1 + pick(12);
  for (unsigned i = 0; i < n; ++i) {
    const unsigned name = names[pick(5)];
    switch (pick(15)) {
      case 0: case 1: steps.push_back(rU32(name)); break;
      case 2: steps.push_back(rI64(name)); break;
      case 3: steps.push_back(rChar(name)); break;
      case 4: steps.push_back(rStr(name)); break;
      case 5: case 6: steps.push_back(rRW(name)); break;
      case 7: steps.push_back(rSection(pick(2) ? kSec : kSec2)); break;
      case 8: steps.push_back(rExit()); break;
      case 9: steps.push_back(rReset()); break;
      case 10: steps.push_back(rU32D(name, 77)); break;
      case 11: steps.push_back(rRWD(name, "dflt")); break;
      // Three draws in four add no step. The cast relies on TreeUse having the values 0 to 2, so a
      // new use needs a larger argument to pick as well.
      case 12: if (pick(4) == 0) steps.push_back(rTree(static_cast<TreeUse>(pick(3)))); break;
      case 13:
        switch (pick(6)) {
          case 0: steps.push_back(rConsume()); break;
          case 1: steps.push_back(rNewReader(pick(2) == 0)); break;
          case 2: steps.push_back(rStrNoLength(name)); break;
          case 3: steps.push_back(rWide(name)); break;
          // Either lifts the limit or sets it to 30, which numbers and short strings pass and the
          // longer patterns do not. A later step of the same case may change it again.
          case 4: steps.push_back(rLimit(pick(2) ? 0 : 30)); break;
          default: steps.push_back(rBinBuf(name, 8)); break;
        }
        break;
      default: steps.push_back(rBin(name)); break;
    }
  }
  return steps;
}

}  // namespace

// Random forms and random reads (a fixed seed, so a failure repeats): every
// path gives the same trace, in memory, in pieces and over a socket.
TEST(ConnFormInPlace, RandomFormsAndReadsAgree) {
  std::mt19937 rng(20261225);
  const int N = 120;
  std::vector<ReadCase> cases;
  std::vector<std::string> names;
  // The names are completed before the first c_str() is taken below. Growing the vector moves its
  // strings, and a pointer to a short one, which is stored inside the string object, would be left
  // dangling.
  for (int i = 0; i < N; ++i) names.push_back("random case " + std::to_string(i));
  for (int i = 0; i < N; ++i) {
    Wire input = random_input(rng);
    // The expected list is empty: for a random case there is nothing to pin beyond the agreement
    // of the paths. The input was drawn in a statement before this one, so it comes off the
    // generator ahead of the reads.
    cases.push_back({names[i].c_str(), input, random_reads(rng), {}});
  }
  compare_reads(cases);
}

// ==== Writes ====

namespace {

struct WriteCtx {
  Path path;
  Conn_MemorySession* session;
  Conn_oMemoryStream* out;
  std::unique_ptr<Conn_FormWriter> writer;
  // How much of the output earlier lines have shown. It must go back to 0 when the output is
  // cleared, which wClear does itself, since new bytes could reach the old size before state()
  // looks.
  unsigned long long shownSize = 0;

  std::string state() {
    const unsigned long long size = out->Size();
    // The stream may hold no storage yet and then returns a null pointer, which std::string must
    // not be given even with a length of 0.
    const std::string all(out->Data() ? out->Data() : "", size);
    // A line shows what its own step added, so an expected "+[...]" pins exactly that step's
    // bytes. If the output became shorter by other means than wClear, the whole content is printed
    // with a mark.
    std::string added = size >= shownSize ? all.substr(shownSize) : "(cleared) " + all;
    shownSize = size;
    const Conn_FormWriter* w = writer.get();
    return " | +[" + to_hex(added) + "]" +
           fmt(" size=%llu flushes=%llu fin=%d started=%d registered=%d", size, out->FlushCount(),
               w ? w->IsFinalised() : -1, w ? w->IsStarted() : -1, w && session->GetWriter() == w);
  }
};

using WriteStep = std::function<std::string(WriteCtx&)>;

WriteStep on_writer(std::string what, std::function<int(Conn_FormWriter&)> f) {
  // The description is made when the step is built and the result is added when it runs, so the
  // text before "rc=" is the same on each path by construction. Steps after the writer was deleted
  // are noted, not run.
  return [=](WriteCtx& c) { return c.writer ? what + fmt(" rc=%d", f(*c.writer)) : what + " no writer"; };
}

// The writer replaced: the old one ends its form first.
WriteStep wAppWriter(bool writeStart = true) {
  return [=](WriteCtx& c) {
    // Deleted first for the same reason as a reader: the old writer must put its end element and
    // unregister before the new one looks for its place in the session. Both forms' bytes
    // therefore appear in this one step's line.
    c.writer.reset();
    int status = -1;
    const bool sub = c.path == kInPlaceItems;
    if (!writeStart && sub)
      c.writer.reset(new SubclassedAppWriter(c.session, false, status));
    else if (!writeStart)
      c.writer.reset(new Conn_AppWriter(c.session, false, status));
    else if (sub)
      c.writer.reset(new SubclassedAppWriter(c.session, status));
    else
      c.writer.reset(new Conn_AppWriter(c.session, status));
    return fmt("new app writer (start %d) status=%d", writeStart, status);
  };
}
WriteStep wFormWriter(bool started) {
  return [=](WriteCtx& c) {
    c.writer.reset();
    c.writer.reset(c.path == kInPlaceItems ? new SubclassedWriter(c.session) : new Conn_FormWriter(c.session));
    // Tells the writer that its form has begun without writing a start element. Deleting it then
    // puts an end element, whereas an unmarked form writer ends without one.
    if (started) c.writer->SetStarted();
    return fmt("new form writer (started %d)", started);
  };
}
// A second writer while one is registered: refused, it writes nothing.
WriteStep wSecondWriter() {
  return [](WriteCtx& c) {
    std::unique_ptr<Conn_FormWriter> other(c.path == kInPlaceItems ? new SubclassedWriter(c.session)
                                                                   : new Conn_FormWriter(c.session));
    // Marked as started so that its end element would be due if it could write at all. The
    // expected line shows it finalised from birth: both writes give -1, the end gives 0 and no
    // byte is added.
    other->SetStarted();
    int rcLong = other->WriteLongValue(kA, 1, 0);
    int rcString = other->WriteStringValue(kA, "x", CONN_DATA_DONT_OWN, 0);
    int rcEnd = other->WriteEndMessageAndFlush();
    return fmt("second writer fin=%d long rc=%d string rc=%d end rc=%d", other->IsFinalised(), rcLong, rcString, rcEnd);
  };
}

WriteStep wChar(unsigned name, unsigned char v, unsigned flags) {
  return on_writer(fmt("WriteCharValue(%u,%u,%#x)", name, v, flags),
                   [=](Conn_FormWriter& w) { return w.WriteCharValue(name, v, flags); });
}
WriteStep wBool(unsigned name, bool v, unsigned flags) {
  return on_writer(fmt("WriteBoolValue(%u,%d,%#x)", name, v, flags),
                   [=](Conn_FormWriter& w) { return w.WriteBoolValue(name, v, flags); });
}
WriteStep wLong(unsigned name, unsigned v, unsigned flags) {
  return on_writer(fmt("WriteLongValue(%u,%u,%#x)", name, v, flags),
                   [=](Conn_FormWriter& w) { return w.WriteLongValue(name, v, flags); });
}
WriteStep wInt64(unsigned name, unsigned long long v, unsigned flags) {
  return on_writer(fmt("WriteInt64Value(%u,%llu,%#x)", name, v, flags),
                   [=](Conn_FormWriter& w) { return w.WriteInt64Value(name, v, flags); });
}
// `text` null when `isNull`; an owned block is a fresh malloc copy.
WriteStep wStr(unsigned name, std::string text, CONN_DATA_OWNERSHIP own, unsigned flags, bool isNull = false) {
  // %#x prints a zero without the 0x, so the expected lines end in ",0)". The ownership appears as
  // its number; in the expected lines own=1 is the block handed over and own=2 the one that is
  // not.
  return on_writer(fmt("WriteStringValue(%u,%s%zu,own=%d,%#x)", name, isNull ? "null," : "len=", text.size(), own,
                       flags),
                   [=](Conn_FormWriter& w) {
                     // The copy is made anew on each run, as a block handed over can be used once.
                     // This step does not free it when the write is refused either, so the writer
                     // has to. In the other cases the pointer leads into the step's own text,
                     // which lives longer than the call.
                     const char* p = isNull ? nullptr : own == CONN_DATA_OWN ? strdup(text.c_str()) : text.c_str();
                     return w.WriteStringValue(name, p, own, flags);
                   });
}
WriteStep wRW(unsigned name, std::string text, CONN_DATA_OWNERSHIP own, unsigned flags) {
  return on_writer(fmt("WriteStringValue/RWCString(%u,len=%zu,own=%d,%#x)", name, text.size(), own, flags),
                   [=](Conn_FormWriter& w) {
                     RWCString s(text);
                     int rc = w.WriteStringValue(name, s, own, flags);
                     // Passing ownership of an RWCString must not strip the caller's object. If
                     // its text changed, -100 takes the place of the return code and shows in the
                     // trace of whichever path did it.
                     return s == RWCString(text) ? rc : -100;   // the string keeps its bytes
                   });
}
WriteStep wStrLen(unsigned name, std::string text, unsigned length, unsigned flags) {
  return on_writer(fmt("WriteStringValueWithLength(%u,%u,%#x)", name, length, flags), [=](Conn_FormWriter& w) {
    std::string copy = text;
    // The length decides what is sent, not the terminator: "abcdef" with 3 goes out as "abc". It
    // must not be larger than the text, as the writer would read past the copy.
    return w.WriteStringValueWithLength(name, &copy[0], length, CONN_DATA_DONT_OWN, flags);
  });
}
WriteStep wWide(unsigned name, std::wstring text, unsigned flags) {
  return on_writer(fmt("WriteWideStringValue(%u,%zu,%#x)", name, text.size(), flags), [=](Conn_FormWriter& w) {
    std::wstring copy = text;
    return w.WriteWideStringValue(name, &copy[0], CONN_DATA_DONT_OWN, flags);
  });
}
// Null data when `isNull` (with the length of `bytes`).
WriteStep wBin(unsigned name, std::string bytes, CONN_DATA_OWNERSHIP own, unsigned flags, bool isNull = false) {
  return on_writer(fmt("WriteBinaryValue(%u,%s%zu,own=%d,%#x)", name, isNull ? "null," : "len=", bytes.size(), own,
                       flags),
                   [=](Conn_FormWriter& w) {
                     void* p = nullptr;
                     if (!isNull) {
                       if (own == CONN_DATA_OWN) {
                         // One byte more than needed, so that an empty block still has a pointer:
                         // malloc(0) may return null, and null data is a case of its own here.
                         p = std::malloc(bytes.size() + 1);
                         std::memcpy(p, bytes.data(), bytes.size());
                       } else {
                         p = const_cast<char*>(bytes.data());
                       }
                     }
                     // The size of `bytes` is passed even when the pointer is null. Null with 5
                     // bytes is refused and writes nothing, while null with 0 bytes is an ordinary
                     // empty block.
                     return w.WriteBinaryValue(name, p, bytes.size(), own, flags);
                   });
}
WriteStep wRaw(unsigned name, std::string bytes, unsigned type, unsigned flags) {
  return on_writer(fmt("WriteRawElementName(%u,len=%zu,type=%u,%#x)", name, bytes.size(), type, flags),
                   [=](Conn_FormWriter& w) {
                     std::string copy = bytes;
                     // No bytes means a null pointer here, as a null element or an end element has
                     // no payload to point to.
                     return w.WriteRawElementName(name, copy.empty() ? nullptr : &copy[0], copy.size(), type, flags,
                                                  CONN_DATA_DONT_OWN);
                   });
}
WriteStep wSecStart(unsigned s, unsigned flags) {
  return on_writer(fmt("WriteSectionStartItem(%u,%#x)", s, flags),
                   [=](Conn_FormWriter& w) { return w.WriteSectionStartItem(s, flags); });
}
WriteStep wSecEnd(unsigned s, unsigned flags) {
  return on_writer(fmt("WriteSectionEndItem(%u,%#x)", s, flags),
                   [=](Conn_FormWriter& w) { return w.WriteSectionEndItem(s, flags); });
}
WriteStep wEnd() {
  return on_writer("WriteEndMessageAndFlush", [](Conn_FormWriter& w) { return w.WriteEndMessageAndFlush(); });
}
WriteStep wEndNonBlock() {
  // Goes to the writer directly, not through on_writer, because it has a second result to report.
  // It needs a live writer, so it can't stand after wDelete.
  return [](WriteCtx& c) {
    bool done = false;
    int rc = c.writer->WriteEndMessageAndNonBlockFlush(done);
    return fmt("WriteEndMessageAndNonBlockFlush rc=%d done=%d", rc, done);
  };
}
WriteStep wFlush() {
  return on_writer("FlushCurrentData", [](Conn_FormWriter& w) { return w.FlushCurrentData(); });
}
WriteStep wDisconnect() {
  // The call returns nothing, so the 0 in the trace carries no meaning. What it did is in the
  // state: an open form gets its end element and a flush, and the writer is finalised.
  return on_writer("OnDisconnect", [](Conn_FormWriter& w) {
    w.OnDisconnect();
    return 0;
  });
}
WriteStep wAvoidEnd() {
  return on_writer("AvoidSendingEndMessage", [](Conn_FormWriter& w) {
    w.AvoidSendingEndMessage();
    return 0;
  });
}
WriteStep wAutoFlush(bool on) {
  return on_writer(fmt("SetAutoFlushFlag(%d)", on), [=](Conn_FormWriter& w) {
    w.SetAutoFlushFlag(on);
    return 0;
  });
}
WriteStep wDelete() {
  return [](WriteCtx& c) {
    c.writer.reset();
    return std::string("writer deleted");
  };
}
WriteStep wFailWrites(bool fail) {
  return [=](WriteCtx& c) {
    c.out->SetFailWrites(fail);
    return fmt("SetFailWrites(%d)", fail);
  };
}
WriteStep wClear() {
  return [](WriteCtx& c) {
    c.out->Clear();
    c.shownSize = 0;
    return std::string("output cleared");
  };
}

struct WriteCase {
  const char* name;
  std::vector<WriteStep> steps;
  // Fragments the trace must hold (bytes as "+[hex]" after a step).
  std::vector<std::string> expect;
};

// `room`: the output's storage already holds that many bytes, so elements
// fit in place from the first write on; with none it grows as it goes.
std::string run_writes(Path path, const WriteCase& c, unsigned long long room) {
  Side side(path);
  if (room) {
    // Writing the filler and clearing it again leaves the storage behind with nothing in it. The
    // step trace starts from a size of 0 in either case.
    std::string fill(room, '\0');
    side.out->Write(&fill[0], fill.size(), CONN_DATA_DONT_OWN, nullptr);
    side.out->Clear();
  }
  WriteCtx ctx{path, side.session.get(), side.out, nullptr};
  std::string trace;
  auto record = [&](const WriteStep& step) {
    std::string line = step(ctx);
    trace += line + ctx.state() + "\n";
  };
  for (const WriteStep& step : c.steps) record(step);
  // Added to the steps of any case, so the form's end and the last flush are compared even if the
  // case does not ask. Where it already ended with a deletion, this one finds no writer and prints
  // -1 for its figures.
  record(wDelete());
  return trace;
}

void compare_writes(const std::vector<WriteCase>& cases) {
  check_paths();
  if (::testing::Test::HasFatalFailure()) return;
  for (const WriteCase& c : cases) {
    // No room makes the first write grow the output. 64 bytes hold four Longs of 16 bytes and run
    // out in the middle of most cases, and 4096 is enough for a case of small elements from start
    // to end. The bytes must be the same for the three.
    for (unsigned long long room : {0ull, 64ull, 4096ull}) {
      SCOPED_TRACE(fmt("%s, room %llu", c.name, room));
      const std::string reference = run_writes(kInPlace, c, room);
      for (Path p : {kInPlaceItems, kGeneral}) EXPECT_EQ(reference, run_writes(p, c, room)) << kPathNames[p];
      for (const std::string& f : c.expect) EXPECT_NE(std::string::npos, reference.find(f)) << f << "\n" << reference;
    }
  }
}

// The bytes of `w` as a trace shows them after the step that wrote them.
std::string wrote(const Wire& w) { return "+[" + to_hex(w.bytes) + "]"; }

}  // namespace

TEST(ConnFormInPlace, FixedSizeWritesAgree) {
  std::vector<WriteCase> cases;
  // Bit 0 asks for compression, which numbers drop; the other bits go out as given.
  static const struct { unsigned flags; unsigned sent; const char* name; } kFlags[] = {
      {0, 0, "flags 0"}, {1, 0, "flags 1"}, {2, 2, "flags 2"}, {3, 2, "flags 3"},
      {0x8000, 0x8000, "flags 0x8000"}, {0xFFFF, 0xFFFE, "flags 0xffff"}, {0x10001, 0, "flags beyond 16 bits"}};
  for (const auto& f : kFlags) {
    // Starts without a start element, so the first line with bytes is the first value's. Both
    // section items and two dictionary numbers are included because they too are elements of a
    // fixed size.
    cases.push_back(
        {f.name,
         {wAppWriter(false), wChar(kA, 'z', f.flags), wBool(kB, true, f.flags), wBool(kB, false, f.flags),
          wLong(kC, 0xFFFFFFFEu, f.flags), wInt64(kD, 0x0102030405060708ull, f.flags), wSecStart(kSec, f.flags),
          wSecEnd(kSec, f.flags), wLong(kDictLong, 3, f.flags), wChar(kDictChar, 1, f.flags)},
         {wrote(Wire().header(1, kA, 12, f.sent).raw("z")), wrote(Wire().header(1, kB, 12, f.sent).raw("\x01")),
          wrote(Wire().header(4, kC, 13, f.sent).put(0xFFFFFFFEu, 4)),
          wrote(Wire().header(8, kD, 14, f.sent).put(0x0102030405060708ull, 8)),
          wrote(Wire().header(4, 5540003, 3, f.sent).put(kSec, 4)),
          wrote(Wire().header(4, 5540004, 4, f.sent).put(kSec, 4))}});
  }
  cases.push_back({"many values in a row: the output grows between them",
                   [] {
                     std::vector<WriteStep> s{wAppWriter()};
                     // One round adds 20 + 13 + 16 = 49 bytes, so forty rounds and the start
                     // element make 1972. That fits the room of 4096 but outgrows 64 several
                     // times, with elements of three sizes meeting the edge at different places.
                     // The Long is given flag 1 and must still go out with flags 0.
                     for (unsigned i = 0; i < 40; ++i) {
                       s.push_back(wInt64(kA + i % 8, 0x1111111111111111ull * i, i % 4));
                       s.push_back(wChar(kA, static_cast<unsigned char>(i), 0));
                       s.push_back(wLong(kB, i, 1));
                     }
                     return s;
                   }(),
                   {wrote(Wire().u32(kB, 39))}});
  compare_writes(cases);
}

TEST(ConnFormInPlace, StringWritesAgree) {
  // With their 12-byte headers 244 and 245 characters make elements of 256 and 257 bytes, and 300
  // is well above. The run of x compresses well, which the alphabet pattern is not needed for
  // here.
  const std::string s244 = pattern(244), s245 = pattern(245), s300 = pattern(300), x300(300, 'x');
  // A null string is written as an empty element and not refused, with or without the compression
  // flag, which an empty string loses. The deflated bytes themselves are not pinned; the paths
  // merely have to produce the same ones.
  compare_writes({
      {"strings not handed over",
       {wAppWriter(false), wStr(kA, "", CONN_DATA_DONT_OWN, 0, true), wStr(kA, "", CONN_DATA_DONT_OWN, 0),
        wStr(kA, "short", CONN_DATA_DONT_OWN, 0), wStr(kA, s244, CONN_DATA_DONT_OWN, 0),
        wStr(kA, s245, CONN_DATA_DONT_OWN, 0), wStr(kA, s300, CONN_DATA_DONT_OWN, 0),
        wStr(kA, "assigned", CONN_DATA_ASSIGN, 0), wStr(kA, "bits", CONN_DATA_DONT_OWN, 0x8002),
        wStr(kA, "", CONN_DATA_DONT_OWN, 2, true), wStr(kA, "", CONN_DATA_DONT_OWN, 0x8000)},
       {wrote(Wire().header(0, kA, 15)), wrote(Wire().str(kA, "short")), wrote(Wire().str(kA, s300)),
        wrote(Wire().str(kA, "assigned")), wrote(Wire().str(kA, "bits", 15, 0x8002)),
        wrote(Wire().header(0, kA, 15, 2)), wrote(Wire().header(0, kA, 15, 0x8000))}},
      {"strings handed over (strdup'd)",
       {wAppWriter(false), wStr(kA, "", CONN_DATA_OWN, 0), wStr(kA, "short", CONN_DATA_OWN, 0),
        wStr(kA, s300, CONN_DATA_OWN, 0), wStr(kDictString, "cmd", CONN_DATA_OWN, 2)},
       {wrote(Wire().str(kA, "short")), wrote(Wire().str(kA, s300)), wrote(Wire().str(kDictString, "cmd", 15, 2))}},
      {"compressed strings",
       {wAppWriter(false), wStr(kA, "", CONN_DATA_DONT_OWN, 1, true), wStr(kA, "", CONN_DATA_DONT_OWN, 1),
        wStr(kA, "short", CONN_DATA_DONT_OWN, 1), wStr(kA, x300, CONN_DATA_DONT_OWN, 1),
        wStr(kA, x300, CONN_DATA_OWN, 3), wRW(kA, x300, CONN_DATA_DONT_OWN, 1)},
       {wrote(Wire().header(0, kA, 15))}},
      {"the other string writes",
       {wAppWriter(false), wRW(kA, "rw", CONN_DATA_OWN, 0), wRW(kA, "", CONN_DATA_DONT_OWN, 0),
        wRW(kA, s300, CONN_DATA_OWN, 0), wStrLen(kA, "abcdef", 3, 0), wStrLen(kA, "abcdef", 0, 1),
        wWide(kA, L"hi", 0), wWide(kA, std::wstring(200, L'w'), 1)},
       {wrote(Wire().str(kA, "rw")), wrote(Wire().str(kA, "abc")),
        wrote(Wire().str(kA, std::string("h\0i\0", 4), 16))}},
      {"a string after each in-place element",
       {wAppWriter(), wLong(kA, 1, 0), wStr(kB, "s", CONN_DATA_DONT_OWN, 0), wChar(kC, 'c', 0),
        wStr(kB, s300, CONN_DATA_DONT_OWN, 0), wInt64(kD, 4, 0), wStr(kB, "", CONN_DATA_DONT_OWN, 0), wEnd()},
       {wrote(Wire().str(kB, "s")), wrote(Wire().end())}},
  });
}

TEST(ConnFormInPlace, RefusedWritesAgree) {
  // A refused write adds nothing and leaves the form usable: after the dictionary mismatches the
  // correct Long and string still go out. That differs from the reading side, where such a
  // mismatch stops the form. After OnDisconnect the size of 40 is start 12, Long 16 and end 12,
  // and the writes that follow give -1.
  compare_writes({
      {"dictionary numbers with another type",
       {wAppWriter(false), wLong(kDictString, 1, 0), wChar(kDictLong, 1, 0), wBool(kDictLong, true, 1),
        wInt64(kDictLong, 1, 0), wStr(kDictLong, "x", CONN_DATA_DONT_OWN, 0), wStr(kDictLong, "x", CONN_DATA_OWN, 0),
        wStr(kDictLong, "", CONN_DATA_DONT_OWN, 0, true), wRW(kDictLong, "x", CONN_DATA_DONT_OWN, 0),
        wBin(kDictLong, "xy", CONN_DATA_OWN, 0), wRaw(kDictLong, "", 15, 0), wRaw(kDictString, "abcd", 13, 0),
        wLong(kDictLong, 3, 0), wStr(kDictString, "cmd", CONN_DATA_DONT_OWN, 0), wChar(kDictChar, 1, 0)},
       {"WriteLongValue(5540006,1,0) rc=-1 | +[]", "WriteStringValue(5540017,len=1,own=2,0) rc=-1 | +[]",
        "WriteStringValue(5540017,null,0,own=2,0) rc=-1 | +[]", wrote(Wire().u32(kDictLong, 3)),
        wrote(Wire().str(kDictString, "cmd"))}},
      {"writes after the writer is finalised",
       {wAppWriter(), wLong(kA, 1, 0), wDisconnect(), wLong(kA, 2, 0), wChar(kA, 1, 0), wInt64(kA, 1, 0),
        wStr(kA, "x", CONN_DATA_DONT_OWN, 0), wStr(kA, "x", CONN_DATA_OWN, 0),
        wStr(kA, "", CONN_DATA_DONT_OWN, 0, true),
        wBin(kA, "xy", CONN_DATA_OWN, 0), wRaw(kA, "", 11, 0), wSecStart(kSec, 0), wEnd(), wFlush(), wDisconnect()},
       {"OnDisconnect rc=0 | +[" + to_hex(Wire().end().bytes) + "] size=40 flushes=1 fin=1",
        "WriteLongValue(9990100,2,0) rc=-1 | +[]", "WriteRawElementName(9990100,len=0,type=11,0) rc=-1 | +[]"}},
      {"finalised before the first write",
       {wAppWriter(false), wDisconnect(), wStr(kA, "x", CONN_DATA_OWN, 0), wLong(kA, 2, 0)},
       {"WriteStringValue(9990100,len=1,own=1,0) rc=-1 | +[]"}},
      {"a second writer while one is registered",
       {wAppWriter(), wSecondWriter(), wLong(kA, 1, 0), wSecondWriter()},
       {"second writer fin=1 long rc=-1 string rc=-1 end rc=0 | +[] size=12", wrote(Wire().u32(kA, 1))}},
      {"a block of bytes that are not there",
       {wAppWriter(false), wBin(kA, "12345", CONN_DATA_DONT_OWN, 0, true),
        wBin(kA, "12345", CONN_DATA_DONT_OWN, 1, true),
        wBin(kA, "", CONN_DATA_DONT_OWN, 0, true)},
       {"WriteBinaryValue(9990100,null,5,own=2,0) rc=-1 | +[]", wrote(Wire().header(0, kA, 18))}},
  });
}

TEST(ConnFormInPlace, FormItemsAndBlocksAgree) {
  const std::string b300 = pattern(300);
  // Whether an end is written depends on whether the writer counts its form as started, not on its
  // having written anything. Avoiding the end drops the element but not the flush: size=28 is a
  // start and a Long, and flushes=2 comes from the end call and the deletion. Replacing a writer
  // puts the end and the next start into one line.
  compare_writes({
      {"an app writer writes the start and the end",
       {wAppWriter(), wLong(kA, 1, 0), wEnd(), wLong(kA, 2, 0), wEnd(), wDelete()},
       {wrote(Wire().start()), wrote(Wire().end()) + " size=40 flushes=1"}},
      {"a form writer marked started writes only the end",
       {wFormWriter(true), wLong(kA, 1, 0), wDelete()}, {"writer deleted | +[" + to_hex(Wire().end().bytes) + "]"}},
      {"a form writer not started writes no end", {wFormWriter(false), wLong(kA, 1, 0), wEnd(), wDelete()},
       {"writer deleted | +[] size=16 flushes=0"}},
      {"an app writer without the start", {wAppWriter(false), wChar(kA, 1, 0), wDelete()},
       {"writer deleted | +[" + to_hex(Wire().end().bytes) + "]"}},
      {"no end element", {wAppWriter(), wAvoidEnd(), wLong(kA, 1, 0), wEnd(), wDelete()},
       {"writer deleted | +[] size=28 flushes=2"}},
      {"the end without a flush, then a non-blocking one",
       {wAppWriter(), wAutoFlush(false), wEnd(), wFlush(), wAppWriter(), wEndNonBlock(), wDelete()},
       {"WriteEndMessageAndFlush rc=0 | +[" + to_hex(Wire().end().bytes) + "] size=24 flushes=0",
        "WriteEndMessageAndNonBlockFlush rc=0 done=1"}},
      {"two forms in a row", {wAppWriter(), wLong(kA, 1, 0), wAppWriter(), wLong(kA, 2, 0), wDelete()},
       {wrote(Wire().end().start())}},
      {"two forms with the output cleared between them",
       {wAppWriter(), wLong(kA, 1, 0), wDelete(), wClear(), wAppWriter(), wStr(kA, b300, CONN_DATA_DONT_OWN, 0),
        wDelete()},
       {wrote(Wire().start())}},
      {"blocks",
       {wAppWriter(false), wBin(kA, "", CONN_DATA_DONT_OWN, 0), wBin(kA, "", CONN_DATA_OWN, 0),
        wBin(kA, std::string("\x01\x00\x02", 3), CONN_DATA_DONT_OWN, 0), wBin(kA, "own", CONN_DATA_OWN, 0),
        wBin(kA, "assigned", CONN_DATA_ASSIGN, 2), wBin(kA, b300, CONN_DATA_DONT_OWN, 0),
        wBin(kA, b300, CONN_DATA_OWN, 0), wBin(kA, std::string(300, 'z'), CONN_DATA_DONT_OWN, 1),
        wBin(kA, std::string(300, 'z'), CONN_DATA_OWN, 1), wBin(kA, "", CONN_DATA_DONT_OWN, 1),
        wBin(kA, "", CONN_DATA_OWN, 0x8000)},
       {wrote(Wire().header(0, kA, 18)), wrote(Wire().str(kA, std::string("\x01\x00\x02", 3), 18)),
        wrote(Wire().str(kA, "assigned", 18, 2)), wrote(Wire().str(kA, b300, 18))}},
      {"sections and raw elements",
       {wAppWriter(), wSecStart(kSec, 0), wLong(kA, 1, 0), wSecStart(kSec2, 1), wStr(kB, "in", CONN_DATA_DONT_OWN, 0),
        wSecEnd(kSec2, 2), wSecEnd(kSec, 0), wRaw(kC, "", 11, 0), wRaw(kC, "", 11, 1), wRaw(kC, "", 11, 0x8002),
        wRaw(kC, "abcd", 13, 0),
        wRaw(kC, "", 1, 0), wRaw(kC, "raw", 99, 0x8000), wRaw(5540002, "", 2, 0), wDelete()},
       {wrote(Wire().open(kSec)), wrote(Wire().header(4, 5540003, 3).put(kSec2, 4)),
        wrote(Wire().header(4, 5540004, 4, 2).put(kSec2, 4)), wrote(Wire().header(0, kC, 11)),
        wrote(Wire().header(0, kC, 11, 0x8002)), wrote(Wire().str(kC, "raw", 99, 0x8000))}},
  });
}

TEST(ConnFormInPlace, FailingOutputAgrees) {
  const std::string s300 = pattern(300);
  // One write of each kind, short and long, owned and not, numbered and raw. Owned blocks are
  // included because a failing write must still release them.
  const std::vector<WriteStep> everyWrite = {
      wChar(kA, 1, 0), wBool(kA, true, 1), wLong(kA, 2, 0), wInt64(kA, 3, 0), wStr(kA, "s", CONN_DATA_DONT_OWN, 0),
      wStr(kA, "s", CONN_DATA_OWN, 0), wStr(kA, "", CONN_DATA_DONT_OWN, 0, true), wStr(kA, s300, CONN_DATA_OWN, 0),
      wStr(kA, s300, CONN_DATA_DONT_OWN, 1), wRW(kA, "rw", CONN_DATA_DONT_OWN, 0), wBin(kA, "b", CONN_DATA_OWN, 0),
      wBin(kA, s300, CONN_DATA_OWN, 0), wRaw(kA, "", 11, 0), wSecStart(kSec, 0), wSecEnd(kSec, 0)};
  // Builds a case as the given opening, the whole list of writes, then the given closing steps.
  // `before` is taken by value and serves as the result, so the caller's list is not changed.
  auto with = [&](std::vector<WriteStep> before, std::vector<WriteStep> after) {
    before.insert(before.end(), everyWrite.begin(), everyWrite.end());
    before.insert(before.end(), after.begin(), after.end());
    return before;
  };
  // If the start itself failed, the form was never begun, and ending it gives 0 without a byte or
  // a flush. If writes fail later, the end is due and cannot be written, so the same call gives -1
  // and the size stays at 28. Once writing works again the next Long goes out whole, with no part
  // of a failed element before it.
  compare_writes({
      {"writes fail from the start",
       with({wFailWrites(true), wAppWriter()}, {wEnd(), wFailWrites(false), wLong(kA, 4, 0), wEnd()}),
       {"new app writer (start 1) status=-1", "WriteLongValue(9990100,2,0) rc=-1 | +[] size=0",
        "WriteEndMessageAndFlush rc=0 | +[] size=0 flushes=0"}},
      {"writes fail in the middle of a form",
       with({wAppWriter(), wLong(kA, 1, 0), wFailWrites(true)},
            {wEnd(), wFailWrites(false), wLong(kA, 5, 0), wEnd(), wDelete()}),
       {"WriteCharValue(9990100,1,0) rc=-1 | +[] size=28", "WriteEndMessageAndFlush rc=-1 | +[] size=28 flushes=0",
        wrote(Wire().u32(kA, 5))}},
      {"writes fail when the writer is deleted", {wAppWriter(), wLong(kA, 1, 0), wFailWrites(true), wDelete()},
       {"writer deleted | +[] size=28 flushes=0"}},
      {"writes fail, then work again", with({wAppWriter(), wFailWrites(true), wFailWrites(false)}, {wDelete()}),
       {wrote(Wire().header(1, kA, 12).raw("\x01")), wrote(Wire().end())}},
  });
}

// The longest string a 4-byte length can announce is 0xFFFFFFFE bytes: at
// 0xFFFFFFFF the header needs the 8-byte length. The in-place path is only
// taken when the output already has room, as it has when its storage was
// grown by an earlier form; here an adopted block gives it that room
// without touching its pages.
TEST(ConnFormInPlace, StringOfFourGibibytesLessOneAgrees) {
  if (!std::getenv("CONN_TEST_LARGE_MEMORY")) GTEST_SKIP() << "needs 4.5 GB of memory: set CONN_TEST_LARGE_MEMORY=1";
  check_paths();
  if (HasFatalFailure()) return;
  // Above what an int or a 32-bit sum can hold: adding a header to this length in 32 bits would
  // wrap to a few bytes. The sizes in this test are therefore kept in 64 bits throughout.
  const unsigned long long length = 0xFFFFFFFFull;
  // Zero pages: read, never resident.
  void* text = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(MAP_FAILED, text);
  auto run = [&](Path path) {
    Side side(path);
    // The 64 spare bytes cover the Long of 16 and the string's extended header of 20, so the
    // output needs no growth while the test writes.
    const unsigned long long room = length + 64;
    side.session->SetInput(std::malloc(room), room, CONN_DATA_OWN);
    side.session->LoopOutputToInput();
    int status = -1;
    Conn_AppWriter writer(side.session.get(), false, status);
    int rcLong = writer.WriteLongValue(kA, 1, 0);   // opens the in-place path
    int rc = writer.WriteStringValueWithLength(kB, static_cast<char*>(text), 0xFFFFFFFFu, CONN_DATA_DONT_OWN, 0);
    // Keeps the writer's destructor from adding an end element, and perhaps growing a block of 4
    // GiB, after the result has been taken.
    writer.AvoidSendingEndMessage();
    const unsigned long long size = side.out->Size();
    // Shows the first 40 bytes: the Long takes 16, the extended header 20, and the last 4 are the
    // first zero bytes of the payload. The expected text below is built from the same three parts.
    return fmt("status=%d rc=%d %d size=%llu ", status, rcLong, rc, size) +
           to_hex(std::string(side.out->Data(), size < 40 ? size : 40));
  };
  // One after the other: each holds 4 GiB of output.
  const std::string general = run(kGeneral);
  // The general path's result is already a short string at this point and its session is gone, so
  // the two large outputs do not exist at the same time.
  const std::string inPlace = run(kInPlace);
  munmap(text, length);
  EXPECT_EQ(general, inPlace);
  EXPECT_NE(std::string::npos, general.find(to_hex(Wire().u32(kA, 1).header(length, kB, 15).put(0, 4).bytes)))
      << general;
}

namespace {

// A reader whose read_element serves one element itself, without the stream.
class ServingReader : public Conn_FormReader {
public:
  ServingReader(Conn_Session* s, int& status, unsigned served_ = kA) : Conn_FormReader(s, status), served(served_) {}

protected:
  Conn_Element* read_element(unsigned int name, Conn_OwnerTake take, Conn_ReadStatus& status, void* buffer,
                             unsigned long long size) override {
    // Makes the element up without touching the stream. The wire holds 'x' under kA, so a typed
    // read that took a shortcut past this override would return 'x' and not 'Z'. A new element is
    // made for each call, because the caller takes it over.
    if (name == served) {
      status = CONN_READ_OK;
      return new Conn_BasicTypeElement<char>(served, 12, 0, 'Z');
    }
    return Conn_FormReader::read_element(name, take, status, buffer, size);
  }

private:
  unsigned served;
};

// A reader that changes its own state through the protected fields.
class SteeringReader : public Conn_FormReader {
public:
  using Conn_FormReader::Conn_FormReader;
  void Finish() { finalised = true; }
  void End() { gotEnd = true; }
  // Claims 16-byte headers while the input has 12-byte ones, so the next header swallows 4 bytes
  // of what follows. The point is that both paths read on with the changed size; one that kept the
  // old size would give a different trace.
  void LongHeaders() { peerHeaderLength = 16; }
  std::string Next() {
    Conn_Element* e = nullptr;
    // Calls the protected step that takes one item off the stream, below the lookup by number. An
    // item that yields no element, such as the form's start, prints as element=0. An element that
    // is returned belongs to the caller and is deleted here.
    int rc = read_next_element(e, 0, nullptr, 0);
    std::string r = fmt("next rc=%d element=%u", rc, e ? e->GetNameNumber() : 0u);
    delete e;
    return r;
  }
};

}  // namespace

// Subclasses that read otherwise or steer the reader's state see the plain
// session exactly as any other stream, and a socket's input as the
// careful way reads it: nothing is taken in place or from the bytes read
// ahead for them.
TEST(ConnFormInPlace, ReaderSubclassesSeeTheStreamAsItIs) {
  check_paths();
  if (HasFatalFailure()) return;
  // Twelve bytes of start, three chars of 13 and twelve of end make 63, the rem=63 expected when
  // the served element was answered before anything was read. kB occurs twice so that a read of it
  // still finds something on the wire.
  const Wire input = Wire().start().ch(kA, 'x').ch(kB, 'y').ch(kB, 'z').end();
  struct Case {
    const char* name;
    std::function<std::string(Conn_Session&)> run;
    const char* expect;   // in the trace of both paths
  };
  // Where a memory input stands: a socket has no such figure.
  auto state = [](Conn_FormReader& r, Conn_iMemoryStream* in) {
    std::string t = fmt(" | err=%d read=%d start=%d end=%d fin=%d", r.GetConnSession()->GetError(),
                        r.GetElementsRead(), r.IsGotStart(), r.IsGotEnd(), r.IsFinalised());
    return in ? t + fmt(" rem=%llu", in->Remaining()) : t;
  };
  // The cases hold this variable by reference and look at it while they run, so it has to be set
  // before each run: to the side's input for the two memory paths, and to null for the runs that
  // are compared with a socket.
  Conn_iMemoryStream* in = nullptr;
  const std::vector<Case> cases = {
      {"read_element serves the first element",
       [&](Conn_Session& s) {
         int status = -1;
         ServingReader r(&s, status);
         char c = 0;
         int rc = r.ReadCharValue(kA, c);
         std::string t = fmt("rc=%d c=%c", rc, c);
         t += state(r, in);
         char* text = nullptr;
         // Asks for the served char as a string. The length pointer is null and the text is freed
         // whatever the result; it started as null, and free accepts that.
         rc = r.ReadStringValue(kA, &text, nullptr);
         std::free(text);
         t += fmt(" string rc=%d", rc);
         t += state(r, in);
         rc = r.ReadCharValue(kB, c);
         t += fmt(" then B rc=%d c=%c", rc, c);
         t += state(r, in);
         return t;
       },
       "rc=0 c=Z | err=0 read=0 start=0 end=0 fin=0 rem=63"},
      {"read_element serves an element inside the form",
       [&](Conn_Session& s) {
         int status = -1;
         ServingReader r(&s, status, kB);
         char a = 0, b = 0;
         int rcA = r.ReadCharValue(kA, a);
         int rcB = r.ReadCharValue(kB, b);
         return fmt("A rc=%d c=%c B rc=%d c=%c", rcA, a, rcB, b) + state(r, in);
       },
       "A rc=0 c=x B rc=0 c=Z | err=0 read=2 start=1"},
      {"finalised by the subclass",
       [&](Conn_Session& s) {
         int status = -1;
         SteeringReader r(&s, status);
         std::string t = r.Next();
         r.Finish();
         t += " " + r.Next();
         t += state(r, in);
         return t;
       },
       "next rc=-1 element=0 | err=5 read=1"},
      {"ended by the subclass",
       [&](Conn_Session& s) {
         int status = -1;
         SteeringReader r(&s, status);
         std::string t = r.Next();
         r.End();
         t += " " + r.Next();
         t += state(r, in);
         return t;
       },
       "next rc=-1"},
      {"header size changed by the subclass",
       [&](Conn_Session& s) {
         int status = -1;
         SteeringReader r(&s, status);
         std::string t = r.Next();
         r.LongHeaders();
         t += " " + r.Next();
         t += state(r, in);
         return t;
       },
       "next rc=0 element=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string traces[2];
    for (Path p : {kInPlace, kGeneral}) {
      Side side(p);
      side.in->SetData(input.bytes.data(), input.bytes.size(), CONN_DATA_DONT_OWN);
      in = side.in;
      // The comparison is used as the index: 0 is the in-place trace and 1 the general one. The
      // expected fragment is then looked up in the first, after the two were found equal.
      traces[p == kGeneral] = c.run(*side.session);
    }
    EXPECT_EQ(traces[1], traces[0]);
    EXPECT_NE(std::string::npos, traces[0].find(c.expect)) << traces[0];
    // Over a socket, the whole input sent before the first read: the same
    // trace without the memory input's position.
    std::string memory;
    {
      Side side(kInPlace);
      side.in->SetData(input.bytes.data(), input.bytes.size(), CONN_DATA_DONT_OWN);
      in = nullptr;
      memory = c.run(*side.session);
    }
    conn_test::SocketPair pair;
    ASSERT_TRUE(pair.service && pair.handshake());
    pair.service->GetInputStream()->SetTimeOut(10, 0);   // a stall fails the case instead of hanging
    ASSERT_TRUE(pair.send(input.bytes));
    ::shutdown(pair.client.get_handle(), SHUT_WR);
    // Waits until the whole input lies in the socket, so that the stream can read all of it ahead
    // at the first read. That is the situation in which a shortcut past the subclass would be most
    // tempting for the reader.
    pair.wait_queued(input.bytes.size());
    EXPECT_EQ(memory, c.run(*pair.service)) << "over a socket";
  }
}

// One caller's RWCString reused from form to form, as a service reading the
// same field of every request does: the typed read copies into the storage
// it has when the length is the same and resizes otherwise, for every
// length class (empty, short, the 8-16 bytes copied inline, long), in
// place and on the careful path (the input handed out in pieces of 5
// bytes), and the read after it finds its element.
TEST(ConnFormInPlace, ReusedStringTakesEveryLengthInTurn) {
  const unsigned kBefore = 9990102, kText = 9990100, kAfter = 9990101;
  // The order is the point, since each length meets the storage the one before it left. The pairs
  // of 16 and of 40 bytes keep the length and change the letter, so text that was not copied
  // shows. The others shrink, empty or grow the string, up to 1000 bytes.
  const std::string lengths[] = {std::string(16, 'a'), std::string(16, 'b'), "xyz",
                                 std::string(40, 'c'),  std::string(40, 'd'), "",
                                 "e",                   std::string(8, 'f'),  std::string(17, 'g'),
                                 std::string(16, 'h'),  std::string(7, 'i'),  std::string(1000, 'j')};
  for (bool careful : {false, true}) {
    // Set before the session is made and used for a whole pass over the lengths, with 0 meaning no
    // limit. Pieces of 5 bytes split each 12-byte header.
    conn_window::set_piece_limit(careful ? 5 : 0);
    Conn_MemorySession s;
    // Lives through all the rounds of a pass, unlike the session's output, which is cleared before
    // each form. Its first text has 8 characters, so the first read already has to change the
    // length.
    RWCString text("sentinel");
    unsigned round = 0;
    for (const std::string& want : lengths) {
      SCOPED_TRACE(std::string(careful ? "careful, " : "in place, ") + "length " + std::to_string(want.size()));
      s.ClearOutput();
      {
        // The writer lives in a block of its own because its destructor puts the form's end
        // element. Looping the output back before that would hand the reader a form without an
        // end.
        int st = 0;
        Conn_AppWriter w(&s, st);
        ASSERT_EQ(st, 0);
        ASSERT_EQ(w.WriteLongValue(kBefore, round, 0), 0);
        ASSERT_EQ(w.WriteStringValueWithLength(kText, const_cast<char*>(want.data()),
                                               static_cast<unsigned>(want.size()), CONN_DATA_DONT_OWN, 0),
                  0);
        ASSERT_EQ(w.WriteLongValue(kAfter, round, 0), 0);
      }
      s.LoopOutputToInput();
      int st = 0;
      Conn_AppReader r(&s, st);
      ASSERT_EQ(st, 0);
      unsigned v = ~0u;
      ASSERT_EQ(r.ReadU32Value(kBefore, v), 0);   // the form is open: the string read is not its first
      ASSERT_EQ(r.ReadStringValue(kText, text), 0);
      // Compares the text with its length, then strlen checks that the terminator moved too. After
      // 40 bytes shrink to none, a terminator left at the old place would show in the second check
      // and not in the first.
      EXPECT_EQ(text.str(), want);
      EXPECT_EQ(std::strlen(text.data()), want.size());   // still terminated
      ASSERT_EQ(r.ReadU32Value(kAfter, v), 0);
      EXPECT_EQ(v, round++);
    }
  }
  conn_window::set_piece_limit(0);
}

namespace {

// Three forms read with ResetReader between them, detailed logging on only
// for the second (switched on before the reader is made ready for it): the
// values, then the element header lines the log got.
std::string read_three_forms_logged(Conn_Session* session, const std::string& logPath) {
  Bsl_LogFile& log = Bsl_LogFile::Instance();
  // A file left by an earlier run would add its lines to the trace if the log appends to it, so it
  // is removed before the log is pointed there.
  std::remove(logPath.c_str());
  log.SetOutputFile(logPath.c_str());
  std::string trace;
  {
    int status = -1;
    Conn_AppReader r(session, status);
    trace += fmt("status=%d\n", status);
    for (int form = 0; form < 3; ++form) {
      unsigned a = 0;
      unsigned long long d = 0;
      RWCString b;
      char* c = nullptr;
      // The codes are combined with |=, so one failing read makes the sum nonzero whatever the
      // later ones return: -1 combined with 0 stays -1.
      int rc = r.ReadU32Value(kA, a);
      rc |= r.ReadStringValue(kB, b);
      rc |= r.ReadStringValue(kC, &c, nullptr);
      rc |= r.ReadInt64Value(kD, d);
      trace += fmt("form %d rc=%d a=%u b=%s c=%s d=%llu end=%d\n", form, rc, a, b.data(), c ? c : "-", d,
                   r.ReadFormToEnd());
      std::free(c);
      // Switched after the first form has been read to its end and before ResetReader, so the
      // setting is in place when the reader is made ready for the second form. It goes off again
      // in the same gap after that form.
      if (form == 0) log.SetLogLevel(554, 5);
      if (form == 1) log.ClearLogLevel(554);
      r.ResetReader();
    }
  }
  // The log is taken off the file before the file is read back and removed. By now the reader is
  // gone too, so nothing of its clean-up can be written while the lines are collected.
  log.SetOutputFile(nullptr);
  std::ifstream in(logPath);
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find("Read element hdr");
    // Keeps the line from the marker on. What the log puts in front of it is not part of the
    // comparison, as it need not be the same in two runs.
    if (at != std::string::npos) trace += line.substr(at) + "\n";
  }
  std::remove(logPath.c_str());
  return trace;
}

}  // namespace

// Detailed logging on for a form read over a socket gives every element
// header line the memory session gives: an element the socket stream has
// read ahead is then read the careful way, which logs it; the forms before
// and after it are read in place again, without lines.
TEST(ConnFormInPlace, LevelFiveForOneFormLogsOverASocketAsInMemory) {
  Wire w;
  // Each form has six items: start, Long, two strings, Int64 and end. The numbers run 1 to 3 and
  // 41 to 43, so the line for the last form reads a=3 and d=43, and a form read twice or skipped
  // would show.
  for (unsigned v : {1u, 2u, 3u}) w.start().u32(kA, v).str(kB, "bee").str(kC, "sea").u64(kD, 40 + v).end();
  // The process number in the name keeps test programs that run at the same time from writing to
  // one file. The memory and the socket run share the path, which works because the function
  // removes the file at its end.
  const std::string path = ::testing::TempDir() + "conn-reader-level5-" + std::to_string(::getpid()) + ".log";
  Conn_MemorySession memory;
  memory.Input().SetData(w.bytes.data(), w.bytes.size(), CONN_DATA_DONT_OWN);
  const std::string expected = read_three_forms_logged(&memory, path);
  conn_test::SocketPair p;
  ASSERT_TRUE(p.service && p.handshake());
  p.service->GetInputStream()->SetTimeOut(10, 0);
  ASSERT_TRUE(p.send(w.bytes));
  // The three forms are waiting before the first read, so items of the second form may already be
  // read ahead when logging goes on. Those are the ones that could be taken without leaving a
  // line.
  p.wait_queued(w.bytes.size());
  EXPECT_EQ(expected, read_three_forms_logged(p.service.get(), path));
  // The second form's six items, each once.
  size_t lines = 0;
  // Counting starts the next search one byte after the last hit, so each line counts once. Six
  // means that the second form logged its items and the first and third logged none.
  for (size_t at = expected.find("Read element hdr"); at != std::string::npos; at = expected.find("Read element hdr", at + 1))
    ++lines;
  EXPECT_EQ(6u, lines) << expected;
  EXPECT_NE(std::string::npos, expected.find("form 2 rc=0 a=3 b=bee c=sea d=43 end=0")) << expected;
}
