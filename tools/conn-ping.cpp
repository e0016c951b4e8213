// conn-ping: asks a server's ping service who it is and how good the line
// to it is.
//
// Usage: conn-ping HOST:PORT [options]
//   --tls               connect over TLS
//   --connssl           connect to the plain port, start with "CONNSSL_" and
//                       continue over TLS on the same socket (direct secured)
//   --ca FILE           trust this certificate (PEM) for --tls and --connssl
//   --certificate       ask for the server's certificate
//   --latency N         latency test with N rounds
//   --download BITS     download test with this expected bandwidth
//   --upload BITS       upload test with this expected bandwidth
//   --transaction       run the selected latency, download and upload tests
//                       in one bandwidth transaction
//   --sockets N         run the download test over a multi-socket connection
//                       of N sockets (2 to 64; 1 is the ordinary download);
//                       without --download it expects 8388608 bits
//   --timeout SEC       bound every response wait
//   --window BYTES      receive window of the download tests
//   --retry-pause MS    pause between connect attempts (2000)
//   --json              print one JSON object instead of the report
// Exit status: 0 success, 1 connect failed, 2 request not sent, 3 response
// not read (also a time-out), 4 general error, 5 not available, 64 usage
// (also --tls with --connssl). A --connssl start that the server refuses
// (no certificate) or whose TLS handshake fails is a failed connect (1).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Conn/Conn_ConnectorT.h"
#include "Conn/Conn_PingClient.h"
#include "Conn/Conn_SSL.h"

namespace {

unsigned int g_rounds = 0;
bool g_progress = true;

void progress(unsigned int round, double ms) {
  if (g_progress) std::fprintf(stderr, "\r  latency round %u/%u: %.3f ms   ", round + 1, g_rounds, ms);
}

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
    else if (c == '\n') out += "\\n";
    else if (c < 0x20) {
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04x", c);
      out += u;
    } else out += static_cast<char>(c);
  }
  return out + "\"";
}

std::string json_number(double v) {
  if (!std::isfinite(v)) return "null";
  char t[64];
  std::snprintf(t, sizeof t, "%.6f", v);
  return t;
}

std::string version_text(const Bsl_Version& v) {
  char* t = v.ToString();
  std::string s = t ? t : "";
  delete[] t;
  return s;
}

double mbit(double bytes, double seconds) { return seconds > 0.0 ? bytes * 8.0 / seconds / 1e6 : 0.0; }

void usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s HOST:PORT [--tls | --connssl] [--ca FILE] [--certificate] [--latency N]\n"
               "          [--download BITS] [--upload BITS] [--transaction] [--sockets N] [--timeout SEC]\n"
               "          [--window BYTES] [--retry-pause MS] [--json]\n",
               self);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') {
    usage(argv[0]);
    return 64;
  }
  std::string target = argv[1];
  size_t colon = target.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    usage(argv[0]);
    return 64;
  }
  std::string host = target.substr(0, colon);
  int port = std::atoi(target.c_str() + colon + 1);
  bool tls = false, connssl = false, json = false, transaction = false, certificate = false;
  std::string ca;
  long latency = -1, download = -1, upload = -1, sockets = 1, window = -1, retryPause = -1;
  double timeout = 0;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto num = [&](long& into) {
      if (i + 1 >= argc) return false;
      char* end = nullptr;
      into = std::strtol(argv[++i], &end, 10);
      return end && *end == '\0' && into >= 0;
    };
    bool ok = true;
    if (a == "--tls") tls = true;
    else if (a == "--connssl") connssl = true;
    else if (a == "--json") json = true;
    else if (a == "--transaction") transaction = true;
    else if (a == "--certificate") certificate = true;
    else if (a == "--ca") ok = i + 1 < argc && !(ca = argv[++i]).empty();
    else if (a == "--latency") ok = num(latency);
    else if (a == "--download") ok = num(download) && download <= 0xFFFFFFFFL;
    else if (a == "--upload") ok = num(upload) && upload <= 0xFFFFFFFFL;
    else if (a == "--sockets") ok = num(sockets) && sockets >= 1 && sockets <= Conn_PingClient::kMaxSockets;
    else if (a == "--window") ok = num(window) && window <= 0x7FFFFFFF;
    else if (a == "--retry-pause") ok = num(retryPause);
    else if (a == "--timeout") ok = i + 1 < argc && (timeout = std::atof(argv[++i])) >= 0;
    else ok = false;
    if (!ok || port <= 0 || port > 65535) {
      usage(argv[0]);
      return 64;
    }
  }
  if (tls && connssl) {
    usage(argv[0]);
    return 64;
  }
  g_progress = !json;
  if (retryPause >= 0) conn_connector::set_retry_pause_ms(static_cast<int>(retryPause));
  if ((tls || connssl) && !ca.empty()) {
    if (FILE* f = std::fopen(ca.c_str(), "r")) {
      std::fclose(f);
    } else {
      std::fprintf(stderr, "conn-ping: cannot read %s\n", ca.c_str());
      return 64;
    }
    Conn_SSL_Context::instance()->load_trusted_ca(ca.c_str());
  }
  // A direct secured connection is asked for with the token property: the
  // connector factory then builds the connssl connector for the plain port.
  const char* mode = tls ? "secure" : "plain";
  const Conn_PingClient::Properties props =
      connssl ? Bsl_TNLToken::Token_Prop_DirectSecured : Bsl_TNLToken::Token_Prop_None;
  Conn_PingClient client;
  if (timeout > 0) {
    long sec = static_cast<long>(timeout);
    client.SetTimeOut(sec, static_cast<long>((timeout - sec) * 1e6));
  }
  if (window >= 0) client.SetWindowSize(static_cast<int>(window));
  if (certificate) client.AddCertificateRequest();

  std::string out = "{\"target\":" + json_text(target) + ",\"tls\":" + (tls ? "true" : "false") +
                    ",\"connssl\":" + (connssl ? "true" : "false");
  Conn_ServerPingStatus st;
  Conn_PingResult pr = client.PingServer(RWCString(host.c_str()), port, st, mode, props);
  int exitCode = pr;
  if (json) {
    out += ",\"ping\":{\"result\":" + std::to_string(pr) + ",\"result_text\":" +
           json_text(Conn_ServerPingStatus::PingResultAsString(pr)) +
           ",\"reply_time_ms\":" + json_number(st.GetReplyTime() * 1000.0) +
           ",\"conn_version\":" + json_text(version_text(st.GetServerConnVersion())) +
           ",\"general_version\":" + json_text(version_text(st.GetServerGeneralVersion())) +
           ",\"grid_name\":" + json_text(st.GetServerGridName().str()) +
           ",\"node_name\":" + json_text(st.GetServerNodeName().str()) +
           ",\"ip\":" + json_text(st.GetServerIP().str()) + ",\"fir_ae\":" + json_text(st.GetServerFirAE().str()) +
           ",\"issuer\":" + json_text(st.GetServerIssuer().str());
    if (certificate) out += ",\"certificate\":" + json_text(st.GetServerCertificate().str());
    out += "}";
  } else {
    std::printf("ping %s (%s)\n", target.c_str(),
                tls ? "TLS" : (connssl ? "direct secured: CONNSSL_ start, then TLS" : "plain TCP"));
    st.PrintPingResults(stdout, pr);
  }

  auto latencyReport = [&](Conn_PingResult r, unsigned int rounds) {
    if (g_progress && rounds) std::fprintf(stderr, "\n");
    if (json) {
      out += ",\"latency\":{\"result\":" + std::to_string(r) + ",\"rounds\":" + std::to_string(rounds) +
             ",\"min_ms\":" + json_number(st.GetMinReplyTime()) + ",\"avg_ms\":" + json_number(st.GetAvgReplyTime()) +
             ",\"max_ms\":" + json_number(st.GetMaxReplyTime()) + "}";
    } else {
      std::printf("latency (%u rounds): %s\n\tmin %.3f ms, avg %.3f ms, max %.3f ms\n", rounds,
                  Conn_ServerPingStatus::PingResultAsString(r), st.GetMinReplyTime(), st.GetAvgReplyTime(),
                  st.GetMaxReplyTime());
    }
  };
  auto downloadReport = [&](Conn_PingResult r) {
    if (json) {
      out += ",\"download\":{\"result\":" + std::to_string(r) + ",\"bytes\":" + std::to_string(st.GetDataSize()) +
             ",\"seconds\":" + json_number(st.GetReplyTime()) +
             ",\"mbit_per_s\":" + json_number(mbit(st.GetDataSize(), st.GetReplyTime())) + "}";
    } else {
      std::printf("download: %s\n\t%u bytes in %.6f s, %.1f Mbit/s\n", Conn_ServerPingStatus::PingResultAsString(r),
                  st.GetDataSize(), st.GetReplyTime(), mbit(st.GetDataSize(), st.GetReplyTime()));
    }
  };
  auto uploadReport = [&](Conn_PingResult r) {
    if (json) {
      out += ",\"upload\":{\"result\":" + std::to_string(r) + ",\"bytes\":" + std::to_string(st.GetUploadDataSize()) +
             ",\"seconds\":" + json_number(st.GetUploadReplyTime()) +
             ",\"mbit_per_s\":" + json_number(mbit(st.GetUploadDataSize(), st.GetUploadReplyTime())) + "}";
    } else {
      std::printf("upload: %s\n\t%u bytes in %.6f s, %.1f Mbit/s\n", Conn_ServerPingStatus::PingResultAsString(r),
                  st.GetUploadDataSize(), st.GetUploadReplyTime(),
                  mbit(st.GetUploadDataSize(), st.GetUploadReplyTime()));
    }
  };
  auto note = [&](Conn_PingResult r) {
    if (exitCode == 0 && r != PING_SUCCEEDED) exitCode = r;
  };

  if (pr == PING_SUCCEEDED) {
    if (transaction || upload >= 0) {
      Conn_PingTransactionParams p;
      if (upload >= 0) p.tests |= BANDWIDTH_TRANSACTION_UPLOAD, p.upload_expected_bandwidth = static_cast<unsigned>(upload);
      if (transaction && download >= 0)
        p.tests |= BANDWIDTH_TRANSACTION_DOWNLOAD, p.download_expected_bandwidth = static_cast<unsigned>(download);
      if (transaction && latency >= 0)
        p.tests |= BANDWIDTH_TRANSACTION_LATENCY, p.latency_num_tests = static_cast<unsigned>(latency);
      g_rounds = p.latency_num_tests;
      p.latency_callback = progress;
      if (g_progress) std::fprintf(stderr, "  running the bandwidth transaction...\n");
      Conn_PingResult r = client.CheckBandwidthTransaction(RWCString(host.c_str()), port, p, st, mode, props);
      note(r);
      if (p.tests & BANDWIDTH_TRANSACTION_UPLOAD) uploadReport(r);
      if (p.tests & BANDWIDTH_TRANSACTION_DOWNLOAD) downloadReport(r);
      if (p.tests & BANDWIDTH_TRANSACTION_LATENCY) latencyReport(r, p.latency_num_tests);
    }
    if (sockets > 1) {
      unsigned int expected = download >= 0 ? static_cast<unsigned>(download) : 8388608u;
      if (g_progress) std::fprintf(stderr, "  running the download test over %ld sockets...\n", sockets);
      Conn_PingResult r = client.CheckBandwidthMultiSocket(RWCString(host.c_str()), port, expected,
                                                           static_cast<int>(sockets), st, mode, props);
      note(r);
      downloadReport(r);
    } else if (!transaction && download >= 0) {
      if (g_progress) std::fprintf(stderr, "  running the download test...\n");
      Conn_PingResult r =
          client.CheckBandwidth(RWCString(host.c_str()), port, static_cast<unsigned>(download), st, mode, props);
      note(r);
      downloadReport(r);
    }
    if (!transaction && latency >= 0) {
      g_rounds = static_cast<unsigned>(latency);
      Conn_PingResult r = client.CheckLatency(RWCString(host.c_str()), port, g_rounds, st, progress, mode, props);
      note(r);
      latencyReport(r, g_rounds);
    }
  }
  if (json) std::printf("%s,\"exit\":%d}\n", out.c_str(), exitCode);
  return exitCode;
}
