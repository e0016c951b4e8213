// conn-capture: prints the records of a traffic capture file written by
// Conn_Sniffer, one line (or one JSON object, schema "conn-capture/1") a
// record, or a summary per session. The file is read by the library's
// Conn_CaptureReader, which also says the byte order of each payload and
// withholds the secrets (the security token 1970002, the encrypted key
// 5740021).
//
// Text lines escape every byte a terminal could act on: C0 controls, DEL,
// C1 controls (U+0080 to U+009F, such as U+009B, a CSI) and bytes that are
// not UTF-8. JSON lines are valid for any bytes: non-ASCII is written as
// \u escapes, bytes that are not UTF-8 become U+FFFD and the raw bytes
// follow in hex ("value_hex").
//
// Exit codes: 0 success; 1 truncated or corrupt file (records before the
// offset named are printed); 2 unreadable file, or output that could not
// be written (standard output, the pcap); 64 usage error.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Conn/Conn_CaptureReader.h"
#include "Conn/Conn_Dictionary.h"
#include "Conn/Conn_FormElements.h"
#include "Conn/Conn_Sniffer.h"
#include "ToolCommon.h"

namespace {

using ojson = nlohmann::ordered_json;
typedef Conn_CaptureRecord Record;
typedef Conn_CaptureValue Value;

struct Options {
  bool json = false;
  bool summary = false;
  bool utc = false;
  std::string pcap;
  std::set<unsigned> sessions, messages, elements;
  const char* path = nullptr;
};

// ==== Text helpers ====

// The length of the UTF-8 sequence at s[i] and its code point, or 0 when
// the bytes there are not UTF-8 (bad lead, bad continuation, overlong,
// surrogate, beyond U+10FFFF).
size_t utf8_at(const std::string& s, size_t i, unsigned& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 1 ? c : c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  static const unsigned kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return 0;
  return n;
}

bool is_utf8(const std::string& s) {
  unsigned cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_at(s, i, cp);
    if (!n) return false;
    i += n;
  }
  return true;
}

// Text for a terminal: printable ASCII and UTF-8 characters stay; quotes
// and backslashes are escaped; C0 controls, DEL and bytes that are not
// UTF-8 become \xNN, C1 controls \u0080 to \u009f.
std::string display_text(const std::string& s) {
  std::string out;
  char b[12];
  for (size_t i = 0; i < s.size();) {
    unsigned cp = 0;
    size_t n = utf8_at(s, i, cp);
    if (n == 0 || cp < 0x20 || cp == 0x7f) {
      std::snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += b;
      ++i;
      continue;
    }
    if (cp >= 0x80 && cp < 0xA0) {
      std::snprintf(b, sizeof b, "\\u%04x", cp);
      out += b;
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  return out;
}

std::string hex_of(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// ==== Output ====

std::string time_text(const Record& r, bool utc) {
  time_t t = static_cast<time_t>(r.seconds);
  struct tm tmv;
  if (utc) gmtime_r(&t, &tmv);
  else localtime_r(&t, &tmv);
  char b[64];
  size_t n = std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tmv);
  std::snprintf(b + n, sizeof b - n, ".%03u", r.milliseconds % 1000);
  return b;
}

const char* kind_name(const Record& r) { return Conn_CaptureReader::KindName(r.content); }
bool is_element_kind(unsigned content) { return Conn_CaptureReader::IsElementKind(content); }

void print_line(const Record& r, const Value& v, bool utc) {
  std::string line = time_text(r, utc);
  line += " session=" + std::to_string(r.session) + " message=" + std::to_string(r.message) +
          " thread=" + std::to_string(r.thread) + (r.op == SNIFF_WRITE ? " write " : " read ") + kind_name(r);
  if (is_element_kind(r.content)) {
    char b[96];
    line += " element=" + std::to_string(r.element) + " \"" + display_text(Conn_Dict.GetName(r.element)) + "\"";
    std::snprintf(b, sizeof b, " type=%u(%s) flags=0x%x", r.type, Conn_CaptureReader::TypeName(r.type), r.flags);
    line += b;
  }
  line += " length=" + std::to_string(r.length);
  switch (v.kind) {
    case Value::VALUE_NONE: break;
    case Value::VALUE_MASKED: line += " value=<masked>"; break;
    case Value::VALUE_NUMBER: line += " value=" + std::to_string(v.number); break;
    case Value::VALUE_TEXT:
      line += is_element_kind(r.content) ? " value=\"" : " text=\"";
      line += display_text(v.text);
      line += v.truncated ? "\"..." : "\"";
      break;
    case Value::VALUE_BYTES: line += " hex=" + hex_of(v.text) + (v.truncated ? "..." : ""); break;
  }
  if (!v.note.empty()) line += " (" + display_text(v.note) + ")";
  if (r.result != 0) line += " result=" + std::to_string(r.result);
  std::printf("%s\n", line.c_str());
}

void print_json(const Record& r, const Value& v, bool utc) {
  ojson o;
  o["offset"] = r.offset;
  o["time"] = time_text(r, utc);
  o["seconds"] = r.seconds;
  o["milliseconds"] = r.milliseconds;
  o["session"] = r.session;
  o["message"] = r.message;
  o["thread"] = r.thread;
  o["direction"] = r.op == SNIFF_WRITE ? "write" : "read";
  o["kind"] = kind_name(r);
  o["result"] = r.result;
  o["length"] = r.length;
  if (is_element_kind(r.content)) {
    o["element"] = r.element;
    o["description"] = Conn_Dict.GetName(r.element);
    o["type"] = r.type;
    o["type_name"] = Conn_CaptureReader::TypeName(r.type);
    o["flags"] = r.flags;
    o["compressed"] = (r.flags & CONN_ELEMENT_FLAG_COMPRESSED) != 0;
  }
  const char* key = is_element_kind(r.content) ? "value" : "text";
  switch (v.kind) {
    case Value::VALUE_NONE: break;
    case Value::VALUE_MASKED:
      o["value"] = nullptr;
      o["masked"] = true;
      break;
    case Value::VALUE_NUMBER: o["value"] = v.number; break;
    case Value::VALUE_TEXT:
      o[key] = v.text;   // written with U+FFFD for bytes that are not UTF-8
      if (!is_utf8(v.text)) o[std::string(key) + "_hex"] = hex_of(v.text);
      break;
    case Value::VALUE_BYTES: o["hex"] = hex_of(v.text); break;
  }
  if (v.kind == Value::VALUE_TEXT || v.kind == Value::VALUE_BYTES) o["truncated"] = v.truncated;
  if (!v.note.empty() && v.kind == Value::VALUE_NUMBER && r.type != CONN_ELEMENTTYPE_CHAR) o["note"] = v.note;
  std::fputs(conn_tools::json_line(o).c_str(), stdout);
}

void print_banner(unsigned long long offset, const std::string& text, bool little, bool json) {
  if (json) {
    ojson o;
    o["offset"] = offset;
    o["kind"] = "banner";
    o["text"] = text;
    o["byte_order"] = little ? "little" : "big";
    o["schema"] = "conn-capture/1";
    std::fputs(conn_tools::json_line(o).c_str(), stdout);
  } else {
    std::printf("capture \"%s\" (%s-endian) at offset %llu\n", display_text(text).c_str(), little ? "little" : "big",
                offset);
  }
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
      ojson o;
      o["schema"] = "conn-capture/1";
      o["session"] = s.first;
      o["records"] = m.records;
      o["written"] = {{"elements", m.elements[SNIFF_WRITE]}, {"bytes", m.bytes[SNIFF_WRITE]}};
      o["read"] = {{"elements", m.elements[SNIFF_READ]}, {"bytes", m.bytes[SNIFF_READ]}};
      o["elements"] = ojson::array();
      for (const auto& e : m.byElement) {
        ojson x;
        x["element"] = e.first;
        x["description"] = Conn_Dict.GetName(e.first);
        x["count"] = e.second;
        o["elements"].push_back(x);
      }
      std::fputs(conn_tools::json_line(o).c_str(), stdout);
      continue;
    }
    std::printf("session %u: %llu records; written %llu elements, %llu bytes; read %llu elements, %llu bytes\n",
                s.first, m.records, m.elements[SNIFF_WRITE], m.bytes[SNIFF_WRITE], m.elements[SNIFF_READ],
                m.bytes[SNIFF_READ]);
    for (const auto& e : m.byElement)
      std::printf("  %u \"%s\": %llu\n", e.first, display_text(Conn_Dict.GetName(e.first)).c_str(), e.second);
  }
}

// ==== pcap export ====

// Writes each session's reconstructed byte streams as one TCP connection
// on loopback: what the session wrote from 127.0.0.1 to 127.0.0.2, what it
// read back the other way. The bytes are the prologue (protocol id, byte
// order, header length, from the protocol records) and each element's
// header and payload as they travelled; a secret's payload is zeros, and
// payload bytes beyond what the reader keeps are zeros too.
class PcapWriter {
public:
  explicit PcapWriter(FILE* f) : file_(f) {
    put32(0xa1b2c3d4);
    put16(2);
    put16(4);
    put32(0);
    put32(0);
    put32(65535);
    put32(1);   // Ethernet
  }

  void record(const Record& r) {
    Stream& s = stream(r.session, r.op);
    Connection& c = connection(r.session, r);
    if (r.content == SNIFF_PROTOCOL) {
      std::string text = r.data;
      char id[16] = "", order = 0;
      int length = 0;
      if (std::sscanf(text.c_str(), "Established %*s Conn Session. Protocol ID is <%15[^>]>", id) == 1 ||
          std::sscanf(text.c_str(), "Established Incoming Conn Session, but there were errors. Received Protocol ID "
                                    "<%15[^>]>", id) == 1) {
        s.id = id;
        if (s.id == "ABORT___" && s.order) emit(c, r, std::string(pad8(s.id)) + s.order);
      } else if (std::sscanf(text.c_str(), "%*s Endianity (%c) Succeeded", &order) == 1) {
        s.order = order;
      } else if (std::sscanf(text.c_str(), "%*s header length of %d bytes", &length) == 1 && !s.id.empty()) {
        std::string bytes = pad8(s.id) + std::string(1, s.order ? s.order : 'L') + u32(length, s.little());
        s.id.clear();
        emit(c, r, bytes);
      }
      return;
    }
    if (r.content == SNIFF_ELEMENT_HEADER) {
      bool little = s.little();
      bool wide = r.length >= 0xFFFFFFFFull;
      std::string h = u32(wide ? 0xFFFFFFFFu : static_cast<unsigned>(r.length), little) + u32(r.element, little) +
                      u16(r.type, little) + u16(r.flags, little);
      if (wide) h += u64(r.length, little);
      s.payloadLeft = r.length;
      s.element = r.element;
      emit(c, r, h);
      return;
    }
    if ((r.content == SNIFF_COMPRESSED_LENGTH || r.content == SNIFF_ELEMENT_DATA) && r.element == s.element &&
        r.length <= s.payloadLeft && r.length > 0) {
      // A read compressed element is recorded twice, packed and inflated:
      // only the bytes the header announced belong to the stream.
      s.payloadLeft -= r.length;
      // In pieces: a payload may be larger than memory (gigabytes of an
      // element, or a hostile length in a sparse file).
      const size_t kept = r.masked ? 0 : r.data.size();
      for (unsigned long long at = 0; at < r.length;) {
        const unsigned long long n = std::min<unsigned long long>(r.length - at, kMaxSegment);
        if (at >= kept) {
          emit(c, r, std::string(static_cast<size_t>(n), '\0'));
        } else {
          std::string piece = r.data.substr(static_cast<size_t>(at), static_cast<size_t>(n));
          piece.resize(static_cast<size_t>(n), '\0');
          emit(c, r, piece);
        }
        at += n;
      }
    }
  }

private:
  struct Stream {
    std::string id;
    char order = 0;
    unsigned long long payloadLeft = 0;
    unsigned element = 0;
    bool little() const { return order == 0 || order == 'L'; }
  };
  struct Connection {
    unsigned port = 0;
    unsigned seq[2] = {1000, 50000};   // by direction: read (peer to us), write (us to peer)
    bool opened = false;
  };

  static std::string pad8(const std::string& id) {
    std::string s = id.substr(0, 8);
    s.resize(8, '\0');
    return s;
  }
  static std::string u16(unsigned v, bool little) {
    std::string s(2, '\0');
    for (int i = 0; i < 2; ++i) s[static_cast<size_t>(little ? i : 1 - i)] = static_cast<char>(v >> (8 * i));
    return s;
  }
  static std::string u32(unsigned v, bool little) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<size_t>(little ? i : 3 - i)] = static_cast<char>(v >> (8 * i));
    return s;
  }
  static std::string u64(unsigned long long v, bool little) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[static_cast<size_t>(little ? i : 7 - i)] = static_cast<char>(v >> (8 * i));
    return s;
  }

  Stream& stream(unsigned session, unsigned op) { return streams_[std::make_pair(session, op)]; }

  Connection& connection(unsigned session, const Record& r) {
    Connection& c = connections_[session];
    if (!c.opened) {
      c.opened = true;
      c.port = 20000 + static_cast<unsigned>(connections_.size() % 40000);
      finish();
      // The handshake, so that TCP analysis sees the connection's start.
      packet(c, r, SNIFF_WRITE, 0x02, std::string());
      packet(c, r, SNIFF_READ, 0x12, std::string());
      c.seq[SNIFF_WRITE]++;
      c.seq[SNIFF_READ]++;
      packet(c, r, SNIFF_WRITE, 0x10, std::string());
    }
    return c;
  }

public:
  // Writes what is still gathered; call once at the end.
  void finish() {
    if (!pendingConnection_) return;
    Connection& c = *pendingConnection_;
    for (size_t at = 0; at < pending_.size(); at += kMaxSegment) {
      std::string part = pending_.substr(at, kMaxSegment);
      packet(c, pendingRecord_, pendingRecord_.op, 0x18, part);
      c.seq[pendingRecord_.op] += static_cast<unsigned>(part.size());
    }
    pending_.clear();
    pendingConnection_ = nullptr;
  }

private:
  // Consecutive bytes of one direction of one connection go out as one
  // segment (up to kMaxSegment), as a socket would send them.
  void emit(Connection& c, const Record& r, const std::string& bytes) {
    if (pendingConnection_ && (pendingConnection_ != &c || pendingRecord_.op != r.op ||
                               pending_.size() + bytes.size() > kMaxSegment))
      finish();
    if (!pendingConnection_) {
      pendingConnection_ = &c;
      // What the packets need of the record, not its data (which may be
      // megabytes, and this runs once a segment).
      pendingRecord_ = Record();
      pendingRecord_.session = r.session;
      pendingRecord_.seconds = r.seconds;
      pendingRecord_.milliseconds = r.milliseconds;
      pendingRecord_.op = r.op;
    }
    pending_ += bytes;
  }

  static unsigned short checksum(const std::string& bytes, unsigned long sum = 0) {
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
      sum += (static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]);
    if (bytes.size() % 2) sum += static_cast<unsigned char>(bytes.back()) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<unsigned short>(~sum);
  }

  // One TCP segment in direction `op` (SNIFF_WRITE: us, 127.0.0.1, to the
  // peer, 127.0.0.2:7001).
  void packet(const Connection& c, const Record& r, unsigned op, unsigned flags, const std::string& payload) {
    const bool out = op == SNIFF_WRITE;
    const std::string us("\x7f\0\0\x01", 4), peer("\x7f\0\0\x02", 4);
    const unsigned short ourPort = static_cast<unsigned short>(c.port), peerPort = 7001;
    std::string tcp = u16(out ? ourPort : peerPort, false) + u16(out ? peerPort : ourPort, false) +
                      u32(c.seq[op], false) + u32((flags & 0x10) ? c.seq[1 - op] : 0, false) +
                      std::string(1, '\x50') + std::string(1, static_cast<char>(flags)) + u16(65535, false) +
                      std::string(4, '\0') + payload;
    std::string pseudo = (out ? us : peer) + (out ? peer : us) + std::string(1, '\0') + std::string(1, '\x06') +
                         u16(static_cast<unsigned>(tcp.size()), false);
    unsigned short tsum = checksum(pseudo + tcp);
    tcp[16] = static_cast<char>(tsum >> 8);
    tcp[17] = static_cast<char>(tsum);
    std::string ip = std::string("\x45\0", 2) + u16(static_cast<unsigned>(20 + tcp.size()), false) +
                     std::string("\0\0\x40\0\x40\x06\0\0", 8) + (out ? us : peer) + (out ? peer : us);
    unsigned short isum = checksum(ip);
    ip[10] = static_cast<char>(isum >> 8);
    ip[11] = static_cast<char>(isum);
    std::string frame = std::string(12, '\0') + std::string("\x08\x00", 2) + ip + tcp;
    put32(r.seconds);
    put32(r.milliseconds % 1000 * 1000);
    put32(static_cast<unsigned>(frame.size()));
    put32(static_cast<unsigned>(frame.size()));
    std::fwrite(frame.data(), 1, frame.size(), file_);
  }

  void put16(unsigned v) { std::fwrite(u16(v, true).data(), 1, 2, file_); }
  void put32(unsigned v) { std::fwrite(u32(v, true).data(), 1, 4, file_); }

  static const size_t kMaxSegment = 65000;
  FILE* file_;
  std::map<std::pair<unsigned, unsigned>, Stream> streams_;
  std::map<unsigned, Connection> connections_;
  Connection* pendingConnection_ = nullptr;   // std::map keeps its elements in place
  Record pendingRecord_;
  std::string pending_;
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
  app.add_option("--pcap", o.pcap,
                 "write the sessions' byte streams as TCP on loopback to FILE (a pcap for tshark and the dissector)")
      ->type_name("FILE");
  app.footer("Values of the security token (1970002) and the encrypted key (5740021) are never printed.\n"
             "Exit status: 0 success; 1 truncated or corrupt file (the records before the offset named are\n"
             "printed); 2 unreadable file; 64 usage error.\n");
  conn_tools::parse(app, "conn-capture", argc, argv, 2);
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

  // The export needs whole payloads; the printout only their start.
  Conn_CaptureReader reader(o.pcap.empty() ? 4096 : 64u * 1024 * 1024);
  std::unique_ptr<FILE, int (*)(FILE*)> pcapFile(nullptr, std::fclose);
  std::unique_ptr<PcapWriter> pcap;
  if (!o.pcap.empty()) {
    // The export holds the payloads in clear, as the capture does: a new
    // file is made for this user only.
    int fd = ::open(o.pcap.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      pcapFile.reset(::fdopen(fd, "wb"));
      if (!pcapFile) ::close(fd);
    }
    if (!pcapFile) {
      std::fprintf(stderr, "conn-capture: %s: %s\n", o.pcap.c_str(), std::strerror(errno));
      return 2;
    }
    pcap.reset(new PcapWriter(pcapFile.get()));
  }
  if (reader.Open(o.path) != 0) {
    std::fprintf(stderr, "conn-capture: %s\n", reader.GetError().c_str());
    return 2;
  }
  std::map<unsigned, SessionSummary> summary;
  Record r;
  Conn_CaptureReader::Item got;
  while ((got = reader.Next(r)) > 0) {
    if (got == Conn_CaptureReader::ITEM_BANNER) {
      if (!o.summary && !pcap) print_banner(r.offset, reader.GetBanner(), reader.GetLittleEndian(), o.json);
      continue;
    }
    if (pcap) {
      // Filters pick whole sessions: a stream with holes would not decode.
      if (o.sessions.empty() || o.sessions.count(r.session)) pcap->record(r);
      continue;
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
    Value v = Conn_CaptureReader::Decode(r);
    if (o.json) print_json(r, v, o.utc);
    else print_line(r, v, o.utc);
  }
  if (o.summary) print_summary(summary, o.json);
  // Output that did not reach its file is a failure, not a short listing.
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "conn-capture: standard output: %s\n", std::strerror(errno ? errno : EIO));
    return 2;
  }
  if (pcap) pcap->finish();
  if (pcapFile) {
    errno = 0;
    bool failed = std::fflush(pcapFile.get()) != 0 || std::ferror(pcapFile.get());
    if (std::fclose(pcapFile.release()) != 0) failed = true;
    if (failed) {
      std::fprintf(stderr, "conn-capture: %s: %s\n", o.pcap.c_str(), std::strerror(errno ? errno : EIO));
      return 2;
    }
  }
  if (got < 0) {
    std::fprintf(stderr, "conn-capture: %s: %s\n", o.path, reader.GetError().c_str());
    return 1;
  }
  return 0;
}
