// Feeds arbitrary bytes to the form reader through the memory session and
// reads elements of every type, sections and defaults. The first byte
// picks the peer's byte order and header size, so both decoders are used.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwchar>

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

void read_some(Conn_FormReader& r, unsigned salt) {
  char c;
  bool b;
  int i;
  long l;
  unsigned u;
  unsigned long long ll;
  char* s = nullptr;
  unsigned n = 0;
  wchar_t* w = nullptr;
  void* block = nullptr;
  unsigned char buffer[64];
  RWCString text;
  for (unsigned k = 0; k < sizeof kNames / sizeof kNames[0]; ++k) {
    unsigned name = kNames[(k + salt) % (sizeof kNames / sizeof kNames[0])];
    switch ((k + salt) % 12) {
      case 0: r.ReadCharValue(name, c); break;
      case 1: r.ReadBoolValueWithDefault(name, b, true); break;
      case 2: r.ReadIntValueWithDefault(name, i, 3); break;
      case 3: r.ReadLongValue(name, l); break;
      case 4: r.ReadU32ValueWithDefault(name, u, 4); break;
      case 5: r.ReadInt64ValueWithDefault(name, ll, 5); break;
      case 6: if (r.ReadStringValue(name, &s, &n) == 0) std::free(s); break;
      case 7: r.ReadStringValueWithDefault(name, text, "d"); break;
      case 8: if (r.ReadWideStringValueWithDefault(name, &w, L"w", &n) == 0) std::free(w); break;
      case 9: if (r.ReadBinaryValue(name, &block, ll) == 0) std::free(block); break;
      case 10: r.ReadBinaryValueIntoBuff(name, buffer, ll, sizeof buffer); break;
      case 11: r.ReadCharValueWithDefault(name, c, 'x'); break;
    }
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
  Conn_MemorySession session;
  session.SetPeerEndianity(mode & 1 ? 'B' : 'L');
  session.SetPeerHeaderLength(mode & 2 ? 16 : 12);
  session.SetInput(data + 1, size - 1, CONN_DATA_ASSIGN);
  for (unsigned form = 0; form < 2; ++form) {
    int status = -1;
    Conn_Form f(&session, CONN_INPUT, (mode & 4) ? "SYNC_REQUEST" : nullptr, status);
    Conn_AppReader* r = f.GetReader();
    if (!r) break;
    read_some(*r, mode >> 3);
    if (r->ReadSection(kSections[0]) == 0) {
      read_some(*r, mode >> 4);
      if (r->ReadSection(kSections[1]) == 0) {
        read_some(*r, mode >> 5);
        r->ExitSection();
      }
      r->ExitSection();
    }
    // Forward what was read, as a service passing a form on would.
    Conn_MemorySession out;
    r->ReadAllFormToContainer();
    r->GetFormContainer()->SendSection(out.GetOutputStream(), 'L', (mode & 8) != 0);
  }
  return 0;
}
