// Streams over memory: one reads from a Bsl_iBuffer, the other appends to a Bsl_oBuffer, and each
// deletes its buffer only if it owns it. Failures come back as -1 instead of a partial success.
// Blocks given to the output stream carry an ownership flag, which Conn_ReleaseOwned settles once
// the write has been tried.
#define CONN_SRC "src/Conn/Conn_BufferStream"
#include "Conn/Conn_iBufferStream.h"
#include "Conn/Conn_oBufferStream.h"

#include <climits>
#include <cstdlib>

#include "Conn/Conn_Log.h"

// `freePointer` serves data that lies inside a larger malloc'd block: the block's start is freed,
// not the data's address.
void Conn_ReleaseOwned(void* data, CONN_DATA_OWNERSHIP ownership, void* freePointer) {
  if (ownership == CONN_DATA_OWN) std::free(freePointer ? freePointer : data);
}

// ==== Conn_iBufferStream ====

Conn_iBufferStream::Conn_iBufferStream(char* data, int length)
    : buffer(new Bsl_iBuffer(data, length)), ownsBuffer(1) {}

// With `ownsBuffer_` 0 the buffer must outlive the stream.
Conn_iBufferStream::Conn_iBufferStream(Bsl_iBuffer* buffer_, int ownsBuffer_)
    : buffer(buffer_), ownsBuffer(ownsBuffer_) {}

Conn_iBufferStream::~Conn_iBufferStream() {
  if (ownsBuffer && buffer) delete buffer;
}

void Conn_iBufferStream::refused_length(unsigned long long length) {
  CONN_LOG(3, "Conn_iBufferStream::Conn_iBufferStream",
           "Conn_iBufferStream: length %llu is beyond what an int holds, refused\n", length);
}

// Returns 0 only when the full length was copied. Asking for 10 bytes with 4 left copies those 4
// and returns -1, so the destination may be changed on failure. A length of 0 accepts a null
// destination, yet still fails on a missing or bad buffer.
int Conn_iBufferStream::read(void* destination, unsigned long long length) {
  if (!buffer || buffer->bad()) return -1;
  if (length == 0) return 0;
  if (!destination) return -1;
  if (length > buffer->remaining()) {
    // Consume what is left so that FoundEOF reports the end; fail the read.
    buffer->read(destination, buffer->remaining());
    buffer->read(destination, 1);
    return -1;
  }
  buffer->read(destination, static_cast<size_t>(length));
  return 0;
}

int Conn_iBufferStream::FoundEOF() { return (!buffer || buffer->eof()) ? 1 : 0; }

void Conn_iBufferStream::SetTimeOut(long, long) {
  CONN_LOG(7, "Conn_iBufferStream::SetTimeOut", "SetTimeOut() not supported for Conn_iBufferStream\n");
}

void Conn_iBufferStream::UnsetTimeOut() {
  CONN_LOG(7, "Conn_iBufferStream::UnsetTimeOut", "UnsetTimeOut() not supported for Conn_iBufferStream\n");
}

// ==== Conn_oBufferStream ====

Conn_oBufferStream::Conn_oBufferStream() : buffer(new Bsl_oBuffer()), ownsBuffer(1) {}

Conn_oBufferStream::Conn_oBufferStream(Bsl_oBuffer* buffer_, int ownsBuffer_)
    : buffer(buffer_), ownsBuffer(ownsBuffer_) {}

Conn_oBufferStream::~Conn_oBufferStream() {
  if (ownsBuffer && buffer) delete buffer;
}

// Every outcome reaches the release at the end, so the caller must not free an owned block after a
// failed write.
int Conn_oBufferStream::write(void* data, unsigned long long length, CONN_DATA_OWNERSHIP ownership,
                              void* freePointer) {
  int rc = 0;
  if (!buffer || buffer->frozen() || buffer->bad()) {
    CONN_LOG(3, "Conn_oBufferStream::write", "write to a missing, frozen or failed buffer refused\n");
    rc = -1;
  } else if (length > static_cast<unsigned long long>(INT_MAX)) {
    CONN_LOG(3, "Conn_oBufferStream::write", "write of %llu bytes is beyond what an int holds, refused\n", length);
    rc = -1;
  } else if (length && !data) {
    CONN_LOG(3, "Conn_oBufferStream::write", "write of %llu bytes from a null block refused\n", length);
    rc = -1;
  } else if (!buffer->write(data, static_cast<size_t>(length))) {
    CONN_LOG(3, "Conn_oBufferStream::write", "out of memory appending %llu bytes\n", length);
    rc = -1;
  }
  Conn_ReleaseOwned(data, ownership, freePointer);
  return rc;
}

// Passing a null `data` asks for the length alone, but the buffer is frozen all the same.
void Conn_oBufferStream::Dump(char** data, unsigned long& length) {
  if (!buffer) {
    if (data) *data = nullptr;
    length = 0;
    return;
  }
  length = static_cast<unsigned long>(buffer->pcount());
  char* bytes = buffer->freeze();
  if (data) *data = bytes;
}
