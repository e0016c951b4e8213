/*
 * Answers the test requests of a connected peer: identity, stored data, bandwidth, latency, a held
 * wait, and a transaction that mixes several tests. The handler set by Register runs Serve, which
 * loops over the requests of one connection, reads the type and passes the open request form to
 * the matching method. A method returns true only when its reply was fully sent, and the first
 * false ends the loop. The downloads share one zero-filled block that is built on first use, and
 * uploads on different connections share one count of bytes in flight. The limits bound sizes,
 * rounds, sockets and times, and are checked before the work they bound begins.
 */
#include "Conn/Conn_PingService.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "Bsl/Bsl_System.h"
#include "Conn/Conn_ElementNames.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_iHandleStream.h"
#include "Conn/Conn_oHandleStream.h"

#define CONN_SRC "src/Conn/Conn_PingService"
#include "Conn/Conn_Log.h"
#include "Conn/Conn_Pipe.h"

namespace {

// Serve opens each request form under the first name, and each reply form, including those on part
// sockets, is opened under the second.
const char* const kRequest = "PING_REQ";
const char* const kResponse = "PING_RES";

// Sets the read time-out of a session by splitting milliseconds into seconds and microseconds:
// 2500 becomes 2 s and 500000 us. Zero or a negative value removes the time-out, so reads may then
// wait without end. A session without an input stream is left as it is.
void set_timeout_ms(Conn_RealSession& s, int ms) {
  Conn_iHandleStream* in = s.GetInputStream();
  if (!in) return;
  if (ms <= 0) in->UnsetTimeOut();
  else in->SetTimeOut(ms / 1000, (ms % 1000) * 1000);
}

// The local clock as "day/month/year hour:minute:second.millisecond".
std::string server_time_text() {
  Bsl_WallTime now = Bsl_Clock::Now();
  struct tm t;
  time_t sec = static_cast<time_t>(now.seconds);
  // The reentrant form fills the local struct, so connections served at the same time do not share
  // a result buffer.
  localtime_r(&sec, &t);
  char text[64];
  // The month counts from 0 and the year from 1900, hence the two additions. The fields are not
  // zero-padded, so the last one is a count of milliseconds and not a decimal fraction: 7 ms after
  // 9:05:03 prints as "9:5:3.7".
  std::snprintf(text, sizeof text, "%d/%d/%d %d:%d:%d.%d", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900, t.tm_hour,
                t.tm_min, t.tm_sec, static_cast<int>(now.microseconds / 1000));
  return text;
}

// Accepts text only if it is a decimal number as a whole. On false, value may already have been
// overwritten, so callers must test the result before they use it.
bool parse_unsigned(const std::string& text, unsigned long long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoull reports overflow only through errno and never clears it, so an old error would
  // otherwise reject a good number.
  errno = 0;
  value = std::strtoull(text.c_str(), &end, 10);
  // An end pointer short of the terminator means trailing characters, as in "12x". The minus sign
  // needs its own test because strtoull takes "-1" and wraps it to the largest value without an
  // error. That test looks at the first character only, so the text must come in trimmed.
  return errno == 0 && end && *end == '\0' && text[0] != '-';
}

// Cuts blanks at both ends and keeps those inside: for " a b " the first kept index is 1 and the
// last is 3, so 3 characters are copied. Text made only of blanks gives an empty string.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Reads in binary mode so that the bytes arrive unchanged. If the file cannot be opened, the
// target keeps its former content; an empty file succeeds and empties the target.
bool read_whole_file(const std::string& path, std::string& into) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  into = ss.str();
  return true;
}

}  // namespace

// The name is looked up first because the address is resolved from it.
Conn_PingService::Conn_PingService() {
  identity.hostName = LocalHostName();
  identity.hostIP = LocalHostIP(identity.hostName);
}

// Only the empty host fields are filled in. A given name without an address is resolved as it
// stands, so the address then belongs to that name.
Conn_PingService::Conn_PingService(const Identity& id, const Limits& l) : identity(id), limits(l) {
  if (identity.hostName.empty()) identity.hostName = LocalHostName();
  if (identity.hostIP.empty()) identity.hostIP = LocalHostIP(identity.hostName);
}

std::string Conn_PingService::LocalHostName() {
  char name[256] = {0};
  // The size passed is one less than the buffer, so the last byte stays zero and the name is
  // terminated even when it is cut short. A failed call or an empty name falls back to
  // "localhost".
  if (gethostname(name, sizeof name - 1) != 0 || !name[0]) return "localhost";
  return name;
}

// Resolves the name to its first IPv4 address in dotted form. The loopback address set at the
// start stays in place when the lookup or the conversion fails, so the result is never empty.
std::string Conn_PingService::LocalHostIP(const std::string& hostName) {
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  std::string ip = "127.0.0.1";
  if (getaddrinfo(hostName.c_str(), nullptr, &hints, &res) == 0 && res) {
    char text[INET_ADDRSTRLEN];
    const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    if (inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) ip = text;
  }
  // The resolver allocates the list, and it is released only after the address has been copied out
  // as text.
  if (res) freeaddrinfo(res);
  return ip;
}

// Reads key=value lines into the identity and the limits, returning 0 on success or -1 with the
// error text set. Values are applied as they are read, so those before a failing line stay in
// force. A repeated key takes its last value, and unknown keys are ignored.
int Conn_PingService::LoadSettings(const char* path, std::string& error) {
  std::ifstream f(path ? path : "");
  if (!f) {
    error = std::string("cannot read ") + (path ? path : "");
    return -1;
  }
  std::string line;
  int lineNo = 0;
  while (std::getline(f, line)) {
    ++lineNo;
    line = trim(line);
    // Section headers are skipped like comments, so a key means the same under any section.
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
    // The split is at the first equals sign, so a value may contain more of them: "issuer = CN=x"
    // gives the value "CN=x".
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    unsigned long long n = 0;
    // Parses the value into n and checks it against the largest number the target field may take,
    // so the casts below lose nothing. It sets the error text itself, and its callers only have to
    // return.
    auto number = [&](unsigned long long max) {
      if (parse_unsigned(value, n) && n <= max) return true;
      error = "line " + std::to_string(lineNo) + ": bad value for " + key;
      return false;
    };
    if (key == "grid_name") identity.gridName = value;
    else if (key == "host_name") identity.hostName = value;
    else if (key == "host_ip") identity.hostIP = value;
    else if (key == "fir_ae") identity.firAE = value;
    else if (key == "issuer") identity.issuer = value;
    else if (key == "string_data") identity.stringData = value;
    else if (key == "certificate_file" || key == "binary_data_file") {
      // Both file keys name a path, and the field receives the content of that file, not the path.
      std::string& into = key == "certificate_file" ? identity.certificate : identity.binaryData;
      if (!read_whole_file(value, into)) {
        error = "line " + std::to_string(lineNo) + ": cannot read " + value;
        return -1;
      }
    } else if (key == "max_download_bytes") {
      if (!number(0xFFFFFFFFull)) return -1;
      limits.maxDownloadBytes = static_cast<unsigned int>(n);
    } else if (key == "max_upload_bytes") {
      if (!number(52441300)) return -1;
      limits.maxUploadBytes = static_cast<unsigned int>(n);
    } else if (key == "max_latency_rounds") {
      if (!number(0xFFFFFFFFull)) return -1;
      limits.maxLatencyRounds = static_cast<unsigned int>(n);
    } else if (key == "max_wait_ms") {
      // The millisecond fields are signed, so their bound is the largest positive int. Zero is
      // accepted and means no read time-out in set_timeout_ms.
      if (!number(0x7FFFFFFF)) return -1;
      limits.maxWaitMs = static_cast<int>(n);
    } else if (key == "max_sockets") {
      if (!number(0xFFFFFFFFull)) return -1;
      limits.maxSockets = static_cast<unsigned int>(n);
    } else if (key == "idle_timeout_ms") {
      if (!number(0x7FFFFFFF)) return -1;
      limits.idleTimeoutMs = static_cast<int>(n);
    }
  }
  return 0;
}

void Conn_PingService::Register(Conn_Service& service) {
  // The handler keeps a plain pointer to this object, which must therefore live for as long as the
  // service can call it.
  service.RegisterHandler("PING_SERVICE",
                          [this](Conn_RealSession& s, const Conn_ServiceConnection& c) { Serve(s, c); });
}

void Conn_PingService::set_idle_timeout(Conn_RealSession& s) {
  set_timeout_ms(s, limits.idleTimeoutMs);
  // A client that stops reading is bounded the same way: a send that makes
  // no progress for the idle time-out fails.
  int fd = static_cast<int>(Conn_VoidToHandle(s.getACEHandle()));
  // With an idle time-out of zero or less the send time-out is not touched, so a value set earlier
  // on the socket stays.
  if (fd >= 0 && limits.idleTimeoutMs > 0) {
    timeval tv{limits.idleTimeoutMs / 1000, (limits.idleTimeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
}

// Logs and counts a request above a bound. It returns false in every case, so a method that
// returns bool can refuse and fail in one statement.
bool Conn_PingService::refuse(const char* peer, const char* what, unsigned long long value,
                              unsigned long long bound) {
  CONN_LOG(3, "Conn_PingService::refuse", "Ping service: %s %llu from %s is above the bound %llu, connection closed",
           what, value, peer, bound);
  ++counters.refused;
  return false;
}

// Serves requests one after another until the client leaves, a request is refused or a reply
// fails. No error reply is sent; returning is what ends the service of the connection.
void Conn_PingService::Serve(Conn_RealSession& s, const Conn_ServiceConnection& connection) {
  static const char* F = "Conn_PingService::Serve";
  const char* peer = connection.peerIP.c_str();
  for (;;) {
    // Set again on each pass because a wait request replaces the read time-out with the maximum
    // wait, which would otherwise apply to the next request too.
    set_idle_timeout(s);
    int st = -1;
    Conn_Form request(&s, CONN_INPUT, kRequest, st);
    if (st != 0) return;   // the client is gone
    unsigned int type = 0;
    if (request.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, type) != 0) {
      CONN_LOG(3, F, "Ping service: request from %s without a request type, connection closed", peer);
      return;
    }
    // Counted once the type is known, so a request of an unserved type adds to both the request
    // and the refused counter.
    ++counters.requests;
    CONN_LOG(7, F, "Ping service: request type %u from %s", type, peer);
    bool ok = false;
    switch (type) {
      case 1: ok = identity_reply(s, request); break;
      case 2: ok = data_reply(s, request, false); break;
      case 3: ok = data_reply(s, request, true); break;
      case 4:
      case 9: ok = download(s, request, nullptr, true); break;
      case 5: {
        unsigned int rounds = 0;
        if (request.GetReader()->ReadU32Value(Conn_ElementConn_PingLatencyNumTests, rounds) != 0) return;
        if (rounds > limits.maxLatencyRounds) {
          refuse(peer, "latency rounds", rounds, limits.maxLatencyRounds);
          return;
        }
        // The request is read to its end before latency starts, because the rounds are raw bytes
        // taken from the same input stream and not form elements.
        if (request.GetReader()->ReadFormToEnd() != 0) return;
        int rs = -1;
        Conn_Form response(&s, CONN_OUTPUT, kResponse, rs);
        ok = rs == 0 && latency(s, response, rounds, peer) && response.FlushFormAndEndForm() == 0;
        break;
      }
      case 6: {
        unsigned int rounds = 0;
        // The round count comes ahead of the expected bandwidth in the request, so it is read
        // before download takes over the reader.
        if (request.GetReader()->ReadU32Value(Conn_ElementConn_PingLatencyNumTests, rounds) != 0) return;
        if (rounds > limits.maxLatencyRounds) {
          refuse(peer, "latency rounds", rounds, limits.maxLatencyRounds);
          return;
        }
        int rs = -1;
        Conn_Form response(&s, CONN_OUTPUT, kResponse, rs);
        // Both tests write into one response. Download gets it as a borrowed form and leaves it
        // open, latency adds its part, and the response is ended here once.
        ok = rs == 0 && download(s, request, &response, true) && latency(s, response, rounds, peer) &&
             response.FlushFormAndEndForm() == 0;
        break;
      }
      case 7: ok = wait(s, request); break;
      case 8: ok = transaction(s, request, peer); break;
      case 10: ok = multi_download(s, request, connection, peer); break;
      default:
        CONN_LOG(3, F, "Ping service: request type %u from %s is not served, connection closed", type, peer);
        ++counters.refused;
        return;
    }
    if (!ok) return;
  }
}

bool Conn_PingService::identity_reply(Conn_RealSession& s, Conn_Form& request) {
  unsigned int withCertificate = 0;
  Conn_AppReader* r = request.GetReader();
  // The certificate flag is optional and counts as 0 when absent. Only the value 1 adds the
  // certificate to the reply.
  if (r->ReadU32ValueWithDefault(Conn_ElementConn_PingRequestCertificate, withCertificate, 0) != 0) return false;
  if (r->ReadFormToEnd() != 0) return false;
  int st = -1;
  Conn_Form response(&s, CONN_OUTPUT, kResponse, st);
  if (st != 0) return false;
  Conn_AppWriter* w = response.GetWriter();
  char* conn = Conn_RealSession::GetMyConnVersion().ToString();
  char* general = Conn_RealSession::GetMyGeneralVersion().ToString();
  bool ok = w->WriteStringValue(Conn_ElementConn_Conn_Version, conn, CONN_DATA_DONT_OWN, 0) == 0 &&
            w->WriteStringValue(Conn_ElementConn_General_Version, general, CONN_DATA_DONT_OWN, 0) == 0 &&
            w->WriteStringValue(Conn_ElementConn_Ping_GridName, identity.gridName.c_str(), CONN_DATA_DONT_OWN, 0) == 0 &&
            w->WriteStringValue(Conn_ElementConn_Ping_HostName, identity.hostName.c_str(), CONN_DATA_DONT_OWN, 0) == 0 &&
            w->WriteStringValue(Conn_ElementConn_Ping_HostIP, identity.hostIP.c_str(), CONN_DATA_DONT_OWN, 0) == 0 &&
            w->WriteStringValue(Conn_ElementConn_Ping_FIRAE, identity.firAE.c_str(), CONN_DATA_DONT_OWN, 0) == 0 &&
            w->WriteStringValue(Conn_ElementConn_Ping_Issuer, identity.issuer.c_str(), CONN_DATA_DONT_OWN, 0) == 0;
  if (ok && withCertificate == 1)
    ok = w->WriteStringValue(Conn_ElementConn_Certificate, identity.certificate.c_str(), CONN_DATA_DONT_OWN, 0) == 0;
  // The version strings are arrays owned by this method. The writes above are joined into one
  // result instead of returning early, so both are released on failure too.
  delete[] conn;
  delete[] general;
  return ok && response.FlushFormAndEndForm() == 0;
}

bool Conn_PingService::data_reply(Conn_RealSession& s, Conn_Form& request, bool binary) {
  if (request.GetReader()->ReadFormToEnd() != 0) return false;
  int st = -1;
  Conn_Form response(&s, CONN_OUTPUT, kResponse, st);
  if (st != 0) return false;
  Conn_AppWriter* w = response.GetWriter();
  int rc = binary ? w->WriteBinaryValue(Conn_ElementConn_PingGenericBinaryData,
                                        const_cast<char*>(identity.binaryData.data()), identity.binaryData.size(),
                                        CONN_DATA_DONT_OWN, 0)
                  : w->WriteStringValue(Conn_ElementConn_PingGenericStringData, identity.stringData.c_str(),
                                        CONN_DATA_DONT_OWN, 0);
  return rc == 0 && response.FlushFormAndEndForm() == 0;
}

// Turns the expected bandwidth into a payload size of one eighth: 80,000,000 gives 10,000,000
// bytes. A size above the bound is cut down to it and logged, not refused, unlike an upload.
unsigned int Conn_PingService::download_size(unsigned int expected, const char* peer) {
  unsigned int size = expected / 8;
  if (size > limits.maxDownloadBytes) {
    CONN_LOG(4, "Conn_PingService::download_size",
             "Ping service: download of %u bytes asked by %s, answered with the bound %u", size, peer,
             limits.maxDownloadBytes);
    size = limits.maxDownloadBytes;
  }
  // The payload block was sized by the bound of the first download; a
  // bound raised since is not served beyond the block.
  payload();
  // The block size is known only after the payload call above. If the allocation failed it is 0,
  // and the caller then stops on the null block.
  if (size > zerosSize) size = static_cast<unsigned int>(zerosSize);
  return size;
}

// Request types 4, 6 and 9, and the download sub-test of a transaction
// (`endRequest` false: the request continues).
bool Conn_PingService::download(Conn_RealSession& s, Conn_Form& request, Conn_Form* response, bool endRequest) {
  std::unique_ptr<Conn_Form> own;
  if (!response) {
    int st = -1;
    own.reset(new Conn_Form(&s, CONN_OUTPUT, kResponse, st));
    if (st != 0) return false;
    response = own.get();
  }
  Conn_AppWriter* w = response->GetWriter();
  // The first mark is flushed before the expected bandwidth is read. A client that waits for the
  // mark before sending that value would otherwise leave both sides waiting for each other.
  if (w->WriteLongValue(Conn_ElementConn_PingBandwidthInitData, 1, 0) != 0 || response->FlushForm() != 0)
    return false;
  unsigned int expected = 0;
  Conn_AppReader* r = request.GetReader();
  if (r->ReadU32Value(Conn_ElementConn_PingBandwidthSendData, expected) != 0) return false;
  // A window size, when sent, follows the expected bandwidth and is read
  // with the rest of the request.
  if (endRequest && r->ReadFormToEnd() != 0) return false;
  unsigned int size = download_size(expected, s.GetPeerIP() ? s.GetPeerIP() : "[unknown]");
  char* block = const_cast<char*>(payload());
  if (!block) return false;
  if (w->WriteBinaryValue(Conn_ElementConn_PingBandwidthBigData, block, size, CONN_DATA_ASSIGN, 0) != 0)
    return false;
  counters.bytesSent += size;
  // A form created here is also ended here. A borrowed one is only flushed, since its owner has
  // more to write or ends it itself.
  if (own) return own->FlushFormAndEndForm() == 0;
  return response->FlushForm() == 0;
}

// Returns the shared zero block, built exactly once even when several connections ask together. A
// failed allocation is not retried: later calls return null as well.
const char* Conn_PingService::payload() {
  std::call_once(zerosOnce, [this] {
    // No request can ask for more than an eighth of the largest expected
    // bandwidth, whatever the bound.
    const size_t size = std::min<size_t>(limits.maxDownloadBytes, 0xFFFFFFFFu / 8);
    // The extra byte keeps the request above zero bytes when the bound is 0, so a null result
    // means a failed allocation.
    zeros.reset(static_cast<char*>(std::calloc(size + 1, 1)));
    zerosSize = zeros ? size : 0;
  });
  return zeros.get();
}

// Request type 10: the request names the socket count; InitData on the
// main socket; the expected bandwidth; then every socket sends its share
// of the payload at the same time.
bool Conn_PingService::multi_download(Conn_RealSession& s, Conn_Form& request,
                                      const Conn_ServiceConnection& connection, const char* peer) {
  static const char* F = "Conn_PingService::multi_download";
  Conn_AppReader* r = request.GetReader();
  unsigned int total = 0;
  if (r->ReadU32Value(Conn_ElementConn_TotalNumberOfSockets, total) != 0) return false;
  // The parts list holds the additional sockets only, so the main one is added. The client's total
  // must equal this count exactly.
  const unsigned long long sockets = connection.parts.size() + 1;
  if (total < 1 || total > limits.maxSockets || total != sockets) {
    CONN_LOG(3, F,
             "Ping service: multi-socket download of %u sockets from %s on a connection of %llu sockets (at most %u), "
             "connection closed",
             total, peer, sockets, limits.maxSockets);
    ++counters.refused;
    // The rest of the request is not waited for: the connection closes now.
    set_timeout_ms(s, 1);
    return false;
  }
  // Serve sets the time-outs of the main socket only. The parts need their own, or a stalled part
  // could hold up the join below.
  for (Conn_RealSession* p : connection.parts) set_idle_timeout(*p);
  int st = -1;
  Conn_Form response(&s, CONN_OUTPUT, kResponse, st);
  if (st != 0 || response.GetWriter()->WriteLongValue(Conn_ElementConn_PingBandwidthInitData, 1, 0) != 0 ||
      response.FlushForm() != 0)
    return false;
  unsigned int expected = 0;
  if (r->ReadU32Value(Conn_ElementConn_PingBandwidthSendData, expected) != 0 || r->ReadFormToEnd() != 0) return false;
  unsigned int size = download_size(expected, peer);
  char* block = const_cast<char*>(payload());
  if (!block) return false;
  const unsigned long long share = size / sockets;
  // The main socket carries the remainder of the division, so the shares add up to the full size:
  // 1000 bytes over 3 sockets are 333 for each part and 334 here.
  const unsigned long long mainShare = size - share * (sockets - 1);
  // Each thread writes only its own int, so no lock is needed. The initial -1 counts as failure
  // until a sender reports success.
  std::vector<int> results(connection.parts.size(), -1);
  std::vector<std::thread> senders;
  senders.reserve(connection.parts.size());
  for (size_t k = 0; k < connection.parts.size(); ++k) {
    Conn_RealSession* p = connection.parts[k];
    senders.emplace_back([p, block, share, &results, k] {
      int ps = -1;
      Conn_Form part(p, CONN_OUTPUT, kResponse, ps);
      results[k] = ps == 0 &&
                           part.GetWriter()->WriteBinaryValue(Conn_ElementConn_PingBandwidthBigData, block, share,
                                                              CONN_DATA_ASSIGN, 0) == 0 &&
                           part.FlushFormAndEndForm() == 0
                       ? 0
                       : -1;
    });
  }
  bool ok = response.GetWriter()->WriteBinaryValue(Conn_ElementConn_PingBandwidthBigData, block, mainShare,
                                                   CONN_DATA_ASSIGN, 0) == 0 &&
            response.FlushFormAndEndForm() == 0;
  // The threads use the results vector of this call, so all of them are joined before it is read
  // and before the method returns, even if the main socket has failed.
  for (std::thread& t : senders) t.join();
  for (size_t k = 0; k < results.size(); ++k) {
    if (results[k] != 0) {
      CONN_LOG(4, F, "Ping service: part socket %zu of the multi-socket download of %s failed", k + 1, peer);
      ok = false;
    }
  }
  // The total is added only when every socket sent its share; a partial download adds nothing.
  if (ok) counters.bytesSent += size;
  return ok;
}

// From the ready indication to the server time; the caller ends the response.
bool Conn_PingService::latency(Conn_RealSession& s, Conn_Form& response, unsigned int rounds, const char* peer) {
  Conn_AppWriter* w = response.GetWriter();
  // The ready mark is flushed before the rounds, since these write to the output stream directly
  // and the mark has to go out ahead of them.
  if (w->WriteLongValue(Conn_ElementConn_PingLatencyServerReady, 1, 0) != 0 || response.FlushForm() != 0)
    return false;
  Conn_iHandleStream* in = s.GetInputStream();
  Conn_oHandleStream* out = s.GetOutputStream();
  if (!in || !out) return false;
  for (unsigned int i = 0; i < rounds; ++i) {
    unsigned char round[4];
    // Each round reads four bytes and sends the same four back. The flush in every round matters:
    // an echo left in a buffer would keep a client waiting that sends its next round only after
    // the answer.
    if (in->Read(round, sizeof round) != 0 || out->Write(round, sizeof round, CONN_DATA_ASSIGN, nullptr) != 0 ||
        out->Flush() != 0) {
      CONN_LOG(4, "Conn_PingService::latency", "Ping service: latency round %u of %u with %s failed", i, rounds,
               peer);
      return false;
    }
  }
  std::string now = server_time_text();
  // The time is written but not flushed, so the caller must flush or end the response.
  return w->WriteStringValue(Conn_ElementConn_PingLatencyServerTime, now.c_str(), CONN_DATA_DONT_OWN, 0) == 0;
}

// Sends a complete reply first and then holds until the client ends its request. The inner block
// closes the response form before the wait begins.
bool Conn_PingService::wait(Conn_RealSession& s, Conn_Form& request) {
  {
    int st = -1;
    Conn_Form response(&s, CONN_OUTPUT, kResponse, st);
    if (st != 0 || response.GetWriter()->WriteLongValue(Conn_ElementConn_PingLatencyServerReady, 1, 0) != 0 ||
        response.FlushFormAndEndForm() != 0)
      return false;
  }
  // The idle time-out would cut the wait short, so the maximum wait replaces it until Serve sets
  // the idle value again.
  set_timeout_ms(s, limits.maxWaitMs);
  if (request.GetReader()->ReadFormToEnd() != 0) {
    CONN_LOG(5, "Conn_PingService::wait", "Ping service: wait request of %s ended by the maximum wait or a close",
             s.GetPeerIP() ? s.GetPeerIP() : "[unknown]");
    return false;
  }
  return true;
}

bool Conn_PingService::upload(Conn_RealSession& s, Conn_Form& request, Conn_Form& response, const char* peer) {
  (void)s;
  unsigned int size = 0;
  if (request.GetReader()->ReadU32Value(Conn_ElementConn_PingBandwidthSendData, size) != 0) return false;
  if (size > limits.maxUploadBytes) return refuse(peer, "upload size", size, limits.maxUploadBytes);
  // The size is reserved first and checked afterwards, so two uploads cannot both pass on the same
  // old total. With a bound of 100 and two uploads of 60, the first sees 0 and passes, while the
  // second sees 60, reaches 120 and is refused.
  unsigned long long before = uploadInFlight.fetch_add(size);
  struct Release {
    std::atomic<unsigned long long>& n;
    unsigned int size;
    // The destructor gives the reservation back on every way out, including the refusal just below
    // and a failed read.
    ~Release() { n.fetch_sub(size); }
  } release{uploadInFlight, size};
  if (before + size > limits.maxUploadBytesInFlight)
    return refuse(peer, "upload size (all connections)", before + size, limits.maxUploadBytesInFlight);
  // malloc may return null for zero bytes, which would look like a failed allocation, so an empty
  // upload still gets one byte.
  std::unique_ptr<char, void (*)(void*)> buffer(static_cast<char*>(std::malloc(size ? size : 1)), std::free);
  if (!buffer) return false;
  Conn_AppWriter* w = response.GetWriter();
  // The size is echoed only after the bounds are checked and the buffer exists, so the client gets
  // this answer when there is room for its data.
  if (w->WriteLongValue(Conn_ElementConn_PingBandwidthSendData, size, 0) != 0 || response.FlushForm() != 0)
    return false;
  unsigned long long got = 0;
  if (request.GetReader()->ReadBinaryValueIntoBuff(Conn_ElementConn_PingBandwidthUploadDataBuffer, buffer.get(), got,
                                                   size) != 0) {
    CONN_LOG(3, "Conn_PingService::upload", "Ping service: upload of %s is not the announced %u bytes, connection closed",
             peer, size);
    ++counters.refused;
    return false;
  }
  return w->WriteLongValue(Conn_ElementConn_PingBandwidthUploadDataReadSize, static_cast<unsigned int>(got), 0) == 0 &&
         response.FlushForm() == 0;
}

// Runs sub-tests in the order the client names them, all within one request and one response form.
// Sub-test 0 closes both forms and is the only way to succeed.
bool Conn_PingService::transaction(Conn_RealSession& s, Conn_Form& request, const char* peer) {
  int st = -1;
  Conn_Form response(&s, CONN_OUTPUT, kResponse, st);
  // The response is opened and flushed before the first sub-test is read, so the client can see it
  // begin before it names a test.
  if (st != 0 || response.FlushForm() != 0) return false;
  Conn_AppReader* r = request.GetReader();
  for (;;) {
    unsigned int test = 0;
    if (r->ReadU32Value(Conn_ElementConn_PingBandwidthTransactionTests, test) != 0) return false;
    switch (test) {
      case 0:
        return r->ReadFormToEnd() == 0 && response.FlushFormAndEndForm() == 0;
      case 4:
        if (!upload(s, request, response, peer)) return false;
        break;
      case 1:
        // Passing false leaves the request open, because the number of the next sub-test follows
        // in the same form.
        if (!download(s, request, &response, false)) return false;
        break;
      case 2: {
        unsigned int rounds = 0;
        if (r->ReadU32Value(Conn_ElementConn_PingLatencyNumTests, rounds) != 0) return false;
        if (rounds > limits.maxLatencyRounds) return refuse(peer, "latency rounds", rounds, limits.maxLatencyRounds);
        // Latency leaves the server time unflushed, so it is flushed here; upload and download
        // flush their own results.
        if (!latency(s, response, rounds, peer) || response.FlushForm() != 0) return false;
        break;
      }
      default:
        CONN_LOG(3, "Conn_PingService::transaction", "Ping service: sub-test %u from %s is not served, connection closed",
                 test, peer);
        ++counters.refused;
        return false;
    }
  }
}
