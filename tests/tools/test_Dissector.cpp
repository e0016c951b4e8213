// The Wireshark dissector: its dictionary against the library's, and
// tshark's reading of pcaps made from bytes the library wrote on loopback
// sockets, cut into TCP segments that split elements.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>
#include <zlib.h>

#include "Conn/Conn_Dictionary.h"
#include "Conn/Conn_ElementNames.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_Msg.h"
#include "CryptLib/TlsTestSupport.h"
#include "support/RecordingRelay.h"
#include "tools/ToolTestSupport.h"

using namespace conn_tool_test;

namespace {

const char kToken[] = "SIGNED-TOKEN-3f9a";
const char kKey[] = "ENCRYPTED-KEY-77c1";
const unsigned kPort = 7001;   // only a number in the pcap: nothing listens
const size_t kBig = 200000;    // a binary element over many segments

std::string dissector_path() { return built_tool("CONN_DISSECTOR", "conn.lua"); }

TEST(ConnDissector, DictionaryIsTheLibrarys) {
  std::string lua = read_file(dissector_path());
  if (lua.empty()) GTEST_SKIP() << "the dissector is not built: " << dissector_path();
  std::regex entry("\\n  \\[(\\d+)\\] = \\{ (\\d+), \"([^\"]*)\", \"([^\"]*)\", \"([^\"]*)\" \\},");
  int count = 0;
  for (std::sregex_iterator it(lua.begin(), lua.end(), entry), end; it != end; ++it) {
    unsigned number = static_cast<unsigned>(std::stoul((*it)[1]));
    SCOPED_TRACE(number);
    const Conn_Dictionary_element* e = Conn_Dict.FindName(number);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(e->type, std::stoul((*it)[2]));
    EXPECT_EQ(std::string(e->description), (*it)[3].str());
    EXPECT_EQ(std::string(Conn_Dict.GetSymbol(number)), (*it)[4].str());
    EXPECT_EQ(std::string(e->version), (*it)[5].str());
    ++count;
  }
  EXPECT_EQ(Conn_Dict.Size(), count);
}

// Everything `write` puts on `from`'s socket, read raw on the other end.
template <class Write>
std::string wire_bytes(std::unique_ptr<Conn_AcceptedSession>& from, std::unique_ptr<Conn_AcceptedSession>& to,
                       Write write) {
  std::string got;
  ACE_SOCK_Stream* peer = to->GetStream();
  std::thread drain([&] {
    char buf[65536];
    for (;;) {
      ACE_Time_Value t(10);
      ssize_t n = peer->recv(buf, sizeof buf, &t);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  write(*from);
  from.reset();   // flushes and closes: the drain sees the end
  drain.join();
  return got;
}

void client_traffic(Conn_AcceptedSession& c) {
  ASSERT_EQ(0, c.EstablishConnSession(1, "CONNECT_"));
  {
    int st = -1;
    Conn_StringMsg m(&c, CONN_OUTPUT, "CMD_CONN", st);
    ASSERT_EQ(0, st);
    char service[] = "PING_SERVICE";
    ASSERT_EQ(0, m.WriteMsg(Conn_ElementConn_Service_Id, service, CONN_DATA_DONT_OWN));
  }
  ASSERT_EQ(0, c.EstablishConnSession(1, "CONNECT_"));
  {
    int st = -1;
    Conn_Form f(&c, CONN_OUTPUT, "CONN_SESSION_HDR", st);
    ASSERT_EQ(0, st);
    Conn_AppWriter* w = f.GetWriter();
    ASSERT_EQ(0, w->WriteStringValue(Conn_ElementConn_Conn_Version, "1.0.0.0", CONN_DATA_DONT_OWN, 0));
    ASSERT_EQ(0, w->WriteStringValue(Conn_ElementConn_General_Version, "0.0.0.0", CONN_DATA_DONT_OWN, 0));
    ASSERT_EQ(0, w->WriteBoolValue(Conn_ElementConn_IsMultiSocket, false, 0));
    ASSERT_EQ(0, w->WriteStringValue(Conn_ElementTNL_Token_RequestedService, "PING_SERVICE", CONN_DATA_DONT_OWN, 0));
    ASSERT_EQ(0, w->WriteLongValue(Conn_ElementTNL_Token_AdditionalProperties, 8, 0));
    ASSERT_EQ(0, w->WriteStringValue(Conn_ElementSECM_SecurityToken, kToken, CONN_DATA_DONT_OWN, 0));
    ASSERT_EQ(0, w->WriteStringValue(Conn_ElementTNL_Token_EncryptedKey, kKey, CONN_DATA_DONT_OWN, 0));
  }
  {
    int st = -1;
    Conn_Form f(&c, CONN_OUTPUT, "SYNC_REQUEST", st);
    ASSERT_EQ(0, st);
    Conn_AppWriter* w = f.GetWriter();
    ASSERT_EQ(0, w->WriteSectionStartItem(5560059, 0));
    ASSERT_EQ(0, w->WriteLongValue(5560042, 2024, 0));
    ASSERT_EQ(0, w->WriteSectionStartItem(5560073, 0));
    ASSERT_EQ(0, w->WriteStringValue(5560077, "nested text", CONN_DATA_DONT_OWN, 0));
    ASSERT_EQ(0, w->WriteSectionEndItem(5560073, 0));
    ASSERT_EQ(0, w->WriteSectionEndItem(5560059, 0));
    wchar_t user[] = L"user";
    ASSERT_EQ(0, w->WriteWideStringValue(Conn_ElementConn_AppInfo_User, user, CONN_DATA_DONT_OWN, 0));
    ASSERT_EQ(0, w->WriteInt64Value(5560002, 0x123456789ull, 0));
    std::string text(1000, 'z');
    ASSERT_EQ(0, w->WriteStringValue(Conn_ElementConn_PingGenericStringData, text.c_str(), CONN_DATA_DONT_OWN, 1));
    std::string big(kBig, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    ASSERT_EQ(0, w->WriteBinaryValue(Conn_ElementConn_PingGenericBinaryData, &big[0], big.size(), CONN_DATA_DONT_OWN, 0));
  }
  // A part socket of a multi-socket connection announces itself the same way.
  ASSERT_EQ(0, c.EstablishConnSession(1, "CONNECT_"));
  {
    int st = -1;
    Conn_Form f(&c, CONN_OUTPUT, "CMD_CONN_MS", st);
    ASSERT_EQ(0, st);
    Conn_AppWriter* w = f.GetWriter();
    ASSERT_EQ(0, w->WriteStringValue(Conn_ElementConn_Service_Id, "PING_SERVICE", CONN_DATA_DONT_OWN, 0));
    ASSERT_EQ(0, w->WriteBoolValue(Conn_ElementConn_IsMultiSocket, true, 0));
    ASSERT_EQ(0, w->WriteLongValue(Conn_ElementConn_SocketNumber, 2, 0));
    ASSERT_EQ(0, w->WriteLongValue(Conn_ElementConn_ServiceProcessID, 4711, 0));
    ASSERT_EQ(0, w->WriteLongValue(Conn_ElementConn_TotalNumberOfSockets, 3, 0));
  }
}

void service_traffic(Conn_AcceptedSession& s) {
  ASSERT_EQ(0, s.EstablishConnSession(1, "CONNECT_"));
  int st = -1;
  Conn_Form f(&s, CONN_OUTPUT, "CONN_SESSION_HDR", st);
  ASSERT_EQ(0, st);
  ASSERT_EQ(0, f.GetWriter()->WriteStringValue(Conn_ElementConn_Conn_Version, "1.0.0.0", CONN_DATA_DONT_OWN, 0));
  ASSERT_EQ(0, f.GetWriter()->WriteStringValue(Conn_ElementConn_General_Version, "0.0.0.0", CONN_DATA_DONT_OWN, 0));
}

// A text2pcap input: each segment preceded by its direction, as a hex dump
// with offsets. With -T 50000,<port>, "I" goes from port 50000 to the
// service port and "O" back.
void add_segments(std::string& dump, const std::string& bytes, char direction) {
  static const size_t sizes[] = {5, 11, 700, 1460, 1460, 64, 1460, 3};
  size_t at = 0, k = 0;
  char line[32];
  while (at < bytes.size()) {
    size_t n = std::min(sizes[k++ % (sizeof sizes / sizeof sizes[0])], bytes.size() - at);
    dump += direction;
    dump += "\n";
    for (size_t i = 0; i < n; ++i) {
      if (i % 16 == 0) {
        std::snprintf(line, sizeof line, "%s%06zx", i ? "\n" : "", i);
        dump += line;
      }
      std::snprintf(line, sizeof line, " %02x", static_cast<unsigned char>(bytes[at + i]));
      dump += line;
    }
    dump += "\n";
    at += n;
  }
}

class ConnDissectorTshark : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    lua_ = dissector_path();
    if (!exists(lua_)) GTEST_SKIP() << "the dissector is not built: " << lua_;
    if (!on_path("tshark") || !on_path("text2pcap"))
      GTEST_SKIP() << "tshark and text2pcap are needed (Debian packages tshark and wireshark-common)";
  }

  // tshark -V of the segments in `dump`, between port 50000 and `port`,
  // with the dissector's port preference `prefs` (and any other options).
  ToolRun dissect(const std::string& dump, unsigned port = kPort,
                  const std::string& prefs = "-o conn.tcp.port:" + std::to_string(kPort)) {
    write_file(dir_.file("dump.txt"), dump);
    ToolRun t = run("text2pcap -q -D -T 50000," + std::to_string(port) + " " + dir_.file("dump.txt") + " " +
                        dir_.file("trace.pcap"),
                    dir_);
    EXPECT_EQ(0, t.code) << t.err;
    return run("tshark -n -X lua_script:'" + lua_ + "' " + prefs + " -r " + dir_.file("trace.pcap") + " -V", dir_);
  }

  static void expect_clean(const ToolRun& r) {
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ(std::string::npos, r.out.find("Malformed")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Lua Error")) << r.out;
    EXPECT_EQ(std::string::npos, r.err.find("Lua")) << r.err;
    EXPECT_EQ(std::string::npos, r.out.find("Expert Info (Warning")) << r.out;
  }

  ScratchDir dir_;
  std::string lua_;
};

// The indentation of the first line holding `text`, or -1.
int depth_of(const std::string& out, const std::string& text) {
  size_t at = out.find(text);
  if (at == std::string::npos) return -1;
  size_t start = out.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  return static_cast<int>(out.find_first_not_of(' ', start) - start);
}

TEST_F(ConnDissectorTshark, DecodesALibrarySessionSplitOverSegments) {
  std::string toService, toClient;
  {
    SessionPair p;
    ASSERT_TRUE(p.ok());
    toService = wire_bytes(p.client, p.service, client_traffic);
  }
  {
    SessionPair p;
    ASSERT_TRUE(p.ok());
    toClient = wire_bytes(p.service, p.client, service_traffic);
  }
  ASSERT_GT(toService.size(), kBig);
  ASSERT_EQ(std::string("CONNECT_L\x0c\0\0\0", 13), toService.substr(0, 13));
  std::string dump;
  add_segments(dump, toService, 'I');
  add_segments(dump, toClient, 'O');
  ToolRun r = dissect(dump);
  expect_clean(r);
  const std::string& out = r.out;

  const char* expected[] = {
      "Protocol prologue: CONNECT_, byte order L (little-endian), element header length 12",
      "Connect message (CMD_CONN), service PING_SERVICE",
      "Form start: Element 5540001 Start Conn Message (start message), flags 0x0000, length 0",
      "Element 5540006 Command Sent as string (string), flags 0x0000, length 8: \"CMD_CONN\"",
      "Element 5540018 conn service id (string), flags 0x0000, length 12: \"PING_SERVICE\"",
      "Form end: Element 5540002 End Conn Message (end message), flags 0x0000, length 0",
      "Session header (CONN_SESSION_HDR)",
      "Element 5540016 Conn Version (string), flags 0x0000, length 7: \"1.0.0.0\"",
      "Element 5540041 determines if part of multisocket (char), flags 0x0000, length 1: 0",
      "Element 5740020 Token Flags - Additional Properties (long), flags 0x0000, length 4: 8",
      "Element 1970002 Signed Security Token (string), flags 0x0000, length 17: present (not decoded)",
      "Element 5740021 Token Encrypted Key (string), flags 0x0000, length 18: present (not decoded)",
      "Form SYNC_REQUEST",
      "Section 5560059 Conn_DIDB_Datetime_Section",
      "Element 5560042 Conn_DIDB_Year (long), flags 0x0000, length 4: 2024",
      "Element 5540008 User Name (wide string), flags 0x0000, length 8: \"user\"",
      "Element 5560002 Conn_DIDB_Success_Status (int64), flags 0x0000, length 8: 4886718345",
      "Element 5540020 ping generic string data (string), flags 0x0001 compressed, length ",
      "compressed, 1000 bytes uncompressed: \"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz...\"",
      "Element 5540021 ping generic binary data (binary), flags 0x0000, length 200000: 200000 bytes",
      "Connect message, multi-socket (CMD_CONN_MS), service PING_SERVICE",
      "Element 5540042 socket sequence number (long), flags 0x0000, length 4: 2",
      "Element 5540043 service process id to connect to (long), flags 0x0000, length 4: 4711",
  };
  for (const char* e : expected) EXPECT_NE(std::string::npos, out.find(e)) << "missing: " << e;
  // Neither secret is decoded.
  EXPECT_EQ(std::string::npos, out.find(kToken));
  EXPECT_EQ(std::string::npos, out.find(kKey));
  // The large element was put together from many segments.
  std::regex reassembled("\\[(\\d+) Reassembled TCP Segments \\((\\d+) bytes\\)");
  int segments = 0, others = 0;
  for (std::sregex_iterator it(out.begin(), out.end(), reassembled), end; it != end; ++it) {
    if (std::stoul((*it)[2]) == 12 + kBig) segments = std::stoi((*it)[1]);
    else ++others;
  }
  EXPECT_GT(segments, 100);
  EXPECT_GT(others, 0) << "headers split over segments are reassembled too";
  // Sections nest: the inner section inside the outer, its element inside it.
  int outer = depth_of(out, "Section 5560059 "), inner = depth_of(out, "Section 5560073 "),
      nested = depth_of(out, "Element 5560077 Conn_DIDB_Group_Name");
  EXPECT_LT(0, outer);
  EXPECT_LT(outer, inner);
  EXPECT_LT(inner, nested);
  // Both directions: the service's answer starts with its own prologue.
  EXPECT_NE(std::string::npos, out.find("Src Port: 50000, Dst Port: " + std::to_string(kPort)));
  EXPECT_NE(std::string::npos, out.find("Src Port: " + std::to_string(kPort) + ", Dst Port: 50000"));
}

// Big-endian peers and the 20-byte header: hand-written, as this library
// itself always writes 'L' and long headers only past 4 GiB.
TEST_F(ConnDissectorTshark, BigEndianAndLongHeaders) {
  std::string bytes = std::string("CONNECT_B\0\0\0\x0c", 13);
  bytes += std::string("\0\0\0\0\0\x54\x88\xa1\0\x01\0\0", 12);                       // start
  bytes += std::string("\0\0\0\x04\0\x54\x88\xb1\0\x0d\0\0\0\0\0\x2a", 16);           // 5540017 = 42
  bytes += std::string("\xff\xff\xff\xff\0\x54\x88\xb2\0\x0f\0\0\0\0\0\0\0\0\0\x05", 20) + "hello";
  bytes += std::string("\0\0\0\0\0\x54\x88\xa2\0\x02\0\0", 12);                       // end
  std::string dump;
  add_segments(dump, bytes, 'I');
  ToolRun r = dissect(dump);
  expect_clean(r);
  for (const char* e : {"Protocol prologue: CONNECT_, byte order B (big-endian), element header length 12",
                        "Form start: Element 5540001 Start Conn Message",
                        "Element 5540017 version of current message (long), flags 0x0000, length 4: 42",
                        "Element 5540018 conn service id (string), flags 0x0000, length 5: \"hello\"",
                        "(long header: the length follows)", "Form end: Element 5540002 End Conn Message"})
    EXPECT_NE(std::string::npos, r.out.find(e)) << "missing: " << e << "\n" << r.out;
}

// One segment a unit: a whole packet each.
void add_packet(std::string& dump, const std::string& bytes, char direction) {
  char line[32];
  dump += direction;
  dump += "\n";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) {
      std::snprintf(line, sizeof line, "%s%06zx", i ? "\n" : "", i);
      dump += line;
    }
    std::snprintf(line, sizeof line, " %02x", static_cast<unsigned char>(bytes[i]));
    dump += line;
  }
  dump += "\n";
}

std::string le32(unsigned v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// An element header in little-endian order, 12 bytes.
std::string header(unsigned length, unsigned number, unsigned short type) {
  return le32(length) + le32(number) + std::string(reinterpret_cast<const char*>(&type), 2) + std::string(2, '\0');
}

const std::string kPrologue("CONNECT_L\x0c\0\0\0", 13);

std::string small_form(const std::string& command) {
  return header(0, 5540001, 1) + header(static_cast<unsigned>(command.size()), 5540006, 15) + command +
         header(0, 5540002, 2);
}

// Hostile traces: no Lua error, the fault marked, and the next packet of
// the same direction decoded from where the fault left the stream.
TEST_F(ConnDissectorTshark, HostileElementsAreMarkedNotLuaErrors) {
  // A service name longer than the reassembly limit (64 bytes here),
  // spread over two packets, then an ordinary form.
  std::string service(200, 'S');
  std::string dump;
  add_packet(dump, kPrologue + small_form("FIRST") + header(200, 5540018, 15) + service.substr(0, 100), 'I');
  add_packet(dump, service.substr(100), 'I');
  add_packet(dump, small_form("AFTER_LONG"), 'I');
  ToolRun r = dissect(dump, kPort, "-o conn.tcp.port:" + std::to_string(kPort) + " -o conn.max_reassembly:64");
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ(std::string::npos, r.out.find("Lua Error")) << r.out;
  EXPECT_EQ(std::string::npos, r.err.find("Lua")) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("Element 5540018 conn service id (string), flags 0x0000, length 200: "
                                          "200 bytes, not reassembled"))
      << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Element larger than the reassembly limit")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Payload of element 5540018 conn service id continued: 100 bytes")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Form AFTER_LONG")) << "the next packet is decoded\n" << r.out;

  // A 64-bit length of 2^63 and one of 2^64-1: marked malformed; a new
  // connection's traffic after it decodes.
  for (const std::string& l64 : {std::string("\0\0\0\0\0\0\0\x80", 8), std::string(8, '\xff')}) {
    SCOPED_TRACE(l64[0] ? "2^64-1" : "2^63");
    std::string hostile;
    add_packet(hostile, kPrologue + header(0, 5540001, 1) + header(0xFFFFFFFFu, 5540021, 18) + l64 + "xyz", 'I');
    add_packet(hostile, small_form("FROM_SERVICE"), 'O');
    r = dissect(hostile);
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ(std::string::npos, r.out.find("Lua Error")) << r.out;
    EXPECT_EQ(std::string::npos, r.err.find("Lua")) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Malformed element: length " +
                                            std::string(l64[0] ? "18446744073709551615" : "9223372036854775808")))
        << r.out;
    EXPECT_NE(std::string::npos, r.out.find("is beyond any element's")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Form FROM_SERVICE")) << "the other direction is not affected\n" << r.out;
  }

  // Compressed payloads that are no zlib data, inflate to another length
  // than stated, or are missing: each warned about; the next form decodes.
  std::string packed(64, '\0');
  uLongf packedLength = packed.size();
  ASSERT_EQ(Z_OK, compress(reinterpret_cast<Bytef*>(&packed[0]), &packedLength,
                           reinterpret_cast<const Bytef*>("hello"), 5));
  packed.resize(packedLength);
  std::string zipped;
  add_packet(zipped,
             kPrologue + header(0, 5540001, 1) + header(11, 5540021, 18).replace(10, 1, "\x01") + le32(100) +
                 "garbage" + header(static_cast<unsigned>(4 + packed.size()), 5540021, 18).replace(10, 1, "\x01") +
                 le32(6) + packed + header(4, 5540021, 18).replace(10, 1, "\x01") + le32(9) + header(0, 5540002, 2) +
                 small_form("AFTER_ZLIB"),
             'I');
  r = dissect(zipped);
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ(std::string::npos, r.out.find("Lua Error")) << r.out;
  for (const char* why : {"stated 100 bytes (not zlib data)", "stated 6 bytes (5 bytes)", "stated 9 bytes (no data)"})
    EXPECT_NE(std::string::npos, r.out.find(std::string("Compressed payload does not inflate to its ") + why))
        << why << "\n" << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Form AFTER_ZLIB")) << r.out;
}

// A peer's texts reach the terminal that runs tshark without their control
// bytes: escape sequences and line ends in a command, a service or a wide
// string are shown as \xNN in the labels and the summary, never sent; the
// next form decodes as usual.
TEST_F(ConnDissectorTshark, ControlBytesOfThePeersTextsAreShownEscaped) {
  const std::string command = "\x1b]0;owned\x07\x1b[2J\nX", service = "svc\x1b[31m\r\nforged";
  const std::string wide("\x1b\0[\0" "2\0J\0", 8);
  std::string dump;
  add_packet(dump,
             kPrologue + header(0, 5540001, 1) + header(static_cast<unsigned>(command.size()), 5540006, 15) + command +
                 header(static_cast<unsigned>(service.size()), 5540018, 15) + service +
                 header(static_cast<unsigned>(wide.size()), 5540008, 16) + wide + header(0, 5540002, 2) +
                 small_form("AFTER"),
             'I');
  ToolRun r = dissect(dump);
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ(std::string::npos, r.out.find_first_of("\x1b\x07\r")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("\nforged")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("\nX")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\n    Form \\x1b]0;owned\\x07\\x1b[2J\\x0aX, service svc\\x1b[31m\\x0d\\x0aforged\n"))
      << r.out;
  EXPECT_NE(std::string::npos, r.out.find("(wide string), flags 0x0000, length 8: \"\\x1b[2J\"\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Form AFTER")) << r.out;
  ToolRun summary = run("tshark -n -X lua_script:'" + lua_ + "' -o conn.tcp.port:" + std::to_string(kPort) + " -r " +
                            dir_.file("trace.pcap"),
                        dir_);
  EXPECT_EQ(0, summary.code) << summary.err;
  EXPECT_EQ(std::string::npos, summary.out.find_first_of("\x1b\x07\r")) << summary.out;
}

// Without the port preference, a connection is found by its prologue on
// any port.
TEST_F(ConnDissectorTshark, HeuristicFindsTheProtocolOnAnyPort) {
  std::string dump;
  add_packet(dump, kPrologue + small_form("ON_ANOTHER_PORT"), 'I');
  add_packet(dump, small_form("SECOND_PACKET"), 'I');
  add_packet(dump, std::string("GET / HTTP/1.0\r\n\r\n"), 'O');
  ToolRun r = dissect(dump, 7123, "");
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("Lua")) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("Protocol prologue: CONNECT_, byte order L (little-endian)")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Form ON_ANOTHER_PORT")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Form SECOND_PACKET")) << "the rest of the connection\n" << r.out;

  // Traffic of another protocol on another connection is left alone.
  std::string other;
  add_packet(other, std::string("GET / HTTP/1.0\r\n\r\n"), 'I');
  r = dissect(other, 7124, "");
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ(std::string::npos, r.out.find("Conn message protocol")) << r.out;
}

// A direct secured start: "CONNSSL_" and the connect message in plain,
// then TLS on the same connection in both directions, handed to the TLS
// dissector (so that a key log decrypts it).
TEST_F(ConnDissectorTshark, DirectSecuredStartHandsTheRestToTls) {
  std::string hello;
  {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    EXPECT_EQ(-1, SSL_do_handshake(ssl));   // wants the server's answer
    char buf[4096];
    int n = BIO_read(out, buf, sizeof buf);
    ASSERT_GT(n, 0);
    hello.assign(buf, static_cast<size_t>(n));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  std::string connect = header(0, 5540001, 1) + header(8, 5540006, 15) + "CMD_CONN" + header(12, 5540018, 15) +
                        "PING_SERVICE" + header(0, 5540002, 2);
  std::string dump;
  add_packet(dump, std::string("CONNSSL_L\x0c\0\0\0", 13), 'I');
  add_packet(dump, connect, 'I');
  add_packet(dump, hello, 'I');
  add_packet(dump, std::string("\x15\x03\x03\x00\x02\x02\x28", 7), 'O');   // alert: handshake failure
  ToolRun r = dissect(dump, 7125, "");
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ(std::string::npos, r.out.find("Lua Error")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Protocol prologue: CONNSSL_")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Connect message (CMD_CONN), service PING_SERVICE")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Handshake Protocol: Client Hello")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Description: Handshake Failure")) << r.out;
}

// A `conn-ping --tls` recorded by a relay (its chunks in the order they
// passed) with SSLKEYLOGFILE set: the key log is a private file in the NSS
// format naming the connection's client random, tshark decrypts the trace
// with it, and the dissector shows the forms inside; without the key log
// nothing of them shows.
TEST_F(ConnDissectorTshark, KeyLogDecryptsARecordedTlsPing) {
  const std::string pingd = built_tool("CONN_PINGD", "conn-pingd"), ping = built_tool("CONN_PING", "conn-ping");
  tls_test::Child daemon({pingd, "--port", "-1", "--self-signed", dir_.file("cert.pem")}, dir_.file("pingd.out"));
  ASSERT_TRUE(daemon.wait_for_output("listening on")) << daemon.output();
  std::string out = daemon.output();
  int tlsPort = std::atoi(out.c_str() + out.find(" tls ") + 5);
  ASSERT_GT(tlsPort, 0) << out;
  conn_test::RecordingRelay relay(tlsPort);
  const std::string keys = dir_.file("keys.log");
  ToolRun r = run("SSLKEYLOGFILE='" + keys + "' " + ping + " 127.0.0.1:" + std::to_string(relay.port) +
                      " --tls --ca " + dir_.file("cert.pem") + " --latency 2",
                  dir_);
  ASSERT_EQ(0, r.code) << r.out << r.err;
  EXPECT_EQ("conn-ping: SSLKEYLOGFILE: the TLS secrets of this run are written to " + keys + "\n", r.err);
  ASSERT_TRUE(relay.WaitFor(1, 5000));

  struct stat st;
  ASSERT_EQ(0, ::lstat(keys.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  std::vector<std::pair<char, std::string>> segments;
  {
    std::lock_guard<std::mutex> g(relay.m);
    segments = relay.segments;
  }
  ASSERT_FALSE(segments.empty());
  // The ClientHello randoms of the connections (the ping, then the latency
  // test): record header 5, handshake header 4, version 2, then 32 bytes.
  std::set<std::string> randoms;
  for (const auto& seg : segments) {
    const std::string& b = seg.second;
    if (seg.first != 'I' || b.size() < 43 || b[0] != '\x16' || b[5] != '\x01') continue;
    std::string random;
    for (size_t i = 11; i < 43; ++i) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(b[i]));
      random += hex;
    }
    randoms.insert(random);
  }
  ASSERT_EQ(2u, randoms.size());
  // Each connection's five TLS 1.3 secrets, under its client random.
  const std::regex line("(CLIENT_HANDSHAKE_TRAFFIC_SECRET|SERVER_HANDSHAKE_TRAFFIC_SECRET|CLIENT_TRAFFIC_SECRET_0|"
                        "SERVER_TRAFFIC_SECRET_0|EXPORTER_SECRET) ([0-9a-f]{64}) [0-9a-f]{64,96}");
  std::istringstream lines(read_file(keys));
  std::set<std::string> seen;
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    EXPECT_EQ(1u, randoms.count(m[2].str())) << l;
    EXPECT_TRUE(seen.insert(m[2].str() + " " + m[1].str()).second) << "twice: " << l;
  }
  EXPECT_EQ(10u, seen.size()) << read_file(keys);

  std::string dump;
  for (const auto& seg : segments) add_segments(dump, seg.second, seg.first);
  const unsigned port = 7443;
  ToolRun plain = dissect(dump, port, "-d tcp.port==7443,tls");
  EXPECT_EQ(0, plain.code) << plain.err;
  EXPECT_EQ(std::string::npos, plain.out.find("Form PING_REQ")) << "decrypted without the key log?";
  ToolRun t = dissect(dump, port, "-d tcp.port==7443,tls -o tls.keylog_file:" + keys);
  expect_clean(t);
  const char* expected[] = {
      "Protocol prologue: CONNECT_",
      "Session header (CONN_SESSION_HDR)",
      "Form PING_REQ",
      "Form PING_RES",
      "Element 5540016 Conn Version (string)",
  };
  for (const char* e : expected) EXPECT_NE(std::string::npos, t.out.find(e)) << "missing: " << e << "\n" << t.out;
}

}  // namespace
