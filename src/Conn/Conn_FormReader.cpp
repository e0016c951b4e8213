#define CONN_SRC "src/Conn/Conn_FormReader"
#include "Conn/Conn_FormReader.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>

#include "Bsl/Bsl_Compression.h"
#include "Conn/Conn_App.h"
#include "Conn/Conn_DictCheck.h"
#include "Conn/Conn_FastOrder.h"
#include "Conn/Conn_Limits.h"
#include "Conn/Conn_Log.h"
#include "Conn/Conn_MemorySession.h"
#include "Conn/Conn_iHandleStream.h"

using conn_fast::get16;
using conn_fast::get32;
using conn_fast::get64;

namespace {

const char* const kReadNext = "Conn_FormReader::read_next_element";
// Payloads up to this size are allocated at once; longer ones grow with
// the bytes received, so an announced length alone never allocates.
const unsigned long long kFirstChunk = 1ull << 20;

// A copy without a library call for the short lengths of strings.
inline void copy_small(char* to, const unsigned char* from, size_t n) {
  if (n >= 8 && n <= 16) {
    uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else if (n < 4) {
    for (size_t i = 0; i < n; ++i) to[i] = static_cast<char>(from[i]);
  } else {
    std::memcpy(to, from, n);
  }
}

char host_order() {
  const uint16_t probe = 1;
  unsigned char b;
  std::memcpy(&b, &probe, 1);
  return b == 1 ? 'L' : 'B';
}

// The caller's string set to `n` bytes, reusing its storage when it has
// room (a string read again with the same length costs one copy).
inline void assign_text(RWCString& text, const unsigned char* from, unsigned long long n) {
  std::string& s = text.str();
  if (s.size() != n) s.resize(static_cast<size_t>(n));
  if (n) copy_small(&s[0], from, static_cast<size_t>(n));
}

// Whether an object of this dynamic type reads and writes with this
// class's own element path (no subclass between overrides it). The
// addresses decide at once in the usual case; names otherwise.
inline bool is_own_kind(const std::type_info& t) {
  return &t == &typeid(Conn_AppReader) || &t == &typeid(Conn_FormReader) || t == typeid(Conn_AppReader) ||
         t == typeid(Conn_FormReader);
}

}  // namespace

Conn_FormReader::Conn_FormReader(Conn_Session* session_, int& status)
    : currentSection(&container), session(session_), in(nullptr), peerEndianity('L'), peerHeaderLength(12),
      gotStart(false), gotEnd(false), finalised(false), elementsRead(0), snifferMessage(0), registered(false),
      broken(false), brokenError(CONN_ERR_READ), stopError(CONN_ERR_NONE), draining(false), sniffing(false), detailLog(false), directTake(-1), memoryIn(nullptr), fastIn(nullptr),
      fastTyped(nullptr) {
  conn_dict_ready();
  if (!session) {
    CONN_LOG(3, "Conn_FormReader::Conn_FormReader", "got null session\n");
    status = -1;
    finalised = true;
    return;
  }
  CONN_LOG(7, "Conn_FormReader::Conn_FormReader", "session ptr %p\n", static_cast<void*>(session));
  snifferMessage = session->GetSniffer().GetNextMessage();
  status = session->BeforeSetReader();
  if (status == 0) {
    in = session->GetInputStream();
    // A plain memory input (not a subclass, whose reads may differ) is read in place.
    if (in && typeid(*in) == typeid(Conn_iMemoryStream)) memoryIn = static_cast<Conn_iMemoryStream*>(in);
    peerEndianity = session->GetPeerEndianity();
    peerHeaderLength = session->GetPeerHeaderLength();
    reset(false);
    finalised = false;
    status = session->SetReader(this);
    registered = status == 0;
  }
  if (status != 0) {
    // Never left registered: the session must not reach a reader that failed.
    CONN_LOG(3, "Conn_FormReader::Conn_FormReader", "Failed in reading the session. Aborting\n");
    finalised = true;
    regate();
  }
}

Conn_FormReader::~Conn_FormReader() {
  OnDisconnect();
  // Never left registered, even when a subclass marked it finalised itself.
  if (registered && session && session->GetReader() == this) session->SetReader(nullptr);
}

void Conn_FormReader::OnDisconnect() {
  if (finalised) return;
  if (gotStart && !gotEnd) {
    if (!session->IsEndOfFileFound()) ConsumeForm();
    else CONN_LOG(4, "Conn_FormReader::OnDisconnect", "OnDisconnect: Got EOF, socket is already closed\n");
  }
  if (registered && session->GetReader() == this) session->SetReader(nullptr);
  registered = false;
  finalised = true;
  fastIn = fastTyped = nullptr;
}

void Conn_FormReader::reset(bool consume) {
  if (consume) {
    ConsumeForm();
    if (gotStart && !gotEnd) set_broken();   // the next form's start is not known
    container.ResetContainer();
  }
  gotStart = false;
  gotEnd = false;
  stopError = CONN_ERR_NONE;
  draining = false;
  elementsRead = 0;
  currentSection = &container;
  refresh_log_flags();
}

void Conn_FormReader::refresh_log_flags() {
  // Read once per form, when the reader is made ready for it: the capture
  // switch and detailed logging are configuration, not per-element state.
  detailLog = CONN_LOG_ON(5);
  sniffing = Conn_Sniffer::IsSnifferOn();
  regate();
}

void Conn_FormReader::regate() {
  // Only this library's own readers: a subclass may change the state the
  // gate stands for (its protected fields) or read otherwise, so it keeps
  // the checks of the general path. Once the form has started the object
  // is fully built, so its kind can be told.
  if (directTake < 0 && gotStart) directTake = is_own_kind(typeid(*this));
  const bool open = gotStart && directTake > 0 && memoryIn && !gotEnd && !finalised && !broken &&
                    stopError == CONN_ERR_NONE && !sniffing &&
                    !detailLog && peerHeaderLength == 12;
  fastIn = open ? memoryIn : nullptr;
  fastTyped = open && conn_fast::little_both(static_cast<char>(peerEndianity)) ? memoryIn : nullptr;
}

void Conn_FormReader::ForgetSession() {
  OnDisconnect();
  session = nullptr;
  in = nullptr;
  memoryIn = fastIn = fastTyped = nullptr;
}

void Conn_FormReader::SetTimeOut(long seconds, long microseconds) {
  if (!in) {
    CONN_LOG(3, "Conn_FormReader::SetTimeOut", "Trying to set time out when istream is null\n");
    return;
  }
  in->SetTimeOut(seconds, microseconds);
}

void Conn_FormReader::UnsetTimeOut() {
  if (!in) {
    CONN_LOG(3, "Conn_FormReader::UnsetTimeOut", "Tring to unset time out when istream is null\n");
    return;
  }
  in->UnsetTimeOut();
}

// ==== Reading one item ====

void Conn_FormReader::sniff_data(const void* data, unsigned long long length, unsigned int name, unsigned int type,
                                 unsigned int flags, int result) {
  if (!sniffing || !session) return;
  buf_op op = SNIFF_READ;
  buf_content c = SNIFF_ELEMENT_DATA;
  short r = static_cast<short>(result);
  session->GetSniffer().Dump(snifferMessage, op, c, data, length, name, type, flags, r);
}

int Conn_FormReader::read_payload(void* into, unsigned long long length, const unsigned char* from) {
  if (length == 0) return 0;
  if (from) {
    std::memcpy(into, from, static_cast<size_t>(length));
    return 0;
  }
  Conn_iMemoryStream* m = memoryIn;
  if (m && length <= m->size - m->pos) {
    std::memcpy(into, m->bytes + m->pos, static_cast<size_t>(length));
    m->pos += length;
    return 0;
  }
  if (in->Read(into, length) != 0) {
    set_broken();
    return -1;
  }
  return 0;
}

void* Conn_FormReader::read_payload_block(unsigned long long length, size_t extra, const unsigned char* from) {
  // Lengths were checked by CheckReadLength, so length + extra fits a size_t.
  if (from || length <= kFirstChunk) {
    void* block = std::malloc(static_cast<size_t>(length) + extra + (length + extra == 0 ? 1 : 0));
    if (!block) {
      CONN_LOG(3, kReadNext, "cannot allocate %llu bytes for a payload\n", length);
      if (!from && skip_payload(length) != 0) set_broken();
      return nullptr;
    }
    if (read_payload(block, length, from) != 0) {
      std::free(block);
      return nullptr;
    }
    return block;
  }
  unsigned long long capacity = kFirstChunk, got = 0;
  unsigned char* block = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(capacity) + extra));
  while (block) {
    if (in->Read(block + got, capacity - got) != 0) {
      std::free(block);
      set_broken();
      return nullptr;
    }
    got = capacity;
    if (got == length) return block;
    capacity = capacity * 2 < length ? capacity * 2 : length;
    unsigned char* grown = static_cast<unsigned char*>(std::realloc(block, static_cast<size_t>(capacity) + extra));
    if (!grown) std::free(block);
    block = grown;
  }
  CONN_LOG(3, kReadNext, "cannot allocate %llu bytes for a payload\n", length);
  set_broken();
  return nullptr;
}

int Conn_FormReader::skip_payload(unsigned long long length) {
  unsigned char scratch[4096];
  while (length > 0) {
    unsigned long long n = length < sizeof scratch ? length : sizeof scratch;
    if (in->Read(scratch, n) != 0) {
      set_broken();
      return -1;
    }
    length -= n;
  }
  return 0;
}

const unsigned char* Conn_FormReader::view_input(unsigned long long length, unsigned char* scratch, int* rc) {
  Conn_iMemoryStream* m = memoryIn;
  if (m && length <= m->size - m->pos) {
    const unsigned char* p = m->bytes + m->pos;
    m->pos += length;
    return p;
  }
  // Too short a memory input fails here as it always does (end of file).
  int r = in->Read(scratch, length);
  if (rc) *rc = r;
  return r == 0 ? scratch : nullptr;
}

Conn_Element* Conn_FormReader::make_element(const Item& it) {
  switch (it.kind) {
    case ITEM_BASIC:
      if (it.type == CONN_ELEMENTTYPE_CHAR)
        return new Conn_BasicTypeElement<char>(it.name, it.type, it.flags, static_cast<char>(it.value));
      if (it.type == CONN_ELEMENTTYPE_INT64)
        return new Conn_BasicTypeElement<unsigned long long>(it.name, it.type, it.flags, it.value);
      return new Conn_BasicTypeElement<unsigned int>(it.name, it.type, it.flags, static_cast<unsigned int>(it.value));
    case ITEM_EMPTY:
      return new Conn_Element(0, it.name, it.type, it.flags, nullptr, 'L', CONN_DATA_ASSIGN);
    case ITEM_STRING:
      return new Conn_StringTypeElement(it.length, it.name, it.flags, it.data, CONN_DATA_OWN);
    case ITEM_WIDE:
      return new Conn_WStringTypeElement(it.length, it.name, it.flags, it.data, CONN_DATA_OWN);
    case ITEM_ASSIGNED:
      return new Conn_Element(it.length, it.name, it.type, it.flags, it.data, 'L', CONN_DATA_ASSIGN);
    case ITEM_BLOCK:
      return new Conn_Element(it.length, it.name, it.type, it.flags, it.data, 'L', CONN_DATA_OWN);
    case ITEM_NONE:
      break;
  }
  return nullptr;
}

void Conn_FormReader::release_item(Item& it) {
  if (it.kind == ITEM_STRING || it.kind == ITEM_WIDE || it.kind == ITEM_BLOCK) std::free(it.data);
  it.data = nullptr;
  it.kind = ITEM_NONE;
}

// Inside this file only, so that the compiler may inline it.
inline __attribute__((always_inline)) int Conn_FormReader::fast_item(Item& it) {
  it.kind = ITEM_NONE;
  it.data = nullptr;
  it.value = 0;
  // The common case decoded in one go: a number or a plain string, whole
  // in a memory input, inside a started form, with no traces or capture.
  // It does what the general path below does for such an item; anything
  // else (and every failure) goes the general way, with nothing consumed.
  Conn_iMemoryStream* m = fastIn;
  if (m && m->size - m->pos >= 12) {
    const unsigned char* h = m->bytes + m->pos;
    const char pe = static_cast<char>(peerEndianity);
    const unsigned long long length = get32(h, pe);
    const unsigned int type = get16(h + 8, pe);
    const unsigned int flags = get16(h + 10, pe);
    unsigned long long fixedLength = 0;
    switch (type) {
      case CONN_ELEMENTTYPE_LONG: fixedLength = 4; break;
      case CONN_ELEMENTTYPE_INT64: fixedLength = 8; break;
      case CONN_ELEMENTTYPE_CHAR: fixedLength = 1; break;
      case CONN_ELEMENTTYPE_STRING: fixedLength = length; break;
      default: fixedLength = ~0ull; break;
    }
    if (length == fixedLength && length != 0xFFFFFFFFull && !(flags & CONN_ELEMENT_FLAG_COMPRESSED) &&
        length <= m->size - m->pos - 12) {
      const unsigned int name = get32(h + 4, pe);
      if (Conn_Limits::CheckReadLength(length, 2, kReadNext) != 0) {
        // Refused as below, after the header.
        m->pos += 12;
        ++elementsRead;
        CONN_LOG(3, kReadNext, "refused element name <%s><%u> type <%u> length <%llu>\n", Conn_Dict.GetName(name),
                 name, type, length);
        set_broken();
        set_error(CONN_ERR_READ);
        return -1;
      }
      // A mismatch is left to the general path, which logs and refuses it.
      if (conn_lookup_name_type(name, type) != CONN_DICT_TYPE_MISMATCH) {
        const unsigned char* b = h + 12;
        if (type == CONN_ELEMENTTYPE_STRING) {
          char* block = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
          if (block) {
            copy_small(block, b, static_cast<size_t>(length));
            block[length] = '\0';
            it.kind = ITEM_STRING;
            it.data = block;
          }
        } else {
          it.kind = ITEM_BASIC;
          it.value = type == CONN_ELEMENTTYPE_LONG ? get32(b, pe)
                     : type == CONN_ELEMENTTYPE_INT64 ? get64(b, pe)
                                                       : static_cast<unsigned long long>(b[0]);
        }
        if (it.kind != ITEM_NONE) {
          m->pos += 12 + length;
          ++elementsRead;
          it.length = length;
          it.name = name;
          it.type = type;
          it.flags = flags;
          return 1;
        }
      }
    }
  }
  return 0;
}

inline __attribute__((always_inline)) const unsigned char* Conn_FormReader::peek_typed(unsigned int name,
                                                                                     unsigned int type,
                                                                                     unsigned int fixed,
                                                                                     unsigned long long& length) {
  Conn_iMemoryStream* m = fastTyped;
  if (!m) return nullptr;
  Conn_FormSection* s = currentSection;
  if (s != container.GetFillingSection() || !s->KeepsNoElements()) return nullptr;
  const unsigned long long avail = m->size - m->pos;
  if (avail < 12) return nullptr;
  const unsigned char* h = m->bytes + m->pos;
  // The peer's order is ours: length, number, then type and flags.
  uint32_t l, n, tf;
  std::memcpy(&l, h, 4);
  std::memcpy(&n, h + 4, 4);
  std::memcpy(&tf, h + 8, 4);
  if (n != name || (tf & (0xFFFFu | (CONN_ELEMENT_FLAG_COMPRESSED << 16))) != type) return nullptr;
  if (fixed ? l != fixed : l == 0xFFFFFFFFu) return nullptr;
  if (l > avail - 12 || !Conn_Limits::WithinMaxElementLength(l)) return nullptr;
  if (conn_lookup_name_type_ready(name, type) == CONN_DICT_TYPE_MISMATCH) return nullptr;
  length = l;
  return h;
}

inline __attribute__((always_inline)) void Conn_FormReader::take_typed(unsigned long long length) {
  fastTyped->pos += 12 + length;
  ++elementsRead;
}

int Conn_FormReader::fast_form_item(unsigned int type) {
  // The same checks as the general path for a start or end element: in
  // place, empty, not out of order, a number that is not another type's.
  Conn_iMemoryStream* m;
  if (type == CONN_ELEMENTTYPE_END_MESSAGE) {
    m = fastIn;   // a started form read in place
    if (!m || container.GetFillingSection() != &container) return 0;
  } else {
    m = memoryIn;
    if (!m || gotStart || finalised || broken || gotEnd || stopError != CONN_ERR_NONE || sniffing || detailLog ||
        peerHeaderLength != 12)
      return 0;
  }
  if (!conn_fast::little_both(static_cast<char>(peerEndianity)) || m->size - m->pos < 12) return 0;
  const unsigned char* h = m->bytes + m->pos;
  uint32_t l, n, tf;
  std::memcpy(&l, h, 4);
  std::memcpy(&n, h + 4, 4);
  std::memcpy(&tf, h + 8, 4);
  if (l != 0 || (tf & 0xFFFFu) != type || conn_lookup_name_type_ready(n, type) == CONN_DICT_TYPE_MISMATCH) return 0;
  m->pos += 12;
  ++elementsRead;
  if (type == CONN_ELEMENTTYPE_START_MESSAGE) {
    gotStart = true;
    regate();
  } else {
    gotEnd = true;
    fastIn = fastTyped = nullptr;   // what regate gives after the end
  }
  return 1;
}

bool Conn_FormReader::open_typed() {
  if (fastTyped) return false;
  bool decided = false;
  if (directTake < 0) {
    directTake = is_own_kind(typeid(*this));
    decided = true;
  }
  // The start in place only for our own kinds: a subclass's read_element
  // must see the stream as it is.
  if (!gotStart) return directTake > 0 && fast_form_item(CONN_ELEMENTTYPE_START_MESSAGE) && fastTyped;
  if (decided) regate();
  return fastTyped != nullptr;
}

int Conn_FormReader::read_next_element(Conn_Element*& element, unsigned int wanted, void* buffer,
                                       unsigned long long bufferSize) {
  Item it;
  int rc = read_item(it, wanted, buffer, bufferSize);
  element = rc == 0 ? make_element(it) : nullptr;
  return rc;
}

inline int Conn_FormReader::read_item(Item& it, unsigned int wanted, void* buffer, unsigned long long bufferSize) {
  int r = fast_item(it);
  if (r != 0) return r < 0 ? -1 : 0;
  return read_item_general(it, wanted, buffer, bufferSize);
}

__attribute__((noinline)) int Conn_FormReader::read_item_general(Item& it, unsigned int wanted, void* buffer,
                                                                unsigned long long bufferSize) {
  it.kind = ITEM_NONE;
  it.data = nullptr;
  it.value = 0;
  if (gotEnd) {
    CONN_LOG(3, kReadNext, "read_next_element: trying to read form after it received form end\n");
    set_error(CONN_ERR_READ);
    return -1;
  }
  if (finalised || broken || !in) {
    // Never the form's end: an element is missing only when the end (of
    // its section or of the form) was read, and that is not known now.
    if (!broken) {
      set_broken();
      brokenError = CONN_ERR_READ;
    }
    CONN_LOG(5, kReadNext, "read_next_element: trying to read from disconnected stream\n");
    set_error(brokenError);
    return -1;
  }
  if (stopError != CONN_ERR_NONE && !draining) {
    set_error(stopError);
    return -1;
  }
  if (!gotStart && fast_form_item(CONN_ELEMENTTYPE_START_MESSAGE)) return 0;
  unsigned long long length = 0;
  unsigned int name = 0, type = 0, flags = 0;
  int rc;
  if (peerHeaderLength == 12 && !detailLog) {
    // The common header, decoded in place; anything else goes the long way.
    unsigned char scratch[12];
    rc = 0;
    const unsigned char* h = view_input(12, scratch, &rc);
    if (h) {
      const char pe = static_cast<char>(peerEndianity);
      length = get32(h, pe);
      name = get32(h + 4, pe);
      type = get16(h + 8, pe);
      flags = get16(h + 10, pe);
      if (length == 0xFFFFFFFFull) {
        const unsigned char* l = view_input(8, scratch, &rc);
        if (l) length = get64(l, pe);
      }
    }
  } else {
    // Any size the handshake can announce (a 4-byte field); ReadElementHeader
    // refuses those below 12.
    unsigned int headerSize =
        peerHeaderLength > 0 && peerHeaderLength <= 0xFFFFFFFFl ? static_cast<unsigned int>(peerHeaderLength) : 0;
    rc = Conn_Element::ReadElementHeader(in, static_cast<char>(peerEndianity), headerSize, &length, &name, &type,
                                         &flags);
  }
  if (sniffing) {
    buf_op op = SNIFF_READ;
    buf_content c = SNIFF_ELEMENT_HEADER;
    short r = static_cast<short>(rc);
    session->GetSniffer().Dump(snifferMessage, op, c, nullptr, length, name, type, flags, r);
  }
  ++elementsRead;
  if (rc != 0) {
    set_broken();
    brokenError = in->FoundEOF() && !gotStart ? CONN_ERR_EOF : CONN_ERR_READ;
    set_error(brokenError);
    return -1;
  }
  // One check for every payload, before anything is allocated or skipped.
  if (Conn_Limits::CheckReadLength(length, 2, kReadNext) != 0) {
    CONN_LOG(3, kReadNext, "refused element name <%s><%u> type <%u> length <%llu>\n", Conn_Dict.GetName(name), name,
             type, length);
    set_broken();
    set_error(CONN_ERR_READ);
    return -1;
  }
  it.length = length;
  it.name = name;
  it.type = type;
  it.flags = flags;
  // Failures below that leave the payload unread skip it first, so the
  // stream stays in step with the element headers.
  auto refuse = [&](Conn_Error e) {
    if (skip_payload(length) != 0) e = CONN_ERR_READ;
    set_error(e);
    return -1;
  };
  // A refused element inside a form: its payload is skipped (the stream
  // stays in step) and the form is stopped, for a value that never came
  // must not turn into a missing element or the next one.
  auto stop = [&](Conn_Error e) {
    if (skip_payload(length) != 0) {
      set_error(CONN_ERR_READ);
      return -1;
    }
    return stop_form(e);
  };
  // A payload block that could not be had: a failed read breaks the
  // reader; a failed allocation (the payload skipped) stops the form.
  auto block_failed = [&]() {
    if (broken) {
      set_error(CONN_ERR_READ);
      return -1;
    }
    return stop_form(CONN_ERR_READ);
  };
  // As stop, for a payload already consumed or dropped by `drop`.
  auto stop_dropped = [&](int dropped, Conn_Error e) {
    if (dropped != 0) {
      set_error(CONN_ERR_READ);
      return -1;
    }
    return stop_form(e);
  };
  if (!gotStart && type != CONN_ELEMENTTYPE_START_MESSAGE) {
    CONN_LOG(3, kReadNext, "Conn_FormReader::read_next_element element type <%u> before start message.\n", type);
    return refuse(CONN_ERR_READ);
  }
  if (conn_check_name_type(name, type) == CONN_DICT_TYPE_MISMATCH) return stop(CONN_ERR_TYPE_MISMATCH);

  // A compressed payload is inflated first; from here on `from` holds the
  // payload and `length` its length.
  std::unique_ptr<Bsl_Compression> compression;
  const unsigned char* from = nullptr;
  if ((flags & CONN_ELEMENT_FLAG_COMPRESSED) && length > 0) {
    if (length < 4) {
      CONN_LOG(3, kReadNext, "compressed element name <%s><%u> of %llu bytes has no length prefix\n",
               Conn_Dict.GetName(name), name, length);
      return stop(CONN_ERR_READ);
    }
    unsigned char* block = static_cast<unsigned char*>(read_payload_block(length, 0, nullptr));
    if (!block) {
      CONN_LOG(3, kReadNext, "Failed read data :<%d> length<%llu> type<%u> flags<%u> \n", -1, length, type, flags);
      return block_failed();
    }
    unsigned int original = get32(block, static_cast<char>(peerEndianity));
    if (sniffing) {
      buf_op op = SNIFF_READ;
      buf_content c = SNIFF_COMPRESSED_LENGTH;
      unsigned long long four = 4;
      short r = 0;
      session->GetSniffer().Dump(snifferMessage, op, c, block, four, name, type, flags, r);
      sniff_data(block + 4, length - 4, name, type, flags, 0);
    }
    int urc = Conn_Limits::CheckReadLength(original, 2, kReadNext);
    if (urc == 0) {
      compression.reset(new Bsl_Compression());
      urc = compression->Uncompress(block + 4, length - 4, original);
    }
    std::free(block);
    if (urc != 0) {
      CONN_LOG(3, kReadNext,
               "Failed to uncompress data for name: <%s><%d> length <%llu> type <%d> flags <%u> uncompressed length "
               "<%u>\n",
               Conn_Dict.GetName(name), name, length, type, flags, original);
      return stop_form(CONN_ERR_READ);
    }
    CONN_LOG(7, kReadNext, "ReadCompressedStreamedElement - compressed_length = %llu, orig_length = %u\n", length,
             original);
    length = original;
    // The element holds the inflated bytes: forwarded, it goes out uncompressed.
    flags &= ~CONN_ELEMENT_FLAG_COMPRESSED;
    it.length = length;
    it.flags = flags;
    from = static_cast<const unsigned char*>(compression->GetUncompressedData());
    static const unsigned char none = 0;
    if (!from) from = &none;
  }
  // Drops the rest of a payload nobody will read: skipped on the stream,
  // nothing to do for an inflated block.
  auto drop = [&]() { return from ? 0 : skip_payload(length); };
  // A fixed-size payload: from the inflated block, in place or read.
  auto fixed = [&](unsigned long long n, unsigned char* scratch) -> const unsigned char* {
    if (from) return from;
    const unsigned char* p = view_input(n, scratch);
    if (!p) set_broken();
    return p;
  };
  const char e = static_cast<char>(peerEndianity);

  switch (type) {
    case CONN_ELEMENTTYPE_START_MESSAGE:
      if (drop() != 0) { set_error(CONN_ERR_READ); return -1; }
      if (gotStart) {
        CONN_LOG(3, kReadNext, "Conn_FormReader::read_next_element Got msg start again \n");
        return stop_form(CONN_ERR_READ);
      }
      gotStart = true;
      regate();
      break;
    case CONN_ELEMENTTYPE_END_MESSAGE:
      if (drop() != 0) { set_error(CONN_ERR_READ); return -1; }
      gotEnd = true;
      regate();
      if (container.GetFillingSection() != &container) {
        CONN_LOG(3, kReadNext, "form ended inside section <%s><%u>\n",
                 Conn_Dict.GetName(container.GetFillingSection()->GetName()), container.GetFillingSection()->GetName());
        return stop_form(CONN_ERR_SECTION_END);
      }
      break;
    case CONN_ELEMENTTYPE_START_SECTION:
    case CONN_ELEMENTTYPE_END_SECTION:
    case CONN_ELEMENTTYPE_LONG: {
      if (length != 4) {
        CONN_LOG(3, kReadNext, "data length u32 does not match name <%s><%d> length <%llu> \n", Conn_Dict.GetName(name),
                 name, length);
        return stop_dropped(drop(), CONN_ERR_READ);
      }
      unsigned char scratch[4];
      const unsigned char* b = fixed(4, scratch);
      if (!b) {
        set_error(CONN_ERR_READ);
        return -1;
      }
      unsigned int v = get32(b, e);
      if (sniffing) sniff_data(b, 4, name, type, flags, 0);
      if (type == CONN_ELEMENTTYPE_START_SECTION) {
        if (container.AddSectionStartItem(v, flags) != 0) return stop_form(CONN_ERR_SECTION_END);
      } else if (type == CONN_ELEMENTTYPE_END_SECTION) {
        if (container.AddSectionEndItem(v, flags) != 0) {
          CONN_LOG(3, kReadNext, "failed processing section end item with name <%s><%d> \n", Conn_Dict.GetName(v), v);
          return stop_form(CONN_ERR_SECTION_END);
        }
      } else {
        it.kind = ITEM_BASIC;
        it.value = v;
      }
      break;
    }
    case CONN_ELEMENTTYPE_NULL:
      if (length != 0) {
        CONN_LOG(3, kReadNext,
                 "Conn_FormReader::read_next_element null element with data length other than 0 name <%s><%d> length "
                 "<%llu>\n",
                 Conn_Dict.GetName(name), name, length);
        return stop_dropped(drop(), CONN_ERR_READ);
      }
      it.kind = ITEM_EMPTY;
      break;
    case CONN_ELEMENTTYPE_CHAR:
    case CONN_ELEMENTTYPE_INT64: {
      unsigned long long want = type == CONN_ELEMENTTYPE_CHAR ? 1 : 8;
      if (length != want) {
        CONN_LOG(3, kReadNext,
                 type == CONN_ELEMENTTYPE_CHAR ? "data length char does not match name <%s><%d> length <%llu> \n"
                                               : "data length u64 does not match name <%s><%d> length <%llu> \n",
                 Conn_Dict.GetName(name), name, length);
        return stop_dropped(drop(), CONN_ERR_READ);
      }
      unsigned char scratch[8];
      const unsigned char* b = fixed(want, scratch);
      if (!b) {
        set_error(CONN_ERR_READ);
        return -1;
      }
      if (sniffing) sniff_data(b, want, name, type, flags, 0);
      it.kind = ITEM_BASIC;
      it.value = type == CONN_ELEMENTTYPE_CHAR ? static_cast<unsigned long long>(b[0]) : get64(b, e);
      break;
    }
    case CONN_ELEMENTTYPE_STRING: {
      char* block = static_cast<char*>(read_payload_block(length, 1, from));
      if (!block) return block_failed();
      block[length] = '\0';
      if (sniffing) sniff_data(block, length, name, type, flags, 0);
      it.kind = ITEM_STRING;
      it.data = block;
      break;
    }
    case CONN_ELEMENTTYPE_WIDE_STRING: {
      unsigned char* block = static_cast<unsigned char*>(read_payload_block(length, 2, from));
      if (!block) return block_failed();
      if (sniffing) sniff_data(block, length, name, type, flags, 0);
      // Whole units only; an odd last byte is dropped by the zero unit.
      unsigned long long bytes = length & ~1ull;
      block[bytes] = 0;
      block[bytes + 1] = 0;
      if (e == 'L' ? host_order() != 'L' : host_order() == 'L')
        Conn_WStringTypeElement::Wchar2BytesSwap(block, static_cast<long>(bytes), block);
      it.kind = ITEM_WIDE;
      it.data = block;
      it.length = bytes;
      break;
    }
    case CONN_ELEMENTTYPE_ARRAY_LONG:
    case CONN_ELEMENTTYPE_ARRAY_STRING:
      CONN_LOG(3, kReadNext,
               type == CONN_ELEMENTTYPE_ARRAY_LONG ? "TYPE CONN_ELEMENTTYPE_ARRAY_LONG is not supported yet."
                                                   : "TYPE CONN_ELEMENTTYPE_ARRAY_STRING is not supported yet.");
      if (drop() != 0) { set_error(CONN_ERR_READ); return -1; }
      break;
    default: {
      if (type != CONN_ELEMENTTYPE_BINARY)
        CONN_LOG(5, kReadNext, "got unknown data type <%d> creating basic element %d\n", type, name);
      if (length == 0) {
        it.kind = ITEM_EMPTY;
        break;
      }
      if (buffer && name == wanted && currentSection == container.GetFillingSection()) {
        if (bufferSize < length) {
          CONN_LOG(3, kReadNext, "failed read name <%s><%u> into buffer, data len %llu, buf len %llu.\n",
                   Conn_Dict.GetName(name), name, length, bufferSize);
          if (drop() != 0) { set_error(CONN_ERR_READ); return -1; }
          set_error(CONN_ERR_BUFFER_TOO_SMALL);
          return -1;
        }
        if (read_payload(buffer, length, from) != 0) {
          set_error(CONN_ERR_READ);
          return -1;
        }
        if (sniffing) sniff_data(buffer, length, name, type, flags, 0);
        it.kind = ITEM_ASSIGNED;
        it.data = buffer;
        break;
      }
      void* block = read_payload_block(length, 0, from);
      if (!block) return block_failed();
      if (sniffing) sniff_data(block, length, name, type, flags, 0);
      it.kind = ITEM_BLOCK;
      it.data = block;
      break;
    }
  }
  if (detailLog) CONN_LOG(7, kReadNext, "Conn_FormReader::read_next_element end \n");
  return 0;
}

int Conn_FormReader::stop_form(Conn_Error e) {
  if (stopError == CONN_ERR_NONE) stopError = e;
  set_error(e);
  fastIn = fastTyped = nullptr;   // what regate gives for a stopped form
  return -1;
}

bool Conn_FormReader::refuse_stopped() {
  if (stopError == CONN_ERR_NONE) return false;
  set_error(stopError);
  return true;
}

int Conn_FormReader::drain_form() {
  draining = true;
  while (!gotEnd && !broken) {
    Conn_Element* e = nullptr;
    read_next_element(e, 0, nullptr, 0);
    delete e;
  }
  draining = false;
  return gotEnd ? 0 : -1;
}

// ==== Finding elements ====

Conn_Element* Conn_FormReader::read_element(unsigned int name, Conn_OwnerTake take, Conn_ReadStatus& status,
                                            void* buffer, unsigned long long bufferSize) {
  status = CONN_READ_NOT_FOUND;
  if (detailLog)
    CONN_LOG(7, "Conn_FormReader::read_element", "read_element: look for name <%s><%d>\n", Conn_Dict.GetName(name),
             name);
  if (finalised) {
    CONN_LOG(3, "Conn_FormReader::read_element", "Tried reading finalized form <%s><%u> \n", Conn_Dict.GetName(name),
             name);
    status = CONN_READ_ERROR;
    set_error(CONN_ERR_READ);
    return nullptr;
  }
  // A stopped form answers nothing, not even from the tree.
  if (refuse_stopped()) {
    status = CONN_READ_ERROR;
    return nullptr;
  }
  Conn_ElementContainer* list = currentSection->GetElementContainer(name);
  Conn_Element* found = list ? list->ReadConnElement(take) : nullptr;
  if (!found && list) {
    if (list->GetCurrrentItem() < list->GetNumOfItems()) {
      // The element does not own its data: the caller cannot take it.
      status = CONN_READ_ERROR;
      set_error(CONN_ERR_READ);
      return nullptr;
    }
  }
  if (found) {
    if (buffer) {
      if (found->GetLength() > bufferSize) {
        CONN_LOG(3, "Conn_FormReader::read_element",
                 "failed read name <%s><%u> into buffer. buf len %llu , data len %llu\n", Conn_Dict.GetName(name), name,
                 bufferSize, found->GetLength());
        set_error(CONN_ERR_BUFFER_TOO_SMALL);
        if (take == CONN_OWNER_TAKE_ELEMENT) delete found;
        status = CONN_READ_ERROR;
        return nullptr;
      }
      if (found->GetData() && found->GetData() != buffer && !found->IsBasic()) {
        std::memcpy(buffer, found->GetData(), static_cast<size_t>(found->GetLength()));
        found->ReleaseData();
      }
    }
    status = CONN_READ_OK;
    return found;
  }
  if (currentSection->IsGotSectionEnd() || gotEnd) {
    set_error(CONN_ERR_NOT_FOUND);
    return nullptr;
  }
  while (!gotEnd) {
    Conn_Element* e = nullptr;
    if (read_next_element(e, name, buffer, bufferSize) != 0) {
      delete e;
      if (!session || session->GetError() != CONN_ERR_EOF)
        CONN_LOG(3, "Conn_FormReader::read_element", "got error while reading and looking for name <%s><%d> \n",
                 Conn_Dict.GetName(name), name);
      status = CONN_READ_ERROR;
      return nullptr;
    }
    if (!e) {
      if (currentSection->IsGotSectionEnd()) break;
      continue;
    }
    if (e->GetNameNumber() == name && currentSection == container.GetFillingSection()) {
      status = CONN_READ_OK;
      if (take == CONN_OWNER_TAKE_ELEMENT) return e;
      // Kept in the tree, which hands it out and moves past it.
      container.AddElement(e);
      Conn_Element* kept = currentSection->ReadElement(name, take);
      if (!kept) {
        status = CONN_READ_ERROR;
        set_error(CONN_ERR_READ);
      }
      return kept;
    }
    if (detailLog)
      CONN_LOG(7, "Conn_FormReader::read_element", "read_element: add element name <%s><%u>\n",
               Conn_Dict.GetName(e->GetNameNumber()), e->GetNameNumber());
    container.AddElement(e);
  }
  set_error(CONN_ERR_NOT_FOUND);
  return nullptr;
}

inline __attribute__((always_inline)) bool Conn_FormReader::take_element(unsigned int name, Conn_ReadStatus& status,
                                                                        Conn_Element*& element, Item& it) {
  element = nullptr;
  it.kind = ITEM_NONE;
  it.data = nullptr;
  if (directTake < 0) {
    directTake = is_own_kind(typeid(*this));
    regate();
  }
  // The tree already holds elements of this number (or the reader is done,
  // or read_element is another class's): the general lookup.
  if (!directTake || finalised || stopError != CONN_ERR_NONE || currentSection->GetElementContainer(name)) {
    element = read_element(name, CONN_OWNER_TAKE_ELEMENT, status, nullptr, 0);
    return element != nullptr;
  }
  // As read_element from here on, except that the wanted item is handed
  // over as it came off the stream.
  status = CONN_READ_NOT_FOUND;
  if (detailLog)
    CONN_LOG(7, "Conn_FormReader::read_element", "read_element: look for name <%s><%d>\n", Conn_Dict.GetName(name),
             name);
  if (currentSection->IsGotSectionEnd() || gotEnd) {
    set_error(CONN_ERR_NOT_FOUND);
    return false;
  }
  while (!gotEnd) {
    if (read_item(it, name, nullptr, 0) != 0) {
      if (!session || session->GetError() != CONN_ERR_EOF)
        CONN_LOG(3, "Conn_FormReader::read_element", "got error while reading and looking for name <%s><%d> \n",
                 Conn_Dict.GetName(name), name);
      it.kind = ITEM_NONE;
      status = CONN_READ_ERROR;
      return false;
    }
    if (it.kind == ITEM_NONE) {
      if (currentSection->IsGotSectionEnd()) break;
      continue;
    }
    if (it.name == name && currentSection == container.GetFillingSection()) {
      status = CONN_READ_OK;
      return true;
    }
    Conn_Element* e = make_element(it);
    it.kind = ITEM_NONE;
    if (detailLog)
      CONN_LOG(7, "Conn_FormReader::read_element", "read_element: add element name <%s><%u>\n",
               Conn_Dict.GetName(e->GetNameNumber()), e->GetNameNumber());
    container.AddElement(e);
  }
  set_error(CONN_ERR_NOT_FOUND);
  return false;
}

// The value of a fixed-size element of `type` next in a memory input,
// taken in place (the caller's common case); false when it is not there.
template <class T>
inline __attribute__((always_inline)) bool Conn_FormReader::take_fixed(unsigned int name, unsigned int type,
                                                                     T& value) {
  unsigned long long length;
  const unsigned char* h = peek_typed(name, type, sizeof(T), length);
  if (!h) return false;
  std::memcpy(&value, h + 12, sizeof(T));
  take_typed(sizeof(T));
  return true;
}

Conn_ReadStatus Conn_FormReader::read_basic(unsigned int name, unsigned long long& value) {
  Conn_ReadStatus status;
  Conn_Element* e = nullptr;
  Item it;
  if (!take_element(name, status, e, it)) return status == CONN_READ_OK ? CONN_READ_ERROR : status;
  if (!e) {
    if (it.kind == ITEM_BASIC) {
      value = it.value;
      return CONN_READ_OK;
    }
    CONN_LOG(3, "Conn_FormReader::read_basic", "element <%s><%u> of type <%u> holds no number\n",
             Conn_Dict.GetName(name), name, it.type);
    release_item(it);
    set_error(CONN_ERR_TYPE_MISMATCH);
    return CONN_READ_ERROR;
  }
  if (!e->IsBasic()) {
    CONN_LOG(3, "Conn_FormReader::read_basic", "element <%s><%u> of type <%u> holds no number\n",
             Conn_Dict.GetName(name), name, e->GetType());
    delete e;
    set_error(CONN_ERR_TYPE_MISMATCH);
    return CONN_READ_ERROR;
  }
  value = e->GetBasicValue();
  delete e;
  return CONN_READ_OK;
}

Conn_ReadStatus Conn_FormReader::internal_read_long_value(unsigned int name, unsigned int& value) {
  if (take_fixed(name, CONN_ELEMENTTYPE_LONG, value)) return CONN_READ_OK;
  unsigned long long v = 0;
  Conn_ReadStatus s = read_basic(name, v);
  if (s == CONN_READ_OK) value = static_cast<unsigned int>(v);
  return s;
}

// The typed reads: the common case in place, everything else out of line
// (a tail call, so the common case needs no stack frame).
__attribute__((noinline)) int Conn_FormReader::read_char_general(unsigned int name, char& value) {
  if (open_typed() && take_fixed(name, CONN_ELEMENTTYPE_CHAR, value)) return 0;
  unsigned long long v = 0;
  if (read_basic(name, v) != CONN_READ_OK) return -1;
  value = static_cast<char>(v);
  return 0;
}

int Conn_FormReader::ReadCharValue(unsigned int name, char& value) {
  if (take_fixed(name, CONN_ELEMENTTYPE_CHAR, value)) return 0;
  return read_char_general(name, value);
}

int Conn_FormReader::ReadBoolValue(unsigned int name, bool& value) {
  char c = 0;
  if (ReadCharValue(name, c) != 0) return -1;
  value = c != 0;
  return 0;
}

int Conn_FormReader::ReadIntValue(unsigned int name, int& value) {
  unsigned int v = 0;
  if (internal_read_long_value(name, v) != CONN_READ_OK) return -1;
  value = static_cast<int>(v);
  return 0;
}

int Conn_FormReader::ReadLongValue(unsigned int name, long& value) {
  unsigned int v = 0;
  if (internal_read_long_value(name, v) != CONN_READ_OK) return -1;
  value = static_cast<int>(v);
  return 0;
}

__attribute__((noinline)) int Conn_FormReader::read_u32_general(unsigned int name, unsigned int& value) {
  if (open_typed() && take_fixed(name, CONN_ELEMENTTYPE_LONG, value)) return 0;
  unsigned long long v = 0;
  if (read_basic(name, v) != CONN_READ_OK) return -1;
  value = static_cast<unsigned int>(v);
  return 0;
}

int Conn_FormReader::ReadU32Value(unsigned int name, unsigned int& value) {
  if (take_fixed(name, CONN_ELEMENTTYPE_LONG, value)) return 0;
  return read_u32_general(name, value);
}

__attribute__((noinline)) int Conn_FormReader::read_int64_general(unsigned int name, unsigned long long& value) {
  if (open_typed() && take_fixed(name, CONN_ELEMENTTYPE_INT64, value)) return 0;
  return read_basic(name, value) == CONN_READ_OK ? 0 : -1;
}

int Conn_FormReader::ReadInt64Value(unsigned int name, unsigned long long& value) {
  if (take_fixed(name, CONN_ELEMENTTYPE_INT64, value)) return 0;
  return read_int64_general(name, value);
}

inline __attribute__((always_inline)) Conn_ReadStatus Conn_FormReader::read_string(unsigned int name,
                                                                                   char** text,
                                                                                   unsigned int* length) {
  // A string next in a memory input: copied out in place.
  unsigned long long bytes;
  if (const unsigned char* h = peek_typed(name, CONN_ELEMENTTYPE_STRING, 0, bytes)) {
    char* block = static_cast<char*>(std::malloc(static_cast<size_t>(bytes) + 1));
    if (block) {
      copy_small(block, h + 12, static_cast<size_t>(bytes));
      block[bytes] = '\0';
      take_typed(bytes);
      *text = block;
      if (length) *length = static_cast<unsigned int>(bytes);
      return CONN_READ_OK;
    }
  }
  return read_string_general(name, text, length);
}

Conn_ReadStatus Conn_FormReader::read_string_general(unsigned int name, char** text, unsigned int* length) {
  if (open_typed()) return read_string(name, text, length);
  Conn_ReadStatus status;
  Conn_Element* e = nullptr;
  Item it;
  if (!take_element(name, status, e, it)) return status == CONN_READ_OK ? CONN_READ_ERROR : status;
  if (!e) {
    if (it.kind != ITEM_STRING) {
      CONN_LOG(3, "Conn_FormReader::ReadStringValue", "element <%s><%u> of type <%u> is not a string\n",
               Conn_Dict.GetName(name), name, it.type);
      release_item(it);
      set_error(CONN_ERR_TYPE_MISMATCH);
      return CONN_READ_ERROR;
    }
    // The reader's own NUL-terminated block goes to the caller.
    *text = static_cast<char*>(it.data);
    if (length) *length = static_cast<unsigned int>(it.length);
    return CONN_READ_OK;
  }
  if (e->GetType() != CONN_ELEMENTTYPE_STRING || e->IsBasic()) {
    CONN_LOG(3, "Conn_FormReader::ReadStringValue", "element <%s><%u> of type <%u> is not a string\n",
             Conn_Dict.GetName(name), name, e->GetType());
    delete e;
    set_error(CONN_ERR_TYPE_MISMATCH);
    return CONN_READ_ERROR;
  }
  size_t n = static_cast<size_t>(e->GetLength());
  char* out = nullptr;
  if (e->GetData() && e->OwnsData() && e->TakeDataOwnership() == 0) {
    out = static_cast<char*>(e->GetData());   // built by this reader: NUL-terminated
  } else {
    out = static_cast<char*>(std::malloc(n + 1));
    if (out) {
      if (n && e->GetData()) std::memcpy(out, e->GetData(), n);
      out[e->GetData() ? n : 0] = '\0';
    }
    if (!e->GetData()) n = 0;
  }
  delete e;
  if (!out) {
    set_error(CONN_ERR_READ);
    return CONN_READ_ERROR;
  }
  *text = out;
  if (length) *length = static_cast<unsigned int>(n);
  return CONN_READ_OK;
}

int Conn_FormReader::ReadStringValue(unsigned int name, char** text, unsigned int* length) {
  if (!text) return -1;
  return read_string(name, text, length) == CONN_READ_OK ? 0 : -1;
}

int Conn_FormReader::ReadStringValue(unsigned int name, RWCString& text) {
  // In place straight into the caller's string, which keeps its storage.
  unsigned long long bytes;
  if (const unsigned char* h = peek_typed(name, CONN_ELEMENTTYPE_STRING, 0, bytes)) {
    assign_text(text, h + 12, bytes);
    take_typed(bytes);
    return 0;
  }
  char* s = nullptr;
  unsigned int n = 0;
  if (read_string(name, &s, &n) != CONN_READ_OK) return -1;
  text = RWCString(s, n);
  std::free(s);
  return 0;
}

Conn_ReadStatus Conn_FormReader::read_wide(unsigned int name, wchar_t** text, unsigned int* units) {
  Conn_ReadStatus status;
  Conn_Element* e = read_element(name, CONN_OWNER_TAKE_ELEMENT, status, nullptr, 0);
  if (!e) return status == CONN_READ_OK ? CONN_READ_ERROR : status;
  if (e->GetType() != CONN_ELEMENTTYPE_WIDE_STRING || e->IsBasic()) {
    CONN_LOG(3, "Conn_FormReader::ReadWideStringValue", "element <%s><%u> of type <%u> is not a wide string\n",
             Conn_Dict.GetName(name), name, e->GetType());
    delete e;
    set_error(CONN_ERR_TYPE_MISMATCH);
    return CONN_READ_ERROR;
  }
  unsigned long long bytes = e->GetData() ? e->GetLength() : 0;
  wchar_t* w = bytes > 0xFFFFFFFEull ? nullptr
                                     : Conn_WStringTypeElement::ConvertWStringForReceive(
                                           e->GetData(), static_cast<unsigned int>(bytes), host_order());
  delete e;
  if (!w) {
    set_error(CONN_ERR_READ);
    return CONN_READ_ERROR;
  }
  *text = w;
  if (units) *units = static_cast<unsigned int>(std::wcslen(w));
  return CONN_READ_OK;
}

int Conn_FormReader::ReadWideStringValue(unsigned int name, wchar_t** text, unsigned int* units) {
  if (!text) return -1;
  return read_wide(name, text, units) == CONN_READ_OK ? 0 : -1;
}

int Conn_FormReader::ReadBinaryValue(unsigned int name, void** data, unsigned long long& length) {
  if (!data) return -1;
  Conn_ReadStatus status;
  Conn_Element* e = read_element(name, CONN_OWNER_TAKE_ELEMENT, status, nullptr, 0);
  if (!e) return -1;
  if (e->IsBasic()) {
    CONN_LOG(3, "Conn_FormReader::ReadBinaryValue", "element <%s><%u> of type <%u> holds a number, not a block\n",
             Conn_Dict.GetName(name), name, e->GetType());
    delete e;
    set_error(CONN_ERR_TYPE_MISMATCH);
    return -1;
  }
  unsigned long long n = e->GetData() ? e->GetLength() : 0;
  void* out = nullptr;
  if (n == 0) {
    out = nullptr;
  } else if (e->OwnsData() && e->TakeDataOwnership() == 0) {
    out = e->GetData();
  } else {
    out = std::malloc(static_cast<size_t>(n));
    if (!out) {
      delete e;
      set_error(CONN_ERR_READ);
      return -1;
    }
    std::memcpy(out, e->GetData(), static_cast<size_t>(n));
  }
  delete e;
  *data = out;
  length = n;
  return 0;
}

int Conn_FormReader::ReadBinaryValueIntoBuff(unsigned int name, void* buffer, unsigned long long& length,
                                             unsigned long long bufferSize) {
  if (!buffer) {
    CONN_LOG(3, "Conn_FormReader::ReadBinaryValueIntoBuff", "no buffer for name <%s><%u>\n", Conn_Dict.GetName(name),
             name);
    set_error(CONN_ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  Conn_ReadStatus status;
  Conn_Element* e = read_element(name, CONN_OWNER_TAKE_ELEMENT, status, buffer, bufferSize);
  if (!e) return -1;
  int rc = 0;
  if (e->IsBasic()) {
    CONN_LOG(3, "Conn_FormReader::ReadBinaryValueIntoBuff", "element <%s><%u> of type <%u> holds a number\n",
             Conn_Dict.GetName(name), name, e->GetType());
    set_error(CONN_ERR_TYPE_MISMATCH);
    rc = -1;
  } else if (e->GetData() && e->GetData() != buffer) {
    // A string or wide element read from the stream lands in its own block.
    if (e->GetLength() > bufferSize) {
      set_error(CONN_ERR_BUFFER_TOO_SMALL);
      rc = -1;
    } else {
      std::memcpy(buffer, e->GetData(), static_cast<size_t>(e->GetLength()));
    }
  }
  if (rc == 0) length = e->GetLength();
  delete e;
  return rc;
}

// ==== Defaults ====

int Conn_FormReader::ReadCharValueWithDefault(unsigned int name, char& value, char defaultValue) {
  if (take_fixed(name, CONN_ELEMENTTYPE_CHAR, value)) return 0;
  unsigned long long v = 0;
  Conn_ReadStatus s = read_basic(name, v);
  if (s == CONN_READ_OK) {
    value = static_cast<char>(v);
    return 0;
  }
  if (s != CONN_READ_NOT_FOUND) return -1;
  value = defaultValue;
  set_error(CONN_ERR_NONE);
  return 0;
}

int Conn_FormReader::ReadInt64ValueWithDefault(unsigned int name, unsigned long long& value,
                                               unsigned long long defaultValue) {
  if (take_fixed(name, CONN_ELEMENTTYPE_INT64, value)) return 0;
  Conn_ReadStatus s = read_basic(name, value);
  if (s == CONN_READ_OK) return 0;
  if (s != CONN_READ_NOT_FOUND) return -1;
  value = defaultValue;
  set_error(CONN_ERR_NONE);
  return 0;
}

int Conn_FormReader::ReadU32ValueWithDefault(unsigned int name, unsigned int& value, unsigned int defaultValue) {
  Conn_ReadStatus s = internal_read_long_value(name, value);
  if (s == CONN_READ_OK) return 0;
  if (s != CONN_READ_NOT_FOUND) return -1;
  value = defaultValue;
  set_error(CONN_ERR_NONE);
  return 0;
}

int Conn_FormReader::ReadIntValueWithDefault(unsigned int name, int& value, int defaultValue) {
  unsigned int v = 0;
  if (ReadU32ValueWithDefault(name, v, static_cast<unsigned int>(defaultValue)) != 0) return -1;
  value = static_cast<int>(v);
  return 0;
}

int Conn_FormReader::ReadLongValueWithDefault(unsigned int name, long& value, long defaultValue) {
  unsigned int v = 0;
  if (ReadU32ValueWithDefault(name, v, static_cast<unsigned int>(defaultValue)) != 0) return -1;
  value = static_cast<int>(v);
  return 0;
}

int Conn_FormReader::ReadBoolValueWithDefault(unsigned int name, bool& value, bool defaultValue) {
  value = defaultValue;
  unsigned int v = 0;
  if (internal_read_long_value(name, v) != CONN_READ_OK) return -1;
  value = v != 0;
  return 0;
}

int Conn_FormReader::ReadStringValueWithDefault(unsigned int name, RWCString& text, char const* defaultValue) {
  unsigned long long bytes;
  if (const unsigned char* h = peek_typed(name, CONN_ELEMENTTYPE_STRING, 0, bytes)) {
    assign_text(text, h + 12, bytes);
    take_typed(bytes);
    return 0;
  }
  char* s = nullptr;
  unsigned int n = 0;
  Conn_ReadStatus st = read_string(name, &s, &n);
  if (st == CONN_READ_OK) {
    text = RWCString(s, n);
    std::free(s);
    return 0;
  }
  if (st != CONN_READ_NOT_FOUND) return -1;
  text = RWCString(defaultValue);
  set_error(CONN_ERR_NONE);
  return 0;
}

int Conn_FormReader::ReadStringValueWithDefault(unsigned int name, char** text, char const* defaultValue,
                                                unsigned int* length) {
  if (!text) return -1;
  Conn_ReadStatus st = read_string(name, text, length);
  if (st == CONN_READ_OK) return 0;
  if (st != CONN_READ_NOT_FOUND) return -1;
  const char* d = defaultValue ? defaultValue : "";
  size_t n = std::strlen(d);
  char* copy = static_cast<char*>(std::malloc(n + 1));
  if (!copy) return -1;
  std::memcpy(copy, d, n + 1);
  *text = copy;
  if (length) *length = static_cast<unsigned int>(n);
  return 0;
}

int Conn_FormReader::ReadWideStringValueWithDefault(unsigned int name, wchar_t** text, wchar_t const* defaultValue,
                                                    unsigned int* units) {
  if (!text) return -1;
  Conn_ReadStatus st = read_wide(name, text, units);
  if (st == CONN_READ_OK) return 0;
  if (st != CONN_READ_NOT_FOUND) return -1;
  const wchar_t* d = defaultValue ? defaultValue : L"";
  size_t n = std::wcslen(d);
  wchar_t* copy = static_cast<wchar_t*>(std::malloc((n + 1) * sizeof(wchar_t)));
  if (!copy) return -1;
  std::memcpy(copy, d, (n + 1) * sizeof(wchar_t));
  *text = copy;
  if (units) *units = static_cast<unsigned int>(n);
  set_error(CONN_ERR_NONE);
  return 0;
}

// ==== Sections and whole forms ====

int Conn_FormReader::ReadSection(unsigned int section) {
  if (finalised) {
    set_error(CONN_ERR_READ);
    return -1;
  }
  if (refuse_stopped()) return -1;
  Conn_FormSection* s = currentSection->ReadSection(section);
  if (s) {
    currentSection = s;
    return 0;
  }
  if (currentSection->IsGotSectionEnd()) {
    set_error(CONN_ERR_NOT_FOUND);
    return -1;
  }
  while (!gotEnd) {
    Conn_Element* e = nullptr;
    if (read_next_element(e, 0, nullptr, 0) != 0) {
      delete e;
      CONN_LOG(3, "Conn_FormReader::ReadSection", "got error while reading and looking for section name <%s><%d> \n",
               Conn_Dict.GetName(section), section);
      return -1;
    }
    if (e) {
      container.AddElement(e);
    } else {
      Conn_FormSection* f = container.GetFillingSection();
      if (f->GetParent() == currentSection && f->GetName() == section) {
        s = currentSection->ReadSection(section);
        if (s) {
          currentSection = s;
          return 0;
        }
      }
    }
    if (currentSection->IsGotSectionEnd()) break;
  }
  set_error(CONN_ERR_NOT_FOUND);
  return -1;
}

int Conn_FormReader::ExitSection() {
  if (currentSection == &container) {
    CONN_LOG(3, "Conn_FormReader::ExitSection", "cant go up from root section\n");
    return -1;
  }
  if (refuse_stopped()) return -1;
  while (!gotEnd && !currentSection->IsGotSectionEnd()) {
    Conn_Element* e = nullptr;
    if (read_next_element(e, 0, nullptr, 0) != 0) {
      delete e;
      CONN_LOG(3, "Conn_FormReader::ExitSection", "got error while reading and looking for section end <%d> \n",
               currentSection->GetName());
      return -1;
    }
    if (e) container.AddElement(e);
  }
  currentSection = currentSection->GetParent();
  return 0;
}

int Conn_FormReader::ReadAllFormToContainer() {
  // Complete only when the end element was read and nothing was refused.
  if (stopError == CONN_ERR_NONE) {
    while (!gotEnd) {
      Conn_Element* e = nullptr;
      if (read_next_element(e, 0, nullptr, 0) != 0) {
        delete e;
        if (stopError == CONN_ERR_NONE || broken) return -1;
        break;
      }
      if (e) container.AddElement(e);
    }
    if (stopError == CONN_ERR_NONE) return 0;
  }
  // A stopped form: its rest is consumed, so that the session's next form
  // starts in step.
  if (!gotEnd && !broken) drain_form();
  set_error(broken ? brokenError : stopError);
  return -1;
}

int Conn_FormReader::ConsumeForm() {
  if (!gotStart) return 0;
  if (gotEnd) {
    if (stopError == CONN_ERR_NONE) return 0;
    set_error(stopError);
    return -1;
  }
  if (fast_form_item(CONN_ELEMENTTYPE_END_MESSAGE)) return 0;
  if (broken || finalised || !in) {
    set_error(broken ? brokenError : CONN_ERR_READ);
    return -1;
  }
  // Refused elements on the way are skipped: the rest is discarded anyway,
  // but a form that was stopped is not reported as read.
  if (drain_form() != 0) return -1;
  if (stopError != CONN_ERR_NONE) {
    set_error(stopError);
    return -1;
  }
  return 0;
}
