#define CONN_SRC "src/Conn/Conn_FormWriter"
#include "Conn/Conn_FormWriter.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <typeinfo>

#include "Bsl/Bsl_Compression.h"
#include "Conn/Conn_App.h"
#include "Conn/Conn_DictCheck.h"
#include "Conn/Conn_FastOrder.h"
#include "Conn/Conn_FormElements.h"
#include "Conn/Conn_Log.h"
#include "Conn/Conn_MemorySession.h"
#include "Conn/Conn_Session.h"
#include "Conn/Conn_oHandleStream.h"

namespace {

// Whether an object of this dynamic type reads and writes with this
// class's own element path (no subclass between overrides it). The
// addresses decide at once in the usual case; names otherwise.
inline bool is_own_kind(const std::type_info& t) {
  return &t == &typeid(Conn_AppWriter) || &t == &typeid(Conn_FormWriter) || t == typeid(Conn_AppWriter) ||
         t == typeid(Conn_FormWriter);
}

}  // namespace

Conn_FormWriter::Conn_FormWriter(Conn_Session* session_)
    : session(session_), out(nullptr), started(false), endSent(false), endianity('L'), finalised(false),
      snifferMessage(0), autoFlush(true), registered(false), detailLog(false), sniffing(false), memoryOut(nullptr),
      directWrite(-1), fastOut(nullptr) {
  conn_dict_ready();
  if (!session) {
    CONN_LOG(3, "Conn_FormWriter::Conn_FormWriter", "got null session\n");
    finalised = true;
    return;
  }
  snifferMessage = session->GetSniffer().GetNextMessage();
  detailLog = CONN_LOG_ON(5);
  sniffing = Conn_Sniffer::IsSnifferOn();
  out = session->GetOutputStream();
  // A plain memory output (not a subclass, whose writes may differ) is appended to in place.
  if (out && typeid(*out) == typeid(Conn_oMemoryStream)) memoryOut = static_cast<Conn_oMemoryStream*>(out);
  endianity = session->GetMyEndianity();
  if (session->OnNewWriter() != 0 || session->SetWriter(this) != 0) {
    // Another writer owns the stream: this one must neither write on it
    // nor unregister that writer.
    CONN_LOG(3, "Conn_FormWriter::Conn_FormWriter", "session refused the writer, it will write nothing\n");
    finalised = true;
    return;
  }
  registered = true;
}

void Conn_FormWriter::regate() {
  fastOut =
      memoryOut && !detailLog && !sniffing && !finalised && out && directWrite > 0 && conn_fast::little_both(endianity)
          ? memoryOut
          : nullptr;
}

bool Conn_FormWriter::open_direct() {
  if (fastOut || directWrite >= 0) return false;
  directWrite = is_own_kind(typeid(*this));
  regate();
  return fastOut != nullptr;
}

Conn_FormWriter::~Conn_FormWriter() {
  OnDisconnect();
  // Never left registered, even when a subclass marked it finalised itself.
  if (registered && session && session->GetWriter() == this) session->SetWriter(nullptr);
}

void Conn_FormWriter::ForgetSession() {
  OnDisconnect();
  session = nullptr;
  out = nullptr;
  memoryOut = fastOut = nullptr;
}

void Conn_FormWriter::OnDisconnect() {
  if (finalised) return;
  if (!session->IsEndOfFileFound()) WriteEndMessageAndFlush();
  else CONN_LOG(4, "Conn_FormWriter::OnDisconnect", "OnDisconnect: Got EOF, socket is already closed\n");
  if (registered && session->GetWriter() == this) session->SetWriter(nullptr);
  registered = false;
  finalised = true;
  fastOut = nullptr;
}

void Conn_FormWriter::AvoidSendingEndMessage() {
  CONN_LOG(7, "Conn_FormWriter::AvoidSendingEndMessage", "AvoidSendingEndMessage\n");
  endSent = true;
}

void Conn_FormWriter::sniff(int content, const void* data, unsigned long long length, unsigned int name,
                            unsigned int type, unsigned int flags, int result) {
  if (!session) return;
  buf_op op = SNIFF_WRITE;
  buf_content c = static_cast<buf_content>(content);
  short r = static_cast<short>(result);
  session->GetSniffer().Dump(snifferMessage, op, c, data, length, name, type, flags, r);
}

namespace {

// A copy of 1 to kSmallPayload bytes without a library call for the short
// lengths of numbers and short strings.
inline void copy_small(unsigned char* to, const void* from, size_t n) {
  const unsigned char* f = static_cast<const unsigned char*>(from);
  if (n >= 8 && n <= 16) {
    uint64_t a, b;
    std::memcpy(&a, f, 8);
    std::memcpy(&b, f + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    std::memcpy(&a, f, 4);
    std::memcpy(&b, f + n - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else if (n < 4) {
    for (size_t i = 0; i < n; ++i) to[i] = f[i];
  } else {
    std::memcpy(to, f, n);
  }
}

}  // namespace

namespace {

// A 12-byte element header in our byte order, stored as one 8-byte and one
// 4-byte write (a header assembled on the stack and copied would be read
// back across two smaller stores, which stalls the store buffer).
inline void put_header(unsigned char* p, uint32_t length, uint32_t name, uint32_t type, uint32_t flags) {
  const uint64_t first = static_cast<uint64_t>(length) | (static_cast<uint64_t>(name) << 32);
  const uint32_t second = (type & 0xFFFFu) | ((flags & 0xFFFFu) << 16);
  std::memcpy(p, &first, 8);
  std::memcpy(p + 8, &second, 4);
}

}  // namespace

// Form items and other empty elements (the start and end of every form)
// straight into a memory output, with the checks of the general path that
// apply to them: false when it is not that case (nothing was done).
inline __attribute__((always_inline)) bool Conn_FormWriter::put_empty(unsigned int name, unsigned int type,
                                                                    unsigned int flags) {
  Conn_oMemoryStream* m = memoryOut;
  if (!m || out != static_cast<Conn_oStream*>(m) || detailLog || sniffing || finalised || m->failWrites ||
      (flags & CONN_ELEMENT_FLAG_COMPRESSED) ||
      !conn_fast::little_both(endianity) || 12 > m->capacity - m->size ||
      conn_lookup_name_type_ready(name, type) == CONN_DICT_TYPE_MISMATCH)
    return false;
  put_header(m->data + m->size, 0, name, type, flags);
  m->size += 12;
  return true;
}

int Conn_FormWriter::write_element_from_data(unsigned int name, void* data, unsigned long long length,
                                             unsigned int type, unsigned int flags, CONN_DATA_OWNERSHIP ownership) {
  if (length == 0 && put_empty(name, type, flags)) {
    if (ownership == CONN_DATA_OWN && data) std::free(data);
    return 0;
  }
  return write_element_general(name, data, length, type, flags, ownership);
}

__attribute__((noinline)) int Conn_FormWriter::write_element_general(unsigned int name, void* data,
                                                                   unsigned long long length, unsigned int type,
                                                                   unsigned int flags,
                                                                   CONN_DATA_OWNERSHIP ownership) {
  if (detailLog)
    CONN_LOG(7, "Conn_FormWriter::write_element_from_data",
             "Conn_FormWriter write_element_from_data name <%s><%d> length <%llu>\n", Conn_Dict.GetName(name), name,
             length);
  // A block handed over is ours to release on every path that does not pass it on.
  auto release = [&]() {
    if (ownership == CONN_DATA_OWN && data) std::free(data);
  };
  Conn_Dictionary_match match = conn_check_name_type(name, type);
  if (match == CONN_DICT_NOT_FOUND) {
    // A level-5 trace: only formatted when detailed logging is on for this form.
    if (detailLog)
      CONN_LOG(5, "Conn_FormWriter::write_element_from_data",
               "write_element_from_data: item name <%s><%d> is not in the dictionary\n", Conn_Dict.GetName(name),
               name);
  } else if (match == CONN_DICT_TYPE_MISMATCH) {
    CONN_LOG(3, "Conn_FormWriter::write_element_from_data",
             "write_element_from_data: can't send item since it name <%s><%d> does not match the type <%d> \n",
             Conn_Dict.GetName(name), name, type);
    release();
    return -1;
  }
  if (finalised || !out) {
    CONN_LOG(3, "Conn_FormWriter::write_element_from_data",
             "write_element_from_data: can't send item <%d> after form is finalaized\n", name);
    release();
    return -1;
  }
  if (!data && length != 0) {
    // Refused before the header, so the stream never announces bytes that do not follow.
    CONN_LOG(3, "Conn_FormWriter::write_element_from_data",
             "write_element_from_data: item <%s><%d> has no data but length <%llu>, refused\n",
             Conn_Dict.GetName(name), name, length);
    return -1;
  }
  if (length <= kSmallPayload && !sniffing && !detailLog && !(flags & CONN_ELEMENT_FLAG_COMPRESSED)) {
    // A small (or empty) element: header and payload in one piece,
    // straight into a memory output when it has room.
    const size_t n = static_cast<size_t>(12 + length);
    unsigned char item[12 + kSmallPayload];
    Conn_oMemoryStream* m = memoryOut;
    const bool inPlace = m && !m->failWrites && n <= m->capacity - m->size;
    unsigned char* p = inPlace ? m->data + m->size : item;
    conn_fast::put32(p, static_cast<unsigned long>(length), endianity);
    conn_fast::put32(p + 4, name, endianity);
    conn_fast::put16(p + 8, type & 0xFFFF, endianity);
    conn_fast::put16(p + 10, flags & 0xFFFF, endianity);
    copy_small(p + 12, data, static_cast<size_t>(length));
    int rc = 0;
    if (inPlace) m->size += n;
    else rc = out->Write(item, n, CONN_DATA_DONT_OWN, nullptr);
    release();
    return rc;
  }
  if (length == 0) {
    release();
    flags &= ~CONN_ELEMENT_FLAG_COMPRESSED;
    int rc;
    if (detailLog) {
      rc = Conn_Element::WriteElementHeader(out, endianity, 0, name, type, flags);
    } else {
      unsigned char h[12];
      conn_fast::put32(h, 0, endianity);
      conn_fast::put32(h + 4, name, endianity);
      conn_fast::put16(h + 8, type & 0xFFFF, endianity);
      conn_fast::put16(h + 10, flags & 0xFFFF, endianity);
      rc = out->Write(h, 12, CONN_DATA_DONT_OWN, nullptr);
    }
    if (sniffing) sniff(SNIFF_ELEMENT_HEADER, nullptr, 0, name, type, flags, rc);
    return rc;
  }

  if (flags & CONN_ELEMENT_FLAG_COMPRESSED) {
    Bsl_Compression compression;
    bool compressed = false;
    if (length > 0xFFFFFFFFull) {
      CONN_LOG(4, "Conn_FormWriter::write_element_from_data",
               "write_element_from_data name <%s><%d>: %llu bytes do not fit the length prefix, sent uncompressed\n",
               Conn_Dict.GetName(name), name, length);
    } else if (compression.Compress(data, length) != 0 || !compression.GetCompressedData()) {
      CONN_LOG(3, "Conn_FormWriter::write_element_from_data",
               "write_element_from_data compresion failed name <%s><%d> data len <%llu>\n", Conn_Dict.GetName(name),
               name, length);
    } else {
      compressed = true;
    }
    if (compressed) {
      unsigned long long clen = compression.GetCompressedLength();
      CONN_LOG(7, "Conn_FormWriter::write_element_from_data",
               "write_element_from_data compress - orig_length = %llu, compressed_length = %llu\n", length, clen);
      int rc = Conn_Element::WriteElementHeader(out, endianity, clen + 4, name, type, flags);
      if (sniffing) sniff(SNIFF_ELEMENT_HEADER, nullptr, clen + 4, name, type, flags, rc);
      if (rc != 0) {
        release();
        return rc;
      }
      unsigned char prefix[4];
      conn_fast::put32(prefix, static_cast<unsigned long>(length), endianity);
      rc = out->Write(prefix, 4, CONN_DATA_DONT_OWN, nullptr);
      if (sniffing) sniff(SNIFF_COMPRESSED_LENGTH, prefix, 4, name, type, flags, rc);
      if (rc != 0) {
        release();
        return rc;
      }
      void* block = compression.GetOwnershipOfCompressedData(true);
      void* copy = nullptr;
      if (sniffing && (copy = std::malloc(clen)) != nullptr) std::memcpy(copy, block, clen);
      rc = out->Write(block, clen, CONN_DATA_OWN, nullptr);
      if (copy) {
        sniff(SNIFF_ELEMENT_DATA, copy, clen, name, type, flags, rc);
        std::free(copy);
      }
      release();
      return rc;
    }
    flags &= ~CONN_ELEMENT_FLAG_COMPRESSED;
  }

  if (length <= kSmallPayload && !detailLog) {
    // Small payloads go out with their header in one write.
    unsigned char item[12 + kSmallPayload];
    conn_fast::put32(item, static_cast<unsigned long>(length), endianity);
    conn_fast::put32(item + 4, name, endianity);
    conn_fast::put16(item + 8, type & 0xFFFF, endianity);
    conn_fast::put16(item + 10, flags & 0xFFFF, endianity);
    std::memcpy(item + 12, data, static_cast<size_t>(length));
    int rc = out->Write(item, 12 + length, CONN_DATA_DONT_OWN, nullptr);
    if (sniffing) {
      sniff(SNIFF_ELEMENT_HEADER, nullptr, length, name, type, flags, rc);
      sniff(SNIFF_ELEMENT_DATA, item + 12, length, name, type, flags, rc);
    }
    release();
    return rc;
  }
  int rc = Conn_Element::WriteElementHeader(out, endianity, length, name, type, flags);
  if (sniffing) sniff(SNIFF_ELEMENT_HEADER, nullptr, length, name, type, flags, rc);
  if (rc != 0) {
    release();
    return rc;
  }
  void* copy = nullptr;
  if (sniffing) {
    if (ownership == CONN_DATA_OWN) {
      // The stream may release the block before the report is written.
      copy = std::malloc(static_cast<size_t>(length));
      if (copy) std::memcpy(copy, data, static_cast<size_t>(length));
    } else {
      copy = data;
    }
  }
  rc = out->Write(data, length, ownership, nullptr);
  if (copy) {
    sniff(SNIFF_ELEMENT_DATA, copy, length, name, type, flags, rc);
    if (ownership == CONN_DATA_OWN) std::free(copy);
  }
  return rc;
}

inline __attribute__((always_inline)) int Conn_FormWriter::write_fixed(unsigned int name, unsigned int type,
                                                                       unsigned long long value, unsigned int size,
                                                                       unsigned int flags) {
  unsigned char payload[8];
  if (size == 1) payload[0] = static_cast<unsigned char>(value);
  else if (size == 4) conn_fast::put32(payload, static_cast<unsigned long>(value), endianity);
  else conn_fast::put64(payload, value, endianity);
  return write_element_from_data(name, payload, size, type, flags & ~CONN_ELEMENT_FLAG_COMPRESSED,
                                 CONN_DATA_DONT_OWN);
}

// Numbers are never compressed: bit 0 of their flags is dropped.
template <class T>
inline __attribute__((always_inline)) bool Conn_FormWriter::put_typed(unsigned int name, unsigned int type, T value,
                                                                    unsigned int flags) {
  Conn_oMemoryStream* m = fastOut;
  if (!m || m->failWrites || 12 + sizeof(T) > m->capacity - m->size) return false;
  if (conn_lookup_name_type_ready(name, type) == CONN_DICT_TYPE_MISMATCH) return false;
  unsigned char* p = m->data + m->size;
  put_header(p, sizeof(T), name, type, flags & ~CONN_ELEMENT_FLAG_COMPRESSED);
  std::memcpy(p + 12, &value, sizeof(T));
  m->size += 12 + sizeof(T);
  return true;
}

// The typed writes: the common case in place, everything else out of line.
__attribute__((noinline)) int Conn_FormWriter::write_fixed_general(unsigned int name, unsigned int type,
                                                                 unsigned long long value, unsigned int size,
                                                                 unsigned int flags) {
  if (open_direct()) {
    bool done = size == 1   ? put_typed(name, type, static_cast<uint8_t>(value), flags)
                : size == 4 ? put_typed(name, type, static_cast<uint32_t>(value), flags)
                            : put_typed(name, type, static_cast<uint64_t>(value), flags);
    if (done) return 0;
  }
  return write_fixed(name, type, value, size, flags);
}

int Conn_FormWriter::WriteCharValue(unsigned int name, unsigned char value, unsigned int flags) {
  if (put_typed(name, CONN_ELEMENTTYPE_CHAR, static_cast<uint8_t>(value), flags)) return 0;
  return write_fixed_general(name, CONN_ELEMENTTYPE_CHAR, value, 1, flags);
}

int Conn_FormWriter::WriteBoolValue(unsigned int name, bool value, unsigned int flags) {
  return WriteCharValue(name, value ? 1 : 0, flags);
}

int Conn_FormWriter::WriteLongValue(unsigned int name, unsigned int value, unsigned int flags) {
  if (put_typed(name, CONN_ELEMENTTYPE_LONG, static_cast<uint32_t>(value), flags)) return 0;
  return write_fixed_general(name, CONN_ELEMENTTYPE_LONG, value, 4, flags);
}

int Conn_FormWriter::WriteInt64Value(unsigned int name, unsigned long long value, unsigned int flags) {
  if (put_typed(name, CONN_ELEMENTTYPE_INT64, static_cast<uint64_t>(value), flags)) return 0;
  return write_fixed_general(name, CONN_ELEMENTTYPE_INT64, value, 8, flags);
}

int Conn_FormWriter::WriteSectionStartItem(unsigned int section, unsigned int flags) {
  return write_fixed(Conn_ElementConn_Start_Section, CONN_ELEMENTTYPE_START_SECTION, section, 4, flags);
}

int Conn_FormWriter::WriteSectionEndItem(unsigned int section, unsigned int flags) {
  return write_fixed(Conn_ElementConn_End_Section, CONN_ELEMENTTYPE_END_SECTION, section, 4, flags);
}

__attribute__((noinline)) int Conn_FormWriter::write_string_general(unsigned int name, char const* text,
                                                                  CONN_DATA_OWNERSHIP ownership,
                                                                  unsigned int flags) {
  if (open_direct()) return WriteStringValue(name, text, ownership, flags);
  unsigned long long length = text ? std::strlen(text) : 0;
  return write_element_from_data(name, const_cast<char*>(text), length, CONN_ELEMENTTYPE_STRING, flags, ownership);
}

// A plain (uncompressed) string appended in place: false when it is not
// the common case (nothing was done). A length of 0xFFFFFFFF or more needs
// the extended header and goes the general way.
inline __attribute__((always_inline)) bool Conn_FormWriter::put_string(unsigned int name, const char* text,
                                                                     size_t length, unsigned int flags) {
  Conn_oMemoryStream* m = fastOut;
  if (!m || (flags & CONN_ELEMENT_FLAG_COMPRESSED) || m->failWrites || length >= 0xFFFFFFFFu ||
      12 + length > m->capacity - m->size ||
      conn_lookup_name_type_ready(name, CONN_ELEMENTTYPE_STRING) == CONN_DICT_TYPE_MISMATCH)
    return false;
  unsigned char* p = m->data + m->size;
  put_header(p, static_cast<uint32_t>(length), name, CONN_ELEMENTTYPE_STRING, flags);
  copy_small(p + 12, text, length);
  m->size += 12 + length;
  return true;
}

int Conn_FormWriter::WriteStringValue(unsigned int name, char const* text, CONN_DATA_OWNERSHIP ownership,
                                      unsigned int flags) {
  if (fastOut && text && put_string(name, text, std::strlen(text), flags)) {
    if (ownership == CONN_DATA_OWN) std::free(const_cast<char*>(text));
    return 0;
  }
  return write_string_general(name, text, ownership, flags);
}

int Conn_FormWriter::WriteStringValue(unsigned int name, RWCString& text, CONN_DATA_OWNERSHIP ownership,
                                      unsigned int flags) {
  // The bytes belong to the string: handing them over would free its buffer.
  if (ownership == CONN_DATA_OWN) ownership = CONN_DATA_DONT_OWN;
  if (put_string(name, text.data(), text.length(), flags)) return 0;
  return write_element_from_data(name, const_cast<char*>(text.data()), text.length(), CONN_ELEMENTTYPE_STRING, flags,
                                 ownership);
}

int Conn_FormWriter::WriteStringValueWithLength(unsigned int name, char* text, unsigned int length,
                                                CONN_DATA_OWNERSHIP ownership, unsigned int flags) {
  if (text && put_string(name, text, length, flags)) {
    if (ownership == CONN_DATA_OWN) std::free(text);
    return 0;
  }
  return write_element_from_data(name, text, length, CONN_ELEMENTTYPE_STRING, flags, ownership);
}

int Conn_FormWriter::WriteWideStringValue(unsigned int name, wchar_t* text, CONN_DATA_OWNERSHIP ownership,
                                          unsigned int flags) {
  return WriteWideStringValueWithLength(name, text, 0, ownership, flags);
}

int Conn_FormWriter::WriteWideStringValueWithLength(unsigned int name, wchar_t* text, unsigned int units,
                                                    CONN_DATA_OWNERSHIP ownership, unsigned int flags) {
  if (!text) return write_element_from_data(name, nullptr, 0, CONN_ELEMENTTYPE_WIDE_STRING, flags, ownership);
  unsigned int bytes = 0;
  void* block = Conn_WStringTypeElement::ConvertWStringForSend(text, units, endianity, &bytes);
  if (ownership == CONN_DATA_OWN) std::free(text);
  if (!block) {
    CONN_LOG(3, "Conn_FormWriter::WriteWideStringValueWithLength",
             "cannot convert wide text of name <%s><%d> for sending\n", Conn_Dict.GetName(name), name);
    return -1;
  }
  return write_element_from_data(name, block, bytes, CONN_ELEMENTTYPE_WIDE_STRING, flags, CONN_DATA_OWN);
}

int Conn_FormWriter::WriteBinaryValue(unsigned int name, void* data, unsigned long long length,
                                      CONN_DATA_OWNERSHIP ownership, unsigned int flags) {
  return write_element_from_data(name, data, length, CONN_ELEMENTTYPE_BINARY, flags, ownership);
}

int Conn_FormWriter::WriteRawElementName(unsigned int name, void* data, unsigned long long length, unsigned int type,
                                         unsigned int flags, CONN_DATA_OWNERSHIP ownership) {
  return write_element_from_data(name, data, length, type, flags, ownership);
}

int Conn_FormWriter::WriteEndMessage() {
  if (finalised || !started || endSent) return 0;
  // In place when write_element_from_data is known to be ours (fastOut).
  if (fastOut && put_empty(Conn_ElementConn_End_Message, CONN_ELEMENTTYPE_END_MESSAGE, 0)) {
    endSent = true;
    return 0;
  }
  int rc = write_element_from_data(Conn_ElementConn_End_Message, nullptr, 0, CONN_ELEMENTTYPE_END_MESSAGE, 0,
                                   CONN_DATA_DONT_OWN);
  endSent = true;
  return rc;
}

int Conn_FormWriter::WriteEndMessageAndFlush() {
  int rc = WriteEndMessage();
  if (rc != 0) return rc;
  return autoFlush ? FlushCurrentData() : 0;
}

int Conn_FormWriter::WriteEndMessageAndNonBlockFlush(bool& done) {
  done = false;
  int rc = WriteEndMessage();
  if (rc != 0) return rc;
  int error = 0;
  rc = NonBlockFlushCurrentData(done, &error);
  if (rc != 0) return rc;
  if (would_block(error))
    CONN_LOG(4, "Conn_FormWriter::WriteEndMessageAndNonBlockFlush",
             "Non block flush failed on EWOULDBLOCK or similar error, error code: <%d>. This means this data should be "
             "tried to flush a few more times.\t\t\tPlease replace the call to this function with a call to "
             "'WriteEndMessageAndNonBlockFlushWithRetry' function to handle this situation.",
             error);
  return 0;
}

int Conn_FormWriter::WriteEndMessageAndNonBlockFlushWithRetry(bool& done, int tries, int sleepMilliseconds) {
  done = false;
  int rc = WriteEndMessage();
  if (rc != 0) return rc;
  int error = 0;
  rc = NonBlockFlushCurrentData(done, &error);
  if (rc != 0) return rc;
  int left = tries;
  // A partial send (not done, no error) is resumed like a would-block one:
  // the stream keeps its pending bytes and the next flush continues them.
  while (!done && (error == 0 || would_block(error))) {
    if (--left <= 0) break;
    CONN_LOG(7, "Conn_FormWriter::WriteEndMessageAndNonBlockFlushWithRetry",
             "Will retry to NonBlockFlush after sleeping for <%d> milliseconds. Number of tries left: %d\n",
             sleepMilliseconds, left);
    if (sleepMilliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleepMilliseconds));
    error = 0;
    rc = NonBlockFlushCurrentData(done, &error);
    if (rc != 0) return rc;
  }
  if (!done && would_block(error))
    CONN_LOG(3, "Conn_FormWriter::WriteEndMessageAndNonBlockFlushWithRetry",
             "Failed to flush end message after <%d> tries with <%d> milliseconds delays. Last error code was: <%d>",
             tries, sleepMilliseconds, error);
  return 0;
}

int Conn_FormWriter::FlushCurrentData() {
  if (finalised || !started) return 0;
  return InternalFlush();
}

int Conn_FormWriter::NonBlockFlushCurrentData(bool& done, int* error) {
  if (finalised) {
    done = true;
    return 0;
  }
  return InternalFlushNonBlocked(done, error);
}

int Conn_FormWriter::InternalFlush() { return out ? out->Flush() : -1; }

int Conn_FormWriter::InternalFlushNonBlocked(bool& done, int* error) {
  if (!out) return -1;
  return out->NonBlockFlush(done, error);
}
