// Buffered output over a connection: the output stream sessions use by
// default.
//
// Blocks are gathered in a table of at most 64 entries and sent with one
// gather send when the form is flushed or the table grows too large. Blocks
// of up to 1000 bytes are copied into reusable 8192-byte pool buffers, so
// many small elements travel in few entries; larger blocks are referred to
// (CONN_DATA_ASSIGN), adopted (CONN_DATA_OWN) or copied once
// (CONN_DATA_DONT_OWN). The form writer encodes small elements straight
// into the pool buffers (the room at the end of the last one, or
// reserve/commit; internal to the library), with the same bytes, entries
// and flush points as writing them. In blocking mode Flush sends everything; in
// non-blocking mode NonBlockFlush sends what the socket takes and the next
// flush, blocking or not, resumes at the first unsent byte.
#ifndef CONN_OHANDLEBUFFEREDSTREAM_H
#define CONN_OHANDLEBUFFEREDSTREAM_H

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/uio.h>
#include <vector>

#include "Conn/Conn_oHandleStream.h"

// Gather sends of one transport type.
//   send_all: sends `total` bytes of the entries, waiting while the socket
//             is full; 0 when all went out, -1 otherwise.
//   send_some: one send of what the socket takes now; the bytes sent, or -1
//              with errno (EAGAIN when it would block).
template <class Stream>
struct Conn_GatherSend;

template <>
struct Conn_GatherSend<ACE_SOCK_Stream> {
  static int send_all(ACE_SOCK_Stream* s, iovec* entries, int count, unsigned long long total);
  static long long send_some(ACE_SOCK_Stream* s, iovec* entries, int count, unsigned long long total);
};

// The free end of a buffered stream's last pool buffer (or of its spare
// pool buffer, as the table's next entry), which the form writer fills
// with small items without a call: `data` is that buffer, `size` its fill
// level, and an item of n bytes fits while n <= limit - size. The limit
// also stops short of the point where a blocking stream must send, so an
// item that fits never needs the flush test. All zero while closed.
struct Conn_PoolRoom {
  unsigned char* data = nullptr;
  size_t size = 0;
  size_t limit = 0;
};

template <class Stream>
class Conn_oHandleBufferedStream : public Conn_oHandleStreamT<Stream> {
  typedef Conn_oHandleStreamT<Stream> Base;

public:
  static const int kMaxEntries = 64;
  static const unsigned long long kSmallBlock = 1000;
  static const unsigned long long kPoolBufferSize = 8192;
  static const int kDefaultFlushThreshold = 65536;

  explicit Conn_oHandleBufferedStream(Stream* stream_, bool ownsStream_ = false) : Base(stream_, ownsStream_) {
    this->flushThreshold = kDefaultFlushThreshold;
    std::memset(entries, 0, sizeof entries);
    for (int i = 0; i < kMaxEntries; ++i) {
      releaseBlock[i] = nullptr;
      releaseInstead[i] = nullptr;
      poolBase[i] = nullptr;
      poolUsed[i] = 0;
    }
  }
  // Sends what is still buffered, then releases the pool.
  ~Conn_oHandleBufferedStream() override {
    Flush();   // hands every pool buffer in use back
    settle_room();   // and the spare one the room holds
    std::free(spareBuffer);
    for (char* b : bufferPool) std::free(b);
  }

  // Sends every unsent byte, waiting for the socket; then clears the table
  // (also after a failure: the connection is then broken).
  int Flush() override;
  // One send of what the socket takes now. 0 with `done` true when the
  // table is empty afterwards; 0 with `done` false when bytes remain (sent
  // partly, or the socket would block: `*error` is then EAGAIN); -1 on a
  // failure, with the error in `*error` and the table kept.
  int NonBlockFlush(bool& done, int* error) override;

  // Both count the bytes the writer has put in the room.
  int GetEntryCount() const { return entryCount + (roomFresh && room.size > 0 ? 1 : 0); }
  unsigned long long GetPendingLength() const { return totalLength + (room.size - roomStart); }

  void SetSendPacketSize(int size) override {
    settle_room();
    Base::SetSendPacketSize(size);
    open_room();
  }
  void SetBlocking(bool nonBlocking) override {
    settle_room();
    Base::SetBlocking(nonBlocking);
    open_room();
  }
  void SetFlushThreshold(int bytes) override {
    settle_room();
    Base::SetFlushThreshold(bytes);
    open_room();
  }

protected:
  int write(void* data, unsigned long long length, CONN_DATA_OWNERSHIP ownership, void* freePointer) override;

private:
  // The form writer encodes small elements straight into the pool buffers:
  // reserve(n) gives room for n <= kSmallBlock contiguous bytes at the end
  // of the last pool buffer, or at the start of a fresh one (null when the
  // table is full or no buffer can be had: Write then reports it);
  // commit(n) adds the n bytes written there, as Write would have.
  friend class Conn_FormWriter;
  unsigned char* reserve(size_t n);
  int commit(size_t n);
  // commit without the level-5 line, for a writer that knows detailed
  // logging is off for its form.
  int commit_quiet(size_t n);
  bool must_flush() const;
  // The room: while it is open the writer's bytes in it are not yet in the
  // table; settle_room adds them (poolUsed, the entry, totalLength; the
  // spare buffer as a new entry) and closes it, open_room settles and
  // opens it again on the table as it is now: the end of its last pool
  // buffer, else the spare buffer as the next entry. Every member that
  // reads or changes the table settles first and opens again when done.
  void settle_room();
  void open_room();
  // Bytes the writer put in the room count in the process-wide total as
  // they are written, as Write counts them.
  static void count_in_room(size_t n) { Base::m_iTotalBytesWritten.fetch_add(static_cast<long long>(n), std::memory_order_relaxed); }
  char* take_pool_buffer();
  void give_pool_buffer(char* b);
  // write and NonBlockFlush on the settled table.
  int add_block(void* data, unsigned long long length, CONN_DATA_OWNERSHIP ownership, void* freePointer);
  int send_some(bool& done, int* error);
  // Flush when everything is in the room on the spare buffer.
  int flush_room();
  int write_iovecs();
  void destroy_iovecs();
  static const char* fn(const char* op);

  iovec entries[kMaxEntries];
  void* releaseBlock[kMaxEntries];
  void* releaseInstead[kMaxEntries];
  // Pool buffer of an entry (every buffer in use is one entry's) and the
  // bytes it holds (its fill level, which a partial send does not change).
  char* poolBase[kMaxEntries];
  size_t poolUsed[kMaxEntries];
  // Free pool buffers: the one a small form uses again and again, then the
  // rest.
  char* spareBuffer = nullptr;
  std::vector<char*> bufferPool;
  int entryCount = 0;
  unsigned long long totalLength = 0;   // bytes of the entries from firstUnsent on
  int firstUnsent = 0;
  // The room (all zero while closed), its fill level when opened, and
  // whether it is on the spare buffer rather than the table's last entry.
  Conn_PoolRoom room;
  size_t roomStart = 0;
  bool roomFresh = false;
};

// ==== implementation ====

template <class Stream>
const char* Conn_oHandleBufferedStream<Stream>::fn(const char* op) {
  return op;
}

template <class Stream>
char* Conn_oHandleBufferedStream<Stream>::take_pool_buffer() {
  char* b;
  if (spareBuffer) {
    b = spareBuffer;
    spareBuffer = nullptr;
  } else if (!bufferPool.empty()) {
    b = bufferPool.back();
    bufferPool.pop_back();
  } else {
    b = static_cast<char*>(std::malloc(kPoolBufferSize));
    if (!b) return nullptr;
    if (conn_log::on(7))
      conn_log::write("src/Conn/Conn_oHandleBufferedStream", 7, "Conn_oHandleBufferedStream::write", "allocating new buffer, iovec index<%d> pointer <%p>",
                              entryCount, static_cast<void*>(b));
  }
  return b;
}

template <class Stream>
void Conn_oHandleBufferedStream<Stream>::give_pool_buffer(char* b) {
  if (!spareBuffer) spareBuffer = b;
  else bufferPool.push_back(b);
}

template <class Stream>
int Conn_oHandleBufferedStream<Stream>::write(void* data, unsigned long long length, CONN_DATA_OWNERSHIP ownership,
                                              void* freePointer) {
  settle_room();
  const int rc = add_block(data, length, ownership, freePointer);
  open_room();
  return rc;
}

template <class Stream>
int Conn_oHandleBufferedStream<Stream>::add_block(void* data, unsigned long long length, CONN_DATA_OWNERSHIP ownership,
                                                  void* freePointer) {
  static const char* F = "Conn_oHandleBufferedStream::write";
  if (conn_log::on(5))
    conn_log::write("src/Conn/Conn_oHandleBufferedStream", 5, F, "write buffer of length %llu own flag is <%d>", length, static_cast<int>(ownership));
  // A handed-over block is released on these paths too: the caller
  // gave it away whatever the outcome.
  if (length == 0) {
    conn_log::write("src/Conn/Conn_oHandleBufferedStream", 6, F, "nothing to write skip");
    Conn_ReleaseOwned(data, ownership, freePointer);
    return 0;
  }
  if (!data) {
    conn_log::write("src/Conn/Conn_oHandleBufferedStream", 3, F, "write of %llu bytes from a null block refused", length);
    Conn_ReleaseOwned(data, ownership, freePointer);
    return -1;
  }
  const bool small = length <= kSmallBlock;
  int last = entryCount - 1;
  bool append = small && entryCount > 0 && last >= firstUnsent && poolBase[last] &&
                poolUsed[last] + length <= kPoolBufferSize;
  if (!append && entryCount == kMaxEntries && this->blocking) {
    // A table filled while the stream was non-blocking: a blocking stream
    // sends it before it takes the block, as it does at 64 entries.
    conn_log::write("src/Conn/Conn_oHandleBufferedStream", 6, F, "Write: Too many iovecs or data to write, inefficient, flushing");
    const int rc = write_iovecs();
    destroy_iovecs();
    if (rc != 0) {
      Conn_ReleaseOwned(data, ownership, freePointer);
      return rc;
    }
  }
  if (!append && entryCount == kMaxEntries) {
    // Only reachable in non-blocking mode.
    conn_log::write("src/Conn/Conn_oHandleBufferedStream", 3, F, "Write: Too many iovecs or data to write on a non blocking socket");
    Conn_ReleaseOwned(data, ownership, freePointer);
    return -1;
  }
  if (append) {
    std::memcpy(poolBase[last] + poolUsed[last], data, static_cast<size_t>(length));
    poolUsed[last] += static_cast<size_t>(length);
    entries[last].iov_len += static_cast<size_t>(length);
    Conn_ReleaseOwned(data, ownership, freePointer);
  } else {
    int i = entryCount;
    bool copyToPool = small || (ownership == CONN_DATA_DONT_OWN && length <= kPoolBufferSize);
    if (copyToPool) {
      if (!small && conn_log::on(5))
        conn_log::write("src/Conn/Conn_oHandleBufferedStream", 5, F, "In write, inefficient copy of <%llu> bytes, using don't own flag ", length);
      char* b = take_pool_buffer();
      if (!b) {
        conn_log::write("src/Conn/Conn_oHandleBufferedStream", 3, F, "cannot allocate a pool buffer");
        Conn_ReleaseOwned(data, ownership, freePointer);
        return -1;
      }
      std::memcpy(b, data, static_cast<size_t>(length));
      poolBase[i] = b;
      poolUsed[i] = static_cast<size_t>(length);
      entries[i].iov_base = b;
      Conn_ReleaseOwned(data, ownership, freePointer);
    } else if (ownership == CONN_DATA_OWN) {
      entries[i].iov_base = data;
      releaseBlock[i] = data;
      releaseInstead[i] = freePointer;
    } else if (ownership == CONN_DATA_DONT_OWN) {
      if (conn_log::on(5))
        conn_log::write("src/Conn/Conn_oHandleBufferedStream", 5, F, "In write, inefficient copy of <%llu> bytes, using don't own flag ", length);
      void* copy = std::malloc(static_cast<size_t>(length));
      if (!copy) {
        conn_log::write("src/Conn/Conn_oHandleBufferedStream", 3, F, "cannot allocate %llu bytes for a copy", length);
        return -1;
      }
      std::memcpy(copy, data, static_cast<size_t>(length));
      entries[i].iov_base = copy;
      releaseBlock[i] = copy;
    } else {
      entries[i].iov_base = data;   // the caller keeps it valid until the flush
    }
    entries[i].iov_len = static_cast<size_t>(length);
    ++entryCount;
  }
  totalLength += length;
  if (!must_flush()) return 0;
  conn_log::write("src/Conn/Conn_oHandleBufferedStream", 6, F, "Write: Too many iovecs or data to write, inefficient, flushing");
  return Flush();
}

// In blocking mode the table is sent once it is full or holds enough bytes.
template <class Stream>
inline bool Conn_oHandleBufferedStream<Stream>::must_flush() const {
  if (!this->blocking) return false;
  return entryCount == kMaxEntries ||
         (this->packetSize != 0 && totalLength > 2ull * static_cast<unsigned long long>(this->packetSize)) ||
         (this->packetSize == 0 && totalLength >= static_cast<unsigned long long>(this->flushThreshold));
}

template <class Stream>
inline void Conn_oHandleBufferedStream<Stream>::settle_room() {
  if (!room.data) return;
  const size_t added = room.size - roomStart;
  char* b = reinterpret_cast<char*>(room.data);
  if (roomFresh) {
    // The spare buffer becomes the table's next entry once it holds bytes.
    if (added) {
      const int i = entryCount++;
      poolBase[i] = b;
      poolUsed[i] = added;
      entries[i].iov_base = b;
      entries[i].iov_len = added;
    } else {
      give_pool_buffer(b);
    }
  } else {
    const int last = entryCount - 1;
    poolUsed[last] += added;
    entries[last].iov_len += added;
  }
  totalLength += added;
  room = Conn_PoolRoom();
  roomStart = 0;
  roomFresh = false;
}

template <class Stream>
void Conn_oHandleBufferedStream<Stream>::open_room() {
  settle_room();
  const int last = entryCount - 1;
  const bool onLast = last >= firstUnsent && poolBase[last];
  // Without a pool buffer at the end, the spare one (never a new
  // allocation) while the table has an entry free for it.
  if (!onLast && (!spareBuffer || entryCount == kMaxEntries)) return;
  const size_t used = onLast ? poolUsed[last] : 0;
  // What the table takes before must_flush() would hold, mirroring it.
  unsigned long long left = kPoolBufferSize - used;
  if (this->blocking) {
    unsigned long long before;
    if (entryCount + (onLast ? 0 : 1) >= kMaxEntries) {
      before = 0;
    } else if (this->packetSize != 0) {
      const unsigned long long most = 2ull * static_cast<unsigned long long>(this->packetSize);
      before = totalLength < most ? most - totalLength : 0;
    } else {
      const unsigned long long threshold = static_cast<unsigned long long>(this->flushThreshold);
      before = totalLength < threshold ? threshold - 1 - totalLength : 0;
    }
    if (before < left) left = before;
  }
  if (left == 0) return;
  if (onLast) {
    room.data = reinterpret_cast<unsigned char*>(poolBase[last]);
  } else {
    room.data = reinterpret_cast<unsigned char*>(take_pool_buffer());
    roomFresh = true;
  }
  roomStart = used;
  room.size = used;
  room.limit = used + static_cast<size_t>(left);
}

template <class Stream>
inline unsigned char* Conn_oHandleBufferedStream<Stream>::reserve(size_t n) {
  settle_room();
  const int last = entryCount - 1;
  if (last >= firstUnsent && poolBase[last] && poolUsed[last] + n <= kPoolBufferSize)
    return reinterpret_cast<unsigned char*>(poolBase[last] + poolUsed[last]);
  if (entryCount == kMaxEntries) return nullptr;
  char* b = take_pool_buffer();
  if (!b) return nullptr;
  const int i = entryCount++;
  poolBase[i] = b;
  poolUsed[i] = 0;
  entries[i].iov_base = b;
  entries[i].iov_len = 0;
  return reinterpret_cast<unsigned char*>(b);
}

template <class Stream>
inline int Conn_oHandleBufferedStream<Stream>::commit(size_t n) {
  if (conn_log::on(5))
    conn_log::write("src/Conn/Conn_oHandleBufferedStream", 5, "Conn_oHandleBufferedStream::write",
                    "write buffer of length %llu own flag is <%d>", static_cast<unsigned long long>(n),
                    static_cast<int>(CONN_DATA_DONT_OWN));
  return commit_quiet(n);
}

template <class Stream>
inline int Conn_oHandleBufferedStream<Stream>::commit_quiet(size_t n) {
  const int last = entryCount - 1;
  poolUsed[last] += n;
  entries[last].iov_len += n;
  totalLength += n;
  int rc = 0;
  if (must_flush()) {
    conn_log::write("src/Conn/Conn_oHandleBufferedStream", 6, "Conn_oHandleBufferedStream::write",
                    "Write: Too many iovecs or data to write, inefficient, flushing");
    rc = Flush();
  }
  if (rc == 0) this->m_iTotalBytesWritten.fetch_add(static_cast<long long>(n), std::memory_order_relaxed);
  open_room();
  return rc;
}

template <class Stream>
int Conn_oHandleBufferedStream<Stream>::Flush() {
  // Every form ends here: the log calls cost only the level test.
  if (conn_log::on(6))
    conn_log::write("src/Conn/Conn_oHandleBufferedStream", 6, "Conn_oHandleBufferedStream::Flush", "Flush");
  // A small form: all of it in the room on the spare buffer, the table
  // empty. One send from there; the room stays open on it, empty again.
  if (roomFresh && entryCount == 0 && this->packetSize == 0) return flush_room();
  settle_room();
  int rc = 0;
  if (entryCount > firstUnsent) rc = write_iovecs();
  else if (conn_log::on(7))
    conn_log::write("src/Conn/Conn_oHandleBufferedStream", 7, "Conn_oHandleBufferedStream::Flush", "Nothing to flush");
  destroy_iovecs();
  open_room();
  return rc;
}

template <class Stream>
int Conn_oHandleBufferedStream<Stream>::flush_room() {
  const size_t n = room.size;
  if (n == 0) {
    if (conn_log::on(7))
      conn_log::write("src/Conn/Conn_oHandleBufferedStream", 7, "Conn_oHandleBufferedStream::Flush", "Nothing to flush");
    return 0;
  }
  if (conn_log::on(6))
    conn_log::write("src/Conn/Conn_oHandleBufferedStream", 6, "Conn_oHandleBufferedStream::write_iovecs",
                    "write, total size is %llu, iovecs# is %d, bufsize is %d", static_cast<unsigned long long>(n), 1,
                    this->packetSize);
  iovec one;
  one.iov_base = room.data;
  one.iov_len = n;
  room.size = 0;   // sent or not, the bytes are gone, as the table's are
  if (Conn_GatherSend<Stream>::send_all(this->stream, &one, 1, n) != 0) return -1;
  this->count_sent(static_cast<long long>(n));
  return 0;
}

template <class Stream>
int Conn_oHandleBufferedStream<Stream>::write_iovecs() {
  static const char* F = "Conn_oHandleBufferedStream::write_iovecs";
  int count = entryCount - firstUnsent;
  if (conn_log::on(6))
    conn_log::write("src/Conn/Conn_oHandleBufferedStream", 6, F, "write, total size is %llu, iovecs# is %d, bufsize is %d",
                    totalLength, count, this->packetSize);
  if (count <= 0) return 0;
  if (this->packetSize == 0) {
    if (Conn_GatherSend<Stream>::send_all(this->stream, entries + firstUnsent, count, totalLength) != 0) return -1;
    this->count_sent(static_cast<long long>(totalLength));
    return 0;
  }
  // Groups of at most packetSize bytes; an entry that does not fit whole is
  // split and its rest starts the next group.
  const size_t limit = static_cast<size_t>(this->packetSize);
  iovec group[kMaxEntries];
  int e = firstUnsent;
  size_t offset = 0;   // bytes of entries[e] already grouped
  while (e < entryCount) {
    int n = 0;
    size_t size = 0;
    conn_log::write("src/Conn/Conn_oHandleBufferedStream", 6, F, "In outer loop, location=%zu, iovec_index=%d", offset, e);
    while (e < entryCount && size < limit && n < kMaxEntries) {
      size_t left = entries[e].iov_len - offset;
      size_t take = left < limit - size ? left : limit - size;
      group[n].iov_base = static_cast<char*>(entries[e].iov_base) + offset;
      group[n].iov_len = take;
      ++n;
      size += take;
      conn_log::write("src/Conn/Conn_oHandleBufferedStream", 6, F, "In inner loop, current_output_size=%zu,output_iovec_index=%d", size, n);
      if (take == left) {
        ++e;
        offset = 0;
      } else {
        offset += take;
      }
    }
    if (Conn_GatherSend<Stream>::send_all(this->stream, group, n, size) != 0) return -1;
    this->count_sent(static_cast<long long>(size));
  }
  return 0;
}

template <class Stream>
int Conn_oHandleBufferedStream<Stream>::NonBlockFlush(bool& done, int* error) {
  settle_room();
  const int rc = send_some(done, error);
  open_room();
  return rc;
}

template <class Stream>
int Conn_oHandleBufferedStream<Stream>::send_some(bool& done, int* error) {
  static const char* F = "Conn_oHandleBufferedStream::NonBlockFlush";
  int count = entryCount - firstUnsent;
  conn_log::write("src/Conn/Conn_oHandleBufferedStream", 6, F, "NonBlockFlush: number of iovec <%d> , total bytes to write <%llu>", count, totalLength);
  done = true;
  if (count <= 0 || totalLength == 0) {
    destroy_iovecs();
    return 0;
  }
  long long n = Conn_GatherSend<Stream>::send_some(this->stream, entries + firstUnsent, count, totalLength);
  if (n > 0) this->count_sent(n);
  if (n > 0 && static_cast<unsigned long long>(n) < totalLength) {
    conn_log::write("src/Conn/Conn_oHandleBufferedStream", 5, F, "Wrote %lld of %llu bytes", n, totalLength);
    totalLength -= static_cast<unsigned long long>(n);
    done = false;
    size_t rest = static_cast<size_t>(n);
    while (rest > 0 && rest >= entries[firstUnsent].iov_len) {
      rest -= entries[firstUnsent].iov_len;
      ++firstUnsent;
    }
    if (rest > 0) {
      entries[firstUnsent].iov_base = static_cast<char*>(entries[firstUnsent].iov_base) + rest;
      entries[firstUnsent].iov_len -= rest;
    }
    return 0;
  }
  if (n > 0) {
    conn_log::write("src/Conn/Conn_oHandleBufferedStream", 7, F, "Flushed all data");
    destroy_iovecs();
    return 0;
  }
  int e = errno;
  if (error) *error = e;
  if (e == EAGAIN || e == EWOULDBLOCK) {
    conn_log::write("src/Conn/Conn_oHandleBufferedStream", 5, F,
                            "Got WOULDBLOCK, SSL3_WRITE_PENDING or EAGAIN. This means we couldn't flush data at this "
                            "time, but no error occured. Actual code = %d",
                            e);
    done = false;
    return 0;
  }
  conn_log::write("src/Conn/Conn_oHandleBufferedStream", 3, F, "Writing to socket failed err <%d>", e);
  done = false;
  return -1;
}

template <class Stream>
void Conn_oHandleBufferedStream<Stream>::destroy_iovecs() {
  for (int i = 0; i < entryCount; ++i) {
    if (releaseBlock[i]) std::free(releaseInstead[i] ? releaseInstead[i] : releaseBlock[i]);
    entries[i].iov_base = nullptr;
    entries[i].iov_len = 0;
    releaseBlock[i] = releaseInstead[i] = nullptr;
    if (poolBase[i]) give_pool_buffer(poolBase[i]);
    poolBase[i] = nullptr;
    poolUsed[i] = 0;
  }
  entryCount = 0;
  totalLength = 0;
  firstUnsent = 0;
}

typedef Conn_oHandleBufferedStream<ACE_SOCK_Stream> Conn_oSockBufferedStream;

#endif
