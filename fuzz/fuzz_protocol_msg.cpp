// The protocol message reader: the 8-byte protocol identifier and the
// byte-order header that open every connection and service session, then
// the streamer's primitives that follow such a message. The first byte
// picks the identifier expected and the primitives read.
#include <cstdlib>

#include "Conn/Conn_MemorySession.h"
#include "Conn/Conn_Msg.h"
#include "Conn/Conn_Streamer.h"
#include "fuzz_support.h"

namespace {

const char* const kIds[] = {"CONNECT_", "CONNSSL_", "ABORT___", nullptr};

void read_primitives(Conn_Streamer& s, unsigned mode) {
  for (int i = 0; i < 4; ++i) {
    switch ((mode + i) % 6) {
      case 0: {
        long v = 0;
        s.ReadLong(v);
        break;
      }
      case 1: {
        char* text = nullptr;
        s.ReadStringElement(&text);
        std::free(text);
        break;
      }
      case 2: {
        wchar_t* text = nullptr;
        s.ReadWcharElement(&text);
        std::free(text);
        break;
      }
      case 3: {
        void** items = nullptr;
        long* lengths = nullptr;
        long count = static_cast<long>((mode >> 4) % 4);
        if (s.ReadStreamedArray(&items, &lengths, count) == 0) {
          for (long k = 0; k < count; ++k) std::free(items[k]);
        }
        std::free(items);
        std::free(lengths);
        break;
      }
      case 4: {
        void* block = nullptr;
        long length = 0;
        s.ReadCompressedStreamedElement(&block, length);
        std::free(block);
        break;
      }
      case 5: {
        char c = 0;
        s.ReadChar(&c);
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  conn_fuzz::quiet();
  if (size < 1) return 0;
  const unsigned mode = data[0];
  Conn_iMemoryStream in;
  in.SetData(data + 1, size - 1, CONN_DATA_ASSIGN);
  const char* id = kIds[mode % 4];
  {
    // As a session opens: the identifier, the header, the header length.
    Conn_Msg msg(&in, id ? id : "CONNECT_", nullptr, 'L');
    (void)msg.GetCommandId();
    long length = 0;
    if (msg.IsValid() || !id) msg.GetStreamer()->ReadLong(length);
    read_primitives(*msg.GetStreamer(), mode >> 2);
  }
  {
    // A message with the byte-order header only, and an abort.
    Conn_Msg header(&in, nullptr, 'L');
    read_primitives(*header.GetStreamer(), mode >> 5);
    Conn_RCmdAbort abort(&in, nullptr);
    (void)abort.IsValid();
  }
  return 0;
}
