// conn-demo: shows the element encoding at work. It writes a form-like
// sequence of elements into memory (start, typed values, a section, a
// compressed block, end), prints each element as written, then decodes the
// bytes back and prints what it read. Exits non-zero when the two differ.
//
// Options: conn-demo --help. Exit status 0 when every element read back
// equals the one written, 1 otherwise (also when the output could not be
// written), 64 on a usage error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "Bsl/Bsl_Compression.h"
#include "Conn/Conn_Dictionary.h"
#include "Conn/Conn_FormElements.h"
#include "Conn/Conn_Streamer.h"
#include "Conn/Conn_iBufferStream.h"
#include "Conn/Conn_oBufferStream.h"
#include "ToolCommon.h"

namespace {

// Used on both sides of the round trip. The payload is kept uncompressed and unswapped, so a
// decoded item can be compared directly with its entry in the table in main.
struct Item {
  unsigned name;
  unsigned type;
  unsigned flags;
  std::string payload;   // host-order payload as the element holds it
};

// Expects the host-order, uncompressed payload. The compressed flag is tested before the type, so
// such an element is summarised by size only, 4096 bytes for the bulk block, and its content is
// not printed.
std::string value_text(unsigned type, unsigned flags, const std::string& p) {
  char buf[128];
  if (flags & CONN_ELEMENT_FLAG_COMPRESSED) {
    std::snprintf(buf, sizeof buf, "<compressed, %zu bytes uncompressed>", p.size());
    return buf;
  }
  switch (type) {
    case CONN_ELEMENTTYPE_START_SECTION:
    case CONN_ELEMENTTYPE_END_SECTION: {
      unsigned v = 0;
      std::memcpy(&v, p.data(), 4);
      std::snprintf(buf, sizeof buf, "section %u (%s)", v, Conn_Dict.GetName(v));
      return buf;
    }
    case CONN_ELEMENTTYPE_CHAR:
      // Only codes 32 to 126 are printed as themselves and others as a dot, so a control byte
      // cannot disturb the listing; 'Y' gives 89 'Y'.
      std::snprintf(buf, sizeof buf, "%d '%c'", static_cast<unsigned char>(p[0]), p[0] >= 32 && p[0] < 127 ? p[0] : '.');
      return buf;
    case CONN_ELEMENTTYPE_LONG: {
      unsigned v = 0;
      std::memcpy(&v, p.data(), 4);
      // Formatted as unsigned because values above 2147483647 occur: 4000000000 would come out
      // negative as a signed int.
      std::snprintf(buf, sizeof buf, "%u", v);
      return buf;
    }
    case CONN_ELEMENTTYPE_INT64: {
      unsigned long long v = 0;
      std::memcpy(&v, p.data(), 8);
      std::snprintf(buf, sizeof buf, "%llu", v);
      return buf;
    }
    case CONN_ELEMENTTYPE_STRING:
      return "\"" + p + "\"";
    case CONN_ELEMENTTYPE_WIDE_STRING: {
      wchar_t* w = Conn_WStringTypeElement::ConvertWStringForReceive(p.data(), static_cast<unsigned>(p.size()), 'L');
      std::string out = "L\"";
      for (const wchar_t* c = w; c && *c; ++c) {
        if (*c < 0x80) out += static_cast<char>(*c);
        else {
          std::snprintf(buf, sizeof buf, *c > 0xFFFF ? "\\U%08x" : "\\u%04x", static_cast<unsigned>(*c));
          out += buf;
        }
      }
      std::free(w);
      return out + "\"";
    }
    case CONN_ELEMENTTYPE_START_MESSAGE:
    case CONN_ELEMENTTYPE_END_MESSAGE:
    case CONN_ELEMENTTYPE_NULL:
      return "-";
    // Types without a case of their own show at most their first 12 bytes in hex, with dots
    // marking a longer payload.
    default: {
      std::string out;
      for (size_t i = 0; i < p.size() && i < 12; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(p[i]));
        out += buf;
      }
      return out + (p.size() > 12 ? "..." : "");
    }
  }
}

// The wire length is passed separately because it differs from the payload size for a compressed
// element, where it counts the size prefix plus the packed bytes.
void print(const char* what, const Item& it, unsigned long long wireLength) {
  std::printf("  %s %7u  %-28.28s type %2u flags %u length %4llu  %s\n", what, it.name, Conn_Dict.GetName(it.name),
              it.type, it.flags, wireLength, value_text(it.type, it.flags, it.payload).c_str());
}

// Copies the value's bytes as they lie in memory, so the result is in host order and its length
// follows from T: 4 bytes for unsigned, 8 for unsigned long long. Callers name T explicitly to fix
// that length.
template <class T>
std::string raw(T v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

// The length comes back in bytes, not units, and is passed to the string explicitly, since the
// zero bytes inside two-byte units would otherwise end the copy early. The converted buffer
// belongs to the caller and is freed here.
std::string utf16(const wchar_t* text) {
  unsigned bytes = 0;
  void* units = Conn_WStringTypeElement::ConvertWStringForSend(text, 0, 'L', &bytes);
  std::string s(static_cast<char*>(units), bytes);
  std::free(units);
  return s;
}

// The element bytes, in the order of `e`, of a fixed-size payload.
std::string to_wire(const Item& it, char e) {
  std::string p = it.payload;
  // Order 'L' is treated as the host's own, so only other orders swap, and only for types made of
  // multi-byte units. Strings, single chars and binary blocks pass through unchanged.
  if (e != 'L' && (it.type == 3 || it.type == 4 || it.type == 13 || it.type == 14 || it.type == 16)) {
    // The width is the size of one unit, not of the payload: an 8-byte type 14 value is one swap
    // of 8, while a 14-byte type 16 text is seven swaps of 2.
    int width = it.type == 14 ? 8 : (it.type == 16 ? 2 : 4);
    Conn_Streamer::CopyAndSwap(it.payload.data(), &p[0], width, static_cast<int>(p.size() / width));
  }
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  bool bigEndian = false, showHex = false;
  CLI::App app("Writes a form-like sequence of elements into memory, prints each element, then decodes\n"
               "the bytes and checks they read back the same.\n",
               "conn-demo");
  conn_tools::setup(app, "conn-demo");
  app.add_flag("--big-endian", bigEndian, "write in big-endian byte order (default: little-endian, 'L')");
  app.add_flag("--hex", showHex, "print the first 256 encoded bytes in hex");
  app.footer("Exit status: 0 every element read back equals the one written, 1 otherwise (also: the output\n"
             "could not be written), 64 usage error.\n");
  conn_tools::parse(app, "conn-demo", argc, argv, 1);
  char e = bigEndian ? 'B' : 'L';

  const wchar_t user[] = {L'J', L'o', L's', L'\u00e9', L' ', static_cast<wchar_t>(0x1F3E5), 0};
  std::string bulk(4096, 'x');
  // The end message must stay last, because the decoding loop stops at the first one it reads.
  // Payloads of the multi-byte types must be whole multiples of their unit width for to_wire.
  std::vector<Item> items = {
      {Conn_ElementConn_Start_Message, 1, 0, ""},
      {Conn_ElementConn_Command_String, 15, 0, "PING_REQ"},
      {Conn_ElementConn_Form_Version, 13, 0, raw<unsigned>(1)},
      {Conn_ElementConn_Start_Section, 3, 0, raw<unsigned>(Conn_MLA_RefPhys_Section)},
      {Conn_ElementConn_IsMultiSocket, 12, 0, raw<char>('Y')},
      {Conn_ElementConn_TotalNumberOfSockets, 13, 0, raw<unsigned>(4000000000u)},
      {Conn_ElmTest_Int64, 14, 0, raw<unsigned long long>(0x0123456789ABCDEFull)},
      {Conn_ElementConn_AppInfo_User, 16, 0, utf16(user)},
      {Conn_ElementConn_End_Section, 4, 0, raw<unsigned>(Conn_MLA_RefPhys_Section)},
      {Conn_ElementConn_PingGenericBinaryData, 18, CONN_ELEMENT_FLAG_COMPRESSED, bulk},
      {Conn_ElementConn_Last_Response, 11, 0, ""},
      {Conn_ElementConn_End_Message, 2, 0, ""},
  };

  std::printf("Writing %zu elements in byte order '%c':\n", items.size(), e);
  Conn_oBufferStream out;
  Conn_Streamer header(&out, nullptr, e);   // the one-byte byte-order header first
  for (const Item& it : items) {
    std::string wire = to_wire(it, e);
    if (it.flags & CONN_ELEMENT_FLAG_COMPRESSED) {
      Bsl_Compression z;
      if (z.Compress(wire.data(), wire.size()) != 0) return 1;
      std::string packed(4, '\0');
      // The uncompressed size goes in front of the packed data, in the stream's byte order,
      // because the reader needs it to decompress. For 4096 the four bytes are 00 10 00 00 in 'L'
      // and 00 00 10 00 in 'B'.
      conn_order::put32(reinterpret_cast<unsigned char*>(&packed[0]), static_cast<unsigned long>(wire.size()), e);
      packed.append(static_cast<char*>(z.GetCompressedData()), static_cast<size_t>(z.GetCompressedLength()));
      wire = packed;
    }
    // The header carries the length after compression, which is what the reader must consume to
    // reach the next header. An empty payload is a header alone, with no write following it.
    if (Conn_Element::WriteElementHeader(&out, e, wire.size(), it.name, it.type, it.flags) != 0 ||
        (!wire.empty() && out.Write(&wire[0], wire.size(), CONN_DATA_DONT_OWN, nullptr) != 0)) {
      std::fprintf(stderr, "write failed\n");
      return 1;
    }
    print("wrote", it, wire.size());
  }

  char* bytes = nullptr;
  unsigned long length = 0;
  out.Dump(&bytes, length);
  // Releases the dumped buffer on every return below. It is declared before the input stream over
  // the same bytes, so it is destroyed after that stream.
  std::unique_ptr<char, void (*)(void*)> hold(bytes, std::free);
  std::printf("Encoded %lu bytes.\n", length);
  if (showHex) {
    for (unsigned long i = 0; i < length && i < 256; ++i)
      std::printf("%02x%s", static_cast<unsigned char>(bytes[i]), (i % 16 == 15) ? "\n" : " ");
    std::printf("%s", length > 256 ? "...\n" : "\n");
  }

  std::printf("Decoding:\n");
  Conn_iBufferStream in(bytes, static_cast<int>(length));
  Conn_Streamer reader(nullptr, 'L');
  // Attaching the stream takes in the leading byte-order byte, so it has to come before
  // GetEndianity and before the first element header. The order used for decoding thus comes from
  // the data, not from the command-line option.
  if (reader.SetStream(&in) != 0) return 1;
  char peer = reader.GetEndianity();
  size_t index = 0;
  int mismatches = 0;
  for (;; ++index) {
    unsigned long long len = 0;
    unsigned name = 0, type = 0, flags = 0;
    if (Conn_Element::ReadElementHeader(&in, peer, 12, &len, &name, &type, &flags) != 0) {
      std::fprintf(stderr, "header %zu unreadable\n", index);
      return 1;
    }
    std::string wire(static_cast<size_t>(len), '\0');
    if (len && in.Read(&wire[0], len) != 0) {
      std::fprintf(stderr, "payload %zu truncated\n", index);
      return 1;
    }
    Item it{name, type, flags, wire};
    if (flags & CONN_ELEMENT_FLAG_COMPRESSED) {
      unsigned original = conn_order::get32(reinterpret_cast<const unsigned char*>(wire.data()), peer);
      Bsl_Compression z;
      if (wire.size() < 4 || z.Uncompress(wire.data() + 4, wire.size() - 4, original) != 0) {
        std::fprintf(stderr, "compressed payload %zu corrupt\n", index);
        return 1;
      }
      // Replaces the packed bytes with the uncompressed ones, the form the table holds; the copy
      // outlives z, which ends with this block.
      it.payload.assign(static_cast<char*>(z.GetUncompressedData()), original);
    }
    // Swapping the same units twice restores them, so the function used for writing also undoes
    // it. The decompressed block has type 18, which is not swapped.
    it.payload = to_wire(it, peer);   // back to host order
    // A disagreement with the dictionary is only counted, so decoding goes on, but a nonzero count
    // still makes the exit status 1.
    if (Conn_Dict.CheckNameMatchType(name, type, false) == CONN_DICT_TYPE_MISMATCH) ++mismatches;
    print("read ", it, len);
    // The index is tested first, so surplus elements in the stream are reported as a difference
    // instead of reading past the table.
    if (index >= items.size() || it.name != items[index].name || it.type != items[index].type ||
        it.payload != items[index].payload) {
      std::fprintf(stderr, "element %zu differs from what was written\n", index);
      return 1;
    }
    // Leaves before the loop increments index, which is why the summary adds one: the twelfth
    // element has index 11.
    if (type == CONN_ELEMENTTYPE_END_MESSAGE) break;
  }
  std::printf("Decoded %zu elements, identical to those written; %d type mismatches against the dictionary.\n",
              index + 1, mismatches);
  if (conn_tools::output_failed("conn-demo")) return 1;
  return mismatches ? 1 : 0;
}
