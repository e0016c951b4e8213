// Memory buffers under the memory streams.
//
// Bsl_iBuffer reads from the caller's bytes without copying them.
// Bsl_oBuffer is a growing output buffer whose storage comes from malloc;
// freeze() hands the storage out (the caller then releases it with free)
// and stops further writes.
#ifndef BSL_BUFFER_H
#define BSL_BUFFER_H

#include <cstddef>
#include <cstdlib>
#include <cstring>

class Bsl_iBuffer {
public:
  // A negative length or null data with a non-zero length makes a bad buffer.
  Bsl_iBuffer(const char* data, long long length)
      : data_(data), size_(length > 0 ? static_cast<size_t>(length) : 0),
        bad_(length < 0 || (data == nullptr && length > 0)) {}
  virtual ~Bsl_iBuffer() = default;

  // Copies up to `length` bytes; returns the number copied (gcount).
  size_t read(void* destination, size_t length) {
    if (bad_) return 0;
    size_t left = size_ - pos_;
    size_t n = length < left ? length : left;
    if (n) std::memcpy(destination, data_ + pos_, n);
    pos_ += n;
    if (n < length) eof_ = true;
    return n;
  }
  bool eof() const { return eof_; }
  bool bad() const { return bad_; }
  size_t tellg() const { return pos_; }
  size_t size() const { return size_; }
  size_t remaining() const { return size_ - pos_; }

private:
  const char* data_;
  size_t size_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool bad_;
};

class Bsl_oBuffer {
public:
  Bsl_oBuffer() = default;
  virtual ~Bsl_oBuffer() { if (!frozen_) std::free(data_); }
  Bsl_oBuffer(const Bsl_oBuffer&) = delete;
  Bsl_oBuffer& operator=(const Bsl_oBuffer&) = delete;

  // Appends `length` bytes; false when frozen, bad or out of memory
  // (the buffer is then bad and refuses later writes). The bytes may lie
  // in the buffer's own content (a part of it written again).
  bool write(const void* data, size_t length) {
    if (frozen_ || bad_) return false;
    if (length > capacity_ - size_) {
      // Growing may move the storage: find own bytes again afterwards.
      const char* from = static_cast<const char*>(data);
      bool own = data_ && from >= data_ && from < data_ + size_;
      size_t offset = own ? static_cast<size_t>(from - data_) : 0;
      if (!grow(length)) { bad_ = true; return false; }
      if (own) data = data_ + offset;
    }
    if (length) std::memcpy(data_ + size_, data, length);
    size_ += length;
    return true;
  }
  // Stops writes and hands the storage to the caller (null when nothing
  // was ever written); the buffer no longer releases it.
  char* freeze() { frozen_ = true; return data_; }
  bool frozen() const { return frozen_; }
  bool bad() const { return bad_; }
  size_t pcount() const { return size_; }
  const char* data() const { return data_; }
  // Forgets the content but keeps the storage, for reuse (not when frozen).
  void reset() { if (!frozen_) { size_ = 0; bad_ = false; } }

private:
  bool grow(size_t extra);

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool frozen_ = false;
  bool bad_ = false;
};

#endif
