// conn-capture: prints the records of a traffic capture file written by
// Conn_Sniffer, one line (or one JSON object) a record.
//
// The file holds one or more captures, each a banner followed by records,
// all in the byte order of the machine that wrote them:
//   banner: u32 0x61626364, u32 n, n bytes "Conn Sniffer ver 2.1.0\0"
//   record: 56-byte header (session, message, thread, seconds, ms, result,
//           op, content, length, element, type, flags), then `length` data
//           bytes for every kind except element headers
// The marker tells the byte order of each capture, so a file written on a
// big-endian machine reads the same. Element data are the payload bytes as
// they travelled: written ones are little-endian (the library always writes
// 'L'), read ones are in the order the peer announced in its prologue, which
// the capture records as "Read Endianity (X) ..." for that session.
//
// Values of the security token (1970002) and the encrypted key (5740021)
// are never printed, whatever the capture holds.
//
// Exit codes: 0 success; 1 truncated or corrupt file (records before the
// offset named are printed); 2 usage error or unreadable file.
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Conn/Conn_Dictionary.h"
#include "Conn/Conn_ElementNames.h"
#include "Conn/Conn_FormElements.h"
#include "Conn/Conn_Sniffer.h"
#include "ToolCommon.h"

namespace {

const unsigned long long kRecordSize = 56;
// Data bytes kept for a value preview; the rest of a record is skipped.
const size_t kPreviewBytes = 4096;
const size_t kStringPreview = 80;    // characters of a string value
const size_t kHexPreview = 16;       // bytes of a binary value

bool is_secret(unsigned element) { return element == Conn_ElementSECM_SecurityToken || element == Conn_ElementTNL_Token_EncryptedKey; }

const char* kind_name(unsigned content) {
  switch (content) {
    case SNIFF_ELEMENT_HEADER: return "element-header";
    case SNIFF_COMPRESSED_LENGTH: return "compressed-length";
    case SNIFF_CONNECTION: return "connection";
    case SNIFF_PROTOCOL: return "protocol";
    case SNIFF_SECURED_CONNECTION: return "secured-connection";
    case SNIFF_ELEMENT_DATA: return "element-data";
  }
  return nullptr;
}

const char* type_name(unsigned type) {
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

struct Options {
  bool json = false;
  bool summary = false;
  bool utc = false;
  std::set<unsigned> sessions, messages, elements;
  const char* path = nullptr;
};

struct Record {
  unsigned long long offset = 0;
  unsigned session = 0, message = 0, thread = 0, seconds = 0;
  unsigned short millis = 0;
  short result = 0;
  unsigned op = 0, content = 0;
  unsigned long long length = 0;
  unsigned element = 0, type = 0, flags = 0;
  std::string data;   // at most kPreviewBytes of the record's data
};

// ==== Text helpers ====

// `s` as the inside of a double-quoted JSON (and display) string.
std::string escaped(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string quoted(const std::string& s) { return "\"" + escaped(s) + "\""; }

std::string hex_of(const std::string& bytes, size_t max) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < max; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

unsigned long long get_uint(const std::string& s, size_t at, size_t size, bool little) {
  unsigned long long v = 0;
  for (size_t i = 0; i < size; ++i) {
    unsigned char c = static_cast<unsigned char>(s[at + (little ? size - 1 - i : i)]);
    v = (v << 8) | c;
  }
  return v;
}

// UTF-16 code units to UTF-8 (unpaired surrogates become U+FFFD).
std::string utf8_of_units(const std::string& bytes, bool little) {
  std::string out;
  size_t n = bytes.size() / 2;
  for (size_t i = 0; i < n; ++i) {
    unsigned u = static_cast<unsigned>(get_uint(bytes, 2 * i, 2, little));
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < n) {
      unsigned lo = static_cast<unsigned>(get_uint(bytes, 2 * (i + 1), 2, little));
      if (lo >= 0xDC00 && lo < 0xE000) {
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      } else {
        u = 0xFFFD;
      }
    } else if (u >= 0xD800 && u < 0xE000) {
      u = 0xFFFD;
    }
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
  return out;
}

// Keeps printable ASCII and UTF-8 as it is; escapes the rest when shown.
std::string display_text(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// JSON string contents for UTF-8 text (multi-byte sequences kept).
std::string json_text(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c < 0x20 || c == 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Cuts UTF-8 text to at most `max` bytes without splitting a character.
std::string cut(const std::string& s, size_t max, bool& cutShort) {
  cutShort = s.size() > max;
  if (!cutShort) return s;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// ==== Values ====

// A record's value, for the line and for JSON. `kind` says what it is.
struct Value {
  enum Kind { NONE, NUMBER, TEXT, HEX, MASKED } kind = NONE;
  unsigned long long number = 0;
  std::string text;       // TEXT: UTF-8; HEX: hex digits of the preview
  bool truncated = false; // the preview does not hold the whole value
  std::string note;       // extra words for the line (a char, a section name)
};

Value value_of(const Record& r, bool little) {
  Value v;
  if (r.content == SNIFF_CONNECTION || r.content == SNIFF_PROTOCOL || r.content == SNIFF_SECURED_CONNECTION) {
    std::string t = r.data;
    while (!t.empty() && t.back() == '\0') t.pop_back();
    v.kind = Value::TEXT;
    v.text = t;
    v.truncated = r.length > r.data.size();
    return v;
  }
  if (r.content == SNIFF_ELEMENT_HEADER) return v;
  if (is_secret(r.element)) {
    v.kind = Value::MASKED;
    return v;
  }
  const std::string& d = r.data;
  if (r.content == SNIFF_COMPRESSED_LENGTH) {
    if (d.size() >= 4) {
      v.kind = Value::NUMBER;
      v.number = get_uint(d, 0, 4, little);
      v.note = "uncompressed bytes";
    }
    return v;
  }
  // Element data.
  if (r.flags & CONN_ELEMENT_FLAG_COMPRESSED) {
    v.kind = Value::HEX;
    v.text = hex_of(d, kHexPreview);
    v.truncated = r.length > kHexPreview;
    v.note = "compressed";
    return v;
  }
  switch (r.type) {
    case CONN_ELEMENTTYPE_START_SECTION:
    case CONN_ELEMENTTYPE_END_SECTION:
    case CONN_ELEMENTTYPE_LONG:
      if (r.length == 4 && d.size() == 4) {
        v.kind = Value::NUMBER;
        v.number = get_uint(d, 0, 4, little);
        if (r.type != CONN_ELEMENTTYPE_LONG) v.note = Conn_Dict.GetName(static_cast<unsigned>(v.number));
        return v;
      }
      break;
    case CONN_ELEMENTTYPE_CHAR:
      if (r.length == 1 && d.size() == 1) {
        v.kind = Value::NUMBER;
        v.number = static_cast<unsigned char>(d[0]);
        if (v.number >= 0x20 && v.number < 0x7f) v.note = std::string("'") + d[0] + "'";
        return v;
      }
      break;
    case CONN_ELEMENTTYPE_INT64:
      if (r.length == 8 && d.size() == 8) {
        v.kind = Value::NUMBER;
        v.number = get_uint(d, 0, 8, little);
        return v;
      }
      break;
    case CONN_ELEMENTTYPE_STRING: {
      v.kind = Value::TEXT;
      bool shortened = false;
      v.text = cut(d, kStringPreview, shortened);
      v.truncated = shortened || r.length > d.size();
      return v;
    }
    case CONN_ELEMENTTYPE_WIDE_STRING: {
      v.kind = Value::TEXT;
      bool shortened = false;
      v.text = cut(utf8_of_units(d.substr(0, 2 * kStringPreview), little), kStringPreview, shortened);
      v.truncated = shortened || r.length > 2 * kStringPreview;
      return v;
    }
    default:
      break;
  }
  if (r.length == 0) return v;
  v.kind = Value::HEX;
  v.text = hex_of(d, kHexPreview);
  v.truncated = r.length > kHexPreview;
  return v;
}

// ==== Output ====

std::string time_text(const Record& r, bool utc) {
  time_t t = static_cast<time_t>(r.seconds);
  struct tm tmv;
  if (utc) gmtime_r(&t, &tmv);
  else localtime_r(&t, &tmv);
  char b[64];
  size_t n = std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tmv);
  std::snprintf(b + n, sizeof b - n, ".%03u", static_cast<unsigned>(r.millis % 1000));
  return b;
}

bool is_element_kind(unsigned content) {
  return content == SNIFF_ELEMENT_HEADER || content == SNIFF_COMPRESSED_LENGTH || content == SNIFF_ELEMENT_DATA;
}

void print_line(const Record& r, const Value& v, bool utc) {
  std::string line = time_text(r, utc);
  char b[160];
  std::snprintf(b, sizeof b, " session=%u message=%u thread=%u %s %s", r.session, r.message, r.thread,
                r.op == SNIFF_WRITE ? "write" : "read", kind_name(r.content));
  line += b;
  if (is_element_kind(r.content)) {
    std::snprintf(b, sizeof b, " element=%u ", r.element);
    line += b;
    line += quoted(Conn_Dict.GetName(r.element));
    std::snprintf(b, sizeof b, " type=%u(%s) flags=0x%x length=%llu", r.type, type_name(r.type), r.flags, r.length);
    line += b;
  } else {
    std::snprintf(b, sizeof b, " length=%llu", r.length);
    line += b;
  }
  switch (v.kind) {
    case Value::NONE: break;
    case Value::MASKED: line += " value=<masked>"; break;
    case Value::NUMBER:
      std::snprintf(b, sizeof b, " value=%llu", v.number);
      line += b;
      break;
    case Value::TEXT:
      line += is_element_kind(r.content) ? " value=\"" : " text=\"";
      line += display_text(v.text);
      line += v.truncated ? "\"..." : "\"";
      break;
    case Value::HEX:
      line += " hex=" + v.text + (v.truncated ? "..." : "");
      break;
  }
  if (!v.note.empty()) line += " (" + v.note + ")";
  if (r.result != 0) {
    std::snprintf(b, sizeof b, " result=%d", r.result);
    line += b;
  }
  std::printf("%s\n", line.c_str());
}

void print_json(const Record& r, const Value& v, bool utc) {
  std::string o = "{";
  char b[200];
  std::snprintf(b, sizeof b,
                "\"offset\":%llu,\"time\":\"%s\",\"seconds\":%u,\"milliseconds\":%u,\"session\":%u,\"message\":%u,"
                "\"thread\":%u,\"direction\":\"%s\",\"kind\":\"%s\",\"result\":%d,\"length\":%llu",
                r.offset, time_text(r, utc).c_str(), r.seconds, static_cast<unsigned>(r.millis), r.session, r.message,
                r.thread, r.op == SNIFF_WRITE ? "write" : "read", kind_name(r.content), r.result, r.length);
  o += b;
  if (is_element_kind(r.content)) {
    std::snprintf(b, sizeof b, ",\"element\":%u,\"description\":", r.element);
    o += b;
    o += quoted(Conn_Dict.GetName(r.element));
    std::snprintf(b, sizeof b, ",\"type\":%u,\"type_name\":\"%s\",\"flags\":%u,\"compressed\":%s", r.type,
                  type_name(r.type), r.flags, (r.flags & CONN_ELEMENT_FLAG_COMPRESSED) ? "true" : "false");
    o += b;
  }
  switch (v.kind) {
    case Value::NONE: break;
    case Value::MASKED: o += ",\"value\":null,\"masked\":true"; break;
    case Value::NUMBER:
      std::snprintf(b, sizeof b, ",\"value\":%llu", v.number);
      o += b;
      break;
    case Value::TEXT:
      o += is_element_kind(r.content) ? ",\"value\":\"" : ",\"text\":\"";
      o += json_text(v.text) + "\"";
      break;
    case Value::HEX: o += ",\"hex\":\"" + v.text + "\""; break;
  }
  if (v.kind == Value::TEXT || v.kind == Value::HEX) o += v.truncated ? ",\"truncated\":true" : ",\"truncated\":false";
  o += "}";
  std::printf("%s\n", o.c_str());
}

void print_banner(unsigned long long offset, const std::string& text, bool little, bool json) {
  if (json)
    std::printf("{\"offset\":%llu,\"kind\":\"banner\",\"text\":\"%s\",\"byte_order\":\"%s\"}\n", offset,
                escaped(text).c_str(), little ? "little" : "big");
  else
    std::printf("capture \"%s\" (%s-endian) at offset %llu\n", display_text(text).c_str(), little ? "little" : "big",
                offset);
}

struct SessionSummary {
  unsigned long long records = 0;
  unsigned long long elements[2] = {0, 0};   // by op: read, write
  unsigned long long bytes[2] = {0, 0};      // element headers and payloads on the wire
  std::map<unsigned, unsigned long long> byElement;
};

void print_summary(const std::map<unsigned, SessionSummary>& sessions, bool json) {
  for (const auto& s : sessions) {
    const SessionSummary& m = s.second;
    if (json) {
      std::string o;
      char b[240];
      std::snprintf(b, sizeof b,
                    "{\"session\":%u,\"records\":%llu,\"written\":{\"elements\":%llu,\"bytes\":%llu},"
                    "\"read\":{\"elements\":%llu,\"bytes\":%llu},\"elements\":[",
                    s.first, m.records, m.elements[SNIFF_WRITE], m.bytes[SNIFF_WRITE], m.elements[SNIFF_READ],
                    m.bytes[SNIFF_READ]);
      o = b;
      bool first = true;
      for (const auto& e : m.byElement) {
        std::snprintf(b, sizeof b, "%s{\"element\":%u,\"description\":", first ? "" : ",", e.first);
        o += b;
        o += quoted(Conn_Dict.GetName(e.first));
        std::snprintf(b, sizeof b, ",\"count\":%llu}", e.second);
        o += b;
        first = false;
      }
      o += "]}";
      std::printf("%s\n", o.c_str());
      continue;
    }
    std::printf("session %u: %llu records; written %llu elements, %llu bytes; read %llu elements, %llu bytes\n",
                s.first, m.records, m.elements[SNIFF_WRITE], m.bytes[SNIFF_WRITE], m.elements[SNIFF_READ],
                m.bytes[SNIFF_READ]);
    for (const auto& e : m.byElement)
      std::printf("  %u \"%s\": %llu\n", e.first, escaped(Conn_Dict.GetName(e.first)).c_str(), e.second);
  }
}

// ==== Reading the file ====

class CaptureReader {
public:
  CaptureReader(FILE* f, unsigned long long size) : file(f), fileSize(size) {}

  // Reads the next item: a banner (returns 1), a record (2), end of file
  // (0) or a fault (-1, with `error` set).
  int next(Record& r, std::string& banner) {
    if (offset == fileSize) return 0;
    unsigned long long left = fileSize - offset;
    unsigned char head[8];
    size_t peek = left < 8 ? static_cast<size_t>(left) : 8;
    if (!read_at(offset, head, peek)) return -1;
    if (peek == 8) {
      unsigned marker = Conn_Sniffer::kBannerMarker;
      unsigned char le[4] = {static_cast<unsigned char>(marker), static_cast<unsigned char>(marker >> 8),
                             static_cast<unsigned char>(marker >> 16), static_cast<unsigned char>(marker >> 24)};
      bool isLe = std::memcmp(head, le, 4) == 0;
      bool isBe = head[0] == le[3] && head[1] == le[2] && head[2] == le[1] && head[3] == le[0];
      if (isLe || isBe) {
        std::string h(reinterpret_cast<char*>(head), 8);
        unsigned long long n = get_uint(h, 4, 4, isLe);
        static const char kPrefix[] = "Conn Sniffer ver ";
        if (n < sizeof kPrefix - 1 || n > 4096) return fail(offset, "banner text length " + std::to_string(n) + " is not a capture banner's");
        if (left - 8 < n) return fail(offset, "truncated banner (" + std::to_string(left) + " of " + std::to_string(8 + n) + " bytes)");
        std::string text(static_cast<size_t>(n), '\0');
        if (!read_at(offset + 8, &text[0], static_cast<size_t>(n))) return -1;
        if (text.compare(0, sizeof kPrefix - 1, kPrefix) != 0) return fail(offset, "banner marker without the banner text");
        while (!text.empty() && text.back() == '\0') text.pop_back();
        banner = text;
        little = isLe;
        sawBanner = true;
        r.offset = offset;
        offset += 8 + n;
        return 1;
      }
    }
    if (!sawBanner) return fail(offset, "no capture banner (not a capture file?)");
    if (left < kRecordSize)
      return fail(offset, "truncated record header (" + std::to_string(left) + " of 56 bytes)");
    std::string h(static_cast<size_t>(kRecordSize), '\0');
    if (!read_at(offset, &h[0], h.size())) return -1;
    r = Record();
    r.offset = offset;
    r.session = u32(h, 0);
    r.message = u32(h, 4);
    r.thread = u32(h, 8);
    r.seconds = u32(h, 12);
    r.millis = static_cast<unsigned short>(get_uint(h, 16, 2, little));
    r.result = static_cast<short>(get_uint(h, 18, 2, little));
    r.op = u32(h, 20);
    r.content = u32(h, 24);
    r.length = get_uint(h, 32, 8, little);
    r.element = u32(h, 40);
    r.type = u32(h, 44);
    r.flags = u32(h, 48);
    if (r.op > 1 || !kind_name(r.content) || u32(h, 28) != 0 || u32(h, 52) != 0) {
      char b[160];
      std::snprintf(b, sizeof b, "corrupt record (direction %u, kind %u, padding %u/%u)", r.op, r.content, u32(h, 28),
                    u32(h, 52));
      return fail(offset, b);
    }
    unsigned long long dataAt = offset + kRecordSize;
    if (r.content != SNIFF_ELEMENT_HEADER && r.length > 0) {
      if (fileSize - dataAt < r.length)
        return fail(offset, "truncated record data (" + std::to_string(fileSize - dataAt) + " of " +
                                std::to_string(r.length) + " bytes)");
      size_t keep = r.length < kPreviewBytes ? static_cast<size_t>(r.length) : kPreviewBytes;
      r.data.assign(keep, '\0');
      if (keep && !read_at(dataAt, &r.data[0], keep)) return -1;
      offset = dataAt + r.length;
    } else {
      offset = dataAt;
    }
    return 2;
  }

  bool little = true;
  std::string error;

private:
  unsigned u32(const std::string& h, size_t at) const { return static_cast<unsigned>(get_uint(h, at, 4, little)); }

  int fail(unsigned long long at, const std::string& what) {
    error = "offset " + std::to_string(at) + ": " + what;
    return -1;
  }

  bool read_at(unsigned long long at, void* into, size_t n) {
    if (fseeko(file, static_cast<off_t>(at), SEEK_SET) != 0 || std::fread(into, 1, n, file) != n) {
      error = "offset " + std::to_string(at) + ": read failed: " + std::strerror(errno ? errno : EIO);
      return false;
    }
    return true;
  }

  FILE* file;
  unsigned long long fileSize;
  unsigned long long offset = 0;
  bool sawBanner = false;
};

void parse_options(int argc, char** argv, Options& o) {
  static std::string path;
  std::vector<unsigned> sessions, messages, elements;
  CLI::App app("Prints the records of a traffic capture file written by Conn_Sniffer, one line\n"
               "(or one JSON object) a record.\n",
               "conn-capture");
  conn_tools::setup(app, "conn-capture");
  app.add_option("file", path, "the capture file")->required();
  app.add_flag("--json", o.json, "one JSON object a record (schema \"conn-capture/1\")");
  app.add_flag("--summary", o.summary, "per session: records, element bytes each way, elements by number");
  const CLI::Validator u32 = conn_tools::integer(0, 0xFFFFFFFFLL);
  app.add_option("--session", sessions, "only records of session N (repeatable)")->check(u32)->type_name("N")
      ->allow_extra_args(false);
  app.add_option("--message", messages, "only records of message N (repeatable)")->check(u32)->type_name("N")
      ->allow_extra_args(false);
  app.add_option("--element", elements, "only records of element N (repeatable)")->check(u32)->type_name("N")
      ->allow_extra_args(false);
  app.add_flag("--utc", o.utc, "times in UTC (default: local time)");
  app.footer("Values of the security token (1970002) and the encrypted key (5740021) are never printed.\n"
             "Exit status: 0 success; 1 truncated or corrupt file (the records before the offset named are\n"
             "printed); 2 unreadable file; 64 usage error.\n");
  conn_tools::parse(app, "conn-capture", argc, argv);
  o.sessions.insert(sessions.begin(), sessions.end());
  o.messages.insert(messages.begin(), messages.end());
  o.elements.insert(elements.begin(), elements.end());
  o.path = path.c_str();
}

bool wanted(const Options& o, const Record& r) {
  if (!o.sessions.empty() && !o.sessions.count(r.session)) return false;
  if (!o.messages.empty() && !o.messages.count(r.message)) return false;
  if (!o.elements.empty() && (!is_element_kind(r.content) || !o.elements.count(r.element))) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  parse_options(argc, argv, o);

  FILE* f = std::fopen(o.path, "rb");
  struct stat st;
  if (!f || fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "conn-capture: %s: %s\n", o.path, f ? "not a regular file" : std::strerror(errno));
    if (f) std::fclose(f);
    return 2;
  }
  CaptureReader reader(f, static_cast<unsigned long long>(st.st_size));
  std::map<unsigned, char> peerOrder;   // session -> byte order its peer announced
  std::map<unsigned, SessionSummary> summary;
  Record r;
  std::string banner;
  int got;
  while ((got = reader.next(r, banner)) > 0) {
    if (got == 1) {
      if (!o.summary) print_banner(r.offset, banner, reader.little, o.json);
      continue;
    }
    if (r.content == SNIFF_PROTOCOL && r.op == SNIFF_READ) {
      char order = 0;
      if (std::sscanf(r.data.c_str(), "Read Endianity (%c) Succeeded", &order) == 1) peerOrder[r.session] = order;
    }
    if (!wanted(o, r)) continue;
    if (o.summary) {
      SessionSummary& s = summary[r.session];
      ++s.records;
      if (r.content == SNIFF_ELEMENT_HEADER) {
        ++s.elements[r.op];
        s.bytes[r.op] += (r.length >= 0xFFFFFFFFull ? 20 : 12) + r.length;
        ++s.byElement[r.element];
      }
      continue;
    }
    // Written payloads are always little-endian; read ones follow the peer.
    bool little = r.op == SNIFF_WRITE || !peerOrder.count(r.session) || peerOrder[r.session] == 'L';
    Value v = value_of(r, little);
    if (o.json) print_json(r, v, o.utc);
    else print_line(r, v, o.utc);
  }
  if (o.summary) print_summary(summary, o.json);
  std::fflush(stdout);
  std::fclose(f);
  if (got < 0) {
    std::fprintf(stderr, "conn-capture: %s: %s\n", o.path, reader.error.c_str());
    return 1;
  }
  return 0;
}
