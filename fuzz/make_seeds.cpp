// Writes the seed corpus of every fuzz target, one directory each under
// the given one, from the library's real code paths: forms made by the
// writer, protocol and connect messages made by their writers, and whole
// connections of a real ping client with a real service on loopback,
// recorded by a relay between them.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Bsl/Bsl_LogFile.h"
#include "Conn/Conn_ConnectMsg.h"
#include "Conn/Conn_ConnectorT.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_MemorySession.h"
#include "Conn/Conn_Msg.h"
#include "Conn/Conn_PingClient.h"
#include "Conn/Conn_PingService.h"
#include "Conn/Conn_Service.h"
#include "Conn/Conn_Sniffer.h"
#include "Conn/Conn_Streamer.h"
#include "../tests/support/RecordingRelay.h"

namespace {

std::string g_root;

void save_bytes(const std::string& target, int index, int mode, const std::string& bytes) {
  std::string dir = g_root + "/" + target;
  ::mkdir(dir.c_str(), 0755);
  std::string path = dir + "/seed_" + std::to_string(index);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  if (mode >= 0) std::fputc(mode, f);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

void save(const std::string& target, int index, unsigned char mode, Conn_MemorySession& s) {
  save_bytes(target, index, mode, std::string(s.GetOutputData() ? s.GetOutputData() : "", s.GetOutputLength()));
  s.ClearOutput();
}

void form_reader_seeds() {
  const std::string target = "fuzz_form_reader";
  auto save = [&](const std::string&, int index, unsigned char mode, Conn_MemorySession& s) {
    ::save(target, index, mode, s);
  };
  std::string dir;
  Conn_MemorySession s;
  int index = 0;
  for (unsigned flags : {0u, 1u}) {
    {
      int status = 0;
      Conn_Form f(&s, CONN_OUTPUT, "SYNC_REQUEST", status);
      Conn_AppWriter* w = f.GetWriter();
      w->WriteCharValue(9990001, 'c', 0);
      w->WriteLongValue(9990002, 7, 0);
      w->WriteInt64Value(9990003, 1ull << 40, 0);
      w->WriteStringValue(9990004, "some text that compresses text text text", CONN_DATA_DONT_OWN, flags);
      wchar_t wide[] = L"wide \U0001F600";
      w->WriteWideStringValue(9990005, wide, CONN_DATA_DONT_OWN, flags);
      char blob[40] = {1, 2, 3};
      w->WriteBinaryValue(9990006, blob, sizeof blob, CONN_DATA_DONT_OWN, flags);
      w->WriteSectionStartItem(9991001, 0);
      w->WriteLongValue(9990002, 8, 0);
      w->WriteSectionStartItem(9991002, 0);
      w->WriteStringValue(9990004, "inner", CONN_DATA_DONT_OWN, 0);
      w->WriteSectionEndItem(9991002, 0);
      w->WriteSectionEndItem(9991001, 0);
    }
    save(dir, index++, static_cast<unsigned char>(4 | (flags << 3)), s);
  }
  {
    int status = 0;
    Conn_Form a(&s, CONN_OUTPUT, "DIDB_BURN", status);
    a.GetWriter()->WriteLongValue(9990002, 1, 0);
  }
  {
    int status = 0;
    Conn_Form b(&s, CONN_OUTPUT, nullptr, status);
    b.GetWriter()->WriteRawElementName(9990006, nullptr, 0, 11, 0, CONN_DATA_DONT_OWN);
  }
  save(dir, index++, 0, s);
  // Malformed items a hostile peer sends: a stray end before the form, a
  // Long of 5 bytes (skipped), a null element announcing 65 bytes (not
  // waited for), then a form behind them.
  auto header = [](std::string& b, unsigned length, unsigned name, unsigned type) {
    const unsigned v[] = {length, name};
    for (unsigned x : v)
      for (int i = 0; i < 4; ++i) b += static_cast<char>(x >> (8 * i));
    b += static_cast<char>(type);
    b += std::string(3, '\0');
  };
  std::string bad;
  header(bad, 0, 5540002, 2);
  header(bad, 0, 5540001, 1);
  header(bad, 5, 9990002, 13);
  bad += "12345";
  header(bad, 65, 9990007, 11);
  header(bad, 0, 5540002, 2);
  header(bad, 0, 5540001, 1);
  header(bad, 4, 9990002, 13);
  bad += std::string("\x07\0\0\0", 4);
  header(bad, 0, 5540002, 2);
  save_bytes(target, index++, 0, bad);
}

void protocol_msg_seeds() {
  int index = 0;
  const char* ids[] = {"CONNECT_", "CONNSSL_", "ABORT___"};
  for (unsigned k = 0; k < 3; ++k) {
    Conn_MemorySession s;
    {
      Conn_Msg msg(s.GetOutputStream(), ids[k], nullptr, 'L');
      Conn_Streamer* st = msg.GetStreamer();
      st->WriteLong(12);
      char text[] = "service name";
      wchar_t wide[] = L"wide text";
      st->WriteStringElement(text);
      st->WriteWcharElement(wide);
      char a[] = "one", b[] = "two";
      void* items[] = {a, b};
      long lengths[] = {3, 3};
      st->WriteStreamedArray(items, lengths, 2);
      char block[64] = "compressible compressible compressible";
      st->WriteCompressedStreamedElement(block, sizeof block, 0);
      st->Flush();
    }
    {
      Conn_Msg header(s.GetOutputStream(), nullptr, nullptr, 'L');
      header.GetStreamer()->WriteLong(7);
      header.GetStreamer()->Flush();
    }
    // Mode: the identifier expected (k); 148 >> 2 reads the string, the
    // wide string, an array of two and the compressed block, as written.
    save("fuzz_protocol_msg", index++, static_cast<unsigned char>(148 | k), s);
  }
}

void connect_msg_seeds() {
  Conn_MemorySession s;
  int index = 0;
  for (int order = 0; order < 2; ++order) {
    {
      int st = -1;
      Conn_ConnectMsg plain(&s, CONN_OUTPUT, "PING_SERVICE", st);
    }
    {
      int st = -1;
      Conn_ConnectMsg join(&s, CONN_OUTPUT, "PING_SERVICE", 2, 0x5eed1234u, 4, st);
    }
    // Either-kind reader for both (mode bits 2 and 3 clear), then the
    // regular reader for the first.
    save("fuzz_connect_msg", index++, static_cast<unsigned char>(order ? 4 : 0), s);
  }
}

void recorded_seeds() {
  Bsl_LogFile::Instance().SetLogLevel(Conn_Sniffer::kCaptureLogId, 7);
  Conn_PingService::Identity id;
  id.gridName = "grid";
  id.hostName = "host";
  id.hostIP = "127.0.0.1";
  id.stringData = "string data";
  id.binaryData = std::string("\x01\x02\x03binary", 9);
  Conn_PingService::Limits limits;
  limits.maxDownloadBytes = 16 * 1024;
  limits.maxUploadBytes = 16 * 1024;
  Conn_PingService ping(id, limits);
  Conn_Service svc;
  ping.Register(svc);
  if (svc.Listen("127.0.0.1", 0) != 0 || svc.Start() != 0) std::abort();
  {
    conn_test::RecordingRelay relay(svc.GetPort());
    Bsl_TNLToken t(RWCString("grid"), Bsl_TNLToken::LINE_SPEED_FAST, Bsl_TNLToken::SEC_TYPE_PLAIN,
                   Bsl_TNLToken::Token_Prop_None, false, RWCString("grid"), RWCString("127.0.0.1"), relay.port,
                   relay.port);
    Conn_PingClient client;
    client.SetTimeOut(5, 0);
    client.PingServer(t);
    char* text = nullptr;
    client.GetAdditionalStringData(t, &text);
    std::free(text);
    void* block = nullptr;
    int size = 0;
    client.GetAdditionalBinaryData(t, &block, size);
    std::free(block);
    client.CheckLatency(t, 3, nullptr);
    client.CheckBandwidth(t, 64 * 1024);
    Conn_PingTransactionParams params;
    params.download_expected_bandwidth = 64 * 1024;
    params.upload_expected_bandwidth = 64 * 1024;
    params.tests = BANDWIDTH_TRANSACTION_DOWNLOAD | BANDWIDTH_TRANSACTION_LATENCY | BANDWIDTH_TRANSACTION_UPLOAD;
    params.latency_num_tests = 2;
    client.CheckBandwidthTransaction(t, params);
    // A connection that only connects (no request).
    {
      Conn_PlainConnector c(t);
      c.Connect("PING_SERVICE", "CONNECT_");
      c.DisConnect();
    }
    relay.WaitFor(7, 2000);
    std::lock_guard<std::mutex> g(relay.m);
    int index = 0;
    for (auto& t : relay.transcripts) {
      // The client's transcript, for the service side of the handshake and
      // for the ping service; the service's, for the client side.
      save_bytes("fuzz_session_header", index, 0, t.first);
      save_bytes("fuzz_session_header", index + 1000, 1, t.second);
      save_bytes("fuzz_ping_service", index, -1, t.first);
      ++index;
    }
    std::fprintf(stderr, "make_seeds: %d recorded connections\n", index);
  }
  svc.Stop();
  // The next record after the change ends the capture and closes its file.
  Bsl_LogFile::Instance().SetLogLevel(Conn_Sniffer::kCaptureLogId, 6);
  Conn_Sniffer s;
  unsigned int zero = 0;
  unsigned long long none = 0;
  short ok = 0;
  s.Dump(0, SNIFF_WRITE, SNIFF_PROTOCOL, nullptr, none, zero, zero, zero, ok);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  Bsl_LogFile::Instance().SetDefaultLogLevel(0);
  Bsl_LogFile::Instance().SetLogLevel(554, 0);
  g_root = argv[1];
  ::mkdir(g_root.c_str(), 0755);
  // The traffic capture of the recorded connections is a real capture file:
  // the seed of a capture decoder target (fuzz_capture_file.cpp).
  const std::string captures = g_root + "/fuzz_capture_file";
  ::mkdir(captures.c_str(), 0700);
  ::setenv("CONN_CAPTURE_DIR", captures.c_str(), 1);
  form_reader_seeds();
  protocol_msg_seeds();
  connect_msg_seeds();
  recorded_seeds();
  return 0;
}
