// Input streams over a connection.
//
// Conn_iHandleStream is the type a session hands to its reader; socket and
// TLS streams implement it through Conn_iHandleStreamT<transport>, and so
// does the memory session's stream. The template recognises a closed
// connection (FoundEOF() then stays 1), shrinks the chunk size of its
// transport type when the system runs out of socket buffers, and times
// reads longer than the barrier to feed the connection speed estimate
// (Conn_Interface).
//
// Sockets and TLS read ahead: the stream keeps a window (GetReadAheadSize(),
// 64 KiB unless set) that one receive fills with whatever has arrived, and
// serves every Read from it, so a small form costs one receive instead of
// one per item. A fill waits only while the window holds fewer bytes than
// the current read needs, never for more. A read longer than the window
// takes the buffered bytes and receives the rest straight into the
// caller's memory, in chunks of at most ChunkSize. The window's memory is
// taken once a receive has brought bytes and given back (to a small pool)
// as soon as it is drained, so a stream waiting for its peer holds none.
#ifndef CONN_IHANDLESTREAM_H
#define CONN_IHANDLESTREAM_H

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <ace/SOCK_Stream.h>
#include <ace/Time_Value.h>

#include "Conn/Conn_Stream.h"
#include "Conn/Conn_TemplateLog.h"

namespace conn_handle_stream {
struct ReadAhead;
}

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
  // The read-ahead window of the socket and TLS streams made from now on
  // (process-wide): 0 turns read-ahead off (every read is received exactly);
  // other sizes are raised to at least 256 bytes.
  static void SetReadAheadSize(unsigned int bytes);
  static unsigned int GetReadAheadSize();
  static constexpr unsigned int kDefaultReadAheadSize = 65536;

protected:
  friend struct conn_handle_stream::ReadAhead;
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
// A transport with `kReadAhead` also has recv_some: one receive of at most
// `n` bytes of whatever has arrived, waiting (at most `timeout` per wait,
// null: no bound) only while nothing has; the bytes, 0 when the peer
// closed, -1 with errno (ETIME when the time-out passed).
template <class Stream>
struct Conn_StreamRecv {
  static constexpr bool kReadAhead = false;
  static ssize_t recv_n(Stream* s, void* buf, size_t n, const ACE_Time_Value* timeout, size_t* bytes) {
    return s->recv_n(buf, n, 0, timeout, bytes);
  }
  static ssize_t recv_some(Stream*, void*, size_t, const ACE_Time_Value*) {
    errno = ENOTSUP;
    return -1;
  }
};

// Helpers of the templates, compiled once in the library.
namespace conn_handle_stream {
// One receive on the socket `fd` as recv_some describes (poll to wait).
ssize_t recv_fd(int fd, void* buf, size_t n, const ACE_Time_Value* timeout);

// The bytes a stream has received ahead of its reads. buf[pos, end) are
// the bytes not yet served; `cap` is 0 when the stream reads exactly.
// `fill` (the stream's) receives until at least `need` bytes are buffered.
// What arrives while nothing is buffered goes to `small` when it fits (a
// small form, the usual case, takes no window from the pool), else to a
// window of `cap` bytes.
struct ReadAhead {
  static constexpr size_t kSmall = 512;
  unsigned char* buf = nullptr;
  size_t pos = 0;
  size_t end = 0;
  size_t cap = 0;
  size_t size = 0;   // of the block behind buf (at least cap, or kSmall for `small`)
  int (*fill)(void* owner, size_t need) = nullptr;
  void* owner = nullptr;
  unsigned char small[kSmall];

  ReadAhead() = default;
  ReadAhead(const ReadAhead&) = delete;   // buf may point into the object itself
  ReadAhead& operator=(const ReadAhead&) = delete;

  size_t buffered() const { return end - pos; }
  // `n` (at most cap) contiguous bytes in place, valid until the next call;
  // null when the stream failed.
  const unsigned char* view(size_t n) {
    if (end - pos >= n) return buf + pos;
    return fill(owner, n) == 0 ? buf + pos : nullptr;
  }
  // Serves `n` viewed bytes (counted in the process-wide total).
  void consume(size_t n) {
    pos += n;
    Conn_iHandleStream::m_iTotalBytesRead.fetch_add(static_cast<long long>(n), std::memory_order_relaxed);
    if (pos == end) release();
  }
  // Serves `n` buffered bytes left in place for the caller: counted, but
  // the memory stays until the next use of the window.
  void advance(size_t n) {
    pos += n;
    Conn_iHandleStream::m_iTotalBytesRead.fetch_add(static_cast<long long>(n), std::memory_order_relaxed);
  }
  // Moves up to `n` buffered bytes to `to`; how many (not counted).
  size_t take(void* to, size_t n);
  // Puts `n` bytes in front of what is buffered. 0, or -1 without memory.
  int prepend(const void* data, size_t n);
  // Room for `n` more bytes after `end` (the unserved bytes moved to the
  // front when needed); false without memory.
  bool make_room(size_t n);
  // With nothing held: room for `n` bytes, in `small` when they fit.
  bool hold(size_t n);
  // Gives the memory back when nothing is buffered.
  void release();
  ~ReadAhead();
};

// The read-ahead of `in` when it is a socket or TLS stream of this
// library that reads ahead or holds bytes read ahead, else null.
ReadAhead* read_ahead_of(Conn_iStream* in);
// The window of any socket or TLS stream of this library, also of one that
// reads nothing ahead (to give it bytes a dropped stream had read), else null.
ReadAhead* window_of(Conn_iStream* in);

// Reports a timed read to Conn_Interface.
void report_speed(double milliseconds, unsigned long long length);
// The error number of the last failed call.
inline int last_error() { return errno; }
// Bounds one send loop on the socket `fd` by the socket's send time-out
// (SO_SNDTIMEO; unset: no bound): a send that makes no progress that long
// fails. Made when the loop starts; told of each piece that went out.
class SendWait {
public:
  explicit SendWait(int fd) : fd_(fd), last_(std::chrono::steady_clock::now()) {}
  void progress() { last_ = std::chrono::steady_clock::now(); }
  // After a send found the socket full or was cut short: true to send again
  // (the socket takes bytes again, or a blocking send came back before the
  // time-out, as a signal makes it), false with errno (ETIMEDOUT, or the
  // socket's error) when the send cannot go on.
  bool again();

private:
  int fd_;
  std::chrono::steady_clock::time_point last_;
};
}  // namespace conn_handle_stream

// Plain TCP: reads ahead, waits with poll.
template <>
struct Conn_StreamRecv<ACE_SOCK_Stream> {
  static constexpr bool kReadAhead = true;
  static ssize_t recv_n(ACE_SOCK_Stream* s, void* buf, size_t n, const ACE_Time_Value* timeout, size_t* bytes) {
    return s->recv_n(buf, n, 0, timeout, bytes);
  }
  static ssize_t recv_some(ACE_SOCK_Stream* s, void* buf, size_t n, const ACE_Time_Value* timeout) {
    return conn_handle_stream::recv_fd(s->get_handle(), buf, n, timeout);
  }
};

template <class Stream>
class Conn_iHandleStreamT : public Conn_iHandleStream {
public:
  // Largest receive of one call, shared by every stream of this transport
  // type; halved (down to 8192) when the system runs out of buffers.
  static std::atomic<int> ChunkSize;

  // Reads from `stream`, which must stay connected while the stream is
  // used; with `ownsStream` the destructor deletes it.
  explicit Conn_iHandleStreamT(Stream* stream_, bool ownsStream_ = false)
      : stream(stream_), ownsStream(ownsStream_), endOfFile(0), timeout(nullptr) {
    if (Conn_StreamRecv<Stream>::kReadAhead) {
      ahead.cap = GetReadAheadSize();
      ahead.fill = &Conn_iHandleStreamT::fill_thunk;
      ahead.owner = this;
    }
  }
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
  // The bytes received but not yet read (the library's own readers and
  // session switches use it; nobody else should need to).
  conn_handle_stream::ReadAhead& ReadAheadWindow() { return ahead; }
  // Reads exactly what is asked from now on, nothing ahead: for a stream
  // that hands the socket on after its reads. Call before the first read.
  void ReadNothingAhead() {
    if (ahead.buffered() == 0) {
      ahead.release();
      ahead.cap = 0;
    }
  }

protected:
  int read(void* buffer, unsigned long long length) override;
  // The chunked receive loop: the bytes received, 0 when the peer closed
  // the connection, -1 on an error.
  long long AtomicRead(void* buffer, unsigned long long length);
  // Receives into the window until it holds `need` bytes (at most its
  // size): 0, or -1 as read fails (end of file marked, the error logged).
  // `warnEof`: log a read after the end of file, as read does.
  int fill(size_t need, bool warnEof);
  static int fill_thunk(void* self, size_t need) { return static_cast<Conn_iHandleStreamT*>(self)->fill(need, true); }
  void warn_eof();
  int no_window();

  Stream* stream;
  bool ownsStream;
  int endOfFile;
  ACE_Time_Value* timeout;
  conn_handle_stream::ReadAhead ahead;
};

template <class Stream>
std::atomic<int> Conn_iHandleStreamT<Stream>::ChunkSize{262144};

template <class Stream>
int Conn_iHandleStreamT<Stream>::read(void* buffer, unsigned long long length) {
  typedef Conn_HandleStreamNames<Stream> N;
  if (endOfFile && length > ahead.buffered()) warn_eof();
  if (length == 0) return 0;
  if (ahead.cap != 0 && length < ahead.cap) {
    // A read shorter than the window comes through it whole; the bytes
    // buffered stay the stream's next ones when the fill fails.
    if (fill(static_cast<size_t>(length), false) != 0) return -1;
    ahead.take(buffer, static_cast<size_t>(length));
    return 0;
  }
  if (ahead.buffered() != 0) {
    // A longer one (or one from a stream that reads nothing ahead but was
    // given a dropped stream's bytes): the buffered bytes first, the rest
    // straight into the caller's memory.
    size_t got = ahead.take(buffer, length < ahead.buffered() ? static_cast<size_t>(length) : ahead.buffered());
    buffer = static_cast<char*>(buffer) + got;
    length -= got;
    if (length == 0) return 0;
  }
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

template <class Stream>
void Conn_iHandleStreamT<Stream>::warn_eof() {
  conn_log::write("src/Conn/Conn_HandleStream", 4, Conn_HandleStreamNames<Stream>::read,
                  "Trying to read from a disconnected (EOF) socket. Note: this probably not a problem in "
                  "conn, it usually happens when the requested service had an error or due to network "
                  "problems.");
}

template <class Stream>
int Conn_iHandleStreamT<Stream>::no_window() {
  conn_log::write("src/Conn/Conn_HandleStream", 3, Conn_HandleStreamNames<Stream>::read,
                  "Cannot allocate the read-ahead window of %zu bytes", ahead.cap);
  errno = ENOMEM;
  return -1;
}

template <class Stream>
int Conn_iHandleStreamT<Stream>::fill(size_t need, bool warnEof) {
  typedef Conn_HandleStreamNames<Stream> N;
  if (ahead.end - ahead.pos >= need) return 0;
  if (warnEof && endOfFile) warn_eof();
  ahead.release();   // a drained window is not held while the stream waits
  if (ahead.buf && !ahead.make_room(need - (ahead.end - ahead.pos))) return no_window();
  int chunk = ChunkSize.load(std::memory_order_relaxed);
  int retries = 0;
  // With no window held the receive goes here first: a stream that waits
  // for its peer holds no window; one is taken once bytes have come.
  unsigned char first[2048];
  while (ahead.end - ahead.pos < need) {
    const bool held = ahead.buf != nullptr;
    unsigned char* to = held ? ahead.buf + ahead.end : first;
    size_t request = held ? ahead.size - ahead.end : sizeof first;
    if (request > static_cast<size_t>(chunk)) request = static_cast<size_t>(chunk);
    if (conn_log::on(7)) conn_log::write("src/Conn/Conn_HandleStream", 7, N::atomicRead, "BasicRead of size%zu", request);
    ssize_t rc = Conn_StreamRecv<Stream>::recv_some(stream, to, request, timeout);
    int e = rc < 0 ? conn_handle_stream::last_error() : 0;
    size_t bytes = rc > 0 ? static_cast<size_t>(rc) : 0;
    if (rc == -1) conn_log::write("src/Conn/Conn_HandleStream", 4, N::atomicRead, "Reading from socket, bytes read=%zu,err=%d", bytes, e);
    if (conn_log::on(6)) {
      conn_log::write("src/Conn/Conn_HandleStream", 6, N::atomicRead, "AtomicRead: to read=%zu,read=%zu,rc=%zd", request, bytes, rc);
      conn_log::write("src/Conn/Conn_HandleStream", 7, N::atomicRead, "Received rc %zd from AtomicRead, read %zu bytes, ChunkSize is %d", rc,
                              bytes, chunk);
    }
    if (rc > 0) {
      if (!held) {
        if (!ahead.hold(need > bytes ? need : bytes)) return no_window();
        std::memcpy(ahead.buf, first, bytes);
      }
      ahead.end += bytes;
      continue;
    }
    if (rc == 0 || e == ECONNRESET) {
      endOfFile = 1;
      conn_log::write("src/Conn/Conn_HandleStream", 6, N::read, "Disconnected socket");
      ahead.release();
      errno = rc == 0 ? 0 : e;
      return -1;
    }
    if (e == EINTR) continue;   // a signal: receive again (a time-out still ends the read)
    if (e == ENOBUFS) {
      if (chunk > 8196) {
        conn_log::write("src/Conn/Conn_HandleStream", 5, N::atomicRead, "ENOBUFS error, reduced Chunk Size to %d", chunk);
        chunk /= 2;
        ChunkSize.store(chunk, std::memory_order_relaxed);
      } else if (++retries >= 3) {
        conn_log::write_os("src/Conn/Conn_HandleStream", 3, N::read, e, "Reading from handle");
        ahead.release();
        errno = e;
        return -1;
      }
      continue;
    }
    conn_log::write_os("src/Conn/Conn_HandleStream", 3, N::read, e, "Reading from handle");
    ahead.release();   // kept when bytes are buffered: they are the stream's next bytes
    errno = e;
    return -1;
  }
  return 0;
}

// Plain TCP input stream.
typedef Conn_iHandleStreamT<ACE_SOCK_Stream> Conn_iSockStream;

#endif
