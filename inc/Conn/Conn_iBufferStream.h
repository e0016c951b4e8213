// Input stream over bytes in memory (not copied; they must outlive the stream).
// A read that asks for more bytes than are left fails (-1) and FoundEOF()
// then reports 1, so truncated input is never taken for data.
#ifndef CONN_IBUFFERSTREAM_H
#define CONN_IBUFFERSTREAM_H

#include <climits>
#include <type_traits>

#include "Bsl/Bsl_Buffer.h"
#include "Conn/Conn_Stream.h"

class Conn_iBufferStream : public Conn_iStream {
public:
  // Reads `length` bytes at `data`; a negative length makes every read fail.
  Conn_iBufferStream(char* data, int length);
  // The same for lengths of other integer types: a length beyond what an
  // int holds is refused (every read fails), never truncated.
  template <class N, typename = typename std::enable_if<std::is_integral<N>::value &&
                                                        !std::is_same<N, int>::value>::type>
  Conn_iBufferStream(char* data, N length)
      : Conn_iBufferStream(data, checked_length(length)) {}
  // Adopts (ownsBuffer non-zero) or borrows `buffer`.
  Conn_iBufferStream(Bsl_iBuffer* buffer, int ownsBuffer);
  ~Conn_iBufferStream() override;
  Conn_iBufferStream(const Conn_iBufferStream&) = delete;
  Conn_iBufferStream& operator=(const Conn_iBufferStream&) = delete;

  int FoundEOF() override;
  // Memory streams cannot time out: both only log at level 7.
  void SetTimeOut(long seconds, long microseconds) override;
  void UnsetTimeOut() override;

  // Bytes not read yet.
  unsigned long long Remaining() const { return buffer ? buffer->remaining() : 0; }

protected:
  int read(void* destination, unsigned long long length) override;

private:
  template <class N>
  static int checked_length(N length) {
    if (length < 0 || static_cast<unsigned long long>(length) > static_cast<unsigned long long>(INT_MAX)) {
      refused_length(static_cast<unsigned long long>(length));
      return -1;
    }
    return static_cast<int>(length);
  }
  static void refused_length(unsigned long long length);

  Bsl_iBuffer* buffer;
  int ownsBuffer;
};

#endif
