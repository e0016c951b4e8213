// conn-capture on capture files the library writes (a session over loopback
// sockets with the sniffer on), on hand-written files of both byte orders,
// on a restarted capture and on damaged files.
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "Bsl/Bsl_Compression.h"
#include "Bsl/Bsl_LogFile.h"
#include "Conn/Conn_ElementNames.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_Msg.h"
#include "Conn/Conn_Sniffer.h"
#include "tools/ToolTestSupport.h"

#include <nlohmann/json.hpp>

using namespace conn_tool_test;

namespace {

const char kToken[] = "SIGNED-TOKEN-3f9a";
const char kKey[] = "ENCRYPTED-KEY-77c1";

void capture_on(bool on) { Bsl_LogFile::Instance().SetLogLevel(Conn_Sniffer::kCaptureLogId, on ? 7 : 6); }

// Stops a running capture: the first record made while the level is not 7.
void stop_capture() {
  capture_on(false);
  Conn_Sniffer s;
  unsigned zero = 0;
  s.Dump(0, SNIFF_WRITE, SNIFF_PROTOCOL, nullptr, 0, zero, zero, zero, 0);
}

// Lines without the time and the thread id, which change from run to run.
std::vector<std::string> normalised_lines(const std::string& out) {
  static const std::regex time("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} ");
  static const std::regex thread("thread=\\d+");
  static const std::regex json("\"offset\":\\d+,\"time\":\"[^\"]*\",\"seconds\":\\d+,\"milliseconds\":\\d+,");
  static const std::regex jthread("\"thread\":\\d+,");
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(at, nl - at);
    line = std::regex_replace(line, time, "");
    line = std::regex_replace(line, thread, "thread=T");
    line = std::regex_replace(line, json, "");
    line = std::regex_replace(line, jthread, "");
    lines.push_back(line);
    at = nl + 1;
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

class ConnCaptureTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    tool_ = built_tool("CONN_CAPTURE_TOOL", "conn-capture");
    if (!exists(tool_)) GTEST_SKIP() << "conn-capture is not built (tools are off): " << tool_;
    // Only the first sniffer of the process picks the directory; the
    // capture since SetUp is copied out of whatever file it is.
    setenv("CONN_CAPTURE_DIR", dir_.path().c_str(), 1);
    stop_capture();
    source_ = Conn_Sniffer::GetCapturePath();
    // When the whole suite runs in one process, an earlier test may have
    // removed the directory the capture goes to: it is made again.
    std::string sourceDir = source_.substr(0, source_.rfind('/'));
    madeDir_ = mkdir(sourceDir.c_str(), 0700) == 0 ? sourceDir : std::string();
    start_ = read_file(source_).size();
  }
  void TearDown() override {
    stop_capture();
    if (source_.compare(0, dir_.path().size(), dir_.path()) == 0 || !madeDir_.empty()) std::remove(source_.c_str());
    if (!madeDir_.empty()) rmdir(madeDir_.c_str());
  }

  // The capture made since SetUp (stopped first), as a file of its own.
  std::string captured() {
    stop_capture();
    std::string all = read_file(source_);
    std::string path = dir_.file("session.cap");
    write_file(path, all.size() > start_ ? all.substr(start_) : std::string());
    return path;
  }

  ToolRun decode(const std::string& args) { return run("'" + tool_ + "' --utc " + args, dir_); }

  // A connect message and a header-like form with both secrets, written by
  // one session and read by the other, with the sniffer on.
  void run_session(SessionPair& p) {
    capture_on(true);
    ASSERT_EQ(0, p.client->EstablishConnSession(1, "CONNECT_"));
    {
      int st = -1;
      Conn_StringMsg m(p.client.get(), CONN_OUTPUT, "CMD_CONN", st);
      ASSERT_EQ(0, st);
      char service[] = "PING_SERVICE";
      ASSERT_EQ(0, m.WriteMsg(Conn_ElementConn_Service_Id, service, CONN_DATA_DONT_OWN));
    }
    {
      int st = -1;
      Conn_Form f(p.client.get(), CONN_OUTPUT, "CONN_SESSION_HDR", st);
      ASSERT_EQ(0, st);
      Conn_AppWriter* w = f.GetWriter();
      ASSERT_EQ(0, w->WriteBoolValue(Conn_ElementConn_IsMultiSocket, false, 0));
      ASSERT_EQ(0, w->WriteLongValue(Conn_ElementTNL_Token_AdditionalProperties, 8, 0));
      ASSERT_EQ(0, w->WriteStringValue(Conn_ElementSECM_SecurityToken, kToken, CONN_DATA_DONT_OWN, 0));
      // The key compressed: its compressed bytes must not show either.
      ASSERT_EQ(0, w->WriteStringValue(Conn_ElementTNL_Token_EncryptedKey, kKey, CONN_DATA_DONT_OWN, 1));
    }
    ASSERT_EQ(0, p.service->EstablishConnSession(0, "CONNECT_"));
    {
      int st = -1;
      Conn_StringMsg m(p.service.get(), CONN_INPUT, "CMD_CONN", st);
      ASSERT_EQ(0, st);
      char* service = nullptr;
      ASSERT_EQ(0, m.ReadMsg(Conn_ElementConn_Service_Id, service));
      EXPECT_STREQ("PING_SERVICE", service);
      std::free(service);
    }
    {
      int st = -1;
      Conn_Form f(p.service.get(), CONN_INPUT, "CONN_SESSION_HDR", st);
      ASSERT_EQ(0, st);
      char* text = nullptr;
      ASSERT_EQ(0, f.GetReader()->ReadStringValue(Conn_ElementTNL_Token_EncryptedKey, &text, nullptr));
      EXPECT_STREQ(kKey, text);
      std::free(text);
    }
  }

  ScratchDir dir_;
  std::string tool_, source_, madeDir_;
  size_t start_ = 0;
};

TEST_F(ConnCaptureTest, PrintsEveryRecordOfALibrarySession) {
  SessionPair p;
  ASSERT_TRUE(p.ok());
  run_session(p);
  std::string cap = captured();
  std::string c = std::to_string(p.client->GetSniffer().GetSession());
  std::string s = std::to_string(p.service->GetSniffer().GetSession());

  ToolRun r = decode("--session " + c + " " + cap);
  ASSERT_EQ(0, r.code) << r.err;
  std::string head = "session=" + c + " message=";
  std::vector<std::string> want = {
      "capture \"Conn Sniffer ver 2.1.0\" (little-endian) at offset 0",
      head + "0 thread=T write protocol length=31 text=\"Writing Endianity (L) Succeeded\"",
      head + "0 thread=T write protocol length=61 text=\"Established Outgoing Conn Session. Protocol ID is <CONNECT_>.\"",
      head + "0 thread=T write protocol length=31 text=\"Wrote header length of 12 bytes\"",
      head + "1 thread=T write element-header element=5540001 \"Start Conn Message\" type=1(start-message) flags=0x0 length=0",
      head + "1 thread=T write element-header element=5540006 \"Command Sent as string\" type=15(string) flags=0x0 length=8",
      head + "1 thread=T write element-data element=5540006 \"Command Sent as string\" type=15(string) flags=0x0 length=8 value=\"CMD_CONN\"",
      head + "1 thread=T write element-header element=5540018 \"conn service id\" type=15(string) flags=0x0 length=12",
      head + "1 thread=T write element-data element=5540018 \"conn service id\" type=15(string) flags=0x0 length=12 value=\"PING_SERVICE\"",
      head + "1 thread=T write element-header element=5540002 \"End Conn Message\" type=2(end-message) flags=0x0 length=0",
  };
  std::vector<std::string> got = normalised_lines(r.out);
  ASSERT_GE(got.size(), want.size()) << r.out;
  EXPECT_EQ(joined(want), joined(std::vector<std::string>(got.begin(), got.begin() + want.size())));

  // The header-like form: the boolean, the integer and the compressed key.
  std::string form = joined(got);
  EXPECT_NE(std::string::npos, form.find(head + "2 thread=T write element-data element=5540041 \"determines if part of "
                                                "multisocket\" type=12(char) flags=0x0 length=1 value=0\n"));
  EXPECT_NE(std::string::npos, form.find(head + "2 thread=T write element-data element=5740020 \"Token Flags - "
                                                "Additional Properties\" type=13(long) flags=0x0 length=4 value=8\n"));
  EXPECT_NE(std::string::npos, form.find(head + "2 thread=T write compressed-length element=5740021 \"Token "
                                                "Encrypted Key\" type=15(string) flags=0x1 length=4 value=<masked>\n"));

  // The service read the same elements.
  ToolRun rs = decode("--session " + s + " --element 5540018 " + cap);
  ASSERT_EQ(0, rs.code) << rs.err;
  std::string sh = "session=" + s + " message=1 thread=T read ";
  EXPECT_EQ(joined({"capture \"Conn Sniffer ver 2.1.0\" (little-endian) at offset 0",
                    sh + "element-header element=5540018 \"conn service id\" type=15(string) flags=0x0 length=12",
                    sh + "element-data element=5540018 \"conn service id\" type=15(string) flags=0x0 length=12 "
                         "value=\"PING_SERVICE\""}),
            joined(normalised_lines(rs.out)));
}

TEST_F(ConnCaptureTest, JsonHasOneObjectARecord) {
  SessionPair p;
  ASSERT_TRUE(p.ok());
  run_session(p);
  std::string cap = captured();
  std::string c = std::to_string(p.client->GetSniffer().GetSession());
  ToolRun r = decode("--json --session " + c + " --message 1 --element 5540018 " + cap);
  ASSERT_EQ(0, r.code) << r.err;
  std::string common = "\"session\":" + c + ",\"message\":1,\"direction\":\"write\",";
  EXPECT_EQ(joined({"{\"offset\":0,\"kind\":\"banner\",\"text\":\"Conn Sniffer ver 2.1.0\",\"byte_order\":\"little\","
                    "\"schema\":\"conn-capture/1\"}",
                    "{" + common + "\"kind\":\"element-header\",\"result\":0,\"length\":12,\"element\":5540018,"
                                   "\"description\":\"conn service id\",\"type\":15,\"type_name\":\"string\","
                                   "\"flags\":0,\"compressed\":false}",
                    "{" + common + "\"kind\":\"element-data\",\"result\":0,\"length\":12,\"element\":5540018,"
                                   "\"description\":\"conn service id\",\"type\":15,\"type_name\":\"string\","
                                   "\"flags\":0,\"compressed\":false,\"value\":\"PING_SERVICE\",\"truncated\":false}"}),
            joined(normalised_lines(r.out)));
}

// Counts the element-data lines of `out` and those among them that are
// masked; none may show a hex preview.
void count_masked(const std::string& out, bool json, int& data, int& masked) {
  data = masked = 0;
  for (const std::string& line : normalised_lines(out)) {
    if (line.find("element-data") == std::string::npos) continue;
    ++data;
    if (line.find(json ? "\"value\":null,\"masked\":true" : "value=<masked>") != std::string::npos) ++masked;
    EXPECT_EQ(std::string::npos, line.find("hex")) << line;
  }
}

TEST_F(ConnCaptureTest, SecretsAreMaskedInEveryForm) {
  SessionPair p;
  ASSERT_TRUE(p.ok());
  run_session(p);
  std::string cap = captured();
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "lines");
    std::string mode = json ? "--json " : "";
    ToolRun r = decode(mode + cap);
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_EQ(std::string::npos, r.out.find(kToken));
    EXPECT_EQ(std::string::npos, r.out.find(kKey));
    ToolRun sel = decode(mode + "--element 1970002 --element 5740021 " + cap);
    int data, masked;
    count_masked(sel.out, json, data, masked);
    // Token: written and read; key: written compressed, read compressed
    // and then as the inflated text.
    EXPECT_EQ(5, data) << sel.out;
    EXPECT_EQ(data, masked) << sel.out;
  }
}

TEST_F(ConnCaptureTest, SummaryCountsEachWayAndByElement) {
  SessionPair p;
  ASSERT_TRUE(p.ok());
  run_session(p);
  std::string cap = captured();
  std::string c = std::to_string(p.client->GetSniffer().GetSession());
  std::string s = std::to_string(p.service->GetSniffer().GetSession());
  ToolRun r = decode("--summary " + cap);
  ASSERT_EQ(0, r.code) << r.err;
  // CMD_CONN: start, command (8), service (12), end. The header form:
  // start, command (16), bool, long, token (17), key compressed, end.
  Bsl_Compression z;
  ASSERT_EQ(0, z.Compress(kKey, std::strlen(kKey)));
  unsigned long long bytes = 12 + (12 + 8) + (12 + 12) + 12 + 12 + (12 + 16) + (12 + 1) + (12 + 4) + (12 + 17) +
                             (12 + 4 + z.GetCompressedLength()) + 12;
  std::string b = std::to_string(bytes);
  EXPECT_NE(std::string::npos,
            r.out.find("session " + c + ": 22 records; written 11 elements, " + b + " bytes; read 0 elements, 0 bytes\n"))
      << r.out;
  // The service read what the client wrote, plus the inflated key.
  EXPECT_NE(std::string::npos,
            r.out.find("session " + s + ": 23 records; written 0 elements, 0 bytes; read 11 elements, " + b + " bytes\n"))
      << r.out;
  EXPECT_NE(std::string::npos, r.out.find("  5540001 \"Start Conn Message\": 2\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("  1970002 \"Signed Security Token\": 1\n")) << r.out;

  ToolRun j = decode("--summary --json --session " + s + " " + cap);
  ASSERT_EQ(0, j.code) << j.err;
  EXPECT_NE(std::string::npos, j.out.find("{\"schema\":\"conn-capture/1\",\"session\":" + s + ",\"records\":")) << j.out;
  EXPECT_NE(std::string::npos, j.out.find("\"written\":{\"elements\":0,\"bytes\":0}")) << j.out;
  EXPECT_NE(std::string::npos, j.out.find("{\"element\":5540018,\"description\":\"conn service id\",\"count\":1}"))
      << j.out;
}

// The export: the sessions' byte streams as a pcap that tshark reads with
// the dissector, the secrets as zeros.
TEST_F(ConnCaptureTest, PcapExportIsReadByTsharkWithTheDissector) {
  std::string lua = built_tool("CONN_DISSECTOR", "conn.lua");
  if (!exists(lua) || !on_path("tshark")) GTEST_SKIP() << "tshark and the dissector are needed";
  SessionPair p;
  ASSERT_TRUE(p.ok());
  run_session(p);
  std::string cap = captured();
  ToolRun r = decode("--pcap " + dir_.file("export.pcap") + " " + cap);
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ("", r.out);
  std::string pcap = read_file(dir_.file("export.pcap"));
  EXPECT_EQ(std::string::npos, pcap.find(kToken));
  EXPECT_EQ(std::string::npos, pcap.find(kKey));
  // No port preference: the dissector finds the connections by their prologue.
  ToolRun t = run("tshark -n -X lua_script:'" + lua + "' -r " + dir_.file("export.pcap") + " -V", dir_);
  ASSERT_EQ(0, t.code) << t.err;
  EXPECT_EQ(std::string::npos, t.out.find("Lua Error")) << t.out;
  EXPECT_EQ(std::string::npos, t.out.find("Malformed")) << t.out;
  for (const char* e : {"Protocol prologue: CONNECT_, byte order L (little-endian), element header length 12",
                        "Connect message (CMD_CONN), service PING_SERVICE",
                        "Element 5540018 conn service id (string), flags 0x0000, length 12: \"PING_SERVICE\"",
                        "Session header (CONN_SESSION_HDR)",
                        "Element 5740020 Token Flags - Additional Properties (long), flags 0x0000, length 4: 8",
                        "Element 1970002 Signed Security Token (string), flags 0x0000, length 17: present (not decoded)",
                        "Src: 127.0.0.1, Dst: 127.0.0.2", "Src: 127.0.0.2, Dst: 127.0.0.1"})
    EXPECT_NE(std::string::npos, t.out.find(e)) << "missing: " << e << "\n" << t.out;
  // Both sessions: the client's writes and the service's reads.
  EXPECT_NE(std::string::npos, t.out.find("Src Port: 20001")) << t.out;
  EXPECT_NE(std::string::npos, t.out.find("Src Port: 20002")) << t.out;
}

TEST_F(ConnCaptureTest, RestartedCaptureShowsBothBannersAndAllRecords) {
  Conn_Sniffer sn;
  sn.SetSession(77);
  unsigned zero = 0;
  auto record = [&](const char* text) {
    sn.Dump(0, SNIFF_WRITE, SNIFF_CONNECTION, text, std::strlen(text), zero, zero, zero, 0);
  };
  capture_on(true);
  record("Connection Starts");
  capture_on(false);
  record("not recorded: stops the capture");
  capture_on(true);
  record("Connection Ends");
  std::string cap = captured();
  ToolRun r = decode(cap);
  ASSERT_EQ(0, r.code) << r.err;
  size_t second = 8 + 23 + 56 + 17;
  EXPECT_EQ(joined({"capture \"Conn Sniffer ver 2.1.0\" (little-endian) at offset 0",
                    "session=77 message=0 thread=T write connection length=17 text=\"Connection Starts\"",
                    "capture \"Conn Sniffer ver 2.1.0\" (little-endian) at offset " + std::to_string(second),
                    "session=77 message=0 thread=T write connection length=15 text=\"Connection Ends\""}),
            joined(normalised_lines(r.out)));
}

// ==== Hand-written files ====

// A capture in either byte order: the file's fields follow the writing
// machine; the element data are the wire bytes of a big-endian peer, which
// the session's "Read Endianity (B)" record announces.
std::string put(unsigned long long v, int size, bool little) {
  std::string s(static_cast<size_t>(size), '\0');
  for (int i = 0; i < size; ++i) s[static_cast<size_t>(little ? i : size - 1 - i)] = static_cast<char>(v >> (8 * i));
  return s;
}

std::string record(bool little, unsigned op, unsigned content, const std::string& data, unsigned long long length,
                   unsigned element, unsigned type, unsigned flags, short result = 0) {
  std::string h;
  h += put(5, 4, little);            // session
  h += put(2, 4, little);            // message
  h += put(4242, 4, little);         // thread
  h += put(1700000000, 4, little);   // 2023-11-14 22:13:20 UTC
  h += put(123, 2, little);
  h += put(static_cast<unsigned short>(result), 2, little);
  h += put(op, 4, little);
  h += put(content, 4, little);
  h += put(0, 4, little);
  h += put(length, 8, little);
  h += put(element, 4, little);
  h += put(type, 4, little);
  h += put(flags, 4, little);
  h += put(0, 4, little);
  return h + data;
}

std::string hand_capture(bool little) {
  std::string f = put(0x61626364, 4, little) + put(23, 4, little) + std::string("Conn Sniffer ver 2.1.0\0", 23);
  const char* order = "Read Endianity (B) Succeeded";
  f += record(little, 0, 4, order, std::strlen(order), 0, 0, 0);
  f += record(little, 0, 1, "", 4, 5540017, 13, 0);
  f += record(little, 0, 6, std::string("\0\0\x01\x02", 4), 4, 5540017, 13, 0);
  f += record(little, 0, 6, std::string("\0h\0i", 4), 4, 5540008, 16, 0);
  f += record(little, 0, 6, std::string("\x01\x02\x03", 3), 3, 5540021, 18, 0, -1);
  f += record(little, 0, 6, std::string(8, '\0') + "\x01", 9, 1234567, 14, 0);   // unknown number, odd length
  return f;
}

TEST(ConnCaptureFile, BothByteOrdersReadTheSame) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  std::string tool = built_tool("CONN_CAPTURE_TOOL", "conn-capture");
  if (!exists(tool)) GTEST_SKIP() << "conn-capture is not built: " << tool;
  const std::string h = "2023-11-14 22:13:20.123 session=5 message=2 thread=4242 read ";
  const std::vector<std::string> records = {
      h + "protocol length=28 text=\"Read Endianity (B) Succeeded\"",
      h + "element-header element=5540017 \"version of current message\" type=13(long) flags=0x0 length=4",
      h + "element-data element=5540017 \"version of current message\" type=13(long) flags=0x0 length=4 value=258",
      h + "element-data element=5540008 \"User Name\" type=16(wstring) flags=0x0 length=4 value=\"hi\"",
      h + "element-data element=5540021 \"ping generic binary data\" type=18(binary) flags=0x0 length=3 hex=010203 "
          "result=-1",
      h + "element-data element=1234567 \"Unknown name\" type=14(int64) flags=0x0 length=9 hex=000000000000000001",
  };
  for (bool little : {true, false}) {
    SCOPED_TRACE(little ? "little-endian file" : "big-endian file");
    write_file(dir.file("hand.cap"), hand_capture(little));
    ToolRun r = run("'" + tool + "' --utc " + dir.file("hand.cap"), dir);
    ASSERT_EQ(0, r.code) << r.err;
    std::string want = std::string("capture \"Conn Sniffer ver 2.1.0\" (") + (little ? "little" : "big") +
                       "-endian) at offset 0\n" + joined(records);
    EXPECT_EQ(want, r.out);
  }
}

// Captures written before the sniffer blanked secrets hold them in clear.
TEST(ConnCaptureFile, SecretsOfAnOldCaptureAreMasked) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  std::string tool = built_tool("CONN_CAPTURE_TOOL", "conn-capture");
  if (!exists(tool)) GTEST_SKIP() << "conn-capture is not built: " << tool;
  std::string f = put(0x61626364, 4, true) + put(23, 4, true) + std::string("Conn Sniffer ver 2.1.0\0", 23);
  f += record(true, 1, 6, kToken, std::strlen(kToken), 1970002, 15, 0);
  f += record(true, 0, 6, kKey, std::strlen(kKey), 5740021, 15, 0);
  f += record(true, 0, 6, kKey, std::strlen(kKey), 5740021, 15, 1);   // as if compressed
  f += record(true, 0, 6, kKey, std::strlen(kKey), 5740022, 15, 0);   // not a secret: shown
  write_file(dir.file("old.cap"), f);
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "lines");
    ToolRun r = run("'" + tool + "' " + (json ? "--json " : "") + dir.file("old.cap"), dir);
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_EQ(std::string::npos, r.out.find(kToken)) << r.out;
    int data, masked;
    count_masked(r.out, json, data, masked);
    EXPECT_EQ(4, data) << r.out;
    EXPECT_EQ(3, masked) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(kKey)) << "element 5740022 is not a secret";
  }
}

TEST(ConnCaptureFile, DamagedFilesNameTheOffsetAfterTheGoodRecords) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  std::string tool = built_tool("CONN_CAPTURE_TOOL", "conn-capture");
  if (!exists(tool)) GTEST_SKIP() << "conn-capture is not built: " << tool;
  const std::string good = hand_capture(true);
  // Record offsets: banner 31, then 56 + data each.
  const size_t r1 = 31, r2 = r1 + 56 + 28, r3 = r2 + 56, r4 = r3 + 56 + 4;
  std::string badKind = good;
  badKind[r3 + 24] = 99;
  std::string badPadding = good;
  badPadding[r2 + 28] = 1;
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
    int records;   // printed before the fault
  } cases[] = {
      {"cut in the banner", good.substr(0, 20), "offset 0: truncated banner (20 of 31 bytes)", 0},
      {"cut in a record header", good.substr(0, r2 + 30), "offset " + std::to_string(r2) +
                                                             ": truncated record header (30 of 56 bytes)", 1},
      {"cut in record data", good.substr(0, r3 + 56 + 2), "offset " + std::to_string(r3) +
                                                              ": truncated record data (2 of 4 bytes)", 2},
      {"unknown record kind", badKind, "offset " + std::to_string(r3) + ": corrupt record (direction 0, kind 99", 2},
      {"non-zero padding", badPadding, "offset " + std::to_string(r2) + ": corrupt record", 1},
      {"no banner", good.substr(r1), "offset 0: no capture banner", 0},
      {"cut after the last whole record", good.substr(0, r4), "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("bad.cap"), c.bytes);
    ToolRun r = run("'" + tool + "' --utc " + dir.file("bad.cap"), dir);
    std::vector<std::string> lines = normalised_lines(r.out);
    int printed = 0;
    for (const auto& l : lines) printed += l.compare(0, 8, "session=") == 0 ? 1 : 0;
    EXPECT_EQ(c.records, printed) << r.out;
    if (c.message.empty()) {
      EXPECT_EQ(0, r.code) << r.err;
      continue;
    }
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
  }

  ToolRun missing = run("'" + tool + "' " + dir.file("none.cap"), dir);
  EXPECT_EQ(2, missing.code);
  EXPECT_NE(std::string::npos, missing.err.find("none.cap")) << missing.err;
  ToolRun usage = run("'" + tool + "' --session x " + dir.file("bad.cap"), dir);
  EXPECT_EQ(64, usage.code);
  EXPECT_NE(std::string::npos, usage.err.find("conn-capture: --session: \"x\" is not a whole number")) << usage.err;
}

// Output that does not reach its file (a full disk) is a failure: the
// operator would otherwise take a cut listing or pcap for the whole.
TEST(ConnCaptureFile, OutputThatCannotBeWrittenFails) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  std::string tool = built_tool("CONN_CAPTURE_TOOL", "conn-capture");
  if (!exists(tool)) GTEST_SKIP() << "conn-capture is not built: " << tool;
  if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  write_file(dir.file("hand.cap"), hand_capture(true));
  const std::string full = std::strerror(ENOSPC);
  struct Case {
    const char* options;
    bool toFull;   // standard output to /dev/full
    std::string message;
  } cases[] = {
      {"", true, "conn-capture: standard output: " + full},
      {"--json", true, "conn-capture: standard output: " + full},
      {"--summary", true, "conn-capture: standard output: " + full},
      {"--pcap /dev/full", false, "conn-capture: /dev/full: " + full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    ToolRun r = run("( '" + tool + "' " + c.options + " " + dir.file("hand.cap") + (c.toFull ? " >/dev/full )" : " )"),
                    dir);
    EXPECT_EQ(2, r.code);
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
  }
  // The same file to a writable output is read whole.
  ToolRun ok = run("'" + tool + "' " + dir.file("hand.cap"), dir);
  EXPECT_EQ(0, ok.code) << ok.err;
}

// The pcap holds the payloads in clear: a new one is readable by its user
// only, whatever the umask; an existing one is rewritten.
TEST(ConnCaptureFile, ANewPcapIsPrivate) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  std::string tool = built_tool("CONN_CAPTURE_TOOL", "conn-capture");
  if (!exists(tool)) GTEST_SKIP() << "conn-capture is not built: " << tool;
  write_file(dir.file("hand.cap"), hand_capture(true));
  const std::string pcap = dir.file("out.pcap");
  for (int round = 0; round < 2; ++round) {
    ToolRun r = run("umask 022; '" + tool + "' --pcap " + pcap + " " + dir.file("hand.cap"), dir);
    ASSERT_EQ(0, r.code) << r.err;
    struct stat st;
    ASSERT_EQ(0, ::stat(pcap.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_GT(st.st_size, 24);
  }
}

// A record as large as the file allows (a hostile length in a sparse
// file, or a real element of gigabytes) is exported in pieces: memory
// stays below the record's size (it was more than twice that).
TEST(ConnCaptureFile, PcapOfAHugeRecordTakesBoundedMemory) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  std::string tool = built_tool("CONN_CAPTURE_TOOL", "conn-capture");
  if (!exists(tool)) GTEST_SKIP() << "conn-capture is not built: " << tool;
  const unsigned long long kHuge = 400ull << 20;
  std::string f = put(0x61626364, 4, true) + put(23, 4, true) + std::string("Conn Sniffer ver 2.1.0\0", 23);
  f += record(true, 1, 1, "", kHuge, 5540020, 10, 0);   // the element header
  f += record(true, 1, 6, "", kHuge, 5540020, 10, 0);   // its data: the hole that follows
  const std::string path = dir.file("huge.cap");
  write_file(path, f);
  ASSERT_EQ(0, ::truncate(path.c_str(), static_cast<off_t>(f.size() + kHuge)));
  // A sanitized build keeps freed blocks for a while: without that, its
  // figure is the program's.
  ToolRun r = run("ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:quarantine_size_mb=1\" '" + tool + "' --pcap /dev/null " + path, dir);
  EXPECT_EQ(0, r.code) << r.err;
  struct rusage u;
  ASSERT_EQ(0, getrusage(RUSAGE_CHILDREN, &u));
  EXPECT_LT(static_cast<unsigned long long>(u.ru_maxrss) * 1024, kHuge) << "the record was held whole";
}

}  // namespace

namespace {

// Hostile bytes in every text a record can carry: a C1 control (U+009B,
// a terminal's CSI) in UTF-8, ESC, bytes that are not UTF-8, and a record
// whose fields are as wide as they go.
std::string hostile_capture() {
  std::string f = put(0x61626364, 4, true) + put(23, 4, true) + std::string("Conn Sniffer ver 2.1.0\0", 23);
  const std::string c1 = "a\xc2\x9b" "2J", esc = "b\x1b[31m", latin1 = "Jos\xe9 \xff\xfe", cut = "x\xe2\x82";
  f += record(true, 0, 6, c1, c1.size(), 5540020, 15, 0);
  f += record(true, 0, 6, esc, esc.size(), 5540020, 15, 0);
  f += record(true, 0, 6, latin1, latin1.size(), 5540020, 15, 0);
  f += record(true, 0, 4, cut, cut.size(), 0, 0, 0);   // a protocol text cut inside a character
  std::string wide = record(true, 1, 1, "", 10000000, 4294967295u, 18, 4294967295u, -32768);
  wide.replace(0, 12, put(4294967295u, 4, true) + put(4294967295u, 4, true) + put(4294967295u, 4, true));
  f += wide;
  return f;
}

}  // namespace

TEST(ConnCaptureFile, JsonIsValidForAnyBytesAndTextEscapesTerminalControls) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  std::string tool = built_tool("CONN_CAPTURE_TOOL", "conn-capture");
  if (!exists(tool)) GTEST_SKIP() << "conn-capture is not built: " << tool;
  write_file(dir.file("hostile.cap"), hostile_capture());

  ToolRun j = run("'" + tool + "' --json --utc " + dir.file("hostile.cap"), dir);
  ASSERT_EQ(0, j.code) << j.err;
  std::vector<nlohmann::json> lines;
  for (const std::string& l : normalised_lines(j.out)) {
    if (l.empty()) continue;
    // A strict parser: it refuses bytes that are not UTF-8.
    ASSERT_NO_THROW(lines.push_back(nlohmann::json::parse(l))) << l;
  }
  ASSERT_EQ(6u, lines.size()) << j.out;
  for (unsigned char c : j.out) EXPECT_LT(c, 0x80) << "non-ASCII is escaped";
  EXPECT_EQ("a\xc2\x9b" "2J", lines[1]["value"]);   // valid UTF-8 kept (as \u escapes)
  EXPECT_FALSE(lines[1].contains("value_hex"));
  EXPECT_EQ("b\x1b[31m", lines[2]["value"]);
  EXPECT_EQ("Jos\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd", lines[3]["value"]);   // U+FFFD for each bad byte
  EXPECT_EQ("4a6f73e920fffe", lines[3]["value_hex"]);                          // and the bytes themselves
  EXPECT_EQ("78e282", lines[4]["text_hex"]);
  // Wide fields are whole: no cut inside a number or a key.
  const nlohmann::json& w = lines[5];
  EXPECT_EQ(10000000u, w["length"]);
  EXPECT_EQ(4294967295u, w["session"]);
  EXPECT_EQ(4294967295u, w["element"]);
  EXPECT_EQ(-32768, w["result"]);
  EXPECT_EQ("Unknown name", w["description"]);

  ToolRun t = run("'" + tool + "' --utc " + dir.file("hostile.cap"), dir);
  ASSERT_EQ(0, t.code) << t.err;
  EXPECT_EQ(std::string::npos, t.out.find('\x1b')) << "ESC raw";
  EXPECT_EQ(std::string::npos, t.out.find("\xc2\x9b")) << "C1 CSI raw";
  EXPECT_EQ(std::string::npos, t.out.find("\xff")) << "a byte that is not UTF-8, raw";
  EXPECT_NE(std::string::npos, t.out.find("value=\"a\\u009b2J\"")) << t.out;
  EXPECT_NE(std::string::npos, t.out.find("value=\"b\\x1b[31m\"")) << t.out;
  EXPECT_NE(std::string::npos, t.out.find("value=\"Jos\\xe9 \\xff\\xfe\"")) << t.out;
  EXPECT_NE(std::string::npos, t.out.find("text=\"x\\xe2\\x82\"")) << t.out;
}
