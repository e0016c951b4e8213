// Block compression with zlib (deflate). One object per operation; the
// destructor releases the blocks the object still owns. All blocks come
// from malloc.
#ifndef BSL_COMPRESSION_H
#define BSL_COMPRESSION_H

#include <cstddef>

class Bsl_Compression {
public:
  // The largest ratio of uncompressed to compressed bytes that deflate can
  // produce; an announced uncompressed length beyond it is a lie.
  static constexpr unsigned long long kMaxExpansion = 1032;

  Bsl_Compression() = default;
  ~Bsl_Compression();
  Bsl_Compression(const Bsl_Compression&) = delete;
  Bsl_Compression& operator=(const Bsl_Compression&) = delete;

  // 0 on success, -1 on failure (bad arguments, out of memory, zlib error).
  int Compress(const void* data, unsigned long long length);
  void* GetCompressedData() const { return compressed_; }
  unsigned long long GetCompressedLength() const { return compressedLength_; }
  // Hands the compressed block to the caller (release with free) when `take` is true.
  void* GetOwnershipOfCompressedData(bool take);

  // Inflates exactly `uncompressedLength` bytes. -1 when the length is
  // beyond what `compressedLength` bytes can expand to, when allocation
  // fails, when the data is corrupt, or when zlib produces a different
  // number of bytes than announced.
  int Uncompress(const void* data, unsigned long long compressedLength, unsigned long long uncompressedLength);
  void* GetUncompressedData() const { return uncompressed_; }
  unsigned long long GetUncompressedLength() const { return uncompressedLength_; }
  void* GetOwnershipOfUncompressedData(bool take);

private:
  void* compressed_ = nullptr;
  unsigned long long compressedLength_ = 0;
  bool ownsCompressed_ = true;
  void* uncompressed_ = nullptr;
  unsigned long long uncompressedLength_ = 0;
  bool ownsUncompressed_ = true;
};

#endif
