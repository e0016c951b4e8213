// Feeds arbitrary bytes to the form reader through the memory session and
// reads elements of every type, sections and defaults. The first byte
// picks the peer's byte order and header size, so both decoders are used.
// Every input is read twice, in place and through the general path, and
// the two runs must observe the same results.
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

void read_some(Conn_FormReader& r, unsigned salt, Transcript& t) {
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
    switch ((k + salt) % 16) {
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
void run(Conn_MemorySession& session, Conn_iMemoryStream& input, uint8_t mode, Transcript& t) {
  for (unsigned form = 0; form < 2; ++form) {
    int status = -1;
    Conn_Form f(&session, CONN_INPUT, (mode & 4) ? "SYNC_REQUEST" : nullptr, status);
    t.add("form", status, session);
    Conn_AppReader* r = f.GetReader();
    if (!r) break;
    read_some(*r, mode >> 3, t);
    int rc = r->ReadSection(kSections[0]);
    t.add("sec", rc, session);
    if (rc == 0) {
      read_some(*r, mode >> 4, t);
      rc = r->ReadSection(kSections[1]);
      t.add("sec", rc, session);
      if (rc == 0) {
        read_some(*r, mode >> 5, t);
        t.add("exit", r->ExitSection(), session);
      }
      t.add("exit", r->ExitSection(), session);
    }
    // Forward what was read, as a service passing a form on would.
    Conn_MemorySession out;
    t.add("all", r->ReadAllFormToContainer(), session);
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
    run(session, session.Input(), mode, plain);
  }
  {
    GeneralSession session;
    session.SetPeerEndianity(mode & 1 ? 'B' : 'L');
    session.SetPeerHeaderLength(mode & 2 ? 16 : 12);
    session.in.SetData(data + 1, size - 1, CONN_DATA_ASSIGN);
    run(session, session.in, mode, general);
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
