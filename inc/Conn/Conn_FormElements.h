// Elements: one numbered, typed value of a form, and its header.
//
// Element header on the wire (fields in the writer's byte order, 'L' little-
// endian, any other character big-endian):
//   0  u32 length   payload bytes; 0xFFFFFFFF: the real length follows
//   4  u32 name     element number (see Conn_Dictionary)
//   8  u16 type     CONN_ELEMENTTYPE
//  10  u16 flags    bit 0: payload compressed; other bits carried unchanged
//  12  u64 length   only when the 4-byte length is 0xFFFFFFFF
// The header is 12 bytes, 20 for payloads of 0xFFFFFFFF bytes or more. A
// peer announces its header size at session start (12 to 256 accepted);
// the bytes of a longer header beyond the first 12 are skipped.
//
// Payloads: types 1, 2, 11 none; 3, 4 the section's number (u32); 12 one
// byte; 13 u32; 14 u64; 15 the string's bytes; 16 UTF-16 units; 18 and
// others raw bytes. A compressed payload is the uncompressed length (u32)
// followed by the zlib bytes.
//
// In memory an element holds host-order data and carries 'L'. A wide-string
// element holds UTF-16 units (16-bit, host order) followed by a zero unit
// that `length` does not count; string elements built by the reader end
// with a NUL that `length` does not count.
#ifndef CONN_FORMELEMENTS_H
#define CONN_FORMELEMENTS_H

#include <cwchar>
#include <type_traits>

#include "Conn/Conn_Dictionary.h"
#include "Conn/Conn_Stream.h"

// What a caller takes when it obtains an element from a container or reader.
enum Conn_OwnerTake {
  CONN_OWNER_TAKE_NONE = 1,      // borrowed pointer; the container keeps element and data
  CONN_OWNER_TAKE_ELEMENT = 2,   // the caller deletes the element (and with it the data)
  CONN_OWNER_TAKE_DATA = 3       // the caller takes the data (TakeDataOwnership) and frees it
};

// Element flag: the payload is compressed.
static const unsigned int CONN_ELEMENT_FLAG_COMPRESSED = 1;

class Conn_Element {
public:
  // `ownership`: CONN_DATA_DONT_OWN copies `data` (length bytes, plus a zero
  // terminator for string types); CONN_DATA_OWN adopts the malloc block;
  // CONN_DATA_ASSIGN refers to it and never releases it.
  Conn_Element(unsigned long long length, unsigned int name, unsigned int type, unsigned int flags, void* data,
               char endianity, CONN_DATA_OWNERSHIP ownership);
  virtual ~Conn_Element();
  Conn_Element(const Conn_Element&) = delete;
  Conn_Element& operator=(const Conn_Element&) = delete;

  virtual void* GetData() { return data; }
  // Releases owned data; afterwards the element holds none.
  virtual void ReleaseData();
  // Hands the data to the caller: 0 when the element owned it (it no
  // longer does) or holds none; -1 (level-2 log) when it does not own it,
  // in which case the caller must not release it.
  virtual int TakeDataOwnership();

  // Writes one header, 12 or 20 bytes, in one Write.
  static int WriteElementHeader(Conn_oStream* out, char endianity, unsigned long long length, unsigned int name,
                                unsigned int type, unsigned int flags);
  // Reads one header of `senderHeaderSize` bytes (12 or more, else -1):
  // the 12 this library knows, the rest discarded.
  static int ReadElementHeader(Conn_iStream* in, char peerEndianity, unsigned int senderHeaderSize,
                               unsigned long long* length, unsigned int* name, unsigned int* type,
                               unsigned int* flags);
  // Writes the header and the payload (fixed-size payloads and wide units
  // in the order of `endianity`), then flushes when `flush` is true. The
  // element keeps its data (and its ownership).
  int SendElement(Conn_oStream* out, char endianity, bool flush);

  unsigned long long GetLength() const { return length; }
  unsigned int GetNameNumber() const { return name; }
  unsigned int GetType() const { return type; }
  unsigned int GetFlags() const { return flags; }
  char GetEndianity() const { return endianity; }
  bool OwnsData() const { return ownsData; }
  // The value of a basic element, zero-extended; other elements: 0.
  virtual unsigned long long GetBasicValue() const { return 0; }
  virtual bool IsBasic() const { return false; }

protected:
  // Basic elements: no data block.
  Conn_Element(unsigned long long length, unsigned int name, unsigned int type, unsigned int flags);
  void init_data_handling(void* data, CONN_DATA_OWNERSHIP ownership);
  // The payload bytes in the order of `endianity`, into `scratch` when they
  // must be converted; null when there is no payload.
  virtual const void* payload_for(char endianity, unsigned char* scratch, void** converted);

  unsigned long long length;
  unsigned int name;
  unsigned int type;
  unsigned int flags;
  void* data;
  char endianity;
  bool ownsData;
};

class Conn_StringTypeElement : public Conn_Element {
public:
  Conn_StringTypeElement(unsigned long long length, unsigned int name, unsigned int flags, void* data,
                         CONN_DATA_OWNERSHIP ownership);
};

class Conn_WStringTypeElement : public Conn_Element {
public:
  // `data` holds `length` bytes of UTF-16 units in host order.
  Conn_WStringTypeElement(unsigned long long length, unsigned int name, unsigned int flags, void* data,
                          CONN_DATA_OWNERSHIP ownership);

  // The UTF-16 units of `text` (its first `units` characters, or up to its
  // zero when `units` is 0) as bytes in the order of `endianity`, in a new
  // malloc block the caller releases; `bytes` receives the byte count.
  // Null when out of memory.
  static void* ConvertWStringForSend(const wchar_t* text, unsigned int units, char endianity, unsigned int* bytes);
  // A new zero-terminated host wide string (malloc) from `bytes` bytes of
  // units in the peer's order; `buffer` is not changed. Null when out of memory.
  static wchar_t* ConvertWStringForReceive(const void* buffer, unsigned int bytes, char peerEndianity);
  // Exchanges the two bytes of each 16-bit unit (an odd last byte is copied
  // as it is); source and destination may be the same block.
  static void Wchar2BytesSwap(const void* source, long bytes, void* destination);

protected:
  const void* payload_for(char endianity, unsigned char* scratch, void** converted) override;
};

// A 1-, 4- or 8-byte value (types 12, 13, 14) kept in `value`, not behind `data`.
template <class T>
class Conn_BasicTypeElement : public Conn_Element {
public:
  Conn_BasicTypeElement(unsigned int name, unsigned int type, unsigned int flags, T v)
      : Conn_Element(sizeof(T), name, type, flags), value(static_cast<unsigned long long>(static_cast<typename std::make_unsigned<T>::type>(v))) {}
  ~Conn_BasicTypeElement() override {}

  T GetValue() const { return static_cast<T>(value); }
  unsigned long long GetBasicValue() const override { return value; }
  bool IsBasic() const override { return true; }

protected:
  const void* payload_for(char endianity, unsigned char* scratch, void** converted) override;

  unsigned long long value;
};

extern template class Conn_BasicTypeElement<char>;
extern template class Conn_BasicTypeElement<unsigned int>;
extern template class Conn_BasicTypeElement<unsigned long long>;

// Byte order helpers shared by the encoders: values in the order of
// `endianity` ('L' little-endian, else big-endian), whatever the host.
namespace conn_order {
inline void put16(unsigned char* p, unsigned v, char e) {
  if (e == 'L') { p[0] = (unsigned char)v; p[1] = (unsigned char)(v >> 8); }
  else { p[0] = (unsigned char)(v >> 8); p[1] = (unsigned char)v; }
}
inline void put32(unsigned char* p, unsigned long v, char e) {
  for (int i = 0; i < 4; ++i) p[e == 'L' ? i : 3 - i] = (unsigned char)(v >> (8 * i));
}
inline void put64(unsigned char* p, unsigned long long v, char e) {
  for (int i = 0; i < 8; ++i) p[e == 'L' ? i : 7 - i] = (unsigned char)(v >> (8 * i));
}
inline unsigned get16(const unsigned char* p, char e) {
  return e == 'L' ? (unsigned)(p[0] | (p[1] << 8)) : (unsigned)((p[0] << 8) | p[1]);
}
inline unsigned get32(const unsigned char* p, char e) {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) v |= (unsigned)p[e == 'L' ? i : 3 - i] << (8 * i);
  return v;
}
inline unsigned long long get64(const unsigned char* p, char e) {
  unsigned long long v = 0;
  for (int i = 0; i < 8; ++i) v |= (unsigned long long)p[e == 'L' ? i : 7 - i] << (8 * i);
  return v;
}
}  // namespace conn_order

#endif
