/*
 * Compresses and expands whole blocks in memory with zlib, keeping the latest result of each
 * direction in its own malloc block. The next success in that direction or the destructor frees
 * it, unless the caller has taken it over; a failed call leaves it in place.
 */
#include "Bsl/Bsl_Compression.h"

#include <cstdlib>
#include <zlib.h>

Bsl_Compression::~Bsl_Compression() {
  if (ownsCompressed_) std::free(compressed_);
  if (ownsUncompressed_) std::free(uncompressed_);
}

int Bsl_Compression::Compress(const void* data, unsigned long long length) {
  if (!data && length) return -1;
  // Where uLong is 32 bits, the casts below would silently cut a longer input.
  if (length > static_cast<unsigned long long>(static_cast<uLong>(-1))) return -1;
  uLong bound = compressBound(static_cast<uLong>(length));
  void* out = std::malloc(bound ? bound : 1);
  if (!out) return -1;
  uLongf produced = bound;
  static const Bytef empty = 0;
  int rc = compress2(static_cast<Bytef*>(out), &produced, data ? static_cast<const Bytef*>(data) : &empty,
                     static_cast<uLong>(length), Z_DEFAULT_COMPRESSION);
  if (rc != Z_OK) {
    std::free(out);
    return -1;
  }
  // Released only after compressing, so the input may be the previous result itself.
  if (ownsCompressed_) std::free(compressed_);
  compressed_ = out;
  compressedLength_ = produced;
  ownsCompressed_ = true;
  return 0;
}

// After taking, the caller must free() the block; the pointer is still returned until a new result
// replaces it.
void* Bsl_Compression::GetOwnershipOfCompressedData(bool take) {
  if (take) ownsCompressed_ = false;
  return compressed_;
}

int Bsl_Compression::Uncompress(const void* data, unsigned long long compressedLength,
                                unsigned long long uncompressedLength) {
  if (!data || compressedLength == 0) return -1;
  // A deflate stream cannot expand beyond kMaxExpansion: refuse, before
  // allocating, any length above kMaxExpansion * compressedLength.
  if (uncompressedLength / kMaxExpansion + (uncompressedLength % kMaxExpansion != 0) > compressedLength)
    return -1;
  if (uncompressedLength > static_cast<unsigned long long>(static_cast<uLong>(-1)) ||
      compressedLength > static_cast<unsigned long long>(static_cast<uLong>(-1)))
    return -1;
  // malloc(0) may return null, which would pass for a failure.
  void* out = std::malloc(uncompressedLength ? uncompressedLength : 1);
  if (!out) return -1;
  uLongf produced = static_cast<uLongf>(uncompressedLength);
  int rc = uncompress(static_cast<Bytef*>(out), &produced, static_cast<const Bytef*>(data),
                      static_cast<uLong>(compressedLength));
  // Z_BUF_ERROR: the data expands beyond the announced length; a smaller
  // result: the announced length is wrong. Both are corrupt input.
  if (rc != Z_OK || produced != uncompressedLength) {
    std::free(out);
    return -1;
  }
  if (ownsUncompressed_) std::free(uncompressed_);
  uncompressed_ = out;
  uncompressedLength_ = produced;
  ownsUncompressed_ = true;
  return 0;
}

// Taking this block does not affect ownership of the compressed one.
void* Bsl_Compression::GetOwnershipOfUncompressedData(bool take) {
  if (take) ownsUncompressed_ = false;
  return uncompressed_;
}
