// Input streams over a connection.
//
// Conn_iHandleStream is the type a session hands to its reader; socket and
// TLS streams implement it through Conn_iHandleStreamT<transport>, and so
// does the memory session's stream. The template reads exactly the bytes
// asked for, in chunks of at most ChunkSize straight into the caller's
// buffer, recognises a closed connection (FoundEOF() then stays 1), shrinks
// the chunk size of its transport type when the system runs out of socket
// buffers, and times reads longer than the barrier to feed the connection
// speed estimate (Conn_Interface).
#ifndef CONN_IHANDLESTREAM_H
#define CONN_IHANDLESTREAM_H

#include <atomic>
#include <cerrno>
#include <chrono>

#include <ace/SOCK_Stream.h>
#include <ace/Time_Value.h>

#include "Conn/Conn_Stream.h"
#include "Conn/Conn_TemplateLog.h"

class Conn_iHandleStream : public Conn_iStream {
public:
  static constexpr unsigned int kDefaultBarrier = 102400;

  ~Conn_iHandleStream() override {}
  // Reads exactly `length` bytes; counts them in the process-wide total on success.
  int Read(void* buffer, unsigned long long length) override {
    int rc = read(buffer, length);
    if (rc == 0) m_iTotalBytesRead.fetch_add(static_cast<long long>(length), std::memory_order_relaxed);
    return rc;
  }

  static long long GetTotalBytesRead() { return m_iTotalBytesRead.load(std::memory_order_relaxed); }
  static void ResetTotalBytesRead() { m_iTotalBytesRead.store(0, std::memory_order_relaxed); }
  // Reads longer than the barrier are timed and reported as a speed sample.
  static void SetBarrier(int length) { m_Barrier.store(static_cast<unsigned int>(length), std::memory_order_relaxed); }
  static void ResetBarrier() { m_Barrier.store(kDefaultBarrier, std::memory_order_relaxed); }
  static unsigned int GetBarrier() { return m_Barrier.load(std::memory_order_relaxed); }

protected:
  // Process-wide statistics shared by all streams; relaxed atomics, since
  // a lost update only affects statistics.
  static std::atomic<unsigned int> m_Barrier;
  static std::atomic<long long> m_iTotalBytesRead;
};

// The names a transport type gives its streams in log lines.
template <class Stream>
struct Conn_HandleStreamNames;

template <>
struct Conn_HandleStreamNames<ACE_SOCK_Stream> {
  static constexpr const char* read = "Conn_iHandleStreamT<class ACE_SOCK_Stream>::read";
  static constexpr const char* atomicRead = "Conn_iHandleStreamT<class ACE_SOCK_Stream>::AtomicRead";
  static constexpr const char* write = "Conn_oHandleStreamT<class ACE_SOCK_Stream>::write";
  static constexpr const char* setSendPacketSize = "Conn_oHandleStreamT<class ACE_SOCK_Stream>::SetSendPacketSize";
  static constexpr const char* setBlocking = "Conn_oHandleStreamT<class ACE_SOCK_Stream>::SetBlocking";
};

// Receives of one transport type: exactly `n` bytes; the bytes placed go
// to `bytes`. Returns n, 0 when the peer closed, -1 on an error.
template <class Stream>
struct Conn_StreamRecv {
  static ssize_t recv_n(Stream* s, void* buf, size_t n, const ACE_Time_Value* timeout, size_t* bytes) {
    return s->recv_n(buf, n, 0, timeout, bytes);
  }
};

// Helpers of the templates, compiled once in the library.
namespace conn_handle_stream {
// Reports a timed read to Conn_Interface.
void report_speed(double milliseconds, unsigned long long length);
// The error number of the last failed call.
inline int last_error() { return errno; }
// After a send found the socket `fd` full: waits until it takes bytes
// again, at most for the socket's send time-out (SO_SNDTIMEO; unset: no
// bound), so that a send that makes no progress that long fails. A blocking
// socket with a send time-out has waited it out inside the send already.
// false, with errno (ETIMEDOUT, or the socket's error), when the send
// cannot go on.
bool wait_to_send(int fd);
}  // namespace conn_handle_stream

template <class Stream>
class Conn_iHandleStreamT : public Conn_iHandleStream {
public:
  // Largest receive of one call, shared by every stream of this transport
  // type; halved (down to 8192) when the system runs out of buffers.
  static std::atomic<int> ChunkSize;

  // Reads from `stream`, which must stay connected while the stream is
  // used; with `ownsStream` the destructor deletes it.
  explicit Conn_iHandleStreamT(Stream* stream_, bool ownsStream_ = false)
      : stream(stream_), ownsStream(ownsStream_), endOfFile(0), timeout(nullptr) {}
  ~Conn_iHandleStreamT() override {
    delete timeout;
    if (ownsStream) delete stream;
  }
  Conn_iHandleStreamT(const Conn_iHandleStreamT&) = delete;
  Conn_iHandleStreamT& operator=(const Conn_iHandleStreamT&) = delete;

  int FoundEOF() override { return endOfFile; }
  // Bounds every later receive; (0, 0) removes the bound.
  void SetTimeOut(long seconds, long microseconds) override {
    UnsetTimeOut();
    if (seconds != 0 || microseconds != 0) {
      timeout = new ACE_Time_Value(seconds, microseconds);   // normalised by ACE
    }
  }
  void UnsetTimeOut() override {
    delete timeout;
    timeout = nullptr;
  }
  Stream* GetStream() const { return stream; }

protected:
  int read(void* buffer, unsigned long long length) override;
  // The chunked receive loop: the bytes received, 0 when the peer closed
  // the connection, -1 on an error.
  long long AtomicRead(void* buffer, unsigned long long length);

  Stream* stream;
  bool ownsStream;
  int endOfFile;
  ACE_Time_Value* timeout;
};

template <class Stream>
std::atomic<int> Conn_iHandleStreamT<Stream>::ChunkSize{262144};

template <class Stream>
int Conn_iHandleStreamT<Stream>::read(void* buffer, unsigned long long length) {
  typedef Conn_HandleStreamNames<Stream> N;
  if (endOfFile)
    conn_log::write("src/Conn/Conn_HandleStream", 4, N::read,
                            "Trying to read from a disconnected (EOF) socket. Note: this probably not a problem in "
                            "conn, it usually happens when the requested service had an error or due to network "
                            "problems.");
  if (length == 0) return 0;
  long long r = AtomicRead(buffer, length);
  if (r >= 0 && static_cast<unsigned long long>(r) == length) return 0;
  int e = conn_handle_stream::last_error();
  if (r == 0 || (r == -1 && e == ECONNRESET)) {
    endOfFile = 1;
    conn_log::write("src/Conn/Conn_HandleStream", 6, N::read, "Disconnected socket");
    return -1;
  }
  if (r == -1) {
    conn_log::write_os("src/Conn/Conn_HandleStream", 3, N::read, e, "Reading from handle");
    return -1;
  }
  conn_log::write("src/Conn/Conn_HandleStream", 4, N::read, "Partial read, read %llu bytes, errno=%d", static_cast<unsigned long long>(r), e);
  return -1;
}

template <class Stream>
long long Conn_iHandleStreamT<Stream>::AtomicRead(void* buffer, unsigned long long length) {
  typedef Conn_HandleStreamNames<Stream> N;
  int chunk = ChunkSize.load(std::memory_order_relaxed);
  const unsigned int barrier = m_Barrier.load(std::memory_order_relaxed);
  unsigned long long total = 0;
  int retries = 0;
  char* pos = static_cast<char*>(buffer);
  char* const end = pos + length;
  const bool timed = length > barrier;
  std::chrono::steady_clock::time_point start;
  if (timed) start = std::chrono::steady_clock::now();

  while (pos < end) {
    unsigned long long missing = static_cast<unsigned long long>(end - pos);
    size_t request = missing < static_cast<unsigned long long>(chunk) ? static_cast<size_t>(missing)
                                                                        : static_cast<size_t>(chunk);
    if (conn_log::on(7)) conn_log::write("src/Conn/Conn_HandleStream", 7, N::atomicRead, "BasicRead of size%zu", request);
    size_t bytes = 0;
    ssize_t rc = Conn_StreamRecv<Stream>::recv_n(stream, pos, request, timeout, &bytes);
    int e = rc < 0 ? conn_handle_stream::last_error() : 0;
    if (rc == -1) conn_log::write("src/Conn/Conn_HandleStream", 4, N::atomicRead, "Reading from socket, bytes read=%zu,err=%d", bytes, e);
    if (conn_log::on(6)) {
      conn_log::write("src/Conn/Conn_HandleStream", 6, N::atomicRead, "AtomicRead: to read=%zu,read=%zu,rc=%zd", request, bytes, rc);
      conn_log::write("src/Conn/Conn_HandleStream", 7, N::atomicRead, "Received rc %zd from AtomicRead, read %zu bytes, ChunkSize is %d", rc,
                              bytes, chunk);
    }
    total += bytes;
    pos += bytes;
    if (rc == static_cast<ssize_t>(request)) continue;
    if (rc >= 0) {
      if (bytes != 0) continue;
      return 0;   // the peer closed the connection
    }
    if (e == EINTR) {
      continue;   // a signal: receive again (a time-out still ends the read)
    } else if (e == ENOBUFS) {
      if (chunk > 8196) {
        conn_log::write("src/Conn/Conn_HandleStream", 5, N::atomicRead, "ENOBUFS error, reduced Chunk Size to %d", chunk);
        chunk /= 2;
        ChunkSize.store(chunk, std::memory_order_relaxed);
      } else {
        ++retries;
      }
    } else {
      errno = e;
      return rc;
    }
    if (retries >= 3) return -1;
  }
  if (total <= barrier) return static_cast<long long>(total);
  conn_log::write("src/Conn/Conn_HandleStream", 6, N::atomicRead, "Calling UpdateConnectionSpeed <len=%llu> <barrier=%u>", total, barrier);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  conn_handle_stream::report_speed(ms, total);
  return static_cast<long long>(total);
}

// Plain TCP input stream.
typedef Conn_iHandleStreamT<ACE_SOCK_Stream> Conn_iSockStream;

#endif
