// The capture-file reader: banners, records and their values, read from a
// file that holds the input bytes. Whatever the bytes, the reader hands out
// items at growing offsets inside the file, never a secret's data, and once
// it reported a damaged file it keeps reporting it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Conn/Conn_CaptureReader.h"
#include "fuzz_support.h"

namespace {

// A file in memory holding the input, opened by its /proc path.
struct MemoryFile {
  int fd = ::memfd_create("capture", MFD_CLOEXEC);
  ~MemoryFile() {
    if (fd >= 0) ::close(fd);
  }
  bool fill(const uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::write(fd, data + done, size - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  conn_fuzz::quiet();
  MemoryFile file;
  if (file.fd < 0 || !file.fill(data, size)) return 0;
  Conn_CaptureReader reader(64);
  if (reader.Open(file.path().c_str()) != 0) std::abort();   // a regular file, readable
  Conn_CaptureRecord record;
  unsigned long long last = 0;
  bool first = true;
  // Every item takes at least a record header or a banner marker, so the
  // number of items is bounded by the size.
  for (size_t k = 0; k <= size / 4 + 1; ++k) {
    Conn_CaptureReader::Item item = reader.Next(record);
    if (item == Conn_CaptureReader::ITEM_END) return 0;
    if (item == Conn_CaptureReader::ITEM_ERROR) {
      if (reader.GetError().empty()) std::abort();
      if (reader.Next(record) != Conn_CaptureReader::ITEM_ERROR) std::abort();
      return 0;
    }
    if (record.offset >= size || (!first && record.offset <= last)) std::abort();
    first = false;
    last = record.offset;
    if (item != Conn_CaptureReader::ITEM_RECORD) continue;
    if (record.data.size() > 64) std::abort();
    if (Conn_CaptureReader::IsSecret(record.element) && Conn_CaptureReader::IsElementKind(record.content) &&
        !record.data.empty())
      std::abort();
    Conn_CaptureValue value = Conn_CaptureReader::Decode(record, 16, 8);
    if (value.kind == Conn_CaptureValue::VALUE_TEXT && value.text.size() > 16 * 4) std::abort();
  }
  std::abort();   // more items than the file can hold
}
