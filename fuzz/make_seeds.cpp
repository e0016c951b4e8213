// Writes the fuzz target's seed corpus: forms made by the writer, each
// file one mode byte (see fuzz_form_reader.cpp) followed by the form bytes.
#include <cstdio>
#include <string>

#include "Bsl/Bsl_LogFile.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_MemorySession.h"

namespace {

void save(const std::string& dir, int index, unsigned char mode, Conn_MemorySession& s) {
  std::string path = dir + "/seed_" + std::to_string(index);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fputc(mode, f);
  std::fwrite(s.GetOutputData(), 1, s.GetOutputLength(), f);
  std::fclose(f);
  s.ClearOutput();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  Bsl_LogFile::Instance().SetDefaultLogLevel(0);
  std::string dir = argv[1];
  Conn_MemorySession s;
  int index = 0;
  for (unsigned flags : {0u, 1u}) {
    {
      int status = 0;
      Conn_Form f(&s, CONN_OUTPUT, "SYNC_REQUEST", status);
      Conn_AppWriter* w = f.GetWriter();
      w->WriteCharValue(9990001, 'c', 0);
      w->WriteLongValue(9990002, 7, 0);
      w->WriteInt64Value(9990003, 1ull << 40, 0);
      w->WriteStringValue(9990004, "some text that compresses text text text", CONN_DATA_DONT_OWN, flags);
      wchar_t wide[] = L"wide \U0001F600";
      w->WriteWideStringValue(9990005, wide, CONN_DATA_DONT_OWN, flags);
      char blob[40] = {1, 2, 3};
      w->WriteBinaryValue(9990006, blob, sizeof blob, CONN_DATA_DONT_OWN, flags);
      w->WriteSectionStartItem(9991001, 0);
      w->WriteLongValue(9990002, 8, 0);
      w->WriteSectionStartItem(9991002, 0);
      w->WriteStringValue(9990004, "inner", CONN_DATA_DONT_OWN, 0);
      w->WriteSectionEndItem(9991002, 0);
      w->WriteSectionEndItem(9991001, 0);
    }
    save(dir, index++, static_cast<unsigned char>(4 | (flags << 3)), s);
  }
  {
    int status = 0;
    Conn_Form a(&s, CONN_OUTPUT, "DIDB_BURN", status);
    a.GetWriter()->WriteLongValue(9990002, 1, 0);
  }
  {
    int status = 0;
    Conn_Form b(&s, CONN_OUTPUT, nullptr, status);
    b.GetWriter()->WriteRawElementName(9990006, nullptr, 0, 11, 0, CONN_DATA_DONT_OWN);
  }
  save(dir, index++, 0, s);
  return 0;
}
