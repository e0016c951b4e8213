// Feeds arbitrary bytes to the form reader through the memory session and
// reads elements of every type, sections and defaults. The first byte
// picks the peer's byte order and header size, so both decoders are used.
// Every input is read twice, in place and through the general path, and
// the two runs must observe the same results. Each run is also checked
// against the form boundaries found by walking the element headers
// independently of the reader: a form is reported complete only when its
// end element arrived whole and was the last thing read, and no element of
// the form's root section is called missing (a default taken, "not found")
// before that, whatever went wrong with the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cwchar>
#include <string>

#include "Bsl/Bsl_LogFile.h"
#include "Conn/Conn_App.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_Limits.h"
#include "Conn/Conn_MemorySession.h"

namespace {

// Numbers the seed forms use (outside the dictionary), plus two of the
// library's own.
const unsigned kNames[] = {9990001, 9990002, 9990003, 9990004, 9990005, 9990006, 5540006, 5540017};
const unsigned kSections[] = {9991001, 9991002};

// What a run observed, in order: every read's result, error and value.
// Two runs over the same bytes must observe the same.
struct Transcript {
  std::string text;
  void add(const char* what, long long rc, Conn_Session& s) {
    char line[96];
    std::snprintf(line, sizeof line, "%s %lld %d|", what, rc, static_cast<int>(s.GetError()));
    text += line;
  }
  void value(unsigned long long v) { text += std::to_string(v) + ";"; }
  void bytes(const void* p, size_t n) {
    text.append(static_cast<const char*>(p), n);
    text += ";";
  }
};

[[noreturn]] void fail(const char* what, size_t consumed, size_t formEnd) {
  std::fprintf(stderr, "%s: the reader stands at %zu, the form's end element ends at %zu (none: %zu)\n", what,
               consumed, formEnd, static_cast<size_t>(-1));
  std::abort();
}

// The input as wire bytes: where a form ends, found without the reader.
struct Walk {
  const unsigned char* bytes;
  size_t size;
  char e;
  size_t headerSize;
  const Conn_iMemoryStream* input;

  unsigned long long get(size_t at, int n) const {
    unsigned long long v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<unsigned long long>(bytes[at + (e == 'L' ? i : n - 1 - i)]) << (8 * i);
    return v;
  }
  size_t consumed() const { return size - static_cast<size_t>(input->Remaining()); }
  // The offset just after the first end element following the first start
  // element from `at` (every item consumes its header and payload, as the
  // reader reads them); -1 when the input ends first.
  size_t form_end(size_t at) const {
    bool started = false;
    while (size - at >= headerSize) {
      unsigned long long length = get(at, 4);
      const unsigned type = static_cast<unsigned>(get(at + 8, 2));
      at += headerSize;
      if (length == 0xFFFFFFFFull) {
        if (size - at < 8) break;
        length = get(at, 8);
        at += 8;
      }
      if (length > size - at) break;
      at += static_cast<size_t>(length);
      if (started && type == CONN_ELEMENTTYPE_END_MESSAGE) return at;
      if (type == CONN_ELEMENTTYPE_START_MESSAGE) started = true;
    }
    return static_cast<size_t>(-1);
  }
};

// The form being read: where its end element ends (-1: it never arrives).
struct FormCheck {
  const Walk* walk;
  size_t end;
  // Called after a read in the root section that decided an element (or a
  // section) is missing: only the form's real end may decide that.
  void missing_decided() const {
    if (walk->consumed() != end) fail("an element called missing before the form's end was read", walk->consumed(), end);
  }
  void reported_complete() const {
    if (end == static_cast<size_t>(-1) || walk->consumed() != end)
      fail("a form reported complete without its end element", walk->consumed(), end);
  }
};

// Reads with a default report a default taken by clearing the session's
// error; this value, never set by them otherwise, shows when they did not.
const Conn_Error kUntouched = CONN_ERR_BUFFER_TOO_SMALL;

void read_some(Conn_FormReader& r, unsigned salt, Transcript& t, const FormCheck* root) {
  Conn_Session& session = *r.GetConnSession();
  unsigned char buffer[64];
  for (unsigned k = 0; k < sizeof kNames / sizeof kNames[0]; ++k) {
    unsigned name = kNames[(k + salt) % (sizeof kNames / sizeof kNames[0])];
    char c = 0;
    bool b = false;
    int i = 0;
    long l = 0;
    unsigned u = 0;
    unsigned long long ll = 0;
    char* s = nullptr;
    unsigned n = 0;
    wchar_t* w = nullptr;
    void* block = nullptr;
    RWCString text;
    int rc = 0;
    const Conn_Error before = session.GetError();
    session.SetError(kUntouched);
    const unsigned op = (k + salt) % 16;
    switch (op) {
      case 0:
        rc = r.ReadCharValue(name, c);
        t.add("c", rc, session);
        if (!rc) t.value(static_cast<unsigned char>(c));
        break;
      case 1:
        rc = r.ReadBoolValueWithDefault(name, b, true);
        t.add("b", rc, session);
        t.value(b);
        break;
      case 2:
        rc = r.ReadIntValueWithDefault(name, i, 3);
        t.add("i", rc, session);
        if (!rc) t.value(static_cast<unsigned>(i));
        break;
      case 3:
        rc = r.ReadLongValue(name, l);
        t.add("l", rc, session);
        if (!rc) t.value(static_cast<unsigned long long>(l));
        break;
      case 4:
        rc = r.ReadU32ValueWithDefault(name, u, 4);
        t.add("u", rc, session);
        if (!rc) t.value(u);
        break;
      case 5:
        rc = r.ReadInt64ValueWithDefault(name, ll, 5);
        t.add("ll", rc, session);
        if (!rc) t.value(ll);
        break;
      case 6:
        rc = r.ReadStringValue(name, &s, &n);
        t.add("s", rc, session);
        if (!rc) {
          t.bytes(s, n);
          std::free(s);
        }
        break;
      case 7:
        rc = r.ReadStringValueWithDefault(name, text, "d");
        t.add("S", rc, session);
        if (!rc) t.bytes(text.data(), text.length());
        break;
      case 8:
        rc = r.ReadWideStringValueWithDefault(name, &w, L"w", &n);
        t.add("w", rc, session);
        if (!rc) {
          t.bytes(w, n * sizeof(wchar_t));
          std::free(w);
        }
        break;
      case 9:
        rc = r.ReadBinaryValue(name, &block, ll);
        t.add("B", rc, session);
        if (!rc) {
          t.bytes(block, static_cast<size_t>(ll));
          std::free(block);
        }
        break;
      case 10:
        rc = r.ReadBinaryValueIntoBuff(name, buffer, ll, sizeof buffer);
        t.add("I", rc, session);
        if (!rc) t.bytes(buffer, static_cast<size_t>(ll));
        break;
      case 11:
        rc = r.ReadCharValueWithDefault(name, c, 'x');
        t.add("C", rc, session);
        if (!rc) t.value(static_cast<unsigned char>(c));
        break;
      case 12:
        rc = r.ReadU32Value(name, u);
        t.add("U", rc, session);
        if (!rc) t.value(u);
        break;
      case 13:
        rc = r.ReadInt64Value(name, ll);
        t.add("L", rc, session);
        if (!rc) t.value(ll);
        break;
      case 14:
        rc = r.ReadBoolValue(name, b);
        t.add("o", rc, session);
        if (!rc) t.value(b);
        break;
      case 15:
        rc = r.ReadStringValue(name, text);
        t.add("R", rc, session);
        if (!rc) t.bytes(text.data(), text.length());
        break;
    }
    // A default taken (error cleared) or "not found" is a missing element.
    static const bool withDefault[16] = {false, true, true, false, true, true, false, true,
                                         true,  false, false, true, false, false, false, false};
    const Conn_Error after = session.GetError();
    if (root && (after == CONN_ERR_NOT_FOUND || (withDefault[op] && rc == 0 && after == CONN_ERR_NONE)))
      root->missing_decided();
    if (after == kUntouched) session.SetError(before);
    t.add("n", r.GetElementsRead(), session);
  }
}

// An input that is not the plain memory stream, so the reader takes its
// general path (reads through Read()) where the plain one reads in place.
class GeneralInput : public Conn_iMemoryStream {};

class GeneralSession : public Conn_MemorySession {
public:
  GeneralInput in;
  Conn_iHandleStream* GetInputStream() override { return &in; }
  bool IsEndOfFileFound() override { return in.FoundEOF() == 1; }
};

// Reads two forms from `session` as a service would and forwards what was
// read; everything observed goes into the transcript.
void run(Conn_MemorySession& session, Conn_iMemoryStream& input, const Walk& walk, uint8_t mode, Transcript& t) {
  for (unsigned form = 0; form < 2; ++form) {
    const FormCheck check{&walk, walk.form_end(walk.consumed())};
    int status = -1;
    Conn_Form f(&session, CONN_INPUT, (mode & 4) ? "SYNC_REQUEST" : nullptr, status);
    t.add("form", status, session);
    Conn_AppReader* r = f.GetReader();
    if (!r) break;
    read_some(*r, mode >> 3, t, &check);
    int rc = r->ReadSection(kSections[0]);
    t.add("sec", rc, session);
    if (rc != 0 && session.GetError() == CONN_ERR_NOT_FOUND) check.missing_decided();
    if (rc == 0) {
      read_some(*r, mode >> 4, t, nullptr);
      rc = r->ReadSection(kSections[1]);
      t.add("sec", rc, session);
      if (rc == 0) {
        read_some(*r, mode >> 5, t, nullptr);
        t.add("exit", r->ExitSection(), session);
      }
      t.add("exit", r->ExitSection(), session);
    }
    // Forward what was read, as a service passing a form on would.
    Conn_MemorySession out;
    rc = r->ReadAllFormToContainer();
    t.add("all", rc, session);
    if (rc == 0) check.reported_complete();
    // A second call (after a failure it may read on past items that came
    // before the form's start) holds to the same rule.
    if (r->ReadAllFormToContainer() == 0) check.reported_complete();
    t.add("send", r->GetFormContainer()->SendSection(out.GetOutputStream(), 'L', (mode & 8) != 0), session);
    t.bytes(out.GetOutputData(), static_cast<size_t>(out.GetOutputLength()));
    t.add("left", static_cast<long long>(input.Remaining()), session);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    Bsl_LogFile::Instance().SetDefaultLogLevel(0);
    Bsl_LogFile::Instance().SetLogLevel(554, 0);
    // Keep single inputs from asking for more than the fuzzer allows.
    Conn_Limits::SetMaxElementLength(64u << 20);
    return true;
  }();
  (void)once;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  // The same bytes through the plain memory session (read in place where
  // it can) and through one whose input takes the general path: both must
  // observe exactly the same.
  Transcript plain, general;
  {
    Conn_MemorySession session;
    session.SetPeerEndianity(mode & 1 ? 'B' : 'L');
    session.SetPeerHeaderLength(mode & 2 ? 16 : 12);
    session.SetInput(data + 1, size - 1, CONN_DATA_ASSIGN);
    const Walk walk{data + 1, size - 1, mode & 1 ? 'B' : 'L', static_cast<size_t>(mode & 2 ? 16 : 12), &session.Input()};
    run(session, session.Input(), walk, mode, plain);
  }
  {
    GeneralSession session;
    session.SetPeerEndianity(mode & 1 ? 'B' : 'L');
    session.SetPeerHeaderLength(mode & 2 ? 16 : 12);
    session.in.SetData(data + 1, size - 1, CONN_DATA_ASSIGN);
    const Walk walk{data + 1, size - 1, mode & 1 ? 'B' : 'L', static_cast<size_t>(mode & 2 ? 16 : 12), &session.in};
    run(session, session.in, walk, mode, general);
  }
  if (plain.text != general.text) {
    size_t at = 0;
    while (at < plain.text.size() && at < general.text.size() && plain.text[at] == general.text[at]) ++at;
    const size_t from = at > 60 ? at - 60 : 0;
    std::fprintf(stderr, "in-place and general reads differ at %zu:\n  plain:   %.200s\n  general: %.200s\n", at,
                 plain.text.c_str() + from, general.text.c_str() + from);
    std::abort();
  }
  return 0;
}
