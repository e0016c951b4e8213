/*
 * Reads a sniffer capture back item by item and turns payloads into values fit for display. Open
 * notes the file's size; Next then walks from offset to offset over banners, which set the byte
 * order of the headers after them, and over fixed-size record headers with their data behind them.
 * An error stays in force until the file is closed or opened again. Protocol records reveal each
 * session's peer byte order, which Next stores in the records so that Decode can read their
 * numbers from the record alone.
 */
#include "Conn/Conn_CaptureReader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "Conn/Conn_Dictionary.h"
#include "Conn/Conn_ElementNames.h"
#include "Conn/Conn_FormElements.h"
#include "Conn/Conn_Sniffer.h"

namespace {

const unsigned long long kRecordSize = 56;
// Bounds the allocation that a corrupt banner length could ask for.
const unsigned long long kMaxBannerText = 4096;
const char kBannerPrefix[] = "Conn Sniffer ver ";

// Puts the most significant byte in first, whatever the host's order: bytes 01 02 give 0x0201 when
// little, 0x0102 otherwise. `size` may be at most 8.
unsigned long long get_uint(const unsigned char* s, size_t size, bool little) {
  unsigned long long v = 0;
  for (size_t i = 0; i < size; ++i) v = (v << 8) | s[little ? size - 1 - i : i];
  return v;
}

unsigned long long get_uint(const std::string& s, size_t at, size_t size, bool little) {
  return get_uint(reinterpret_cast<const unsigned char*>(s.data()) + at, size, little);
}

// The lead byte tells the length, and each further byte carries six bits: U+20AC becomes E2 82 AC.
void put_utf8(std::string& out, unsigned u) {
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (u >> 18));
    out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
}

// At most `maxChars` UTF-16 characters as UTF-8 (unpaired surrogates become
// U+FFFD); `more` tells whether characters were left out.
std::string utf8_of_units(const std::string& bytes, bool little, size_t maxChars, bool& more) {
  std::string out;
  size_t n = bytes.size() / 2, chars = 0, i = 0;
  for (; i < n && chars < maxChars; ++i, ++chars) {
    unsigned u = static_cast<unsigned>(get_uint(bytes, 2 * i, 2, little));
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < n) {
      unsigned lo = static_cast<unsigned>(get_uint(bytes, 2 * (i + 1), 2, little));
      if (lo >= 0xDC00 && lo < 0xE000) {
        // Each half gives ten bits: D83D DE00 becomes 0x10000 + 0xF400 + 0x200 = U+1F600. The pair
        // uses two units but counts as one character.
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      } else {
        // Only the high half is replaced; the unit after it is decoded on its own in the next
        // round.
        u = 0xFFFD;
      }
    } else if (u >= 0xD800 && u < 0xE000) {
      u = 0xFFFD;
    }
    put_utf8(out, u);
  }
  more = i < n;
  return out;
}

}  // namespace

Conn_CaptureReader::Conn_CaptureReader(size_t maxDataBytes) : maxData_(maxDataBytes) {}

Conn_CaptureReader::~Conn_CaptureReader() { Close(); }

// Clears whatever belongs to one file, the learned peer orders included, so that nothing carries
// over into the next Open.
void Conn_CaptureReader::Close() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  size_ = offset_ = 0;
  sawBanner_ = failed_ = false;
  little_ = true;
  banner_.clear();
  error_.clear();
  peerOrder_.clear();
}

int Conn_CaptureReader::Open(const char* path) {
  Close();
  path_ = path ? path : "";
  file_ = std::fopen(path_.c_str(), "rb");
  struct stat st;
  if (!file_) {
    error_ = path_ + ": " + std::strerror(errno);
  } else if (fstat(fileno(file_), &st) != 0 || !S_ISREG(st.st_mode)) {
    error_ = path_ + ": not a regular file";
    std::fclose(file_);
    file_ = nullptr;
  } else {
    // Taken once: bytes appended to the file later are not seen by Next.
    size_ = static_cast<unsigned long long>(st.st_size);
    return 0;
  }
  failed_ = true;
  return -1;
}

// Latches the failure, so later calls of Next return ITEM_ERROR and keep this first message.
Conn_CaptureReader::Item Conn_CaptureReader::fail(unsigned long long at, const std::string& what) {
  error_ = "offset " + std::to_string(at) + ": " + what;
  failed_ = true;
  return ITEM_ERROR;
}

// A short read at the end of the file may leave errno untouched; zeroing it first makes that case
// report EIO, not some older error.
bool Conn_CaptureReader::read_at(unsigned long long at, void* into, size_t n) {
  errno = 0;
  if (fseeko(file_, static_cast<off_t>(at), SEEK_SET) != 0 || std::fread(into, 1, n, file_) != n) {
    fail(at, std::string("read failed: ") + std::strerror(errno ? errno : EIO));
    return false;
  }
  return true;
}

unsigned int Conn_CaptureReader::u32(const unsigned char* h, size_t at) const {
  return static_cast<unsigned int>(get_uint(h + at, 4, little_));
}

// offset_ moves only when an item has been accepted, so error messages name the start of the
// broken item. On ITEM_ERROR the contents of `r` are not to be used.
Conn_CaptureReader::Item Conn_CaptureReader::Next(Conn_CaptureRecord& r) {
  if (failed_ || !file_) {
    if (!file_ && error_.empty()) error_ = "no capture file open";
    return ITEM_ERROR;
  }
  if (offset_ == size_) return ITEM_END;
  unsigned long long left = size_ - offset_;
  unsigned char head[8];
  // A tail shorter than 8 bytes cannot be a banner and falls through to the record checks, which
  // reject it.
  size_t peek = left < 8 ? static_cast<size_t>(left) : 8;
  if (!read_at(offset_, head, peek)) return ITEM_ERROR;
  if (peek == 8) {
    const unsigned marker = Conn_Sniffer::kBannerMarker;
    const unsigned char le[4] = {static_cast<unsigned char>(marker), static_cast<unsigned char>(marker >> 8),
                                 static_cast<unsigned char>(marker >> 16), static_cast<unsigned char>(marker >> 24)};
    // The marker's own layout tells the byte order of the writer. Looking for it before each
    // record lets a file hold several banners, each governing the headers that follow.
    bool isLe = std::memcmp(head, le, 4) == 0;
    bool isBe = head[0] == le[3] && head[1] == le[2] && head[2] == le[1] && head[3] == le[0];
    if (isLe || isBe) {
      unsigned long long n = get_uint(head + 4, 4, isLe);
      if (n < sizeof kBannerPrefix - 1 || n > kMaxBannerText)
        return fail(offset_, "banner text length " + std::to_string(n) + " is not a capture banner's");
      if (left - 8 < n)
        return fail(offset_, "truncated banner (" + std::to_string(left) + " of " + std::to_string(8 + n) + " bytes)");
      std::string text(static_cast<size_t>(n), '\0');
      if (!read_at(offset_ + 8, &text[0], static_cast<size_t>(n))) return ITEM_ERROR;
      if (text.compare(0, sizeof kBannerPrefix - 1, kBannerPrefix) != 0)
        return fail(offset_, "banner marker without the banner text");
      while (!text.empty() && text.back() == '\0') text.pop_back();
      banner_ = text;
      little_ = isLe;
      sawBanner_ = true;
      r = Conn_CaptureRecord();
      r.offset = offset_;
      offset_ += 8 + n;
      return ITEM_BANNER;
    }
  }
  if (!sawBanner_) return fail(offset_, "no capture banner (not a capture file?)");
  if (left < kRecordSize) return fail(offset_, "truncated record header (" + std::to_string(left) + " of 56 bytes)");
  unsigned char h[kRecordSize];
  if (!read_at(offset_, h, sizeof h)) return ITEM_ERROR;
  r = Conn_CaptureRecord();
  r.offset = offset_;
  r.session = u32(h, 0);
  r.message = u32(h, 4);
  r.thread = u32(h, 8);
  r.seconds = u32(h, 12);
  r.milliseconds = static_cast<unsigned int>(get_uint(h + 16, 2, little_));
  // The cast brings the sign back: 0xFFFF becomes -1.
  r.result = static_cast<short>(get_uint(h + 18, 2, little_));
  r.op = u32(h, 20);
  r.content = u32(h, 24);
  r.length = get_uint(h + 32, 8, little_);
  r.element = u32(h, 40);
  r.type = u32(h, 44);
  r.flags = u32(h, 48);
  // The words at 28 and 52 must be zero. Testing them with the direction and kind catches a
  // misplaced header before its length is used to find the next record.
  if (r.op > 1 || !KindName(r.content) || u32(h, 28) != 0 || u32(h, 52) != 0) {
    char b[160];
    std::snprintf(b, sizeof b, "corrupt record (direction %u, kind %u, padding %u/%u)", r.op, r.content, u32(h, 28),
                  u32(h, 52));
    return fail(offset_, b);
  }
  unsigned long long dataAt = offset_ + kRecordSize;
  unsigned long long next = dataAt;
  // An element header has no data of its own: its length is the element's.
  r.masked = r.content != SNIFF_ELEMENT_HEADER && IsElementKind(r.content) && IsSecret(r.element);
  if (r.content != SNIFF_ELEMENT_HEADER && r.length > 0) {
    // Subtracting keeps a huge length from wrapping around; dataAt cannot exceed size_, since a
    // whole header was there.
    if (size_ - dataAt < r.length)
      return fail(offset_, "truncated record data (" + std::to_string(size_ - dataAt) + " of " +
                               std::to_string(r.length) + " bytes)");
    next = dataAt + r.length;
    if (!r.masked) {
      // Only the kept bytes are limited. r.length stays the full length, by which Decode
      // recognises a cut, and `next` skips the rest.
      size_t keep = r.length < maxData_ ? static_cast<size_t>(r.length) : maxData_;
      r.data.assign(keep, '\0');
      if (keep && !read_at(dataAt, &r.data[0], keep)) return ITEM_ERROR;
    }
  }
  offset_ = next;
  // The order is learned before the lookup below, so it applies from this record on. The kept data
  // must reach the letter in the parentheses, which takes a data limit of at least 17 bytes.
  if (r.content == SNIFF_PROTOCOL && r.op == SNIFF_READ) {
    char order = 0;
    if (std::sscanf(r.data.c_str(), "Read Endianity (%c) Succeeded", &order) == 1) peerOrder_[r.session] = order;
  }
  // Written payloads are always little-endian; read ones follow the peer.
  auto peer = peerOrder_.find(r.session);
  // A session whose peer order has not been seen counts as little-endian.
  r.littleEndianPayload = r.op == SNIFF_WRITE || peer == peerOrder_.end() || peer->second == 'L';
  return ITEM_RECORD;
}

// ==== Values ====

Conn_CaptureValue Conn_CaptureReader::Decode(const Conn_CaptureRecord& r, size_t maxText, size_t maxBytes) {
  // The kind of record is settled first, then secrecy, then compression, and only then the element
  // type. A typed payload of unexpected size is shown as raw bytes.
  Conn_CaptureValue v;
  const bool little = r.littleEndianPayload;
  const std::string& d = r.data;
  auto bytes = [&](const char* note) {
    v.kind = Conn_CaptureValue::VALUE_BYTES;
    v.text = d.substr(0, maxBytes);
    // Measured against the recorded length, so both cuts show: of 100 bytes with 64 kept and
    // `maxBytes` 16, 16 are given and marked truncated.
    v.truncated = r.length > v.text.size();
    if (note) v.note = note;
  };
  if (r.content == SNIFF_CONNECTION || r.content == SNIFF_PROTOCOL || r.content == SNIFF_SECURED_CONNECTION) {
    std::string t = d;
    while (!t.empty() && t.back() == '\0') t.pop_back();
    v.kind = Conn_CaptureValue::VALUE_TEXT;
    v.text = t;
    // Compared with `d`, not `t`: dropping trailing NULs does not count as a cut.
    v.truncated = r.length > d.size();
    return v;
  }
  if (r.content == SNIFF_ELEMENT_HEADER) return v;
  // Has to come before the branches that copy payload or give a number, so that even a secret's
  // uncompressed length stays hidden.
  if (r.masked || IsSecret(r.element)) {
    v.kind = Conn_CaptureValue::VALUE_MASKED;
    return v;
  }
  if (r.content == SNIFF_COMPRESSED_LENGTH) {
    if (d.size() >= 4) {
      v.kind = Conn_CaptureValue::VALUE_NUMBER;
      v.number = get_uint(d, 0, 4, little);
      v.note = "uncompressed bytes";
    }
    return v;
  }
  // Compressed bytes say nothing in terms of the element's type, so the type is not consulted.
  if (r.flags & CONN_ELEMENT_FLAG_COMPRESSED) {
    bytes("compressed");
    return v;
  }
  switch (r.type) {
    case CONN_ELEMENTTYPE_START_SECTION:
    case CONN_ELEMENTTYPE_END_SECTION:
    case CONN_ELEMENTTYPE_LONG:
      // Both sizes must fit: the element has to be four bytes long, and all four must have been
      // kept.
      if (r.length == 4 && d.size() == 4) {
        v.kind = Conn_CaptureValue::VALUE_NUMBER;
        v.number = get_uint(d, 0, 4, little);
        // A section's value is itself an element id, so its name from the dictionary goes along as
        // the note.
        if (r.type != CONN_ELEMENTTYPE_LONG) v.note = Conn_Dict.GetName(static_cast<unsigned>(v.number));
        return v;
      }
      break;
    case CONN_ELEMENTTYPE_CHAR:
      if (r.length == 1 && d.size() == 1) {
        v.kind = Conn_CaptureValue::VALUE_NUMBER;
        v.number = static_cast<unsigned char>(d[0]);
        if (v.number >= 0x20 && v.number < 0x7f) v.note = std::string("'") + d[0] + "'";
        return v;
      }
      break;
    case CONN_ELEMENTTYPE_INT64:
      if (r.length == 8 && d.size() == 8) {
        v.kind = Conn_CaptureValue::VALUE_NUMBER;
        v.number = get_uint(d, 0, 8, little);
        return v;
      }
      break;
    case CONN_ELEMENTTYPE_STRING: {
      v.kind = Conn_CaptureValue::VALUE_TEXT;
      // With C3 A9 and `maxText` 1, the byte at the cut is a continuation byte, so the cut backs
      // up to 0 and the text is empty but truncated.
      size_t n = d.size() < maxText ? d.size() : maxText;
      // A cut does not split a UTF-8 character.
      if (n < d.size())
        while (n > 0 && (static_cast<unsigned char>(d[n]) & 0xC0) == 0x80) --n;
      v.text = d.substr(0, n);
      v.truncated = r.length > v.text.size();
      return v;
    }
    case CONN_ELEMENTTYPE_WIDE_STRING: {
      v.kind = Conn_CaptureValue::VALUE_TEXT;
      bool more = false;
      v.text = utf8_of_units(d, little, maxText, more);
      v.truncated = more || r.length > d.size();
      return v;
    }
    default:
      break;
  }
  // An empty payload keeps the default value and is not reported as bytes.
  if (r.length == 0) return v;
  bytes(nullptr);
  return v;
}

// ==== Names ====

const char* Conn_CaptureReader::KindName(unsigned int content) {
  switch (content) {
    case SNIFF_ELEMENT_HEADER: return "element-header";
    case SNIFF_COMPRESSED_LENGTH: return "compressed-length";
    case SNIFF_CONNECTION: return "connection";
    case SNIFF_PROTOCOL: return "protocol";
    case SNIFF_SECURED_CONNECTION: return "secured-connection";
    case SNIFF_ELEMENT_DATA: return "element-data";
  }
  // Null doubles as the validity test in Next: a kind without a name here makes its record
  // corrupt.
  return nullptr;
}

// Unlike KindName, an unknown type still gets a name, so it does not stop the reading.
const char* Conn_CaptureReader::TypeName(unsigned int type) {
  switch (type) {
    case CONN_ELEMENTTYPE_START_MESSAGE: return "start-message";
    case CONN_ELEMENTTYPE_END_MESSAGE: return "end-message";
    case CONN_ELEMENTTYPE_START_SECTION: return "start-section";
    case CONN_ELEMENTTYPE_END_SECTION: return "end-section";
    case CONN_ELEMENTTYPE_NULL: return "null";
    case CONN_ELEMENTTYPE_CHAR: return "char";
    case CONN_ELEMENTTYPE_LONG: return "long";
    case CONN_ELEMENTTYPE_INT64: return "int64";
    case CONN_ELEMENTTYPE_STRING: return "string";
    case CONN_ELEMENTTYPE_WIDE_STRING: return "wstring";
    case CONN_ELEMENTTYPE_BINARY: return "binary";
    case CONN_ELEMENTTYPE_ARRAY_LONG: return "array-long";
    case CONN_ELEMENTTYPE_ARRAY_STRING: return "array-string";
  }
  return "raw";
}

// An element listed here has its data skipped by Next and masked by Decode.
bool Conn_CaptureReader::IsSecret(unsigned int element) {
  return element == Conn_ElementSECM_SecurityToken || element == Conn_ElementTNL_Token_EncryptedKey;
}

// Next masks only these kinds; for the others the element field does not decide whether data is
// loaded.
bool Conn_CaptureReader::IsElementKind(unsigned int content) {
  return content == SNIFF_ELEMENT_HEADER || content == SNIFF_COMPRESSED_LENGTH || content == SNIFF_ELEMENT_DATA;
}
