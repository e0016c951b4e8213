#define CONN_SRC "src/Conn/Conn_FormWriter"
#include "Conn/Conn_FormWriter.h"

#include <chrono>
#include <cstdint>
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
#include "Conn/Conn_SSL_HandleStream.h"
#include "Conn/Conn_Session.h"
#include "Conn/Conn_oHandleBufferedStream.h"
#include "Conn/Conn_oHandleStream.h"
#include "Conn/Conn_TypeKind.h"

namespace {

// Whether an object of this dynamic type writes with this class's own
// element path (no subclass between overrides it).
inline bool is_own_kind(const std::type_info& t) {
  return conn_type::index_of<Conn_AppWriter, Conn_FormWriter>(t) >= 0;
}

typedef Conn_oHandleBufferedStream<Conn_SSL_Stream> SslBufferedStream;

// Lengths from this one on need the 20-byte header (0xFFFFFFFF, then the
// length in 8 bytes after the flags).
const unsigned long long kLongHeaderLength = 0xFFFFFFFFull;

// The element header, encoded here and nowhere else in the writer: length,
// number, type and flags in the writer's order; for a length of
// 0xFFFFFFFF or more the length field is 0xFFFFFFFF and the 8-byte length
// follows the flags. A little-endian header is stored as one 8-byte and
// one 4-byte write (assembled on the stack and copied, it would be read
// back across smaller stores, which stalls the store buffer).
inline __attribute__((always_inline)) size_t header_size(unsigned long long length) {
  return length < kLongHeaderLength ? 12 : 20;
}

// The header's type and flags fields as one value: type in the low 16
// bits, flags in the high 16.
inline __attribute__((always_inline)) uint32_t type_flags(unsigned int type, unsigned int flags) {
  return (type & 0xFFFFu) | ((flags & 0xFFFFu) << 16);
}

inline __attribute__((always_inline)) void encode_header(unsigned char* p, unsigned long long length,
                                                         unsigned int name, uint32_t typeFlags, char e) {
  const bool wide = length >= kLongHeaderLength;
  const uint32_t field = wide ? 0xFFFFFFFFu : static_cast<uint32_t>(length);
  if (conn_fast::little_both(e)) {
    const uint64_t first = static_cast<uint64_t>(field) | (static_cast<uint64_t>(name) << 32);
    std::memcpy(p, &first, 8);
    std::memcpy(p + 8, &typeFlags, 4);
  } else {
    conn_fast::put32(p, field, e);
    conn_fast::put32(p + 4, name, e);
    conn_fast::put16(p + 8, typeFlags & 0xFFFF, e);
    conn_fast::put16(p + 10, typeFlags >> 16, e);
  }
  if (wide) conn_fast::put64(p + 12, length, e);
}

// A copy of 1 to kSmallPayload bytes without a library call for the short
// lengths of numbers and short strings.
inline __attribute__((always_inline)) void copy_small(unsigned char* to, const void* from, size_t n) {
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
    // 17 to kSmallPayload bytes: 16-byte pieces, the last one overlapping
    // (no library call, so the small path stays a leaf).
    unsigned char piece[16];
    for (size_t i = 0; i + 16 < n; i += 16) {
      std::memcpy(piece, f + i, 16);
      std::memcpy(to + i, piece, 16);
    }
    std::memcpy(piece, f + n - 16, 16);
    std::memcpy(to + n - 16, piece, 16);
  }
}

// Why an element is refused before anything is written.
enum Refusal { kTypeMismatch, kFinalised, kNoData };

}  // namespace

// The block a caller handed over with CONN_DATA_OWN: released when the
// holder goes, on every path, unless it was passed on to a stream (which
// then releases it itself, whatever the outcome).
class Conn_FormWriter::HandedBlock {
public:
  HandedBlock(void* data, CONN_DATA_OWNERSHIP ownership) : block(ownership == CONN_DATA_OWN ? data : nullptr) {}
  ~HandedBlock() {
    if (block) std::free(block);
  }
  HandedBlock(const HandedBlock&) = delete;
  HandedBlock& operator=(const HandedBlock&) = delete;
  // The block goes on with `ownership`; the holder no longer releases it.
  CONN_DATA_OWNERSHIP pass(CONN_DATA_OWNERSHIP ownership) {
    block = nullptr;
    return ownership;
  }

private:
  void* block;
};

Conn_FormWriter::Conn_FormWriter(Conn_Session* session_)
    : session(session_), out(nullptr), started(false), endSent(false), endianity('L'), finalised(false),
      snifferMessage(0), autoFlush(true), registered(false), detailLog(false), sniffing(false), traced(false), directWrite(-1),
      roomKind(kRoomNone), roomOut(nullptr), inlineRoom(nullptr), poolRoom(nullptr) {
  conn_dict_ready();
  if (!session) {
    CONN_LOG(3, "Conn_FormWriter::Conn_FormWriter", "got null session\n");
    finalised = true;
    return;
  }
  snifferMessage = session->GetSniffer().GetNextMessage();
  detailLog = CONN_LOG_ON(5);
  sniffing = Conn_Sniffer::IsSnifferOn();
  traced = detailLog || sniffing;
  out = session->GetOutputStream();
  endianity = session->GetMyEndianity();
  // Only these exact types (not subclasses, whose writes may differ) hand
  // out room in place.
  if (out) {
    switch (conn_type::index_of<Conn_oMemoryStream, Conn_oSockBufferedStream, SslBufferedStream>(typeid(*out))) {
      case 0: roomKind = kRoomMemory; break;
      case 1: roomKind = kRoomSocket; break;
      case 2: roomKind = kRoomSsl; break;
      default: break;
    }
    if (roomKind != kRoomNone) roomOut = out;
  }
  if (session->OnNewWriter() != 0 || session->SetWriter(this) != 0) {
    // Another writer owns the stream: this one must neither write on it
    // nor unregister that writer.
    CONN_LOG(3, "Conn_FormWriter::Conn_FormWriter", "session refused the writer, it will write nothing\n");
    finalised = true;
    return;
  }
  registered = true;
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
  roomOut = nullptr;
  roomKind = kRoomNone;
  derive_room();
}

void Conn_FormWriter::OnDisconnect() {
  if (finalised) return;
  if (!session->IsEndOfFileFound()) WriteEndMessageAndFlush();
  else CONN_LOG(4, "Conn_FormWriter::OnDisconnect", "OnDisconnect: Got EOF, socket is already closed\n");
  if (registered && session->GetWriter() == this) session->SetWriter(nullptr);
  registered = false;
  finalised = true;
  derive_room();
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

// ==== The output's room ====

inline __attribute__((always_inline)) bool Conn_FormWriter::own_path() {
  return __builtin_expect(directWrite > 0, 1) || (directWrite < 0 && decide_own());
}

// Decided on the first write: in the constructor the object is not yet of
// its final type.
__attribute__((noinline)) bool Conn_FormWriter::decide_own() {
  directWrite = is_own_kind(typeid(*this)) ? 1 : 0;
  derive_room();
  return directWrite > 0;
}

// The plain memory output when an item written now by this class's
// element path may go straight into its buffer: not finalised, the output
// the writer was made with and a plain memory stream, nothing traced or
// captured, little-endian order. Null otherwise.
Conn_oMemoryStream* Conn_FormWriter::room_now() const {
  // roomOut is never null while roomKind names a kind, so `out` is too.
  const bool common =
      !finalised && roomKind == kRoomMemory && out == roomOut && !traced && conn_fast::little_both(endianity);
  return common ? static_cast<Conn_oMemoryStream*>(out) : nullptr;
}

// Whether a small item written now by this class's element path may go
// straight into the last pool buffer of a buffered socket or TLS output:
// not finalised, the output the writer was made with, nothing traced or
// captured. The item is encoded in the writer's order.
inline __attribute__((always_inline)) bool Conn_FormWriter::pool_now() const {
  return !finalised && (roomKind == kRoomSocket || roomKind == kRoomSsl) && out == roomOut && !traced;
}

// The buffered output's room when pool_now() holds and the order is the
// host's little-endian one (the items are then encoded as into memory).
inline __attribute__((always_inline)) Conn_PoolRoom* Conn_FormWriter::pool_room() const {
  if (!pool_now() || !conn_fast::little_both(endianity)) return nullptr;
  if (roomKind == kRoomSocket) return &static_cast<Conn_oSockBufferedStream*>(out)->room;
  return &static_cast<SslBufferedStream*>(out)->room;
}

// inlineRoom and poolRoom, from the state they depend on. Called whenever
// that state changes: the constructor leaves them null (the writer's final
// type is not known yet), then decide_own, OnDisconnect and ForgetSession.
// Only this class changes these fields of a writer of its own kind; a
// subclass's writer never has them.
void Conn_FormWriter::derive_room() {
  inlineRoom = directWrite > 0 ? room_now() : nullptr;
  poolRoom = directWrite > 0 ? pool_room() : nullptr;
}

// The output hands out room for `n` contiguous bytes (null: none, the
// bytes then go through Write) and takes them with commit(n). A plain
// memory output is the common case and is served inline (element_body); the
// buffered streams and growing the memory output are here.
unsigned char* Conn_FormWriter::reserve(size_t n) {
  if (!out || out != roomOut) return nullptr;   // a subclass may have replaced the stream
  switch (roomKind) {
    case kRoomMemory:
      return static_cast<Conn_oMemoryStream*>(out)->room(n);
    case kRoomSocket:
      return static_cast<Conn_oSockBufferedStream*>(out)->reserve(n);
    case kRoomSsl:
      return static_cast<SslBufferedStream*>(out)->reserve(n);
    default:
      return nullptr;
  }
}

int Conn_FormWriter::commit(size_t n) {
  switch (roomKind) {
    case kRoomMemory:
      static_cast<Conn_oMemoryStream*>(out)->commit(n);
      return 0;
    case kRoomSocket:
      return static_cast<Conn_oSockBufferedStream*>(out)->commit(n);
    default:
      return static_cast<SslBufferedStream*>(out)->commit(n);
  }
}

// ==== The element path ====

// Whether a memory output can take `n` more bytes without growing.
inline __attribute__((always_inline)) bool Conn_FormWriter::has_room(const Conn_oMemoryStream* m, size_t n) {
  return !m->failWrites && n <= m->capacity - m->size;
}

inline __attribute__((always_inline)) bool Conn_FormWriter::has_pool_room(const Conn_PoolRoom* r, size_t n) {
  return n <= r->limit - r->size;
}

// The bytes of one small item: its header, then `n` bytes of payload.
inline __attribute__((always_inline)) void fill_item(unsigned char* p, size_t h, unsigned int name,
                                                     uint32_t typeFlags, unsigned long long length, const void* bytes,
                                                     size_t n, char e) {
  encode_header(p, length, name, typeFlags, e);
  if (n) copy_small(p + h, bytes, n);
}

// One small item (header and up to kSmallPayload bytes) as one piece of
// the output: in the room the output hands out, else assembled aside and
// written.
__attribute__((noinline)) int Conn_FormWriter::put_item(unsigned int name, uint32_t typeFlags,
                                                      unsigned long long length, const void* bytes, size_t n) {
  if (!out) return refuse(name, typeFlags & 0xFFFF, kFinalised, length);
  const size_t h = header_size(length);
  int rc;
  if (unsigned char* p = reserve(h + n)) {
    fill_item(p, h, name, typeFlags, length, bytes, n, endianity);
    rc = commit(h + n);
  } else {
    // No room in place: the item assembled aside goes through Write.
    unsigned char item[20 + kSmallPayload];
    fill_item(item, h, name, typeFlags, length, bytes, n, endianity);
    rc = out->Write(item, h + n, CONN_DATA_DONT_OWN, nullptr);
  }
  return __builtin_expect(rc != 0, 0) ? lost(rc) : 0;
}

// A blocking socket or TLS output whose send failed has dropped what it
// held (a buffered one) or sent part of an item: items of the form written before, already reported
// written, may be gone, whatever the peer received. The form is given up,
// so that its end element never follows and the peer never reads what
// arrived as a whole form; every later call of the form fails. Other
// failures (a refused write, a memory output, a non-blocking output's
// full table) lose nothing and leave the form as it was.
__attribute__((noinline, cold)) int Conn_FormWriter::lost(int rc) {
  if (finalised || !started || endSent || !registered) return rc;
  bool blocking = false;
  if (auto* plain = dynamic_cast<Conn_oHandleStreamT<ACE_SOCK_Stream>*>(out)) blocking = plain->IsBlocking();
  else if (auto* tls = dynamic_cast<Conn_oHandleStreamT<Conn_SSL_Stream>*>(out)) blocking = tls->IsBlocking();
  if (!blocking) return rc;
  CONN_LOG(3, "Conn_FormWriter::write_element_from_data",
           "the output failed in the middle of the form: the form is given up and not ended\n");
  finalised = true;
  derive_room();
  return rc;
}

// put_item for a buffered socket or TLS output known to be `s`, with
// nothing traced (so without the stream's per-piece log test): the item in
// the room of its last pool buffer, or through Write when it has none.
template <class Buffered>
inline __attribute__((always_inline)) int Conn_FormWriter::put_pooled(Buffered* s, unsigned int name,
                                                                      uint32_t typeFlags, unsigned long long length,
                                                                      const void* bytes, size_t n) {
  unsigned char* p = s->reserve(12 + n);
  if (__builtin_expect(!p, 0)) return put_item(name, typeFlags, length, bytes, n);
  fill_item(p, 12, name, typeFlags, length, bytes, n, endianity);
  return s->commit_quiet(12 + n);
}

// A small item into the pool room (has_pool_room(r, 12 + n) holds, the
// checks are done): as put_pooled, with the stream's own bookkeeping
// left to it (the room is settled by its next call).
inline __attribute__((always_inline)) int Conn_FormWriter::put_in_pool(Conn_PoolRoom* r, unsigned int name,
                                                                       uint32_t typeFlags, const void* bytes,
                                                                       size_t n) {
  fill_item(r->data + r->size, 12, name, typeFlags, n, bytes, n, 'L');
  r->size += 12 + n;
  Conn_oSockBufferedStream::count_in_room(12 + n);
  return 0;
}

// Whether a small uncompressed item fits the pool room `r`; pool_item
// then writes it there after the type check, as element_rest would.
inline __attribute__((always_inline)) bool Conn_FormWriter::fits_pool_room(const Conn_PoolRoom* r, const void* data,
                                                                           unsigned long long length,
                                                                           unsigned int flags) {
  return length <= kSmallPayload && !(flags & CONN_ELEMENT_FLAG_COMPRESSED) && (data || length == 0) &&
         has_pool_room(r, 12 + static_cast<size_t>(length));
}

inline __attribute__((always_inline)) int Conn_FormWriter::pool_item(Conn_PoolRoom* r, unsigned int name,
                                                                     unsigned int type, unsigned int flags,
                                                                     const void* data, unsigned long long length) {
  if (conn_type_mismatch_ready(name, type)) return refuse(name, type, kTypeMismatch, length);
  return put_in_pool(r, name, type_flags(type, flags), data, static_cast<size_t>(length));
}

void Conn_FormWriter::trace_element(unsigned int name, unsigned int type, unsigned long long length) {
  if (!detailLog) return;
  CONN_LOG(7, "Conn_FormWriter::write_element_from_data",
           "Conn_FormWriter write_element_from_data name <%s><%d> length <%llu>\n", Conn_Dict.GetName(name), name,
           length);
  // A level-5 trace: only formatted when detailed logging is on for this form.
  if (conn_lookup_name_type_ready(name, type) == CONN_DICT_NOT_FOUND)
    CONN_LOG(5, "Conn_FormWriter::write_element_from_data",
             "write_element_from_data: item name <%s><%d> is not in the dictionary\n", Conn_Dict.GetName(name), name);
}

void Conn_FormWriter::trace_header(unsigned int name, unsigned int type, unsigned int flags,
                                   unsigned long long length) {
  if (detailLog)
    CONN_LOG(5, "Conn_Element::WriteElementHeader",
             "Write element hdr: name <%s><%d> , type <%d>, length <%llu> flags <%d>\n", Conn_Dict.GetName(name),
             name, type, length, flags);
}

// A small item with detailed logging or capture on: the same item,
// with the log lines and capture records around it.
__attribute__((noinline)) int Conn_FormWriter::put_traced(unsigned int name, unsigned int type, unsigned int flags,
                                                        const void* data, unsigned long long length) {
  trace_element(name, type, length);
  const int rc = put_item(name, type_flags(type, flags), length, data, static_cast<size_t>(length));
  trace_header(name, type, flags, length);
  if (sniffing) {
    sniff(SNIFF_ELEMENT_HEADER, nullptr, length, name, type, flags, rc);
    if (length) sniff(SNIFF_ELEMENT_DATA, data, length, name, type, flags, rc);
  }
  return rc;
}

__attribute__((noinline)) int Conn_FormWriter::refuse(unsigned int name, unsigned int type, int reason,
                                                    unsigned long long length) {
  const char* F = "Conn_FormWriter::write_element_from_data";
  trace_element(name, type, length);
  if (reason == kTypeMismatch) {
    Conn_Dict.CheckNameMatchType(name, type, false);
    CONN_LOG(3, F, "write_element_from_data: can't send item since it name <%s><%d> does not match the type <%d> \n",
             Conn_Dict.GetName(name), name, type);
  } else if (reason == kFinalised) {
    CONN_LOG(3, F, "write_element_from_data: can't send item <%d> after form is finalaized\n", name);
  } else {
    // Refused before the header, so the stream never announces bytes that do not follow.
    CONN_LOG(3, F, "write_element_from_data: item <%s><%d> has no data but length <%llu>, refused\n",
             Conn_Dict.GetName(name), name, length);
  }
  return -1;
}

inline __attribute__((always_inline)) int Conn_FormWriter::element(unsigned int name, void* data,
                                                                   unsigned long long length, unsigned int type,
                                                                   unsigned int flags,
                                                                   CONN_DATA_OWNERSHIP ownership,
                                                                   Conn_oMemoryStream* m) {
  // A block handed over has one owner from here on: `held`, null for the
  // other ownerships (the common case carries no owner at all).
  if (__builtin_expect(ownership == CONN_DATA_OWN, 0))
    return element_owned(name, data, length, type | static_cast<uint64_t>(flags) << 32, m);
  return element_body(name, data, length, type, flags, ownership, nullptr, m);
}

// The type and the flags share an argument, so that the call is a jump.
__attribute__((noinline)) int Conn_FormWriter::element_owned(unsigned int name, void* data,
                                                           unsigned long long length, uint64_t typeFlags,
                                                           Conn_oMemoryStream* m) {
  HandedBlock held(data, CONN_DATA_OWN);
  return element_body(name, data, length, static_cast<uint32_t>(typeFlags), static_cast<uint32_t>(typeFlags >> 32),
                      CONN_DATA_OWN, &held, m);
}

inline __attribute__((always_inline)) int Conn_FormWriter::element_body(unsigned int name, void* data,
                                                                        unsigned long long length, unsigned int type,
                                                                        unsigned int flags,
                                                                        CONN_DATA_OWNERSHIP ownership,
                                                                        HandedBlock* held, Conn_oMemoryStream* m) {
  // The common case in one test (`m`: inlineRoom, or room_now for a
  // subclass's writes and those before the writer's kind is known), then
  // the room compare: a small uncompressed item straight into the output's
  // buffer.
  if (__builtin_expect(m != nullptr && length <= kSmallPayload && !(flags & CONN_ELEMENT_FLAG_COMPRESSED) &&
                           (data != nullptr || length == 0) && has_room(m, 12 + static_cast<size_t>(length)),
                       1)) {
    if (conn_type_mismatch_ready(name, type))
      return refuse(name, type, kTypeMismatch, length);
    const size_t n = static_cast<size_t>(length);
    fill_item(m->data + m->size, 12, name, type_flags(type, flags), length, data, n, 'L');
    m->commit(12 + n);
    return 0;
  }
  // Out of line, so that the small path above needs no frame (the type
  // and the ownership share an argument, so that the call is a jump).
  if (held) return element_rest(name, data, length, type, flags, ownership, held);
  return element_slow(name, data, length, type | static_cast<uint64_t>(ownership) << 32, flags);
}

__attribute__((noinline)) int Conn_FormWriter::element_slow(unsigned int name, void* data, unsigned long long length,
                                                          uint64_t typeOwnership, unsigned int flags) {
  // A small uncompressed item on a buffered socket or TLS output: the
  // same checks as element_rest, then into the room at the end of the last
  // pool buffer when it fits there, else through reserve/commit (a fresh
  // buffer, or the send the item makes due). The room is the one kept for
  // this writer, else (a subclass's items, the form's start) the one the
  // conditions as they are now give.
  const unsigned int type = static_cast<uint32_t>(typeOwnership);
  Conn_PoolRoom* r = poolRoom;
  if (!r) r = pool_room();
  if (r && fits_pool_room(r, data, length, flags)) return pool_item(r, name, type, flags, data, length);
  if (pool_now() && length <= kSmallPayload && !(flags & CONN_ELEMENT_FLAG_COMPRESSED) && (data || length == 0)) {
    if (conn_type_mismatch_ready(name, type)) return refuse(name, type, kTypeMismatch, length);
    const uint32_t tf = type_flags(type, flags);
    const size_t n = static_cast<size_t>(length);
    const int rc = roomKind == kRoomSocket
                       ? put_pooled(static_cast<Conn_oSockBufferedStream*>(out), name, tf, length, data, n)
                       : put_pooled(static_cast<SslBufferedStream*>(out), name, tf, length, data, n);
    return __builtin_expect(rc != 0, 0) ? lost(rc) : 0;
  }
  return element_rest(name, data, length, static_cast<uint32_t>(typeOwnership), flags,
                      static_cast<CONN_DATA_OWNERSHIP>(typeOwnership >> 32), nullptr);
}

inline __attribute__((always_inline)) int Conn_FormWriter::element_rest(unsigned int name, void* data,
                                                                        unsigned long long length, unsigned int type,
                                                                        unsigned int flags,
                                                                        CONN_DATA_OWNERSHIP ownership,
                                                                        HandedBlock* held) {
  if (conn_type_mismatch_ready(name, type))
    return refuse(name, type, kTypeMismatch, length);
  // A null output is refused where the bytes would go.
  if (finalised) return refuse(name, type, kFinalised, length);
  if (!data && length != 0) return refuse(name, type, kNoData, length);
  if (length == 0) flags &= ~CONN_ELEMENT_FLAG_COMPRESSED;
  else if (flags & CONN_ELEMENT_FLAG_COMPRESSED) return put_compressed(name, data, length, type, flags, ownership, held);
  return put_plain(name, data, length, type, flags, ownership, held);
}

// The payload as it is: the small path, or its header and then the block.
inline __attribute__((always_inline)) int Conn_FormWriter::put_plain(unsigned int name, void* data,
                                                                     unsigned long long length, unsigned int type,
                                                                     unsigned int flags,
                                                                     CONN_DATA_OWNERSHIP ownership,
                                                                     HandedBlock* held) {
  if (length > kSmallPayload) return put_large(name, data, length, type, flags, held ? held->pass(ownership) : ownership);
  if (__builtin_expect(traced, 0)) return put_traced(name, type, flags, data, length);
  return put_item(name, type_flags(type, flags), length, data, static_cast<size_t>(length));
}

int Conn_FormWriter::write_element_from_data(unsigned int name, void* data, unsigned long long length,
                                             unsigned int type, unsigned int flags, CONN_DATA_OWNERSHIP ownership) {
  // Called for a subclass's items and for the start element (before the
  // writer's kind is known), the common case is taken from the fields as
  // they are now.
  Conn_oMemoryStream* m = inlineRoom;
  if (__builtin_expect(m == nullptr, 0)) m = room_now();
  // Without data (the start and end of every form, section-less items)
  // the same path reduces to a header.
  if (!data) return element_body(name, nullptr, length, type, flags, ownership, nullptr, m);
  return element(name, data, length, type, flags, ownership, m);
}

// A payload too large for the small path: its header, then the block
// itself under the caller's ownership.
__attribute__((noinline)) int Conn_FormWriter::put_large(unsigned int name, void* data, unsigned long long length,
                                                       unsigned int type, unsigned int flags,
                                                       CONN_DATA_OWNERSHIP ownership) {
  if (!out) {
    Conn_ReleaseOwned(data, ownership, nullptr);
    return refuse(name, type, kFinalised, length);
  }
  trace_element(name, type, length);
  int rc = put_item(name, type_flags(type, flags), length, nullptr, 0);
  trace_header(name, type, flags, length);
  if (sniffing) sniff(SNIFF_ELEMENT_HEADER, nullptr, length, name, type, flags, rc);
  if (rc != 0) {
    Conn_ReleaseOwned(data, ownership, nullptr);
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
  return rc != 0 ? lost(rc) : 0;
}

// The payload as u32 uncompressed length + zlib bytes (the caller's block
// stays with its holder); when it cannot be compressed, as it is.
__attribute__((noinline)) int Conn_FormWriter::put_compressed(unsigned int name, void* data,
                                                            unsigned long long length, unsigned int type,
                                                            unsigned int flags, CONN_DATA_OWNERSHIP ownership,
                                                            HandedBlock* held) {
  if (!out) return refuse(name, type, kFinalised, length);
  Bsl_Compression compression;
  if (length > 0xFFFFFFFFull) {
    CONN_LOG(4, "Conn_FormWriter::write_element_from_data",
             "write_element_from_data name <%s><%d>: %llu bytes do not fit the length prefix, sent uncompressed\n",
             Conn_Dict.GetName(name), name, length);
    return put_plain(name, data, length, type, flags & ~CONN_ELEMENT_FLAG_COMPRESSED, ownership, held);
  }
  if (compression.Compress(data, length) != 0 || !compression.GetCompressedData()) {
    CONN_LOG(3, "Conn_FormWriter::write_element_from_data",
             "write_element_from_data compresion failed name <%s><%d> data len <%llu>\n", Conn_Dict.GetName(name),
             name, length);
    return put_plain(name, data, length, type, flags & ~CONN_ELEMENT_FLAG_COMPRESSED, ownership, held);
  }
  trace_element(name, type, length);
  unsigned long long clen = compression.GetCompressedLength();
  CONN_LOG(7, "Conn_FormWriter::write_element_from_data",
           "write_element_from_data compress - orig_length = %llu, compressed_length = %llu\n", length, clen);
  unsigned char prefix[4];
  conn_fast::put32(prefix, static_cast<unsigned long>(length), endianity);
  // The header and the length prefix as one piece.
  int rc = put_item(name, type_flags(type, flags), clen + 4, prefix, 4);
  trace_header(name, type, flags, clen + 4);
  if (sniffing) sniff(SNIFF_ELEMENT_HEADER, nullptr, clen + 4, name, type, flags, rc);
  if (rc != 0) return rc;
  if (sniffing) sniff(SNIFF_COMPRESSED_LENGTH, prefix, 4, name, type, flags, rc);
  void* block = compression.GetOwnershipOfCompressedData(true);
  void* copy = nullptr;
  if (sniffing && (copy = std::malloc(clen)) != nullptr) std::memcpy(copy, block, clen);
  rc = out->Write(block, clen, CONN_DATA_OWN, nullptr);
  if (copy) {
    sniff(SNIFF_ELEMENT_DATA, copy, clen, name, type, flags, rc);
    std::free(copy);
  }
  return rc != 0 ? lost(rc) : 0;
}

// ==== Typed writes ====

// Numbers are never compressed: bit 0 of their flags is dropped. The
// value is laid out in the writer's order (little-endian whenever
// inlineRoom is set); a subclass's element path gets it through the
// virtual.
template <class T>
inline __attribute__((always_inline)) int Conn_FormWriter::write_fixed(unsigned int name, unsigned int type, T value,
                                                                       unsigned int flags) {
  flags &= ~CONN_ELEMENT_FLAG_COMPRESSED;
  // Without the common case or the room the value goes by register to the
  // full element path (which grows the output), so that here it never
  // needs an address.
  Conn_oMemoryStream* m = inlineRoom;
  if (__builtin_expect(m == nullptr || !has_room(m, 12 + sizeof(T)), 0)) {
    // A writer's first write decides its kind, and with it inlineRoom and
    // poolRoom.
    if (directWrite < 0) return write_fixed_first<T>(name, type, value, flags);
    if (Conn_PoolRoom* r = poolRoom) {
      if (has_pool_room(r, 12 + sizeof(T))) return write_fixed_pool<T>(name, type, value, flags, r);
    }
    return write_fixed_virtual(name, type, value, sizeof(T), flags);
  }
  return write_fixed_own<T>(name, type, value, flags, 'L', m);
}

// The first typed write of a writer: decides the writer's kind, then
// takes the small path into the output's room when it now applies.
template <class T>
__attribute__((noinline)) int Conn_FormWriter::write_fixed_first(unsigned int name, unsigned int type, T value,
                                                               unsigned int flags) {
  decide_own();
  Conn_oMemoryStream* m = inlineRoom;
  if (m && has_room(m, 12 + sizeof(T))) return write_fixed_own<T>(name, type, value, flags, 'L', m);
  return write_fixed_virtual(name, type, value, sizeof(T), flags);
}

template <class T>
inline __attribute__((always_inline)) int Conn_FormWriter::write_fixed_own(unsigned int name, unsigned int type,
                                                                           T value, unsigned int flags, char e,
                                                                           Conn_oMemoryStream* m) {
  unsigned char payload[sizeof(T)];
  if (sizeof(T) == 1) payload[0] = static_cast<unsigned char>(value);
  else if (sizeof(T) == 4) conn_fast::put32(payload, static_cast<unsigned long>(value), e);
  else conn_fast::put64(payload, value, e);
  return element(name, payload, sizeof(T), type, flags, CONN_DATA_DONT_OWN, m);
}

template <class T>
inline __attribute__((always_inline)) int Conn_FormWriter::write_fixed_pool(unsigned int name, unsigned int type,
                                                                            T value, unsigned int flags,
                                                                            Conn_PoolRoom* r) {
  unsigned char payload[sizeof(T)];
  if (sizeof(T) == 1) payload[0] = static_cast<unsigned char>(value);
  else if (sizeof(T) == 4) conn_fast::put32(payload, static_cast<unsigned long>(value), 'L');
  else conn_fast::put64(payload, value, 'L');
  return pool_item(r, name, type, flags, payload, sizeof(T));
}

// A typed value without inlineRoom: this class's element path in the
// writer's order, or a subclass's through the virtual.
__attribute__((noinline)) int Conn_FormWriter::write_fixed_virtual(unsigned int name, unsigned int type,
                                                                 unsigned long long value, unsigned int size,
                                                                 unsigned int flags) {
  if (own_path()) {
    Conn_oMemoryStream* m = inlineRoom;   // decided by now
    if (size == 1) return write_fixed_own<uint8_t>(name, type, static_cast<uint8_t>(value), flags, endianity, m);
    if (size == 4) return write_fixed_own<uint32_t>(name, type, static_cast<uint32_t>(value), flags, endianity, m);
    return write_fixed_own<uint64_t>(name, type, value, flags, endianity, m);
  }
  unsigned char payload[8];
  if (size == 1) payload[0] = static_cast<unsigned char>(value);
  else if (size == 4) conn_fast::put32(payload, static_cast<unsigned long>(value), endianity);
  else conn_fast::put64(payload, value, endianity);
  return write_element_from_data(name, payload, size, type, flags, CONN_DATA_DONT_OWN);
}

int Conn_FormWriter::WriteCharValue(unsigned int name, unsigned char value, unsigned int flags) {
  return write_fixed<uint8_t>(name, CONN_ELEMENTTYPE_CHAR, value, flags);
}

int Conn_FormWriter::WriteBoolValue(unsigned int name, bool value, unsigned int flags) {
  return WriteCharValue(name, value ? 1 : 0, flags);
}

int Conn_FormWriter::WriteLongValue(unsigned int name, unsigned int value, unsigned int flags) {
  return write_fixed<uint32_t>(name, CONN_ELEMENTTYPE_LONG, value, flags);
}

int Conn_FormWriter::WriteInt64Value(unsigned int name, unsigned long long value, unsigned int flags) {
  return write_fixed<uint64_t>(name, CONN_ELEMENTTYPE_INT64, value, flags);
}

int Conn_FormWriter::WriteSectionStartItem(unsigned int section, unsigned int flags) {
  return write_fixed<uint32_t>(Conn_ElementConn_Start_Section, CONN_ELEMENTTYPE_START_SECTION, section, flags);
}

int Conn_FormWriter::WriteSectionEndItem(unsigned int section, unsigned int flags) {
  return write_fixed<uint32_t>(Conn_ElementConn_End_Section, CONN_ELEMENTTYPE_END_SECTION, section, flags);
}

inline __attribute__((always_inline)) int Conn_FormWriter::write_string(unsigned int name, const char* text,
                                                                        unsigned long long length,
                                                                        CONN_DATA_OWNERSHIP ownership,
                                                                        unsigned int flags) {
  Conn_oMemoryStream* m = inlineRoom;
  if (__builtin_expect(m == nullptr, 0)) return write_string_first(name, text, length, ownership, flags);
  return element(name, const_cast<char*>(text), length, CONN_ELEMENTTYPE_STRING, flags, ownership, m);
}

// A string without the common case: this class's element path, or a
// subclass's through the virtual.
__attribute__((noinline)) int Conn_FormWriter::write_string_first(unsigned int name, const char* text,
                                                                unsigned long long length,
                                                                CONN_DATA_OWNERSHIP ownership, unsigned int flags) {
  void* p = const_cast<char*>(text);
  return own_path() ? element(name, p, length, CONN_ELEMENTTYPE_STRING, flags, ownership, inlineRoom)
                    : write_element_from_data(name, p, length, CONN_ELEMENTTYPE_STRING, flags, ownership);
}

int Conn_FormWriter::WriteStringValue(unsigned int name, char const* text, CONN_DATA_OWNERSHIP ownership,
                                      unsigned int flags) {
  return write_string(name, text, text ? std::strlen(text) : 0, ownership, flags);
}

int Conn_FormWriter::WriteStringValue(unsigned int name, RWCString& text, CONN_DATA_OWNERSHIP ownership,
                                      unsigned int flags) {
  // The bytes belong to the string: handing them over would free its buffer.
  if (ownership == CONN_DATA_OWN) ownership = CONN_DATA_DONT_OWN;
  return write_string(name, text.data(), text.length(), ownership, flags);
}

int Conn_FormWriter::WriteStringValueWithLength(unsigned int name, char* text, unsigned int length,
                                                CONN_DATA_OWNERSHIP ownership, unsigned int flags) {
  return write_string(name, text, length, ownership, flags);
}

int Conn_FormWriter::WriteWideStringValue(unsigned int name, wchar_t* text, CONN_DATA_OWNERSHIP ownership,
                                          unsigned int flags) {
  return WriteWideStringValueWithLength(name, text, 0, ownership, flags);
}

int Conn_FormWriter::WriteWideStringValueWithLength(unsigned int name, wchar_t* text, unsigned int units,
                                                    CONN_DATA_OWNERSHIP ownership, unsigned int flags) {
  if (!text) return write_element_from_data(name, nullptr, 0, CONN_ELEMENTTYPE_WIDE_STRING, flags, ownership);
  unsigned int bytes = 0;
  void* block;
  {
    HandedBlock held(text, ownership);   // the caller's text goes once it is converted
    block = Conn_WStringTypeElement::ConvertWStringForSend(text, units, endianity, &bytes);
  }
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
  if (given_up()) return -1;
  if (finalised || !started || endSent) return 0;
  int rc = inlineRoom || own_path() ? element(Conn_ElementConn_End_Message, nullptr, 0, CONN_ELEMENTTYPE_END_MESSAGE,
                                              0, CONN_DATA_DONT_OWN, inlineRoom)
                      : write_element_from_data(Conn_ElementConn_End_Message, nullptr, 0,
                                                CONN_ELEMENTTYPE_END_MESSAGE, 0, CONN_DATA_DONT_OWN);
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
  if (given_up()) return -1;
  if (finalised || !started) return 0;
  const int rc = InternalFlush();
  return rc != 0 ? lost(rc) : 0;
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
