// Output streams over a connection.
//
// Conn_oHandleStream is the type a session hands to its writer; socket and
// TLS streams implement it through Conn_oHandleStreamT<transport> (which
// sends each block at once) and the buffered Conn_oHandleBufferedStream,
// and so does the memory session's stream. Sends never raise SIGPIPE: a
// peer that closes makes the send fail, not the process end.
#ifndef CONN_OHANDLESTREAM_H
#define CONN_OHANDLESTREAM_H

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <sys/socket.h>

#include "Conn/Conn_Stream.h"
#include "Conn/Conn_iHandleStream.h"

class Conn_oHandleStream : public Conn_oStream {
public:
  ~Conn_oHandleStream() override {}
  // Consumes the block; counts it in the process-wide total on success.
  int Write(void* data, unsigned long long length, CONN_DATA_OWNERSHIP ownership, void* freePointer) override {
    int rc = write(data, length, ownership, freePointer);
    if (rc == 0) m_iTotalBytesWritten.fetch_add(static_cast<long long>(length), std::memory_order_relaxed);
    return rc;
  }
  // Largest block handed to the transport in one send (size - 1 bytes;
  // below 2: no limit).
  virtual void SetSendPacketSize(int size) = 0;
  // true selects non-blocking sends (the connector has switched the socket).
  virtual void SetBlocking(bool nonBlocking) = 0;
  // Buffered streams: bytes kept before a send is forced.
  virtual void SetFlushThreshold(int bytes) = 0;

  static long long GetTotalBytesWritten() { return m_iTotalBytesWritten.load(std::memory_order_relaxed); }
  static void ResetTotalBytesWritten() { m_iTotalBytesWritten.store(0, std::memory_order_relaxed); }
  // Bytes put on the wire by the send calls.
  static long long GetLowResCounterBytesWriten() { return m_iLowResBytesWritten.load(std::memory_order_relaxed); }
  static void ResetLowResCounterBytesWritten() { m_iLowResBytesWritten.store(0, std::memory_order_relaxed); }

protected:
  static void count_sent(long long bytes) { m_iLowResBytesWritten.fetch_add(bytes, std::memory_order_relaxed); }

  static std::atomic<long long> m_iTotalBytesWritten;
  static std::atomic<long long> m_iLowResBytesWritten;
};

// Sends of one transport type: all `length` bytes; the bytes sent
// (`length` on success), or -1 when none went out. The socket and TLS
// sends wait while the socket is full but fail when it takes nothing for
// its send time-out (conn_handle_stream::SendWait); the plain socket's
// sends pass MSG_NOSIGNAL. The TLS one is in Conn_SSL_HandleStream.h.
template <class Stream>
struct Conn_StreamSend {
  static ssize_t send_n(Stream* s, const void* data, size_t length) {
    return s->send_n(data, static_cast<int>(length), 0);
  }
};

template <>
struct Conn_StreamSend<ACE_SOCK_Stream> {
  static ssize_t send_n(ACE_SOCK_Stream* s, const void* data, size_t length) {
    size_t done = 0;
    conn_handle_stream::SendWait wait(s->get_handle());
    while (done < length) {
      ssize_t n = ::send(s->get_handle(), static_cast<const char*>(data) + done, length - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        wait.progress();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EWOULDBLOCK || errno == EAGAIN) && wait.again()) continue;
      break;
    }
    return done > 0 ? static_cast<ssize_t>(done) : -1;
  }
};

template <class Stream>
class Conn_oHandleStreamT : public Conn_oHandleStream {
public:
  // Writes to `stream`, which must stay connected while the stream is used;
  // with `ownsStream` the destructor deletes it.
  explicit Conn_oHandleStreamT(Stream* stream_, bool ownsStream_ = false)
      : stream(stream_), ownsStream(ownsStream_), packetSize(0), blocking(true), flushThreshold(0) {}
  ~Conn_oHandleStreamT() override {
    if (ownsStream) delete stream;
  }
  Conn_oHandleStreamT(const Conn_oHandleStreamT&) = delete;
  Conn_oHandleStreamT& operator=(const Conn_oHandleStreamT&) = delete;

  void SetSendPacketSize(int size) override {
    typedef Conn_HandleStreamNames<Stream> N;
    conn_log::write("src/Conn/Conn_HandleStream", 7, N::setSendPacketSize, "SetSendBufferSize with size %d", size);
    if (size < 2) {
      conn_log::write("src/Conn/Conn_HandleStream", 4, N::setSendPacketSize, "Buffer Size %d is too small", size);
      packetSize = 0;   // no splitting: a piece size of 0 or below would never end
      return;
    }
    packetSize = size - 1;
  }
  void SetBlocking(bool nonBlocking) override {
    if (nonBlocking)
      conn_log::write("src/Conn/Conn_HandleStream", 7, Conn_HandleStreamNames<Stream>::setBlocking,
                              "SetBlocking stream is set as non blocking");
    blocking = !nonBlocking;
  }
  void SetFlushThreshold(int bytes) override { flushThreshold = bytes; }
  Stream* GetStream() const { return stream; }
  int GetSendPacketSize() const { return packetSize; }
  // False after SetBlocking(true): writes only fill the table then.
  bool IsBlocking() const { return blocking; }

protected:
  // Sends the block at once (in pieces of packetSize when set); the block
  // is released under CONN_DATA_OWN whether the send succeeds or not.
  int write(void* data, unsigned long long length, CONN_DATA_OWNERSHIP ownership, void* freePointer) override {
    int rc = send_all(static_cast<const char*>(data), length);
    Conn_ReleaseOwned(data, ownership, freePointer);
    return rc;
  }
  int send_all(const char* data, unsigned long long length) {
    unsigned long long left = length;
    while (left > 0) {
      size_t piece = static_cast<size_t>(left);
      if (packetSize > 0 && left > static_cast<unsigned long long>(packetSize)) piece = static_cast<size_t>(packetSize);
      else if (piece > kMaxSend) piece = kMaxSend;
      ssize_t sent = Conn_StreamSend<Stream>::send_n(stream, data, piece);
      if (sent != static_cast<ssize_t>(piece)) {
        if (sent > 0) count_sent(sent);
        conn_log::write("src/Conn/Conn_HandleStream", 3, Conn_HandleStreamNames<Stream>::write, "Error writing to handle, errno=%d",
                                conn_handle_stream::last_error());
        return -1;
      }
      count_sent(static_cast<long long>(piece));
      data += piece;
      left -= piece;
    }
    return 0;
  }

  // The TLS transport takes an int length: larger blocks go in pieces.
  static const size_t kMaxSend = 1u << 30;

  Stream* stream;
  bool ownsStream;
  int packetSize;
  bool blocking;
  int flushThreshold;
};

// Plain TCP output stream.
typedef Conn_oHandleStreamT<ACE_SOCK_Stream> Conn_oSockStream;

#endif
