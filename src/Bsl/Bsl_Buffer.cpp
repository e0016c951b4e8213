/*
 * Enlarges the buffer's block by doubling, so needing 300 bytes from empty gives 512; failure
 * leaves data and capacity unchanged.
 */
#include "Bsl/Bsl_Buffer.h"

#include <cstdint>

bool Bsl_oBuffer::grow(size_t extra) {
  if (extra > SIZE_MAX - size_) return false;
  size_t need = size_ + extra;
  size_t cap = capacity_ ? capacity_ : 256;
  while (cap < need) cap = cap > SIZE_MAX / 2 ? need : cap * 2;
  void* next = std::realloc(data_, cap);
  if (!next) return false;
  data_ = static_cast<char*>(next);
  capacity_ = cap;
  return true;
}
