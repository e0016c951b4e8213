// Output stream into a growing memory buffer. Dump() hands the bytes out
// as one malloc block that the caller releases with free().
#ifndef CONN_OBUFFERSTREAM_H
#define CONN_OBUFFERSTREAM_H

#include "Bsl/Bsl_Buffer.h"
#include "Conn/Conn_Stream.h"

class Conn_oBufferStream : public Conn_oStream {
public:
  Conn_oBufferStream();
  // Adopts (ownsBuffer non-zero) or borrows `buffer`.
  Conn_oBufferStream(Bsl_oBuffer* buffer, int ownsBuffer);
  ~Conn_oBufferStream() override;
  Conn_oBufferStream(const Conn_oBufferStream&) = delete;
  Conn_oBufferStream& operator=(const Conn_oBufferStream&) = delete;

  // Freezes the buffer and hands out its bytes: *data is the first byte (null
  // when nothing was ever written) and `length` the number of bytes written.
  // The caller owns the block (free); later writes fail.
  void Dump(char** data, unsigned long& length);
  // Bytes written so far, without freezing.
  unsigned long long Size() const { return buffer ? buffer->pcount() : 0; }
  const char* Data() const { return buffer ? buffer->data() : nullptr; }

protected:
  // -1 when the buffer is missing, frozen, bad, out of memory, or the
  // length is beyond what an int holds; a block given with CONN_DATA_OWN
  // is released in every case.
  int write(void* data, unsigned long long length, CONN_DATA_OWNERSHIP ownership, void* freePointer) override;

private:
  Bsl_oBuffer* buffer;
  int ownsBuffer;
};

#endif
