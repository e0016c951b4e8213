// The connect messages a service reads: the regular one ("CMD_CONN", the
// service name) and the multi-socket join ("CMD_CONN_MS": socket number,
// join id, total), read with the either-kind reader as the service does
// and with the regular reader. Two messages are read in a row, so what a
// failure leaves behind is read too. The first byte picks the peer's byte
// order, its header size and the readers.
#include <cstdlib>

#include "Conn/Conn_ConnectMsg.h"
#include "Conn/Conn_MemorySession.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  conn_fuzz::quiet();
  if (size < 1) return 0;
  const unsigned mode = data[0];
  Conn_MemorySession session;
  session.SetPeerEndianity(mode & 1 ? 'B' : 'L');
  session.SetPeerHeaderLength(mode & 2 ? 16 : 12);
  session.SetInput(data + 1, size - 1, CONN_DATA_ASSIGN);
  for (int i = 0; i < 2; ++i) {
    int status = -1;
    char* name = nullptr;
    if ((mode >> (2 + i)) & 1) {
      Conn_ConnectMsg msg(&session, CONN_INPUT, name, status);
    } else {
      unsigned int sock = 0, id = 0, total = 7;
      Conn_ConnectMsg msg(&session, CONN_INPUT, name, sock, id, total, status);
    }
    std::free(name);
  }
  return 0;
}
