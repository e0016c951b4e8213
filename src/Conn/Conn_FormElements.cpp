// Builds, frees and sends the elements a form consists of, and encodes and decodes the header that
// precedes each one on the wire. SendElement asks payload_for for the bytes in the peer's order,
// then writes the header and those bytes; wide strings and basic values supply their own
// payload_for. Payloads are not read here: the form reader decodes them and hands finished blocks
// to the constructors. The pair data and ownsData decides who frees a block, always with free, so
// an adopted block must come from malloc.
#define CONN_SRC "src/Conn/Conn_FormElements"
#include "Conn/Conn_FormElements.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Conn/Conn_Limits.h"
#include "Conn/Conn_Log.h"
#include "Conn/Conn_WideText.h"

using namespace conn_order;

namespace {

// Marks a header whose real length follows in 8 more bytes. A length of exactly this value must
// therefore take the long form too.
const unsigned long long kLongHeaderLength = 0xFFFFFFFFull;

// Bytes of zero terminator kept after the data of string types.
size_t terminator_for(unsigned int type) {
  if (type == CONN_ELEMENTTYPE_STRING) return 1;
  if (type == CONN_ELEMENTTYPE_WIDE_STRING) return 2;
  return 0;
}

}  // namespace

// ==== Conn_Element ====

Conn_Element::Conn_Element(unsigned long long length_, unsigned int name_, unsigned int type_, unsigned int flags_,
                           void* data_, char endianity_, CONN_DATA_OWNERSHIP ownership)
    : length(length_), name(name_), type(type_), flags(flags_), data(nullptr), endianity(endianity_),
      ownsData(false) {
  // Reads type and length, so both must be set before this call. If the copy fails, data stays
  // null while length keeps its value, and SendElement later refuses the element.
  init_data_handling(data_, ownership);
}

Conn_Element::Conn_Element(unsigned long long length_, unsigned int name_, unsigned int type_, unsigned int flags_)
    : length(length_), name(name_), type(type_), flags(flags_), data(nullptr), endianity('L'), ownsData(false) {}

Conn_Element::~Conn_Element() {
  if (ownsData) std::free(data);
}

// CONN_DATA_DONT_OWN means the caller keeps its block, so the element copies it and owns the copy.
// CONN_DATA_OWN adopts the block itself. Any other value only borrows it, and the block must then
// outlive its use here.
void Conn_Element::init_data_handling(void* source, CONN_DATA_OWNERSHIP ownership) {
  switch (ownership) {
    case CONN_DATA_DONT_OWN: {
      if (!source) {
        CONN_LOG(3, "Conn_Element::init_data_handling",
                 "Conn_Element::init_data_handling handle with copy and data is NULL\n");
        return;
      }
      size_t extra = terminator_for(type);
      // Comparing against the limit less extra keeps length + extra from wrapping before it
      // reaches malloc.
      if (length > static_cast<unsigned long long>(PTRDIFF_MAX) - extra) {
        CONN_LOG(3, "Conn_Element::init_data_handling", "cannot copy %llu bytes: too long\n", length);
        return;
      }
      size_t bytes = static_cast<size_t>(length) + extra;
      // malloc(0) may return null, which would look like a failed allocation.
      void* copy = std::malloc(bytes ? bytes : 1);
      if (!copy) {
        CONN_LOG(3, "Conn_Element::init_data_handling", "cannot allocate %zu bytes for a copy\n", bytes);
        return;
      }
      if (length) std::memcpy(copy, source, static_cast<size_t>(length));
      // The terminator is not counted in length: a string of 5 bytes takes 6 here, and 5 are sent.
      if (extra) std::memset(static_cast<char*>(copy) + length, 0, extra);
      data = copy;
      ownsData = true;
      break;
    }
    case CONN_DATA_OWN:
      data = source;
      ownsData = source != nullptr;
      break;
    default:
      data = source;
      ownsData = false;
      break;
  }
}

// length is left as it was. The form reader relies on this after copying a payload into the
// caller's buffer: it still reports the size from the element.
void Conn_Element::ReleaseData() {
  if (ownsData && data) {
    std::free(data);
    data = nullptr;
    ownsData = false;
  }
}

// On success data still points to the block, so the caller can fetch it and must free it. A second
// call returns -1, because the element no longer owns what it holds. With no data there is nothing
// to hand over, and the result is 0.
int Conn_Element::TakeDataOwnership() {
  if (ownsData) {
    ownsData = false;
    return 0;
  }
  if (data) {
    CONN_LOG(2, "Conn_Element::TakeDataOwnership",
             "Conn_Element::TakeDataOwnership can't take ownership, element is not the owner. name <%s><%d>\n",
             Conn_Dict.GetName(name), name);
    return -1;
  }
  return 0;
}

// Layout: length at 0, name at 4, type at 8, flags at 10, and the optional 8-byte length at 12.
// Type and flags keep their low 16 bits, so a type of 0x10001 would go out as 1.
int Conn_Element::WriteElementHeader(Conn_oStream* out, char e, unsigned long long length, unsigned int name,
                                     unsigned int type, unsigned int flags) {
  CONN_LOG(5, "Conn_Element::WriteElementHeader",
           "Write element hdr: name <%s><%d> , type <%d>, length <%llu> flags <%d>\n", Conn_Dict.GetName(name), name,
           type, length, flags);
  if (!out) return -1;
  unsigned char h[20];
  put32(h + 4, name, e);
  put16(h + 8, type & 0xFFFF, e);
  put16(h + 10, flags & 0xFFFF, e);
  // 0xFFFFFFFE still fits the 12-byte form; 0xFFFFFFFF is the first length sent in 20 bytes.
  if (length < kLongHeaderLength) {
    put32(h, static_cast<unsigned long>(length), e);
    return out->Write(h, 12, CONN_DATA_DONT_OWN, nullptr);
  }
  put32(h, 0xFFFFFFFFul, e);
  put64(h + 12, length, e);
  return out->Write(h, 20, CONN_DATA_DONT_OWN, nullptr);
}

// The order on the wire is 12 known bytes, the rest of a longer peer header, then the 8-byte
// length if announced. The results are stored only after everything was read, and a null result
// pointer is skipped.
int Conn_Element::ReadElementHeader(Conn_iStream* in, char e, unsigned int senderHeaderSize,
                                    unsigned long long* length, unsigned int* name, unsigned int* type,
                                    unsigned int* flags) {
  if (!in) return -1;
  // Must come before the subtraction below, which is unsigned: a size of 8 would wrap to nearly
  // 2^64 bytes to discard.
  if (senderHeaderSize < Conn_Limits::kMinPeerHeaderSize) {
    CONN_LOG(3, "Conn_Element::ReadElementHeader", "Invalid sender header size <%u>: must be at least %u bytes\n",
             senderHeaderSize, Conn_Limits::kMinPeerHeaderSize);
    return -1;
  }
  unsigned char h[12];
  int rc = in->Read(h, 12);
  if (rc != 0) {
    // The end of the stream at this point can simply mean that the peer has finished, so it is not
    // logged.
    if (!in->FoundEOF()) CONN_LOG(3, "Conn_Element::ReadElementHeader", "Failed reading header start\n");
    return rc;
  }
  // A longer header than ours: the rest is read and discarded in small
  // pieces, so any size the peer announced costs no memory.
  unsigned long long rest = senderHeaderSize - 12ull;
  // A peer header of 612 bytes leaves 600, dropped as 256, 256 and 88.
  while (rest > 0) {
    unsigned char discard[256];
    unsigned long long n = rest < sizeof discard ? rest : sizeof discard;
    rc = in->Read(discard, n);
    if (rc != 0) {
      CONN_LOG(3, "Conn_Element::ReadElementHeader",
               "Failed reading header leftover. our header <%d> sender header size<%u> \n", 12, senderHeaderSize);
      return rc;
    }
    rest -= n;
  }
  unsigned long long len = get32(h, e);
  unsigned int nm = get32(h + 4, e);
  unsigned int tp = get16(h + 8, e);
  unsigned int fl = get16(h + 10, e);
  if (len == kLongHeaderLength) {
    unsigned char l[8];
    rc = in->Read(l, 8);
    if (rc != 0) {
      CONN_LOG(3, "Conn_Element::ReadElementHeader",
               "Failed reading shorter header. our header <%d> sender header size <%u>\n", 12, senderHeaderSize);
      return rc;
    }
    len = get64(l, e);
  }
  CONN_LOG(5, "Conn_Element::ReadElementHeader",
           "Read element hdr: name <%s><%d> , type <%d>, length <%llu> ,flags <%d>\n", Conn_Dict.GetName(nm), nm, tp,
           len, fl);
  if (length) *length = len;
  if (name) *name = nm;
  if (type) *type = tp;
  if (flags) *flags = fl;
  return 0;
}

// Never allocates: the result is null, the caller's 8-byte scratch or the element's own block. The
// last parameter serves overrides that need a block of their own.
const void* Conn_Element::payload_for(char e, unsigned char* scratch, void** /*converted*/) {
  if (!data || length == 0) return nullptr;
  // Compressed payloads are opaque apart from their leading length, which
  // the writer encodes; fixed-size values are reversed for a non-'L' order.
  if (e == 'L' || (flags & CONN_ELEMENT_FLAG_COMPRESSED)) return data;
  switch (type) {
    case CONN_ELEMENTTYPE_START_SECTION:
    case CONN_ELEMENTTYPE_END_SECTION:
    case CONN_ELEMENTTYPE_LONG:
      // A number whose length does not match its type is not converted and goes out as stored. The
      // copy through v avoids assuming that data is aligned.
      if (length == 4) {
        uint32_t v;
        std::memcpy(&v, data, 4);
        put32(scratch, v, e);
        return scratch;
      }
      break;
    case CONN_ELEMENTTYPE_INT64:
      if (length == 8) {
        uint64_t v;
        std::memcpy(&v, data, 8);
        put64(scratch, v, e);
        return scratch;
      }
      break;
    default:
      break;
  }
  return data;
}

int Conn_Element::SendElement(Conn_oStream* out, char e, bool flush) {
  unsigned char scratch[8];
  void* converted = nullptr;
  // Elements of length 0 consist of a header alone. For the others a null payload means missing
  // data or, for wide strings, a failed allocation.
  const void* payload = length > 0 ? payload_for(e, scratch, &converted) : nullptr;
  if (length > 0 && !payload) {
    // Refused before the header goes out, so the stream stays well formed.
    CONN_LOG(3, "Conn_Element::SendElement", "element <%s><%d> announces %llu bytes but holds no data\n",
             Conn_Dict.GetName(name), name, length);
    return -1;
  }
  int rc = WriteElementHeader(out, e, length, name, type, flags);
  if (rc != 0) {
    // The stream has not been given the block yet, so it is still ours to free.
    std::free(converted);
    return rc;
  }
  if (payload) {
    // Scratch dies on return and an owned block may go with the element, so neither is passed as
    // CONN_DATA_ASSIGN. That is kept for a borrowed block when the flush below follows at once.
    CONN_DATA_OWNERSHIP how = CONN_DATA_DONT_OWN;
    if (converted) how = CONN_DATA_OWN;   // a conversion block: the stream releases it
    else if (payload == data && !ownsData && flush) how = CONN_DATA_ASSIGN;
    rc = out->Write(const_cast<void*>(payload), length, how, nullptr);
    if (rc != 0) return rc;
  }
  return flush ? out->Flush() : 0;
}

// ==== Conn_StringTypeElement ====

Conn_StringTypeElement::Conn_StringTypeElement(unsigned long long length_, unsigned int name_, unsigned int flags_,
                                               void* data_, CONN_DATA_OWNERSHIP ownership)
    : Conn_Element(length_, name_, CONN_ELEMENTTYPE_STRING, flags_, data_, 'L', ownership) {}

// ==== Conn_WStringTypeElement ====

Conn_WStringTypeElement::Conn_WStringTypeElement(unsigned long long length_, unsigned int name_, unsigned int flags_,
                                                 void* data_, CONN_DATA_OWNERSHIP ownership)
    : Conn_Element(length_, name_, CONN_ELEMENTTYPE_WIDE_STRING, flags_, data_, 'L', ownership) {}

const void* Conn_WStringTypeElement::payload_for(char e, unsigned char* /*scratch*/, void** converted) {
  if (!data || length == 0) return nullptr;
  if (flags & CONN_ELEMENT_FLAG_COMPRESSED) return data;
  // Units are in host order; the wire wants them in `e`.
  bool hostLittle = true;
  {
    // A 16-bit 1 has its 1 in the first byte only on a little-endian host.
    uint16_t probe = 1;
    unsigned char b;
    std::memcpy(&b, &probe, 1);
    hostLittle = b == 1;
  }
  // True when both orders agree, whether both are little-endian or both are not.
  if ((e == 'L') == hostLittle) return data;
  // Swapping into a new block leaves data in host order, so the element can be read or sent again.
  void* swapped = std::malloc(static_cast<size_t>(length));
  if (!swapped) return nullptr;
  Wchar2BytesSwap(data, static_cast<long>(length), swapped);
  *converted = swapped;
  return swapped;
}

// Returns a malloc block without a terminator, which the caller frees; units of 0 means the text
// is measured. Empty text gives a block and a byte count of 0, so only a null result means
// failure.
void* Conn_WStringTypeElement::ConvertWStringForSend(const wchar_t* text, unsigned int units, char e,
                                                     unsigned int* bytes) {
  if (bytes) *bytes = 0;
  if (!text) return nullptr;
  size_t chars = units ? units : conn_wide::length(text);
  // Units can outnumber characters: where wchar_t has 32 bits, 'A' followed by U+1F600 is 2
  // characters but 3 units, hence 6 bytes.
  size_t n = conn_wide::utf16_units(text, chars);
  // Keeps 2 * n within the 32-bit byte count: the largest n allowed gives 0xFFFFFFFE.
  if (n > 0x7FFFFFFFu) return nullptr;
  CONN_LOG(7, "Conn_WStringTypeElement::ConvertWStringForSend",
           "WriteWideStringElement: About to write %d bytes of wchar\n", static_cast<int>(2 * n));
  unsigned char* out = static_cast<unsigned char*>(std::malloc(n ? 2 * n : 1));
  if (!out) return nullptr;
  conn_wide::encode_utf16(text, chars, e, out);
  if (bytes) *bytes = static_cast<unsigned int>(2 * n);
  return out;
}

// A null buffer is decoded as empty text. An odd last byte is ignored: 7 bytes give 3 units.
wchar_t* Conn_WStringTypeElement::ConvertWStringForReceive(const void* buffer, unsigned int bytes, char peer) {
  static const unsigned char none[2] = {0, 0};
  return conn_wide::decode_utf16(buffer ? static_cast<const unsigned char*>(buffer) : none, buffer ? bytes / 2 : 0,
                                 peer);
}

void Conn_WStringTypeElement::Wchar2BytesSwap(const void* source, long bytes, void* destination) {
  const unsigned char* s = static_cast<const unsigned char*>(source);
  unsigned char* d = static_cast<unsigned char*>(destination);
  // Both bytes are fetched before either is stored, so source and destination may be the same
  // block, as the form reader uses it. The bytes 12 34 56 become 34 12 56.
  for (long i = 0; i + 1 < bytes; i += 2) {
    unsigned char a = s[i];
    unsigned char b = s[i + 1];
    d[i] = b;
    d[i + 1] = a;
  }
  // An odd last byte is no unit: it is carried over as it is, so that a
  // separate destination holds no byte that was never written.
  if (bytes > 0 && bytes % 2 == 1) d[bytes - 1] = s[bytes - 1];
}

// ==== Conn_BasicTypeElement ====

template <class T>
const void* Conn_BasicTypeElement<T>::payload_for(char e, unsigned char* scratch, void** /*converted*/) {
  // The value goes out by its own width, in the order of `e`.
  if (sizeof(T) == 1) scratch[0] = static_cast<unsigned char>(value);
  else if (sizeof(T) == 4) put32(scratch, static_cast<unsigned long>(value & 0xFFFFFFFFu), e);
  else put64(scratch, value, e);
  // Never null, so a basic element is not refused for lacking data. An unsigned int of 258 sent in
  // big-endian order is 00 00 01 02.
  return scratch;
}

// The body of payload_for is visible only in this source file, so each value type used elsewhere
// needs its instantiation here.
template class Conn_BasicTypeElement<char>;
template class Conn_BasicTypeElement<unsigned int>;
template class Conn_BasicTypeElement<unsigned long long>;
