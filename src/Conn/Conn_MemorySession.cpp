// Implements a session whose two ends are blocks of memory instead of a socket. Input is set as
// one block, copied, borrowed or taken over, and read in order. Output grows in a malloc block
// that can be handed to the caller or turned into the next input without copying. The session also
// keeps pointers to the one reader and one writer bound to it, and tells both to let go of it when
// it disconnects.
#define CONN_SRC "src/Conn/Conn_MemorySession"
#include "Conn/Conn_MemorySession.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Conn/Conn_FormReader.h"
#include "Conn/Conn_FormWriter.h"
#include "Conn/Conn_Log.h"

// ==== Conn_iMemoryStream ====

Conn_iMemoryStream::~Conn_iMemoryStream() { std::free(owned); }

// Drops the owned block only; bytes and size may still refer to it, so the caller has to set them
// afterwards, as SetData does.
void Conn_iMemoryStream::release() {
  std::free(owned);
  owned = nullptr;
  ownedCapacity = 0;
}

// With CONN_DATA_DONT_OWN the input is copied, with CONN_DATA_OWN the block is taken over and
// later passed to free, and with another ownership it is read in place and must outlive the reads.
// Failure leaves an empty input and returns -1.
int Conn_iMemoryStream::SetData(const void* source, unsigned long long length, CONN_DATA_OWNERSHIP ownership) {
  pos = 0;
  eof = false;
  if (ownership == CONN_DATA_DONT_OWN && length > 0 && !source) {
    CONN_LOG(3, "Conn_iMemoryStream::SetData", "cannot copy %llu bytes of input from a null block\n", length);
    bytes = nullptr;
    size = 0;
    return -1;
  }
  if (ownership == CONN_DATA_DONT_OWN && length > 0) {
    // The owned block is reused when it is large enough: after a copy of 100 bytes, one of 60
    // bytes allocates nothing and the capacity stays 100.
    if (length > ownedCapacity || !owned) {
      void* block = std::malloc(static_cast<size_t>(length));
      if (!block) {
        CONN_LOG(3, "Conn_iMemoryStream::SetData", "cannot copy %llu bytes of input\n", length);
        bytes = nullptr;
        size = 0;
        return -1;
      }
      // The old block goes only after the new one was obtained, so a failed allocation leaves it
      // for a later, smaller copy.
      release();
      owned = static_cast<unsigned char*>(block);
      ownedCapacity = length;
    }
    std::memcpy(owned, source, static_cast<size_t>(length));
    bytes = owned;
    size = length;
    return 0;
  }
  if (ownership == CONN_DATA_OWN) {
    release();
    owned = static_cast<unsigned char*>(const_cast<void*>(source));
    ownedCapacity = owned ? length : 0;
  }
  bytes = static_cast<const unsigned char*>(source);
  size = source ? length : 0;
  return 0;
}

void Conn_iMemoryStream::SetTimeOut(long seconds, long microseconds) {
  CONN_LOG(7, "Conn_iMemoryStream::SetTimeOut", "memory input has no time-out (%ld s %ld us)\n", seconds, microseconds);
}

void Conn_iMemoryStream::UnsetTimeOut() {
  CONN_LOG(7, "Conn_iMemoryStream::UnsetTimeOut", "memory input has no time-out\n");
}

// Reads all of the requested length or nothing. With size 10 and pos 8, a read of 4 fails, sets
// eof and leaves pos at 8, so a read of 2 still succeeds.
int Conn_iMemoryStream::read(void* destination, unsigned long long length) {
  if (length > size - pos) {
    eof = true;
    return -1;
  }
  if (length) std::memcpy(destination, bytes + pos, static_cast<size_t>(length));
  pos += length;
  return 0;
}

// ==== Conn_oMemoryStream ====

Conn_oMemoryStream::~Conn_oMemoryStream() { std::free(data); }

// Makes room for `more` bytes by doubling from 256. With size 200 and capacity 256, 400 more need
// 600, so the block grows to 512 and then 1024. The first test keeps size + more from wrapping.
bool Conn_oMemoryStream::reserve(unsigned long long more) {
  if (more > static_cast<unsigned long long>(PTRDIFF_MAX) - size) return false;
  unsigned long long need = size + more;
  if (need <= capacity) return true;
  unsigned long long grown = capacity ? capacity : 256;
  while (grown < need) grown = grown > static_cast<unsigned long long>(PTRDIFF_MAX) / 2 ? need : grown * 2;
  unsigned char* block = static_cast<unsigned char*>(std::realloc(data, static_cast<size_t>(grown)));
  // A failed realloc leaves the old block valid, so the output written so far is kept.
  if (!block) return false;
  data = block;
  capacity = grown;
  return true;
}

int Conn_oMemoryStream::write(void* source, unsigned long long length, CONN_DATA_OWNERSHIP ownership,
                              void* freePointer) {
  int rc = 0;
  if (failWrites || (length > 0 && !source)) {
    rc = -1;
  } else if (length > 0) {
    if (length <= capacity - size || reserve(length)) {
      std::memcpy(data + size, source, static_cast<size_t>(length));
      size += length;
    } else {
      CONN_LOG(3, "Conn_oMemoryStream::write", "cannot grow the output by %llu bytes\n", length);
      rc = -1;
    }
  }
  // A block handed over is released even when the write failed, so the caller must not free it
  // again. freePointer is the start of the allocation when source points inside it.
  if (ownership == CONN_DATA_OWN) std::free(freePointer ? freePointer : source);
  return rc;
}

// ==== Conn_MemorySession ====

Conn_MemorySession::Conn_MemorySession()
    : reader(nullptr), writer(nullptr), peerEndianity('L'), peerHeaderLength(12), endOfFile(false), connected(true) {}

Conn_MemorySession::~Conn_MemorySession() {
  // A reader or writer that outlives the session must never reach it.
  DisConnect();
}

int Conn_MemorySession::SetInput(const void* data, unsigned long long length, CONN_DATA_OWNERSHIP ownership) {
  return input.SetData(data, length, ownership);
}

void Conn_MemorySession::LoopOutputToInput() {
  // The two blocks change places: the input reads the output's bytes in
  // place and the output writes on into the input's former storage.
  unsigned char* oldInput = input.owned;
  unsigned long long oldCapacity = input.ownedCapacity;
  input.owned = output.data;
  input.ownedCapacity = output.capacity;
  input.bytes = output.data;
  input.size = output.size;
  input.pos = 0;
  input.eof = false;
  output.data = oldInput;
  output.capacity = oldInput ? oldCapacity : 0;
  output.size = 0;
}

// The caller receives the block and releases it with free. An empty output gives null and length
// 0, and the session keeps its storage for the next writes.
void Conn_MemorySession::TakeOutput(char** data, unsigned long long& length) {
  length = output.size;
  *data = output.size ? reinterpret_cast<char*>(output.data) : nullptr;
  if (output.size) {
    output.data = nullptr;
    output.capacity = 0;
  }
  output.size = 0;
}

int Conn_MemorySession::DisConnect() {
  CONN_LOG(7, "Conn_MemorySession::DisConnect", "DisConnect");
  // Ended forms let go of the session for good: they may outlive it.
  if (reader) reader->ForgetSession();
  if (writer) writer->ForgetSession();
  reader = nullptr;
  writer = nullptr;
  connected = false;
  return 0;
}

// A second reader is refused while one is set; null clears the place, so a change of reader takes
// two calls.
int Conn_MemorySession::SetReader(Conn_FormReader* r) {
  if (reader && r) {
    CONN_LOG(3, "Conn_MemorySession::SetReader", "Setting reader when there is one already");
    return -1;
  }
  reader = r;
  return 0;
}

int Conn_MemorySession::SetWriter(Conn_FormWriter* w) {
  if (writer && w) {
    CONN_LOG(3, "Conn_MemorySession::SetWriter", "Setting writer when there is one already");
    return -1;
  }
  writer = w;
  return 0;
}
