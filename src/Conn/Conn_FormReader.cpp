#define CONN_SRC "src/Conn/Conn_FormReader"
#include "Conn/Conn_FormReader.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <typeinfo>

#include "Bsl/Bsl_Compression.h"
#include "Conn/Conn_App.h"
#include "Conn/Conn_DictCheck.h"
#include "Conn/Conn_FastOrder.h"
#include "Conn/Conn_InputWindow.h"
#include "Conn/Conn_Limits.h"
#include "Conn/Conn_Log.h"
#include "Conn/Conn_MemorySession.h"
#include "Conn/Conn_SSL_HandleStream.h"
#include "Conn/Conn_TypeKind.h"
#include "Conn/Conn_WideText.h"
#include "Conn/Conn_iHandleStream.h"

using conn_fast::get16;
using conn_fast::get32;
using conn_fast::get64;

namespace {

const char* const kReadNext = "Conn_FormReader::read_next_element";
// Payloads up to this size are allocated at once; longer ones grow with
// the bytes received, so an announced length alone never allocates.
const unsigned long long kFirstChunk = 1ull << 20;
// The most bytes the payload of a malformed item (see read_item_careful)
// is skipped for: a sender a field off (a number of 5 or 8 bytes) stays
// in step, any longer length is not a number's.
const unsigned long long kMalformedSkip = 64;

// A copy without a library call for the short lengths of strings.
inline __attribute__((always_inline)) void copy_small(char* to, const unsigned char* from, size_t n) {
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
// Another length is one assign (a resize would first fill the new bytes).
inline void assign_text(RWCString& text, const unsigned char* from, unsigned long long n) {
  std::string& s = text.str();
  if (s.size() != n) s.assign(reinterpret_cast<const char*>(from), static_cast<size_t>(n));
  else if (n) copy_small(&s[0], from, static_cast<size_t>(n));
}

// The rest of assign_text_short's work: another length (an assign), an
// empty string or a long copy. Always 0, so that a typed read ends in it.
__attribute__((noinline)) int assign_text_call(std::string& s, const unsigned char* from, size_t n) {
  if (s.size() != n) s.assign(reinterpret_cast<const char*>(from), n);
  else if (n) std::memcpy(&s[0], from, n);
  return 0;
}

// assign_text for the typed read's common case, a short string read again
// with its length: one copy inline and no call, so that the read needs no
// frame; anything else is the call, in tail position. Always 0.
inline __attribute__((always_inline)) int assign_text_short(RWCString& text, const unsigned char* from, size_t n) {
  std::string& s = text.str();
  if (__builtin_expect(s.size() != n || n - 1 >= 16, 0)) return assign_text_call(s, from, n);
  copy_small(&s[0], from, n);
  return 0;
}

// The element header codec: the 12 bytes every header starts with.
inline __attribute__((always_inline)) void decode_header(const unsigned char* h, char e, unsigned long long& length,
                                                         unsigned int& name, unsigned int& type, unsigned int& flags) {
  uint32_t l, n;
  uint16_t t, f;
  std::memcpy(&l, h, 4);
  std::memcpy(&n, h + 4, 4);
  std::memcpy(&t, h + 8, 2);
  std::memcpy(&f, h + 10, 2);
  if (!conn_fast::native(e)) {
    l = __builtin_bswap32(l);
    n = __builtin_bswap32(n);
    t = __builtin_bswap16(t);
    f = __builtin_bswap16(f);
  }
  length = l;
  name = n;
  type = t;
  flags = f;
}

// Payload numbers in the peer's order, without a call.
inline __attribute__((always_inline)) unsigned long long load32(const unsigned char* p, char e) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return conn_fast::native(e) ? v : __builtin_bswap32(v);
}
inline __attribute__((always_inline)) unsigned long long load64(const unsigned char* p, char e) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return conn_fast::native(e) ? v : __builtin_bswap64(v);
}

// A fixed-size number payload of 1, 4 or 8 bytes.
inline __attribute__((always_inline)) unsigned long long decode_number(const unsigned char* b, unsigned long long n,
                                                                       char e) {
  return n == 4 ? load32(b, e) : n == 8 ? load64(b, e) : static_cast<unsigned long long>(b[0]);
}

// The four phase bytes (gotStart, gotEnd, finalised, typedOff) of a
// started form with the typed reads' common case on, as one load reads them.
constexpr uint32_t kTypedOpen = conn_fast::kHost == 'L' ? 0x00000001u : 0x01000000u;

// Whether an object of this dynamic type reads with this class's own
// element path (no subclass between overrides it).
inline bool is_own_kind(const std::type_info& t) {
  return conn_type::index_of<Conn_AppReader, Conn_FormReader>(t) >= 0;
}

// Where find would go straight to the stream for the next element of any
// number: section `s` of `tree` keeps no element, the wire is filling it,
// and its end is not known (a caller holding the tree may have marked it
// complete, and find then answers that what it lacks is missing).
inline bool open_for_reads(const Conn_FormContainer& tree, const Conn_FormSection* s) {
  return s == tree.GetFillingSection() && s->KeepsNoElements() && !s->IsGotSectionEnd();
}

}  // namespace

namespace conn_window {
std::atomic<size_t> g_pieceLimit{0};
void set_piece_limit(size_t bytes) { g_pieceLimit.store(bytes, std::memory_order_relaxed); }
}  // namespace conn_window


Conn_FormReader::Conn_FormReader(Conn_Session* session_, int& status)
    : currentSection(&container), session(session_), in(nullptr), peerEndianity('L'), peerHeaderLength(12),
      gotStart(false), gotEnd(false), finalised(false), typedOff(1), elementsRead(0), snifferMessage(0),
      registered(false), broken(false), brokenError(CONN_ERR_READ), stopError(CONN_ERR_NONE), halted(false),
      draining(false),
      sniffing(false), detailLog(false), traced(false), startWaitFailed(false), directTake(-1), treeShared(false),
      treeUntouched(true), keptNothing(false) {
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
    window.in = in;
    window.piece = conn_window::g_pieceLimit.load(std::memory_order_relaxed);
    // A plain memory input (not a subclass, whose reads may differ) is read in place.
    const int kind = in ? conn_type::index_of<Conn_iMemoryStream, Conn_iHandleStreamT<ACE_SOCK_Stream>,
                                              Conn_iHandleStreamT<Conn_SSL_Stream>>(typeid(*in))
                        : -1;
    conn_handle_stream::ReadAhead* a =
        kind == 1   ? &static_cast<Conn_iHandleStreamT<ACE_SOCK_Stream>*>(in)->ReadAheadWindow()
        : kind == 2 ? &static_cast<Conn_iHandleStreamT<Conn_SSL_Stream>*>(in)->ReadAheadWindow()
                    : nullptr;
    if (kind == 0) window.memory = static_cast<Conn_iMemoryStream*>(in);
    else if (a && a->cap != 0) window.ahead = a;   // a stream that reads nothing ahead is read exactly
    peerEndianity = session->GetPeerEndianity();
    peerHeaderLength = session->GetPeerHeaderLength();
    // The fields reset(false) would set are already initialised: only the
    // per-form configuration is left. The reader's kind is not known yet
    // (directTake), so the typed reads' common case stays off (window.typed
    // null, as initialised) until the first read decides it.
    detailLog = CONN_LOG_ON(5);
    sniffing = Conn_Sniffer::IsSnifferOn();
    traced = detailLog || sniffing;
    window.inPlace = in_place_input();
    status = session->SetReader(this);
    registered = status == 0;
  }
  if (status != 0) {
    // Never left registered: the session must not reach a reader that failed.
    CONN_LOG(3, "Conn_FormReader::Conn_FormReader", "Failed in reading the session. Aborting\n");
    finalised = true;
  }
}

Conn_FormReader::~Conn_FormReader() {
  OnDisconnect();
  // Never left registered, even when a subclass marked it finalised itself.
  if (registered && session && session->GetReader() == this) session->SetReader(nullptr);
}

Conn_FormContainer* Conn_FormReader::GetFormContainer() {
  // The caller may fill the tree or hold it across forms: from now on the
  // reader always looks at it.
  treeShared = true;
  treeUntouched = keptNothing = false;
  return &container;
}

void Conn_FormReader::reset(bool consume) {
  if (consume) {
    ConsumeForm();
    if (gotStart && !gotEnd) fail(CONN_ERR_READ, PHASE_LOST);   // the next form's start is not known
    if (!keptNothing) container.ResetContainer();
    treeUntouched = !treeShared;
  }
  gotStart = false;
  gotEnd = false;
  stopError = CONN_ERR_NONE;
  halted = broken;
  draining = false;
  startWaitFailed = false;
  elementsRead = 0;
  currentSection = &container;
  check_kept_nothing();
  refresh_log_flags();
}

inline __attribute__((always_inline)) void Conn_FormReader::configure_in_place() {
  // The input as it is for the form, not where the reader stands: items
  // are decoded in place only from a plain memory input with no piece
  // limit and this library's 12-byte headers; the typed reads' common case
  // also wants the host's byte order, no traces or capture, and a reader
  // of this library's own kind.
  window.inPlace = in_place_input();
  set_typed(window.inPlace && directTake > 0 && !traced && !halted &&
                    conn_fast::native(static_cast<char>(peerEndianity))
                ? window.inPlace
                : nullptr);
}

inline void Conn_FormReader::refresh_log_flags() {
  // Read once per form, when the reader is made ready for it: the capture
  // switch and detailed logging are configuration, not per-element state.
  detailLog = CONN_LOG_ON(5);
  sniffing = Conn_Sniffer::IsSnifferOn();
  traced = detailLog || sniffing;
  configure_in_place();
}

void Conn_FormReader::ForgetSession() {
  OnDisconnect();
  session = nullptr;
  in = nullptr;
  window.in = nullptr;
  window.memory = nullptr;
  window.ahead = nullptr;
  window.inPlace = nullptr;
  set_typed(nullptr);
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

// ==== Phase and failures ====

inline __attribute__((always_inline)) Conn_FormReader::Phase Conn_FormReader::phase() const {
  if (finalised || !in || !session) return PHASE_FINALISED;
  if (halted) return broken ? PHASE_LOST : PHASE_STOPPED;
  if (gotEnd) return PHASE_ENDED;
  return gotStart ? PHASE_IN_FORM : PHASE_BEFORE;
}

int Conn_FormReader::fail(Conn_Error e, Phase to) {
  if (to == PHASE_LOST && !broken) {
    broken = true;
    halted = true;
    brokenError = e;
  } else if (to == PHASE_STOPPED && stopError == CONN_ERR_NONE) {
    stopError = e;
    halted = true;
  }
  // A halted reader reads nothing more in place for its typed reads.
  if (halted) set_typed(nullptr);
  set_error(e);
  return -1;
}

int Conn_FormReader::refuse_read(Phase p) {
  switch (p) {
    case PHASE_ENDED:
      CONN_LOG(3, kReadNext, "read_next_element: trying to read form after it received form end\n");
      set_error(CONN_ERR_READ);
      return -1;
    case PHASE_STOPPED:
      if (gotEnd) {
        CONN_LOG(3, kReadNext, "read_next_element: trying to read form after it received form end\n");
        set_error(CONN_ERR_READ);
      } else {
        set_error(stopError);
      }
      return -1;
    case PHASE_FINALISED:
    case PHASE_LOST:
      // Never the form's end: an element is missing only when the end (of
      // its section or of the form) was read, and that is not known now.
      CONN_LOG(5, kReadNext, "read_next_element: trying to read from disconnected stream\n");
      if (!broken) fail(CONN_ERR_READ, PHASE_LOST);
      set_error(brokenError);
      return -1;
    default:
      return 0;
  }
}

// ==== The input window ====

inline __attribute__((always_inline)) const unsigned char* Conn_FormReader::Window::view(size_t n) {
  held = false;
  if (Conn_iMemoryStream* m = memory) {
    if (n <= m->size - m->pos) {
      held = true;
      if (piece == 0 || n <= piece) return m->bytes + m->pos;
      // Assembled from pieces of the window, as a split item is.
      for (size_t k = 0; k < n; k += piece) std::memcpy(scratch + k, m->bytes + m->pos + k, n - k < piece ? n - k : piece);
      return scratch;
    }
  }
  if (conn_handle_stream::ReadAhead* a = ahead) {
    // In place from what the socket stream has read ahead (a fill waits
    // only for the `n` bytes asked).
    const unsigned char* p = a->view(n);
    held = p != nullptr;
    return p;
  }
  // Any other stream, and a memory input that ends too soon (its own
  // failure: end of input, nothing consumed).
  return in->Read(scratch, n) == 0 ? scratch : nullptr;
}

inline __attribute__((always_inline)) void Conn_FormReader::Window::consume(size_t n) {
  if (held) {
    if (ahead) ahead->consume(n);
    else memory->pos += n;
  }
  held = false;
}

inline __attribute__((always_inline)) const unsigned char* Conn_FormReader::Window::whole(unsigned long long n) {
  if (conn_handle_stream::ReadAhead* a = ahead) {
    // In place when the socket stream has read it all ahead already.
    if (n > a->buffered()) return nullptr;
    const unsigned char* p = a->buf + a->pos;
    a->advance(static_cast<size_t>(n));
    return p;
  }
  Conn_iMemoryStream* m = memory;
  if (!m || n > m->size - m->pos || piece != 0) return nullptr;
  const unsigned char* p = m->bytes + m->pos;
  m->pos += n;
  return p;
}

int Conn_FormReader::Window::copy(void* to, unsigned long long n) {
  if (n == 0) return 0;
  Conn_iMemoryStream* m = memory;
  if (m && n <= m->size - m->pos) {
    unsigned char* t = static_cast<unsigned char*>(to);
    if (piece == 0) {
      std::memcpy(t, m->bytes + m->pos, static_cast<size_t>(n));
    } else {
      for (unsigned long long k = 0; k < n; k += piece)
        std::memcpy(t + k, m->bytes + m->pos + k, static_cast<size_t>(n - k < piece ? n - k : piece));
    }
    m->pos += n;
    return 0;
  }
  return in->Read(to, n) == 0 ? 0 : -1;
}

int Conn_FormReader::Window::skip(unsigned long long n) {
  unsigned char drop[4096];
  while (n > 0) {
    const unsigned long long piece = n < sizeof drop ? n : sizeof drop;
    if (copy(drop, piece) != 0) return -1;
    n -= piece;
  }
  return 0;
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

inline __attribute__((always_inline)) int Conn_FormReader::read_header(unsigned long long& length, unsigned int& name, unsigned int& type,
                                        unsigned int& flags) {
  // The 12 bytes this library knows, the rest of a longer peer header
  // discarded, then the 8-byte length when the 4-byte one says so.
  const unsigned char* h = window.view(12);
  if (!h) {
    if (!in->FoundEOF()) CONN_LOG(3, "Conn_Element::ReadElementHeader", "Failed reading header start\n");
    return -1;
  }
  const char pe = static_cast<char>(peerEndianity);
  decode_header(h, pe, length, name, type, flags);
  window.consume(12);
  if (peerHeaderLength != 12) {
    const unsigned long long size = static_cast<unsigned long long>(peerHeaderLength);
    if (peerHeaderLength < 12 || size > 0xFFFFFFFFull) {
      CONN_LOG(3, "Conn_Element::ReadElementHeader", "Invalid sender header size <%ld>: must be at least %u bytes\n",
               peerHeaderLength, Conn_Limits::kMinPeerHeaderSize);
      return -1;
    }
    if (window.skip(size - 12) != 0) {
      CONN_LOG(3, "Conn_Element::ReadElementHeader",
               "Failed reading header leftover. our header <%d> sender header size<%ld> \n", 12, peerHeaderLength);
      return -1;
    }
  }
  if (length == 0xFFFFFFFFull) {
    const unsigned char* l = window.view(8);
    if (!l) {
      CONN_LOG(3, "Conn_Element::ReadElementHeader",
               "Failed reading shorter header. our header <%d> sender header size <%ld>\n", 12, peerHeaderLength);
      return -1;
    }
    length = get64(l, pe);
    window.consume(8);
  }
  if (detailLog)
    CONN_LOG(5, "Conn_Element::ReadElementHeader",
             "Read element hdr: name <%s><%d> , type <%d>, length <%llu> ,flags <%d>\n", Conn_Dict.GetName(name), name,
             type, length, flags);
  return 0;
}

void* Conn_FormReader::read_payload_block(unsigned long long length, size_t extra, const unsigned char* from) {
  // Lengths were checked by CheckReadLength, so length + extra fits a size_t.
  if (from || length <= kFirstChunk) {
    void* block = std::malloc(static_cast<size_t>(length) + extra + (length + extra == 0 ? 1 : 0));
    if (!block) {
      CONN_LOG(3, kReadNext, "cannot allocate %llu bytes for a payload\n", length);
      if (!from && window.skip(length) != 0) fail(CONN_ERR_READ, PHASE_LOST);
      return nullptr;
    }
    int rc = 0;
    if (from) {
      if (length) std::memcpy(block, from, static_cast<size_t>(length));
    } else {
      rc = window.copy(block, length);
    }
    if (rc != 0) {
      std::free(block);
      fail(CONN_ERR_READ, PHASE_LOST);
      return nullptr;
    }
    return block;
  }
  unsigned long long capacity = kFirstChunk, got = 0;
  unsigned char* block = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(capacity) + extra));
  while (block) {
    if (window.copy(block + got, capacity - got) != 0) {
      std::free(block);
      fail(CONN_ERR_READ, PHASE_LOST);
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
  fail(CONN_ERR_READ, PHASE_LOST);
  return nullptr;
}

inline __attribute__((always_inline)) int Conn_FormReader::read_number(Item& it, unsigned long long length, const unsigned char* from) {
  const unsigned char* b = from;
  if (!b) {
    b = window.view(static_cast<size_t>(length));
    if (!b) return fail(CONN_ERR_READ, PHASE_LOST);
  }
  it.value = decode_number(b, length, static_cast<char>(peerEndianity));
  if (sniffing) sniff_data(b, length, it.name, it.type, it.flags, 0);
  if (!from) window.consume(static_cast<size_t>(length));
  return 0;
}

inline int Conn_FormReader::read_string_item(Item& it, unsigned long long length, const unsigned char* from,
                                             RWCString* text) {
  if (text && !sniffing) {
    // The wanted string, whole in a memory input: straight into the caller's string.
    if (const unsigned char* p = from ? from : window.whole(length)) {
      assign_text(*text, p, length);
      it.kind = ITEM_TEXT;
      return 0;
    }
  }
  char* block;
  if (!from && length <= 16 && window.memory) {
    // A short string: one allocation, copied from the window.
    const unsigned char* p = window.whole(length);
    block = p ? static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1)) : nullptr;
    if (p && !block) {
      CONN_LOG(3, kReadNext, "cannot allocate %llu bytes for a payload\n", length);
      return fail(CONN_ERR_READ, PHASE_STOPPED);
    }
    if (block) copy_small(block, p, static_cast<size_t>(length));
  } else {
    block = nullptr;
  }
  if (!block) block = static_cast<char*>(read_payload_block(length, 1, from));
  if (!block) return fail(CONN_ERR_READ, broken ? PHASE_LOST : PHASE_STOPPED);
  block[length] = '\0';
  if (sniffing) sniff_data(block, length, it.name, it.type, it.flags, 0);
  it.kind = ITEM_STRING;
  it.data = block;
  return 0;
}

int Conn_FormReader::read_wide_item(Item& it, unsigned long long length, const unsigned char* from) {
  unsigned char* block = static_cast<unsigned char*>(read_payload_block(length, 2, from));
  if (!block) return fail(CONN_ERR_READ, broken ? PHASE_LOST : PHASE_STOPPED);
  if (sniffing) sniff_data(block, length, it.name, it.type, it.flags, 0);
  // Whole units only; an odd last byte is dropped by the zero unit.
  unsigned long long bytes = length & ~1ull;
  block[bytes] = 0;
  block[bytes + 1] = 0;
  const char e = static_cast<char>(peerEndianity);
  if (e == 'L' ? host_order() != 'L' : host_order() == 'L')
    Conn_WStringTypeElement::Wchar2BytesSwap(block, static_cast<long>(bytes), block);
  it.kind = ITEM_WIDE;
  it.data = block;
  it.length = bytes;
  return 0;
}

int Conn_FormReader::read_block_item(Item& it, unsigned long long length, const unsigned char* from, void* buffer,
                                     unsigned long long bufferSize) {
  if (length == 0) {
    it.kind = ITEM_EMPTY;
    return 0;
  }
  if (buffer) {
    if (bufferSize < length) {
      CONN_LOG(3, kReadNext, "failed read name <%s><%u> into buffer, data len %llu, buf len %llu.\n",
               Conn_Dict.GetName(it.name), it.name, length, bufferSize);
      if (!from && window.skip(length) != 0) return fail(CONN_ERR_READ, PHASE_LOST);
      set_error(CONN_ERR_BUFFER_TOO_SMALL);
      return -1;
    }
    if (from) std::memcpy(buffer, from, static_cast<size_t>(length));
    else if (window.copy(buffer, length) != 0) return fail(CONN_ERR_READ, PHASE_LOST);
    if (sniffing) sniff_data(buffer, length, it.name, it.type, it.flags, 0);
    it.kind = ITEM_ASSIGNED;
    it.data = buffer;
    return 0;
  }
  void* block = read_payload_block(length, 0, from);
  if (!block) return fail(CONN_ERR_READ, broken ? PHASE_LOST : PHASE_STOPPED);
  if (sniffing) sniff_data(block, length, it.name, it.type, it.flags, 0);
  it.kind = ITEM_BLOCK;
  it.data = block;
  return 0;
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
    case ITEM_TEXT:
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

int Conn_FormReader::read_next_element(Conn_Element*& element, unsigned int wanted, void* buffer,
                                       unsigned long long bufferSize) {
  Item it;
  int rc = read_item(it, phase(), wanted, buffer, bufferSize, nullptr);
  element = rc == 0 ? make_element(it) : nullptr;
  return rc;
}

template <unsigned int Want, bool Native>
inline __attribute__((always_inline)) bool Conn_FormReader::whole_item(Conn_iMemoryStream* m, Phase p, Whole& w,
                                                                       unsigned int name) {
  if (!m || !whole_at<Want, Native>(m, p, w, name)) return false;
  w.from = m;
  w.ahead = nullptr;
  return true;
}

template <unsigned int Want>
inline __attribute__((always_inline)) bool Conn_FormReader::whole_item_ahead(Phase p, Whole& w, unsigned int name) {
  conn_handle_stream::ReadAhead* a = window.ahead;
  if (!a || window.piece != 0 || traced) return false;
  if (!whole_at<Want, false>(a, p, w, name)) return false;
  w.from = nullptr;
  w.ahead = a;
  return true;
}

template <unsigned int Want, bool Native, class Input>
inline __attribute__((always_inline)) bool Conn_FormReader::whole_at(const Input* in_, Phase p, Whole& w,
                                                                     unsigned int name) {
  // An item the window holds whole is decoded straight from it when it
  // needs nothing more: a number, a plain string, or the form's start or
  // end in its place. The same codec and checks as the careful path
  // (read_item_careful), which takes everything else: an item at the
  // window's edge, the other kinds, every refusal. `Want` non-zero: only
  // an item of that type inside the form (a typed read's own). `m` is
  // from window.inPlace or the read-ahead, or window.typed with `Native`
  // (the host's order).
  const bool placed = Want == CONN_ELEMENTTYPE_START_MESSAGE ? p == PHASE_BEFORE
                      : Want ? p == PHASE_IN_FORM : p == PHASE_IN_FORM || p == PHASE_BEFORE;
  // A subclass may change the header size (a protected field) at any time;
  // window.typed serves only this library's own kinds, which do not.
  if (!placed || (!Native && peerHeaderLength != 12)) return false;
  unsigned long long avail;
  if constexpr (std::is_same_v<Input, Conn_iMemoryStream>) avail = in_->size - in_->pos;
  else avail = in_->end - in_->pos;
  // A typed read's own: the element it names, of its type, or nothing.
  constexpr bool typed = Want && Want != CONN_ELEMENTTYPE_START_MESSAGE && Want != CONN_ELEMENTTYPE_END_MESSAGE;
  // A number's payload size is its type's: the header and the payload are
  // there, or the item is not taken whole, in one compare.
  constexpr unsigned long long number = Want == CONN_ELEMENTTYPE_LONG ? 4 : Want == CONN_ELEMENTTYPE_INT64 ? 8
                                      : Want == CONN_ELEMENTTYPE_CHAR ? 1 : 0;
  if (avail < 12 + number) return false;
  const unsigned char* h;
  if constexpr (std::is_same_v<Input, Conn_iMemoryStream>) h = in_->bytes + in_->pos;
  else h = in_->buf + in_->pos;
  if (typed && Native) {
    // In the host's order: the name in one compare, the type with the
    // compressed flag (which must be clear) in another.
    uint32_t n, tf;
    std::memcpy(&n, h + 4, 4);
    std::memcpy(&tf, h + 8, 4);
    constexpr uint32_t compressed = CONN_ELEMENT_FLAG_COMPRESSED;
    constexpr uint32_t mask = conn_fast::kHost == 'L' ? 0xFFFFu | (compressed << 16) : 0xFFFF0000u | compressed;
    constexpr uint32_t want = conn_fast::kHost == 'L' ? Want : Want << 16;
    if (n != name || (tf & mask) != want) return false;
  }
  decode_header(h, Native ? conn_fast::kHost : static_cast<char>(peerEndianity), w.length, w.name, w.type, w.flags);
  // The payload length the kind demands, or ~0 for a kind taken the
  // careful way (or out of its place).
  unsigned long long fixed = ~0ull;
  if (Want) {
    if (!(typed && Native)) {
      if (w.type != Want) return false;
      if (typed && w.name != name) return false;
    }
    if (Want == CONN_ELEMENTTYPE_END_MESSAGE && !filling_root()) return false;
    fixed = Want == CONN_ELEMENTTYPE_LONG ? 4 : Want == CONN_ELEMENTTYPE_INT64 ? 8
          : Want == CONN_ELEMENTTYPE_CHAR ? 1 : Want == CONN_ELEMENTTYPE_STRING ? w.length : 0;
  } else if (p == PHASE_IN_FORM) {
    switch (w.type) {
      case CONN_ELEMENTTYPE_LONG: fixed = 4; break;
      case CONN_ELEMENTTYPE_INT64: fixed = 8; break;
      case CONN_ELEMENTTYPE_CHAR: fixed = 1; break;
      case CONN_ELEMENTTYPE_STRING: fixed = w.length; break;
      case CONN_ELEMENTTYPE_END_MESSAGE:
        if (filling_root()) fixed = 0;
        break;
      default: break;
    }
  } else if (w.type == CONN_ELEMENTTYPE_START_MESSAGE) {
    fixed = 0;
  }
  if (w.length != fixed || (!(typed && Native) && (w.flags & CONN_ELEMENT_FLAG_COMPRESSED)) ||
      w.length > avail - 12 || w.length == 0xFFFFFFFFull || !Conn_Limits::WithinMaxElementLength(w.length) ||
      conn_type_mismatch_ready(typed ? name : w.name, Want ? Want : w.type))
    return false;
  w.payload = h + 12;
  return true;
}

__attribute__((noinline, cold)) void Conn_FormReader::trace_whole(const Whole& w, const void* data) {
  // The capture records and traces of the careful path, for an item taken whole.
  if (sniffing) {
    buf_op op = SNIFF_READ;
    buf_content c = SNIFF_ELEMENT_HEADER;
    short r = 0;
    session->GetSniffer().Dump(snifferMessage, op, c, nullptr, w.length, w.name, w.type, w.flags, r);
    if (w.type >= CONN_ELEMENTTYPE_CHAR) sniff_data(data, w.length, w.name, w.type, w.flags, 0);
  }
  if (detailLog) {
    CONN_LOG(5, "Conn_Element::ReadElementHeader",
             "Read element hdr: name <%s><%d> , type <%d>, length <%llu> ,flags <%d>\n", Conn_Dict.GetName(w.name),
             w.name, w.type, w.length, w.flags);
    CONN_LOG(7, kReadNext, "Conn_FormReader::read_next_element end \n");
  }
}

inline __attribute__((always_inline)) void Conn_FormReader::took_whole(const Whole& w) {
  w.from->pos += 12 + w.length;
  ++elementsRead;
}

inline __attribute__((always_inline)) void Conn_FormReader::took_whole_any(const Whole& w) {
  // From the read-ahead the bytes are counted, and its memory goes back
  // once drained: the item's payload is not used after this.
  if (w.ahead) {
    w.ahead->consume(12 + static_cast<size_t>(w.length));
    ++elementsRead;
  } else {
    took_whole(w);
  }
}

inline __attribute__((always_inline)) uint32_t Conn_FormReader::phase_bytes() const {
  // gotStart, gotEnd, finalised and typedOff are four consecutive bytes:
  // a started form, not ended, not finalised, with the common case on
  // reads as 1, 0, 0, 0 (kTypedOpen); before the form, 0, 0, 0, 0.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  static_assert(offsetof(Conn_FormReader, gotEnd) == offsetof(Conn_FormReader, gotStart) + 1 &&
                    offsetof(Conn_FormReader, finalised) == offsetof(Conn_FormReader, gotStart) + 2 &&
                    offsetof(Conn_FormReader, typedOff) == offsetof(Conn_FormReader, gotStart) + 3 &&
                    sizeof(bool) == 1,
                "the reader's phase bytes are packed");
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<const unsigned char*>(this) + offsetof(Conn_FormReader, gotStart), 4);
#pragma GCC diagnostic pop
  return v;
}

inline __attribute__((always_inline)) bool Conn_FormReader::in_typed_form() const {
  return phase_bytes() == kTypedOpen;
}

inline __attribute__((always_inline)) void Conn_FormReader::store_phase_bytes(uint32_t v) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  std::memcpy(reinterpret_cast<unsigned char*>(this) + offsetof(Conn_FormReader, gotStart), &v, 4);
#pragma GCC diagnostic pop
}

template <unsigned int Want>
inline __attribute__((always_inline)) bool Conn_FormReader::wanted_next(unsigned int name, Whole& w) {
  // The typed reads' common case: the wanted element is the next item,
  // of the type the read takes, whole in the window, and the section keeps
  // nothing the lookup would search first. What find would do for it; with
  // traces or capture on, find answers (and its decoder records them).
  // Only the phase in the form gives such an item.
  Conn_FormSection* s = currentSection;
  // The section the wire fills has not seen its end (its end item moves
  // the filling to the parent), so find would read on from the stream,
  // unless the caller holding the tree marked it complete: then find
  // answers that the element is missing. window.typed is null once fail()
  // halted the reader. A tree that keeps nothing needs no lookup.
  if (!in_typed_form()) return false;
  Conn_iMemoryStream* m = window.typed;
  if (!m) __builtin_unreachable();   // typedOff is zero only with window.typed set
  if (__builtin_expect(!keptNothing, 0) && !open_for_reads(container, s)) return false;
  return whole_item<Want, true>(m, PHASE_IN_FORM, w, name);
}

template <unsigned int Want>
inline __attribute__((always_inline)) bool Conn_FormReader::wanted_ahead(unsigned int name, Whole& w) {
  // wanted_next over the bytes a socket or TLS stream has read ahead: the
  // wanted element is the next item, of the read's type, whole there, for
  // a reader of this library's own kind inside a form, and the section
  // keeps nothing find would search first. The reader's kind is decided
  // here when no read has decided it yet; the form's first read opens the
  // form (open_ahead).
  if (!window.ahead) return false;
  if (__builtin_expect(directTake < 0, 0)) open_in_place();
  if (directTake <= 0) return false;
  if (__builtin_expect(!keptNothing, 0) && !open_for_reads(container, currentSection)) return false;
  if (__builtin_expect(!gotStart, 0) && !open_ahead()) return false;
  return whole_item_ahead<Want>(phase(), w, name);   // only inside the form
}

inline __attribute__((always_inline)) bool Conn_FormReader::start_ahead(Phase p) const {
  // The start's bytes are served in place and nothing is traced or captured
  // (the careful path records those), with this library's 12-byte headers.
  return p == PHASE_BEFORE && window.ahead && window.piece == 0 && !traced && peerHeaderLength == 12;
}

__attribute__((noinline)) bool Conn_FormReader::open_ahead() {
  // A form's start over a socket or TLS stream, at the form's first typed
  // read: the wait for the 12 bytes of its header (what the careful path
  // would wait for, no more), then the start whole from what arrived,
  // usually with the rest of the form. false when the start is not taken
  // here: the careful path reads it, or, when the wait failed, the read's
  // lookup fails as the careful path would have (read_item_general), with
  // no second wait.
  conn_handle_stream::ReadAhead* a = window.ahead;
  if (!start_ahead(phase())) return false;
  if (a->buffered() < 12 && !a->view(12)) {
    startWaitFailed = true;
    return false;
  }
  Whole w;
  if (!whole_item_ahead<CONN_ELEMENTTYPE_START_MESSAGE>(PHASE_BEFORE, w, 0)) return false;
  gotStart = true;
  took_whole_any(w);
  return true;
}

inline __attribute__((always_inline)) int Conn_FormReader::take_whole_item(Item& it, const Whole& w,
                                                                          unsigned int wanted, void* buffer,
                                                                          unsigned long long bufferSize,
                                                                          RWCString* text) {
  it.data = nullptr;
  it.value = 0;
  const void* data = w.payload;
  if (w.type == CONN_ELEMENTTYPE_STRING) {
    if (text && !sniffing && w.name == wanted && at_filling()) {
      assign_text(*text, w.payload, w.length);
      it.kind = ITEM_TEXT;
    } else if (char* block = static_cast<char*>(std::malloc(static_cast<size_t>(w.length) + 1))) {
      copy_small(block, w.payload, static_cast<size_t>(w.length));
      block[w.length] = '\0';
      it.kind = ITEM_STRING;
      it.data = block;
      data = block;
    } else {
      return read_item_careful(it, wanted, buffer, bufferSize, text);   // nothing consumed yet
    }
  } else if (w.type >= CONN_ELEMENTTYPE_CHAR) {
    it.value = decode_number(w.payload, w.length, static_cast<char>(peerEndianity));
    it.kind = ITEM_BASIC;
  } else {
    it.kind = ITEM_NONE;
    if (w.type == CONN_ELEMENTTYPE_START_MESSAGE) gotStart = true;
    else gotEnd = true;
  }
  it.length = w.length;
  it.name = w.name;
  it.type = w.type;
  it.flags = w.flags;
  took_whole_any(w);
  if (__builtin_expect(traced, 0)) trace_whole(w, data);
  return 0;
}

inline __attribute__((always_inline)) int Conn_FormReader::read_item(Item& it, Phase p, unsigned int wanted,
                                                                    void* buffer, unsigned long long bufferSize,
                                                                    RWCString* text) {
  // `p` is the phase the caller derived at its entry point.
  Whole w;
  if (whole_item<0, false>(window.inPlace, p, w)) return take_whole_item(it, w, wanted, buffer, bufferSize, text);
  return read_item_general(it, wanted, buffer, bufferSize, text);
}

__attribute__((noinline)) int Conn_FormReader::read_item_general(Item& it, unsigned int wanted, void* buffer,
                                                                unsigned long long bufferSize, RWCString* text) {
  // Whole in a socket or TLS stream's read-ahead: as read_item takes an
  // item whole in a memory input. A form's start is where a reader waits
  // for its peer: the wait is here, for the 12 bytes of the start's
  // header (what the careful path would wait for, no more), and the start
  // comes whole from what arrived, usually with the rest of the form.
  Whole w;
  const Phase p = phase();
  for (bool waited = false;; waited = true) {
    if (whole_item_ahead<0>(p, w)) return take_whole_item(it, w, wanted, buffer, bufferSize, text);
    if (waited || !start_ahead(p) || window.ahead->buffered() >= 12) break;
    if (startWaitFailed || !window.ahead->view(12)) return start_lost(it);
  }
  return read_item_careful(it, wanted, buffer, bufferSize, text);
}

__attribute__((noinline, cold)) int Conn_FormReader::start_lost(Item& it) {
  // What the careful path answers when the header cannot be read: no
  // second wait (a time-out would double).
  startWaitFailed = false;
  it.kind = ITEM_NONE;
  it.data = nullptr;
  it.value = 0;
  if (!in->FoundEOF()) CONN_LOG(3, "Conn_Element::ReadElementHeader", "Failed reading header start\n");
  ++elementsRead;
  return fail(in->FoundEOF() && !gotStart ? CONN_ERR_EOF : CONN_ERR_READ, PHASE_LOST);
}

__attribute__((noinline)) int Conn_FormReader::read_item_careful(Item& it, unsigned int wanted, void* buffer,
                                                                unsigned long long bufferSize, RWCString* text) {
  it.kind = ITEM_NONE;
  it.data = nullptr;
  it.value = 0;
  const Phase p = phase();
  if (p != PHASE_IN_FORM && p != PHASE_BEFORE && !(p == PHASE_STOPPED && draining && !gotEnd)) return refuse_read(p);
  unsigned long long length = 0;
  unsigned int name = 0, type = 0, flags = 0;
  const int rc = read_header(length, name, type, flags);
  if (sniffing) {
    buf_op op = SNIFF_READ;
    buf_content c = SNIFF_ELEMENT_HEADER;
    short r = static_cast<short>(rc);
    session->GetSniffer().Dump(snifferMessage, op, c, nullptr, length, name, type, flags, r);
  }
  ++elementsRead;
  if (rc != 0) return fail(in->FoundEOF() && !gotStart ? CONN_ERR_EOF : CONN_ERR_READ, PHASE_LOST);
  // One check for every payload, before anything is allocated or skipped;
  // a refused length is not skipped, so the stream is out of step.
  if (Conn_Limits::CheckReadLength(length, 2, kReadNext) != 0) {
    CONN_LOG(3, kReadNext, "refused element name <%s><%u> type <%u> length <%llu>\n", Conn_Dict.GetName(name), name,
             type, length);
    return fail(CONN_ERR_READ, PHASE_LOST);
  }
  it.length = length;
  it.name = name;
  it.type = type;
  it.flags = flags;
  // A refused element inside a form: its payload is skipped (the stream
  // stays in step) and the form is stopped, for a value that never came
  // must not turn into a missing element or the next one.
  auto stop = [&](Conn_Error e, const unsigned char* from) {
    if (!from && window.skip(length) != 0) return fail(CONN_ERR_READ, PHASE_LOST);
    return fail(e, PHASE_STOPPED);
  };
  // The payload of a malformed item (a number of another size, anything
  // before the form's start, a payload on the form's start or end) is
  // skipped, so that the stream stays in step, only when it is short: a
  // longer length is not to be trusted (junk read as a header, a lying
  // peer), and waiting for its bytes would hold the reader until the
  // time-out, or for ever, for bytes nobody reads. The stream is then
  // taken as out of step at once.
  auto discard = [&](const unsigned char* from) {
    if (from) return 0;
    if (length > kMalformedSkip) {
      CONN_LOG(3, kReadNext, "malformed element name <%s><%u> type <%u> announces %llu bytes, not waited for\n",
               Conn_Dict.GetName(name), name, type, length);
      return fail(CONN_ERR_READ, PHASE_LOST);
    }
    return window.skip(length) == 0 ? 0 : fail(CONN_ERR_READ, PHASE_LOST);
  };
  if (!gotStart && type != CONN_ELEMENTTYPE_START_MESSAGE) {
    CONN_LOG(3, kReadNext, "Conn_FormReader::read_next_element element type <%u> before start message.\n", type);
    if (discard(nullptr) != 0) return -1;
    set_error(CONN_ERR_READ);
    return -1;
  }
  if (type <= CONN_ELEMENTTYPE_STRING ? conn_type_mismatch_ready(name, type) &&
                                            conn_check_name_type(name, type) == CONN_DICT_TYPE_MISMATCH
                                      : conn_check_name_type(name, type) == CONN_DICT_TYPE_MISMATCH)
    return stop(CONN_ERR_TYPE_MISMATCH, nullptr);

  // A compressed payload is inflated first; from here on `from` holds the
  // payload and `length` its length.
  std::unique_ptr<Bsl_Compression> compression;
  const unsigned char* from = nullptr;
  if ((flags & CONN_ELEMENT_FLAG_COMPRESSED) && length > 0) {
    if (length < 4) {
      CONN_LOG(3, kReadNext, "compressed element name <%s><%u> of %llu bytes has no length prefix\n",
               Conn_Dict.GetName(name), name, length);
      return stop(CONN_ERR_READ, nullptr);
    }
    unsigned char* block = static_cast<unsigned char*>(read_payload_block(length, 0, nullptr));
    if (!block) {
      CONN_LOG(3, kReadNext, "Failed read data :<%d> length<%llu> type<%u> flags<%u> \n", -1, length, type, flags);
      return fail(CONN_ERR_READ, broken ? PHASE_LOST : PHASE_STOPPED);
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
      return fail(CONN_ERR_READ, PHASE_STOPPED);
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
  // A payload nobody reads: skipped on the stream, nothing to do for an
  // inflated block.
  auto drop = [&]() { return from || window.skip(length) == 0 ? 0 : fail(CONN_ERR_READ, PHASE_LOST); };
  // A fixed-size payload of another length stops the form.
  auto wrong_length = [&](const char* format) {
    CONN_LOG(3, kReadNext, format, Conn_Dict.GetName(name), name, length);
    return discard(from) != 0 ? -1 : fail(CONN_ERR_READ, PHASE_STOPPED);
  };

  int result = 0;
  switch (type) {
    case CONN_ELEMENTTYPE_START_MESSAGE:
      if (discard(from) != 0) return -1;
      if (gotStart) {
        CONN_LOG(3, kReadNext, "Conn_FormReader::read_next_element Got msg start again \n");
        return fail(CONN_ERR_READ, PHASE_STOPPED);
      }
      gotStart = true;
      break;
    case CONN_ELEMENTTYPE_END_MESSAGE:
      if (discard(from) != 0) return -1;
      gotEnd = true;
      if (!filling_root()) {
        CONN_LOG(3, kReadNext, "form ended inside section <%s><%u>\n",
                 Conn_Dict.GetName(container.GetFillingSection()->GetName()), container.GetFillingSection()->GetName());
        return fail(CONN_ERR_SECTION_END, PHASE_STOPPED);
      }
      break;
    case CONN_ELEMENTTYPE_START_SECTION:
    case CONN_ELEMENTTYPE_END_SECTION:
      if (length != 4) return wrong_length("data length u32 does not match name <%s><%d> length <%llu> \n");
      if (read_number(it, 4, from) != 0) return -1;
      if (type == CONN_ELEMENTTYPE_START_SECTION) {
        if (tree().AddSectionStartItem(static_cast<unsigned int>(it.value), flags) != 0)
          return fail(CONN_ERR_SECTION_END, PHASE_STOPPED);
      } else if (tree().AddSectionEndItem(static_cast<unsigned int>(it.value), flags) != 0) {
        CONN_LOG(3, kReadNext, "failed processing section end item with name <%s><%d> \n",
                 Conn_Dict.GetName(static_cast<unsigned int>(it.value)), static_cast<unsigned int>(it.value));
        return fail(CONN_ERR_SECTION_END, PHASE_STOPPED);
      }
      it.value = 0;
      break;
    case CONN_ELEMENTTYPE_LONG:
      if (length != 4) return wrong_length("data length u32 does not match name <%s><%d> length <%llu> \n");
      result = read_number(it, 4, from);
      it.kind = ITEM_BASIC;
      break;
    case CONN_ELEMENTTYPE_NULL:
      if (length != 0)
        return wrong_length(
            "Conn_FormReader::read_next_element null element with data length other than 0 name <%s><%d> length "
            "<%llu>\n");
      it.kind = ITEM_EMPTY;
      break;
    case CONN_ELEMENTTYPE_CHAR:
      if (length != 1) return wrong_length("data length char does not match name <%s><%d> length <%llu> \n");
      result = read_number(it, 1, from);
      it.kind = ITEM_BASIC;
      break;
    case CONN_ELEMENTTYPE_INT64:
      if (length != 8) return wrong_length("data length u64 does not match name <%s><%d> length <%llu> \n");
      result = read_number(it, 8, from);
      it.kind = ITEM_BASIC;
      break;
    case CONN_ELEMENTTYPE_STRING: {
      const bool into = text && name == wanted && at_filling();
      result = read_string_item(it, length, from, into ? text : nullptr);
      break;
    }
    case CONN_ELEMENTTYPE_WIDE_STRING:
      result = read_wide_item(it, length, from);
      break;
    case CONN_ELEMENTTYPE_ARRAY_LONG:
    case CONN_ELEMENTTYPE_ARRAY_STRING:
      CONN_LOG(3, kReadNext,
               type == CONN_ELEMENTTYPE_ARRAY_LONG ? "TYPE CONN_ELEMENTTYPE_ARRAY_LONG is not supported yet."
                                                   : "TYPE CONN_ELEMENTTYPE_ARRAY_STRING is not supported yet.");
      if (drop() != 0) return -1;
      break;
    default: {
      if (type != CONN_ELEMENTTYPE_BINARY)
        CONN_LOG(5, kReadNext, "got unknown data type <%d> creating basic element %d\n", type, name);
      const bool into = buffer && name == wanted && at_filling();
      result = read_block_item(it, length, from, into ? buffer : nullptr, bufferSize);
      break;
    }
  }
  if (result != 0) {
    it.kind = ITEM_NONE;
    return -1;
  }
  if (detailLog) CONN_LOG(7, kReadNext, "Conn_FormReader::read_next_element end \n");
  return 0;
}

// ==== Finding elements ====


inline __attribute__((always_inline)) Conn_Element* Conn_FormReader::find(unsigned int name, Conn_OwnerTake take, Conn_ReadStatus& status,
                                           void* buffer, unsigned long long bufferSize, Item* direct,
                                           RWCString* text) {
  status = CONN_READ_NOT_FOUND;
  if (detailLog)
    CONN_LOG(7, "Conn_FormReader::read_element", "read_element: look for name <%s><%d>\n", Conn_Dict.GetName(name),
             name);
  const Phase p = phase();
  if (p == PHASE_FINALISED && finalised) {
    CONN_LOG(3, "Conn_FormReader::read_element", "Tried reading finalized form <%s><%u> \n", Conn_Dict.GetName(name),
             name);
    status = CONN_READ_ERROR;
    set_error(CONN_ERR_READ);
    return nullptr;
  }
  // A stopped form answers nothing, not even from the tree.
  if (p == PHASE_STOPPED) {
    status = CONN_READ_ERROR;
    set_error(stopError);
    return nullptr;
  }
  if (!keptNothing && !currentSection->KeepsNoElements()) {
    if (Conn_ElementContainer* list = currentSection->GetElementContainer(name)) {
      Conn_Element* found = list->ReadConnElement(direct ? CONN_OWNER_TAKE_ELEMENT : take);
      if (!found) {
        if (list->GetCurrrentItem() < list->GetNumOfItems()) {
          // The element does not own its data: the caller cannot take it.
          status = CONN_READ_ERROR;
          set_error(CONN_ERR_READ);
          return nullptr;
        }
      } else {
        if (buffer) {
          if (found->GetLength() > bufferSize) {
            CONN_LOG(3, "Conn_FormReader::read_element",
                     "failed read name <%s><%u> into buffer. buf len %llu , data len %llu\n", Conn_Dict.GetName(name),
                     name, bufferSize, found->GetLength());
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
    }
  }
  // Missing only when the section's end or the form's end was read.
  if ((!keptNothing && currentSection->IsGotSectionEnd()) || p == PHASE_ENDED) {
    set_error(CONN_ERR_NOT_FOUND);
    return nullptr;
  }
  Item local;
  Item& it = direct ? *direct : local;
  Phase now = p;
  for (;;) {
    if (read_item(it, now, name, buffer, bufferSize, text) != 0) {
      if (!session || session->GetError() != CONN_ERR_EOF)
        CONN_LOG(3, "Conn_FormReader::read_element", "got error while reading and looking for name <%s><%d> \n",
                 Conn_Dict.GetName(name), name);
      status = CONN_READ_ERROR;
      it.kind = ITEM_NONE;
      return nullptr;
    }
    if (it.kind == ITEM_NONE) {
      if ((!keptNothing && currentSection->IsGotSectionEnd()) || gotEnd) break;
      now = phase();   // a form or section item may move it on
      continue;
    }
    if (it.name == name && at_filling()) {
      status = CONN_READ_OK;
      if (direct) return nullptr;   // handed over in *direct
      Conn_Element* e = make_element(it);
      if (take == CONN_OWNER_TAKE_ELEMENT) return e;
      // Kept in the tree, which hands it out and moves past it.
      tree().AddElement(e);
      Conn_Element* kept = currentSection->ReadElement(name, take);
      if (!kept) {
        status = CONN_READ_ERROR;
        set_error(CONN_ERR_READ);
      }
      return kept;
    }
    Conn_Element* e = make_element(it);
    it.kind = ITEM_NONE;
    if (detailLog)
      CONN_LOG(7, "Conn_FormReader::read_element", "read_element: add element name <%s><%u>\n",
               Conn_Dict.GetName(e->GetNameNumber()), e->GetNameNumber());
    tree().AddElement(e);
  }
  it.kind = ITEM_NONE;
  set_error(CONN_ERR_NOT_FOUND);
  return nullptr;
}

inline __attribute__((always_inline)) bool Conn_FormReader::take(unsigned int name, Conn_ReadStatus& status, Conn_Element*& element, Item& it,
                                  RWCString* text) {
  element = nullptr;
  it.kind = ITEM_NONE;
  it.data = nullptr;
  // A subclass's read_element is honoured: the typed reads go through it.
  if (directTake < 0) {
    directTake = is_own_kind(typeid(*this));
    check_kept_nothing();
    configure_in_place();
  }
  if (!directTake) {
    element = read_element(name, CONN_OWNER_TAKE_ELEMENT, status, nullptr, 0);
    return element != nullptr;
  }
  element = find(name, CONN_OWNER_TAKE_ELEMENT, status, nullptr, 0, &it, text);
  return element != nullptr || (status == CONN_READ_OK && it.kind != ITEM_NONE);
}

Conn_Element* Conn_FormReader::read_element(unsigned int name, Conn_OwnerTake take, Conn_ReadStatus& status,
                                            void* buffer, unsigned long long bufferSize) {
  return find(name, take, status, buffer, bufferSize, nullptr, nullptr);
}

template <unsigned int Want>
inline __attribute__((always_inline)) bool Conn_FormReader::take_basic(unsigned int name, unsigned long long& value) {
  Whole w;
  if (!wanted_next<Want>(name, w)) return false;
  const char pe = conn_fast::kHost;   // window.typed: the peer's order is the host's
  value = Want == CONN_ELEMENTTYPE_LONG ? load32(w.payload, pe)
          : Want == CONN_ELEMENTTYPE_INT64 ? load64(w.payload, pe)
                                           : static_cast<unsigned long long>(w.payload[0]);
  took_whole(w);
  return true;
}

template <unsigned int Want>
inline __attribute__((always_inline)) Conn_ReadStatus Conn_FormReader::read_basic(unsigned int name,
                                                                                  unsigned long long& value) {
  if (take_basic<Want>(name, value)) return CONN_READ_OK;
  return read_basic_slow<Want>(name, value);
}

template <unsigned int Want>
__attribute__((noinline)) Conn_ReadStatus Conn_FormReader::read_basic_slow(unsigned int name,
                                                                         unsigned long long& value) {
  Whole w;
  if (wanted_ahead<Want>(name, w)) {
    value = decode_number(w.payload, w.length, static_cast<char>(peerEndianity));
    took_whole_any(w);
    return CONN_READ_OK;
  }
  return read_basic_general(name, value);
}

bool Conn_FormReader::open_in_place() {
  // What keeps a typed read from its common case at a form's first
  // element: this reader's kind not yet known, or the form's start not yet
  // read. The start, whole in the window, is read as find would read it
  // (window.typed: only for this library's own kinds, whose reads see no
  // subclass in between, and with no traces or capture, so nothing is
  // recorded out of its order). True when a retry of the common case may
  // succeed.
  bool changed = false;
  if (directTake < 0) {
    directTake = is_own_kind(typeid(*this));
    check_kept_nothing();
    configure_in_place();
    changed = true;
  }
  // All four phase bytes zero: no form started, not finalised, and the
  // common case on, which window.typed allows only for a reader that is
  // not halted, over a plain memory input in the host's order with 12-byte
  // headers. That is PHASE_BEFORE, with the window read in the host's order.
  // find reads the start only when the tree has no answer of its own (a
  // caller holding it may have filled it or marked it complete).
  Whole w;
  if (phase_bytes() == 0 && (__builtin_expect(keptNothing, 1) || open_for_reads(container, currentSection)) &&
      whole_item<CONN_ELEMENTTYPE_START_MESSAGE, true>(window.typed, PHASE_BEFORE, w)) {
    // gotStart, by one store of the four phase bytes, whose values are
    // known here: the typed read that follows loads them at once from that store.
    store_phase_bytes(kTypedOpen);
    took_whole(w);
    return true;
  }
  return changed && window.typed;
}

// The typed reads past their common case, as 0 or -1 (so that the common
// case ends in a jump here).
__attribute__((noinline)) int Conn_FormReader::read_char_general(unsigned int name, char& value) {
  unsigned long long v = 0;
  if (!(open_in_place() && take_basic<CONN_ELEMENTTYPE_CHAR>(name, v)) &&
      read_basic_slow<CONN_ELEMENTTYPE_CHAR>(name, v) != CONN_READ_OK)
    return -1;
  value = static_cast<char>(v);
  return 0;
}

__attribute__((noinline)) int Conn_FormReader::read_u32_general(unsigned int name, unsigned int& value) {
  unsigned long long v = 0;
  if (!(open_in_place() && take_basic<CONN_ELEMENTTYPE_LONG>(name, v)) &&
      read_basic_slow<CONN_ELEMENTTYPE_LONG>(name, v) != CONN_READ_OK)
    return -1;
  value = static_cast<unsigned int>(v);
  return 0;
}

__attribute__((noinline)) int Conn_FormReader::read_int64_general(unsigned int name, unsigned long long& value) {
  if (open_in_place() && take_basic<CONN_ELEMENTTYPE_INT64>(name, value)) return 0;
  return read_basic_slow<CONN_ELEMENTTYPE_INT64>(name, value) == CONN_READ_OK ? 0 : -1;
}

__attribute__((noinline)) Conn_ReadStatus Conn_FormReader::read_basic_general(unsigned int name,
                                                                            unsigned long long& value) {
  Conn_ReadStatus status;
  Conn_Element* e = nullptr;
  Item it;
  if (!take(name, status, e, it, nullptr)) return status == CONN_READ_OK ? CONN_READ_ERROR : status;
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
  unsigned long long v = 0;
  Conn_ReadStatus s = read_basic<CONN_ELEMENTTYPE_LONG>(name, v);
  if (s == CONN_READ_OK) value = static_cast<unsigned int>(v);
  return s;
}

int Conn_FormReader::ReadCharValue(unsigned int name, char& value) {
  unsigned long long v;
  if (!take_basic<CONN_ELEMENTTYPE_CHAR>(name, v)) return read_char_general(name, value);
  value = static_cast<char>(v);
  return 0;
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

int Conn_FormReader::ReadU32Value(unsigned int name, unsigned int& value) {
  unsigned long long v;
  if (!take_basic<CONN_ELEMENTTYPE_LONG>(name, v)) return read_u32_general(name, value);
  value = static_cast<unsigned int>(v);
  return 0;
}

int Conn_FormReader::ReadInt64Value(unsigned int name, unsigned long long& value) {
  if (!take_basic<CONN_ELEMENTTYPE_INT64>(name, value)) return read_int64_general(name, value);
  return 0;
}

inline __attribute__((always_inline)) bool Conn_FormReader::take_string(unsigned int name, char** text,
                                                                         unsigned int* length) {
  Whole w;
  if (!wanted_next<CONN_ELEMENTTYPE_STRING>(name, w)) return false;
  char* block = static_cast<char*>(std::malloc(static_cast<size_t>(w.length) + 1));
  if (!block) return false;
  copy_small(block, w.payload, static_cast<size_t>(w.length));
  block[w.length] = '\0';
  took_whole(w);
  *text = block;
  if (length) *length = static_cast<unsigned int>(w.length);
  return true;
}

inline __attribute__((always_inline)) Conn_ReadStatus Conn_FormReader::read_string(unsigned int name, char** text,
                                                                                   unsigned int* length) {
  if (take_string(name, text, length)) return CONN_READ_OK;
  return read_string_general(name, text, length);
}

__attribute__((noinline)) Conn_ReadStatus Conn_FormReader::read_string_general(unsigned int name, char** text,
                                                                             unsigned int* length) {
  Whole w;
  if (wanted_ahead<CONN_ELEMENTTYPE_STRING>(name, w)) {
    if (char* block = static_cast<char*>(std::malloc(static_cast<size_t>(w.length) + 1))) {
      copy_small(block, w.payload, static_cast<size_t>(w.length));
      block[w.length] = '\0';
      took_whole_any(w);
      *text = block;
      if (length) *length = static_cast<unsigned int>(w.length);
      return CONN_READ_OK;
    }
  }
  Conn_ReadStatus status;
  Conn_Element* e = nullptr;
  Item it;
  if (!take(name, status, e, it, nullptr)) return status == CONN_READ_OK ? CONN_READ_ERROR : status;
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

inline __attribute__((always_inline)) bool Conn_FormReader::take_text(unsigned int name, RWCString& text) {
  Whole w;
  if (!wanted_next<CONN_ELEMENTTYPE_STRING>(name, w)) return false;
  assign_text(text, w.payload, w.length);
  took_whole(w);
  return true;
}

inline __attribute__((always_inline)) Conn_ReadStatus Conn_FormReader::read_text(unsigned int name,
                                                                                 RWCString& text) {
  if (take_text(name, text)) return CONN_READ_OK;
  return read_text_general(name, text);
}

__attribute__((noinline)) Conn_ReadStatus Conn_FormReader::read_text_general(unsigned int name, RWCString& text) {
  Whole w;
  if (wanted_ahead<CONN_ELEMENTTYPE_STRING>(name, w)) {
    assign_text(text, w.payload, w.length);
    took_whole_any(w);
    return CONN_READ_OK;
  }
  Conn_ReadStatus status;
  Conn_Element* e = nullptr;
  Item it;
  if (!take(name, status, e, it, &text)) return status == CONN_READ_OK ? CONN_READ_ERROR : status;
  if (!e && it.kind == ITEM_TEXT) return CONN_READ_OK;
  // Not taken in place: as the malloc string read.
  char* s = nullptr;
  unsigned int n = 0;
  if (!e && it.kind == ITEM_STRING) {
    s = static_cast<char*>(it.data);
    n = static_cast<unsigned int>(it.length);
  } else if (!e) {
    CONN_LOG(3, "Conn_FormReader::ReadStringValue", "element <%s><%u> of type <%u> is not a string\n",
             Conn_Dict.GetName(name), name, it.type);
    release_item(it);
    set_error(CONN_ERR_TYPE_MISMATCH);
    return CONN_READ_ERROR;
  } else {
    if (e->GetType() != CONN_ELEMENTTYPE_STRING || e->IsBasic()) {
      CONN_LOG(3, "Conn_FormReader::ReadStringValue", "element <%s><%u> of type <%u> is not a string\n",
               Conn_Dict.GetName(name), name, e->GetType());
      delete e;
      set_error(CONN_ERR_TYPE_MISMATCH);
      return CONN_READ_ERROR;
    }
    n = e->GetData() ? static_cast<unsigned int>(e->GetLength()) : 0;
    if (n) assign_text(text, static_cast<const unsigned char*>(e->GetData()), n);
    else text = RWCString(static_cast<const char*>(nullptr), 0);
    delete e;
    return CONN_READ_OK;
  }
  text = RWCString(s, n);
  std::free(s);
  return CONN_READ_OK;
}

__attribute__((noinline)) int Conn_FormReader::read_string_int(unsigned int name, char** text, unsigned int* length) {
  if (open_in_place() && take_string(name, text, length)) return 0;
  return read_string_general(name, text, length) == CONN_READ_OK ? 0 : -1;
}

__attribute__((noinline)) int Conn_FormReader::read_text_int(unsigned int name, RWCString& text) {
  if (open_in_place() && take_text(name, text)) return 0;
  return read_text_general(name, text) == CONN_READ_OK ? 0 : -1;
}

int Conn_FormReader::ReadStringValue(unsigned int name, char** text, unsigned int* length) {
  if (!text) return -1;
  if (take_string(name, text, length)) return 0;
  return read_string_int(name, text, length);
}

int Conn_FormReader::ReadStringValue(unsigned int name, RWCString& text) {
  // take_text, ending in the copy (or its call) rather than after it.
  Whole w;
  if (!wanted_next<CONN_ELEMENTTYPE_STRING>(name, w)) return read_text_int(name, text);
  took_whole(w);
  return assign_text_short(text, w.payload, static_cast<size_t>(w.length));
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
  // The count is of the characters decoded, not up to the first zero unit:
  // a zero inside the text does not cut what the caller is told it got.
  size_t chars = 0;
  wchar_t* w = bytes > 0xFFFFFFFEull ? nullptr
                                     : conn_wide::decode_utf16(static_cast<const unsigned char*>(e->GetData()),
                                                               static_cast<size_t>(bytes) / 2, host_order(), &chars);
  delete e;
  if (!w) {
    set_error(CONN_ERR_READ);
    return CONN_READ_ERROR;
  }
  *text = w;
  if (units) *units = static_cast<unsigned int>(chars);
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
  unsigned long long v = 0;
  Conn_ReadStatus s = read_basic<CONN_ELEMENTTYPE_CHAR>(name, v);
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
  Conn_ReadStatus s = read_basic<CONN_ELEMENTTYPE_INT64>(name, value);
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
  Conn_ReadStatus st = read_text(name, text);
  if (st == CONN_READ_OK) return 0;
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
  if (phase() == PHASE_STOPPED) return refuse_read(PHASE_STOPPED);
  Conn_FormContainer& root = tree();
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
      root.AddElement(e);
    } else {
      Conn_FormSection* f = root.GetFillingSection();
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
  if (phase() == PHASE_STOPPED) return refuse_read(PHASE_STOPPED);
  while (!gotEnd && !currentSection->IsGotSectionEnd()) {
    Conn_Element* e = nullptr;
    if (read_next_element(e, 0, nullptr, 0) != 0) {
      delete e;
      CONN_LOG(3, "Conn_FormReader::ExitSection", "got error while reading and looking for section end <%d> \n",
               currentSection->GetName());
      return -1;
    }
    if (e) tree().AddElement(e);
  }
  currentSection = currentSection->GetParent();
  return 0;
}

int Conn_FormReader::drain_form() {
  draining = true;
  while (!gotEnd && !broken && !finalised) {
    // Nothing read here is kept: no element is built.
    Item it;
    if (read_item(it, phase(), 0, nullptr, 0, nullptr) == 0) release_item(it);
  }
  draining = false;
  return gotEnd ? 0 : -1;
}

int Conn_FormReader::ReadAllFormToContainer() {
  // Complete only when the end element was read and nothing was refused.
  if (phase() != PHASE_STOPPED) {
    while (!gotEnd) {
      Conn_Element* e = nullptr;
      if (read_next_element(e, 0, nullptr, 0) != 0) {
        delete e;
        if (phase() != PHASE_STOPPED) return -1;
        break;
      }
      if (e) tree().AddElement(e);
    }
    if (phase() != PHASE_STOPPED) return 0;
  }
  // A stopped form: its rest is consumed, so that the session's next form
  // starts in step.
  if (!gotEnd) drain_form();
  set_error(broken ? brokenError : stopError);
  return -1;
}

inline __attribute__((always_inline)) bool Conn_FormReader::end_in_place() {
  // With the typed reads' common case on (the phase in the form, the host's
  // order, no traces or capture): the form's end, next and whole in the
  // window, is taken as find would take it.
  Whole w;
  if (!in_typed_form() || !whole_item<CONN_ELEMENTTYPE_END_MESSAGE, true>(window.typed, PHASE_IN_FORM, w))
    return false;
  gotEnd = true;
  took_whole(w);
  return true;
}

int Conn_FormReader::ConsumeForm() {
  if (!gotStart) return 0;
  // The common case: the form's end is next, whole in the window.
  if (end_in_place()) return 0;
  Whole w;
  const Phase p = phase();
  if (whole_item<CONN_ELEMENTTYPE_END_MESSAGE, false>(window.inPlace, p, w) ||
      whole_item_ahead<CONN_ELEMENTTYPE_END_MESSAGE>(p, w)) {
    gotEnd = true;
    took_whole_any(w);
    if (traced) trace_whole(w, nullptr);
    return 0;
  }
  switch (phase()) {
    case PHASE_ENDED:
      return 0;
    case PHASE_LOST:
    case PHASE_FINALISED:
      return refuse_read(phase());
    default:
      break;
  }
  // Refused elements on the way are skipped: the rest is discarded anyway,
  // but a form that was stopped is not reported as read.
  if (!gotEnd && drain_form() != 0) return -1;
  if (stopError != CONN_ERR_NONE) {
    set_error(stopError);
    return -1;
  }
  return 0;
}

void Conn_FormReader::OnDisconnect() {
  if (finalised) return;
  if (gotStart && !gotEnd) {
    if (session->IsEndOfFileFound())
      CONN_LOG(4, "Conn_FormReader::OnDisconnect", "OnDisconnect: Got EOF, socket is already closed\n");
    else if (!end_in_place())
      ConsumeForm();
  }
  if (registered && session->GetReader() == this) session->SetReader(nullptr);
  registered = false;
  finalised = true;
}
