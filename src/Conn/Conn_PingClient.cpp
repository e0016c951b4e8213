/*
 * Measures a server through its ping service: reachability, latency and bandwidth; it also fetches
 * extra data and holds connections open. An operation builds a connector from a host and port or
 * from a token, runs a private worker on it and releases it. The worker sends a request form whose
 * type number selects the test, then reads the response form. Ping and test results go into a
 * status, which table_start merges with the server's entry in a static, mutex-guarded table and
 * table_end stores back. The combined tests run several workers over one connection.
 */
#include "Conn/Conn_PingClient.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

#include "Bsl/Bsl_System.h"
#include "Conn/Conn_Connector.h"
#include "Conn/Conn_ElementNames.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_MultiConnectorT.h"
#include "Conn/Conn_MultiForm.h"
#include "Conn/Conn_Pipe.h"
#include "Conn/Conn_iHandleStream.h"
#include "Conn/Conn_oHandleStream.h"
#include "Conn/Conn_TokenConnector.h"

#define CONN_SRC "src/Conn/Conn_PingClient"
#include "Conn/Conn_Log.h"

// Guards the table below, which all clients in the process share.
Mutex Conn_PingClient::m_mutex;
// Holds the last status for each access string. The entry is missing while a test on that server
// runs, because table_start takes it out and table_end puts it back.
Bsl_ValHashMap<RWCString, Conn_ServerPingStatus, Bsl_DefaultHash<RWCString>> Conn_PingClient::m_server_ping_status_map(
    17);

namespace {

const char* const kService = "PING_SERVICE";
const char* const kConnectCommand = "CONNECT_";
const char* const kRequest = "PING_REQ";
const char* const kResponse = "PING_RES";
const char* const kSubApp = "ping";

// These formats take the access string as their one argument, not the bare host name.
const char* const kConnectorMsg = "Ping Client failed to create a connector on server <%s>.\n";
const char* const kConnectMsg = "Ping Client failed to connect to server <%s>.\n";
const char* const kSendMsg = "Failed to connect to Ping service for server <%s>\n";
const char* const kReadMsg = "Failed to read ping response from server <%s>\n";

// Turns bits per second into units of 1048576 bits: 10485760 bits in 2 seconds are 5242880 per
// second, logged as 5 Mbps.
const double kMegabit = 1.0 / 1048576.0;

// Process-wide like the time-out below, and atomic because tests on other threads read it while it
// is set.
std::atomic<int> g_round_pause_ms{100};
std::atomic<int> g_transaction_timeout_ms{5000};

// The registration is a side effect of initializing this constant at program start.
const bool g_legend_registered = Bsl_Legend::GetInstance()->Register(
    "enum Conn_BandwidthTransactionTests { BANDWIDTH_TRANSACTION_NONE = 0x0, BANDWIDTH_TRANSACTION_DOWNLOAD = 0x1, "
    "BANDWIDTH_TRANSACTION_LATENCY = 0x2, BANDWIDTH_TRANSACTION_UPLOAD = 0x4 };");

// Microseconds of the monotonic clock.
inline uint64_t now_us() { return Bsl_Timer::getCurrentTimeMicro(); }

// A clock reading earlier than the start gives 0; the unsigned subtraction would otherwise wrap to
// a huge time. From 1500000 to 1502500 microseconds it gives 2.5.
inline double elapsed_ms(uint64_t start, uint64_t end) {
  return end >= start ? static_cast<double>(end - start) / 1000.0 : 0.0;
}

// A duration in seconds as stored in a status: never negative.
inline double stored_seconds(double seconds) { return Bsl_Clock::WrapDayDifference(seconds); }

// Disconnects (when connected) and deletes the operation's connector.
void release(Conn_Connector* connector) {
  // Null is accepted, so the public calls can release whatever the factory returned, after the
  // worker has reported the missing connector.
  if (!connector) return;
  if (connector->IsConnected()) connector->DisConnect();
  delete connector;
}

// A connector in one-time mode makes one connect attempt instead of the
// retry policy's three.
Conn_Connector* one_time(Conn_Connector* c, bool oneTime) {
  // Null passes through unchanged; the workers or their callers report it.
  if (c && oneTime) c->SetOneTimeConnection();
  return c;
}

Conn_Connector* connector_for(const RWCString& host, int port, const char* secure,
                              Bsl_TNLToken::Addtitional_Token_Properties properties, bool oneTime) {
  return one_time(conn_token_connector::make(host.data(), port, secure, kSubApp, properties, false, 1), oneTime);
}

Conn_Connector* connector_for(const Bsl_TNLToken& token, bool multiSocket, const char* subApp, bool oneTime) {
  return one_time(conn_token_connector::make(token, multiSocket, 0, subApp), oneTime);
}

// Reads one of the optional identity texts: an element the server does not
// send (an older server) reads "Not available".
// The status records which fields were absent, so that a caller can tell
// a missing field from one whose value is that text.
bool read_optional(Conn_Connector* c, Conn_AppReader* r, unsigned int name, RWCString& into, unsigned int& absent,
                   unsigned int field) {
  // Success clears the bit, because the status may carry it over from an earlier ping whose answer
  // lacked this field.
  if (r->ReadStringValue(name, into) == 0) {
    absent &= ~field;
    return true;
  }
  // Only CONN_ERR_NOT_FOUND counts as an absent element. Another error returns false and makes the
  // whole ping fail as a bad response.
  if (c->GetError() == CONN_ERR_NOT_FOUND) {
    into = RWCString("Not available");
    absent |= field;
    return true;
  }
  return false;
}

}  // namespace

Conn_PingClient::Conn_PingClient()
    : m_timeout_sec(0),
      m_timeout_usec(0),
      m_request_certificate(false),
      m_has_window_size(false),
      m_window_size(0),
      m_one_time(false) {
  (void)g_legend_registered;
}

// Both parts 0 mean that no time-out is set; apply_timeout then leaves the stream alone.
void Conn_PingClient::SetTimeOut(long seconds, long microseconds) {
  m_timeout_sec = static_cast<int>(seconds);
  m_timeout_usec = static_cast<int>(microseconds);
}

void Conn_PingClient::UnsetTimeOut() { m_timeout_sec = m_timeout_usec = 0; }

// A separate flag records that a size was given, so 0 is a setting too. Once set, the size applies
// to all later download tests of this client.
void Conn_PingClient::SetWindowSize(int size) {
  m_window_size = size;
  m_has_window_size = true;
}

void Conn_PingClient::AddCertificateRequest() { m_request_certificate = true; }

void Conn_PingClient::SetOneTimeConnection(bool oneTime) { m_one_time = oneTime; }

// A pause of 0 makes the latency rounds follow each other without sleeping.
void Conn_PingClient::SetLatencyRoundPauseMs(int ms) { g_round_pause_ms.store(ms < 0 ? 0 : ms); }

// The minimum is 1 ms, so that the transaction never sets a time-out of zero seconds and zero
// microseconds on its stream.
void Conn_PingClient::SetTransactionDefaultTimeOutMs(int ms) { g_transaction_timeout_ms.store(ms < 1 ? 1 : ms); }

// ==== access strings and the table ====

RWCString Conn_PingClient::get_access_string(const RWCString& host, int port) {
  // Host "node1" and port 1025 give "node1_1025". This text is the key of the status table as well
  // as the server's name in the log.
  char text[512];
  std::snprintf(text, sizeof text, "%s_%d", host.data(), port);
  CONN_LOG(5, "Conn_PingClient::get_access_string", "access string = <%s>", text);
  return RWCString(text);
}

RWCString Conn_PingClient::get_access_string(const Bsl_TNLToken& token) {
  // Without the flag a token is keyed by host and port, so it shares its table entry with calls
  // that name the same host and port. With the flag the key is the grid name plus the kind of
  // security, for example "g1_SECURED".
  if (!token.GetFlag())
    return get_access_string(token.GetNextHost(),
                             token.GetSecurityType() == Bsl_TNLToken::SEC_TYPE_PLAIN ? token.GetPlainPort()
                                                                                     : token.GetSecuredPort());
  char text[512];
  std::snprintf(text, sizeof text, "%s_%s", token.GetTargetGridName().data(),
                token.GetSecurityType() != Bsl_TNLToken::SEC_TYPE_PLAIN ? "SECURED" : "NOT_SECURED");
  CONN_LOG(5, "Conn_PingClient::get_access_string", "access string = <%s>", text);
  return RWCString(text);
}

double Conn_PingClient::GetTimeAsSecondsSinceMidnight() {
  return Bsl_Clock::SecondsSinceMidnight(Bsl_Clock::Now());
}

namespace {

// An operation made of several tests on this thread (a bandwidth
// transaction, the combined download and latency test). Its first test
// takes the server's stored status over, as every operation does; a later
// one finds there either what the earlier test stored, which the status
// holds already, or what another operation on the same server stored
// meanwhile, which would replace the results of the earlier tests (a
// successful transaction reporting another operation's upload size). So
// the later tests only take the entry out of the table.
thread_local int t_compoundDepth = 0;
// Tells whether the outermost compound operation on this thread has already passed its first
// table_start.
thread_local bool t_compoundTookHistory = false;

// Its lifetime marks the thread as being inside an operation of several tests. The depth count
// allows nesting, and only the outermost object resets the history flag.
struct CompoundOperation {
  CompoundOperation() {
    if (t_compoundDepth++ == 0) t_compoundTookHistory = false;
  }
  // Runs on each return path of the operation, so the depth cannot stay raised for the thread's
  // next test.
  ~CompoundOperation() { --t_compoundDepth; }
  // A copy would lower the depth a second time without having raised it.
  CompoundOperation(const CompoundOperation&) = delete;
  CompoundOperation& operator=(const CompoundOperation&) = delete;
};

}  // namespace

// Takes the server's entry out of the table and makes it the starting point of this test, so
// figures the test does not measure survive from earlier ones. Each call needs a table_end, or the
// history is lost.
void Conn_PingClient::table_start(const RWCString& access, Conn_ServerPingStatus& status) {
  {
    ThreadAPI_LockGuard guard(m_mutex);
    // In a transaction of upload and download, the upload test copies the stored entry. The
    // download test finds the flag set, only removes the entry, and keeps the upload figures
    // already in `status`.
    const bool takeHistory = t_compoundDepth == 0 || !t_compoundTookHistory;
    if (Conn_ServerPingStatus* stored = m_server_ping_status_map.find(access)) {
      // This replaces the whole status, so the results of the current test have to be written
      // after table_start.
      if (takeHistory) status = *stored;
      m_server_ping_status_map.remove(access);
    }
    // Set also when no entry was found: a later test must not take over one that another operation
    // stored in between.
    if (t_compoundDepth > 0) t_compoundTookHistory = true;
  }
  status.m_last_ping_time = RWTime();
  // Success is assumed here, and the workers write m_last_status only when something fails. A
  // worker that returns without touching it reports success.
  status.m_last_status = PING_SUCCEEDED;
}

// Another operation on the same server may have stored its own entry meanwhile. It is removed
// before the insert, so the operation that finishes last determines what the table holds.
void Conn_PingClient::table_end(const RWCString& access, const Conn_ServerPingStatus& status) {
  ThreadAPI_LockGuard guard(m_mutex);
  m_server_ping_status_map.remove(access);
  m_server_ping_status_map.insert(access, status);
}

// Returns false and leaves `status` alone when nothing is stored, which is also the case while a
// test on this server is running.
bool Conn_PingClient::GetServerPingStatus(const RWCString& host, int port, Conn_ServerPingStatus& status) {
  ThreadAPI_LockGuard guard(m_mutex);
  const Conn_ServerPingStatus* stored = m_server_ping_status_map.find(get_access_string(host, port));
  if (!stored) return false;
  // Copied under the lock, because the pointer refers to an entry that another thread could
  // remove.
  status = *stored;
  return true;
}

bool Conn_PingClient::GetServerPingStatus(const Bsl_TNLToken& token, Conn_ServerPingStatus& status) {
  ThreadAPI_LockGuard guard(m_mutex);
  const Conn_ServerPingStatus* stored = m_server_ping_status_map.find(get_access_string(token));
  if (!stored) return false;
  status = *stored;
  return true;
}

// The workers call this after connecting, so the client's time-out bounds reads from the server
// and not the connect itself.
void Conn_PingClient::apply_timeout(Conn_Connector* connector) const {
  if (m_timeout_sec == 0 && m_timeout_usec == 0) return;
  if (Conn_iHandleStream* in = connector->GetInputStream()) in->SetTimeOut(m_timeout_sec, m_timeout_usec);
}

// ==== plain ping ====

Conn_PingResult Conn_PingClient::PingServer(const RWCString& host, int port, Conn_ServerPingStatus& status,
                                            const char* secure, Properties properties) {
  Conn_Connector* c = connector_for(host, port, secure, properties, m_one_time);
  status.m_server_name = host;
  status.m_server_port = port;
  // A null connector is passed on as well: ping then records the failure in the status and in the
  // table.
  Conn_PingResult r = ping(c, get_access_string(host, port), status);
  release(c);
  return r;
}

// The local status is dropped, but its contents remain available through GetServerPingStatus.
Conn_PingResult Conn_PingClient::PingServer(const RWCString& host, int port, const char* secure,
                                            Properties properties) {
  Conn_ServerPingStatus status;
  return PingServer(host, port, status, secure, properties);
}

Conn_PingResult Conn_PingClient::PingServer(const Bsl_TNLToken& token, Conn_ServerPingStatus& status) {
  Conn_Connector* c = connector_for(token, false, kSubApp, m_one_time);
  status.m_server_token = token;
  Conn_PingResult r = ping(c, get_access_string(token), status);
  release(c);
  return r;
}

Conn_PingResult Conn_PingClient::PingServer(const Bsl_TNLToken& token) {
  Conn_ServerPingStatus status;
  return PingServer(token, status);
}

// Connects, sends request type 1 and reads the versions and identity texts of the server. The
// status goes back into the table on each path, with the time spent up to success or failure.
Conn_PingResult Conn_PingClient::ping(Conn_Connector* c, const RWCString& access, Conn_ServerPingStatus& status) {
  static const char* F = "Conn_PingClient::ping";
  table_start(access, status);
  // Cleared because the status may carry the error of an earlier ping.
  status.m_response_error = 0;
  if (!c) {
    CONN_LOG(3, F, "Failed to create a connector\n");
    status.m_last_status = PING_GENERAL_ERROR;
    status.m_reply_time = 0.0;
    table_end(access, status);
    return status.m_last_status;
  }
  // The clock starts before the connect, so the reply time covers connection set-up, request and
  // response together.
  uint64_t start = now_us();
  uint64_t end = start;
  if (c->Connect(kService, kConnectCommand) != 0) {
    end = now_us();
    CONN_LOG(3, F, kConnectMsg, access.data());
    status.m_last_status = PING_CONNECT_FAILED;
  } else {
    bool sent = false;
    {
      // The inner block destroys the request form before the response is read on the same
      // connection.
      int st = -1;
      Conn_Form request(c, CONN_OUTPUT, kRequest, st);
      if (st == 0) {
        Conn_AppWriter* w = request.GetWriter();
        // The chain stops at the first failed write, and `sent` is true only when the ended form
        // was flushed too.
        sent = w->WriteLongValue(Conn_ElementConn_PingRequestType, 1, 0) == 0 &&
               w->WriteLongValue(Conn_ElementConn_PingRequestCertificate, m_request_certificate ? 1 : 0, 0) == 0 &&
               request.FlushFormAndEndForm() == 0;
      }
    }
    if (!sent) {
      end = now_us();
      CONN_LOG(3, F, kSendMsg, access.data());
      status.m_last_status = PING_SEND_FAILED;
    } else {
      apply_timeout(c);
      int st = -1;
      Conn_Form response(c, CONN_INPUT, kResponse, st);
      bool ok = st == 0;
      if (ok) {
        Conn_AppReader* r = response.GetReader();
        RWCString text;
        // The two versions are mandatory: if either is missing the ping fails, whereas the
        // identity texts below may be absent.
        ok = r->ReadStringValue(Conn_ElementConn_Conn_Version, text) == 0;
        if (ok) status.m_conn_version.ConstructOfStr(text.data());
        ok = ok && r->ReadStringValue(Conn_ElementConn_General_Version, text) == 0;
        if (ok) status.m_general_version.ConstructOfStr(text.data());
        unsigned int& absent = status.m_absent_fields;
        // The elements are asked for in a fixed order, and the first one that cannot be read ends
        // the chain.
        ok = ok &&
             read_optional(c, r, Conn_ElementConn_Ping_GridName, status.m_grid_name, absent,
                           Conn_ServerPingStatus::FIELD_GRID_NAME) &&
             read_optional(c, r, Conn_ElementConn_Ping_HostName, status.m_node_name, absent,
                           Conn_ServerPingStatus::FIELD_NODE_NAME) &&
             read_optional(c, r, Conn_ElementConn_Ping_HostIP, status.m_ip, absent, Conn_ServerPingStatus::FIELD_IP) &&
             read_optional(c, r, Conn_ElementConn_Ping_FIRAE, status.m_fir_ae, absent,
                           Conn_ServerPingStatus::FIELD_FIR_AE) &&
             read_optional(c, r, Conn_ElementConn_Ping_Issuer, status.m_issuer, absent,
                           Conn_ServerPingStatus::FIELD_ISSUER);
        // Read only when it was asked for; otherwise the certificate and its absent bit keep what
        // the status held before.
        if (ok && m_request_certificate)
          ok = read_optional(c, r, Conn_ElementConn_Certificate, status.m_certificate, absent,
                             Conn_ServerPingStatus::FIELD_CERTIFICATE);
      }
      // Taken before any logging, so that writing the log does not count as reply time.
      end = now_us();
      if (ok) {
        // Set on success alone, so after a failed ping the status still shows the last successful
        // time from the table.
        status.m_last_successful_ping_time = status.m_last_ping_time;
      } else {
        CONN_LOG(3, F, "Failed to read ping response from server <%s>\n", access.data());
        status.m_last_status = PING_RESPONSE_FAILED;
        // Keeps the connector's own error code, because the connector is deleted before the caller
        // sees the status.
        status.m_response_error = static_cast<int>(c->GetError());
      }
    }
  }
  // 2500 microseconds become 2.5 ms and are stored as 0.0025 seconds.
  status.m_reply_time = stored_seconds(elapsed_ms(start, end) / 1000.0);
  table_end(access, status);
  return status.m_last_status;
}

// ==== wait request ====

Conn_PingResult Conn_PingClient::OpenConnection(const RWCString& host, int port, bool (*keepOpen)(void),
                                                int* socketError, const char* secure, Properties properties) {
  Conn_Connector* c = connector_for(host, port, secure, properties, m_one_time);
  Conn_PingResult r = open_connection(c, get_access_string(host, port), keepOpen, socketError);
  release(c);
  return r;
}

Conn_PingResult Conn_PingClient::OpenConnection(const Bsl_TNLToken& token, bool (*keepOpen)(void), int* socketError) {
  Conn_Connector* c = connector_for(token, false, kSubApp, m_one_time);
  Conn_PingResult r = open_connection(c, get_access_string(token), keepOpen, socketError);
  release(c);
  return r;
}

// Holds a connection open until keepOpen returns false or the socket reports something. The
// request form stays unfinished during the hold, and ending it is the normal way to close the
// session. The status table is not involved.
Conn_PingResult Conn_PingClient::open_connection(Conn_Connector* c, const RWCString& access, bool (*keepOpen)(void),
                                                 int* socketError) {
  static const char* F = "Conn_PingClient::open_connection";
  if (!c) {
    CONN_LOG(3, F, kConnectorMsg, access.data());
    return PING_GENERAL_ERROR;
  }
  if (c->Connect(kService, kConnectCommand) != 0) {
    CONN_LOG(3, F, kConnectMsg, access.data());
    return PING_CONNECT_FAILED;
  }
  int st = -1;
  Conn_Form request(c, CONN_OUTPUT, kRequest, st);
  CONN_LOG(7, F, "Sending wait request\n");
  // FlushForm sends the request type but leaves the form open, so that it can be ended after the
  // hold.
  if (st != 0 || request.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, 7, 0) != 0 ||
      request.FlushForm() != 0) {
    CONN_LOG(3, F, kSendMsg, access.data());
    return PING_SEND_FAILED;
  }
  // The client's time-out bounds the wait for the server's confirmation; the
  // hold that follows waits in Select, not in a read.
  apply_timeout(c);
  {
    int rs = -1;
    Conn_Form response(c, CONN_INPUT, kResponse, rs);
    unsigned int ready = 0;
    // The server confirms with the value 1; another value counts as a refusal, like a failed read.
    if (rs != 0 || response.GetReader()->ReadU32Value(Conn_ElementConn_PingLatencyServerReady, ready) != 0 ||
        ready != 1) {
      CONN_LOG(3, F, "Failed to make the server keep an open connection to server <%s>\n", access.data());
      return PING_RESPONSE_FAILED;
    }
    // Reads the response to its end before the hold, so that no rest of it is waiting when Select
    // watches the socket.
    response.GetReader()->ConsumeForm();
  }
  int sel = 0;
  // keepOpen is asked before each Select. A null function skips the loop, so the connection is
  // closed as soon as the server has confirmed.
  while (keepOpen && keepOpen()) {
    // A result other than 0 from the last Select ends the hold, even if keepOpen would go on.
    if (sel != 0) break;
    sel = c->Select();
  }
  bool error = false;
  if (sel == 0) {
    // The form is ended only while the socket is still in order; after a socket event nothing more
    // is sent.
    if (request.FlushFormAndEndForm() != 0) error = true;
  } else if (sel == -1) {
    CONN_LOG(3, F, "Failed to close the session with server <%s>, socket closed on server\n", access.data());
    error = true;
  } else {
    CONN_LOG(3, F, "Failed to close the session with server <%s>, socket error #%d happened\n", access.data(), sel);
    error = true;
  }
  // Set only once the hold was reached: the earlier returns leave *socketError as it was. If just
  // the final flush fails, the result is PING_GENERAL_ERROR with a socket error of 0.
  if (socketError) *socketError = sel;
  if (error) {
    CONN_LOG(3, F, "Failed to close the session with server <%s>\n", access.data());
    return PING_GENERAL_ERROR;
  }
  return PING_SUCCEEDED;
}

// ==== additional data ====

int Conn_PingClient::GetAdditionalStringData(const RWCString& host, int port, char** data, const char* secure,
                                             Properties properties) {
  static const char* F = "Conn_PingClient::GetAdditionalStringData";
  Conn_Connector* c = connector_for(host, port, secure, properties, m_one_time);
  if (!c) {
    CONN_LOG(3, F, "Failed to create connector\n");
    return -1;
  }
  // The worker does the connecting, so only after it can the connection state tell whether there
  // is something to disconnect. Its code is returned as it is, 0 for success, and nothing is
  // stored in the status table.
  int rc = get_additional_string_data(c, data);
  if (c->IsConnected()) c->DisConnect();
  else CONN_LOG(3, F, "Failed to connect to server\n");
  delete c;
  return rc;
}

int Conn_PingClient::GetAdditionalStringData(const Bsl_TNLToken& token, char** data) {
  static const char* F = "Conn_PingClient::GetAdditionalStringData";
  Conn_Connector* c = connector_for(token, false, kSubApp, m_one_time);
  if (!c) {
    CONN_LOG(3, F, "Failed to create connector\n");
    return -1;
  }
  int rc = get_additional_string_data(c, data);
  if (c->IsConnected()) c->DisConnect();
  else CONN_LOG(3, F, "Failed to connect to server\n");
  delete c;
  return rc;
}

int Conn_PingClient::GetAdditionalBinaryData(const RWCString& host, int port, void** data, int& size,
                                             const char* secure, Properties properties) {
  static const char* F = "Conn_PingClient::GetAdditionalBinaryData";
  Conn_Connector* c = connector_for(host, port, secure, properties, m_one_time);
  if (!c) {
    CONN_LOG(3, F, "Failed to create connector\n");
    return -1;
  }
  // On success the caller owns the block and releases it with free; on failure neither `data` nor
  // `size` is changed.
  int rc = get_additional_bin_data(c, data, size);
  if (c->IsConnected()) c->DisConnect();
  else CONN_LOG(3, F, "Failed to connect to server\n");
  delete c;
  return rc;
}

int Conn_PingClient::GetAdditionalBinaryData(const Bsl_TNLToken& token, void** data, int& size) {
  static const char* F = "Conn_PingClient::GetAdditionalBinaryData";
  // Binary data may travel over a multi-socket connection.
  Conn_Connector* c = connector_for(token, true, "default", m_one_time);
  if (!c) {
    CONN_LOG(3, F, "Failed to create connector\n");
    return -1;
  }
  int rc = get_additional_bin_data(c, data, size);
  if (c->IsConnected()) c->DisConnect();
  else CONN_LOG(3, F, "Failed to connect to server\n");
  delete c;
  return rc;
}

// Connects and sends a request that carries only its type; then the
// client's time-out applies to the reads that follow.
int Conn_PingClient::connect_and_request(Conn_Connector* c, unsigned int type, const char* F) {
  // F is the calling worker's name, so that the messages logged here appear under that function.
  if (c->Connect(kService, kConnectCommand) != 0) return -1;
  {
    // The request form is ended and destroyed in this block, before the caller opens the response
    // form on the same connection.
    int st = -1;
    Conn_Form request(c, CONN_OUTPUT, kRequest, st);
    if (st != 0) {
      CONN_LOG(3, F, "Failed to connect to server (request)\n");
      return st;
    }
    int rc = request.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, type, 0);
    if (rc == 0) rc = request.FlushFormAndEndForm();
    if (rc != 0) {
      CONN_LOG(3, F, "Failed to send request to server\n");
      return rc;
    }
  }
  apply_timeout(c);
  return 0;
}

int Conn_PingClient::get_additional_string_data(Conn_Connector* c, char** data) {
  static const char* F = "Conn_PingClient::get_additional_string_data";
  // Type 2 asks for the string data. The server's answer is a single element, read into a string
  // that is handed to the caller.
  int sent = connect_and_request(c, 2, F);
  if (sent != 0) return sent;
  int st = -1;
  Conn_Form response(c, CONN_INPUT, kResponse, st);
  if (st != 0) {
    CONN_LOG(3, F, "Failed to connect to server (response)\n");
    return st;
  }
  int rc = response.GetReader()->ReadStringValue(Conn_ElementConn_PingGenericStringData, data, nullptr);
  if (rc != 0) CONN_LOG(3, F, "Failed to read string data from server \n");
  return rc;
}

int Conn_PingClient::get_additional_bin_data(Conn_Connector* c, void** data, int& size) {
  static const char* F = "Conn_PingClient::get_additional_bin_data";
  int sent = connect_and_request(c, 3, F);
  if (sent != 0) return sent;
  int st = -1;
  Conn_Form response(c, CONN_INPUT, kResponse, st);
  if (st != 0) {
    CONN_LOG(3, F, "Failed to connect to server (response)\n");
    return st;
  }
  // Reads into locals first, so the caller's variables change only when the data can be handed out
  // completely.
  void* block = nullptr;
  unsigned long long length = 0;
  int rc = response.GetReader()->ReadBinaryValue(Conn_ElementConn_PingGenericBinaryData, &block, length);
  if (rc != 0) {
    CONN_LOG(3, F, "Failed to read binary data from server \n");
    return rc;
  }
  // A length of 3000000000 exceeds the largest 32-bit int, 2147483647, and would turn up negative
  // in `size`.
  if (length > static_cast<unsigned long long>(INT_MAX)) {
    // The size cannot be told through an int: nothing is handed out.
    CONN_LOG(3, F, "Failed to read binary data from server \n");
    std::free(block);
    return -1;
  }
  *data = block;
  size = static_cast<int>(length);
  return 0;
}

// ==== latency and bandwidth tests ====

namespace {

// The payload of one latency round. The answer must have the same number of bytes; its content is
// not compared.
const unsigned char kRoundBytes[4] = {0x31, 0x32, 0x33, 0x00};

// Parses the server time "day/month/year hour:minute:second.millisecond";
// a missing or malformed text leaves `into` as it was.
void parse_server_time(const char* text, ACE_Date_Time& into) {
  if (!text) return;
  int day, month, year, hour, minute, second, ms;
  // All seven numbers are required before anything is stored, so a text without milliseconds
  // changes nothing rather than part of the time.
  if (std::sscanf(text, "%d/%d/%d %d:%d:%d.%d", &day, &month, &year, &hour, &minute, &second, &ms) != 7) return;
  into.day(day);
  into.month(month);
  into.year(year);
  into.hour(hour);
  into.minute(minute);
  into.second(second);
  // The last number counts milliseconds and is no decimal fraction: ".250" gives 250000
  // microseconds, and ".25" gives 25000.
  into.microsec(static_cast<long>(ms) * 1000);
}

// Whether an answer to a latency round is already waiting before the round
// is sent: bytes read ahead, or (plain sockets only: a TLS socket also
// carries the protocol's own records) bytes on the socket. A server that
// answers before it was asked would have its rounds timed as faster than
// the line is.
bool answer_before_round(Conn_Connector* c, Conn_iHandleStream* is) {
  conn_handle_stream::ReadAhead* ahead = conn_handle_stream::read_ahead_of(is);
  // Bytes that were already read ahead no longer show on the socket, so they have to be checked
  // separately.
  if ((ahead && ahead->buffered() != 0) || c->ReadAheadCarried() != 0) return true;
  // For a secured connection the check ends here, with only the bytes read ahead taken into
  // account.
  if (c->isSecured()) return false;
  ACE_HANDLE h = Conn_VoidToHandle(c->getACEHandle());
  if (h == ACE_INVALID_HANDLE) return false;
  pollfd p{h, POLLIN, 0};
  // A time-out of 0 makes poll return at once. A closed or broken connection also counts as ready,
  // so such a round is not started either.
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace

Conn_PingResult Conn_PingClient::CheckLatency(const RWCString& host, int port, unsigned int rounds,
                                              Conn_ServerPingStatus& status, LatencyCallback callback,
                                              const char* secure, Properties properties) {
  Conn_Connector* c = connector_for(host, port, secure, properties, m_one_time);
  // Without forms the worker makes its own connection and request. It returns nothing: the outcome
  // is in status.m_last_status, which is returned after the connector is gone.
  check_latency(c, get_access_string(host, port), status, rounds, callback, nullptr, nullptr);
  release(c);
  return status.m_last_status;
}

Conn_PingResult Conn_PingClient::CheckLatency(const RWCString& host, int port, unsigned int rounds,
                                              LatencyCallback callback, const char* secure, Properties properties) {
  Conn_ServerPingStatus status;
  return CheckLatency(host, port, rounds, status, callback, secure, properties);
}

Conn_PingResult Conn_PingClient::CheckLatency(const Bsl_TNLToken& token, unsigned int rounds,
                                              Conn_ServerPingStatus& status, LatencyCallback callback) {
  Conn_Connector* c = connector_for(token, false, kSubApp, m_one_time);
  status.m_server_token = token;
  check_latency(c, get_access_string(token), status, rounds, callback, nullptr, nullptr);
  release(c);
  return status.m_last_status;
}

Conn_PingResult Conn_PingClient::CheckLatency(const Bsl_TNLToken& token, unsigned int rounds,
                                              LatencyCallback callback) {
  Conn_ServerPingStatus status;
  return CheckLatency(token, rounds, status, callback);
}

Conn_PingResult Conn_PingClient::CheckBandwidth(const RWCString& host, int port, unsigned int expected,
                                                Conn_ServerPingStatus& status, const char* secure,
                                                Properties properties) {
  Conn_Connector* c = connector_for(host, port, secure, properties, m_one_time);
  // The zero and null arguments select a single download test: no latency rounds follow, and the
  // worker opens its own forms.
  check_download_bandwidth(c, get_access_string(host, port), status, expected, 0, nullptr, nullptr, nullptr);
  release(c);
  return status.m_last_status;
}

Conn_PingResult Conn_PingClient::CheckBandwidth(const RWCString& host, int port, unsigned int expected,
                                                const char* secure, Properties properties) {
  Conn_ServerPingStatus status;
  return CheckBandwidth(host, port, expected, status, secure, properties);
}

Conn_PingResult Conn_PingClient::CheckBandwidth(const Bsl_TNLToken& token, unsigned int expected,
                                                Conn_ServerPingStatus& status) {
  Conn_Connector* c = connector_for(token, false, kSubApp, m_one_time);
  status.m_server_token = token;
  check_download_bandwidth(c, get_access_string(token), status, expected, 0, nullptr, nullptr, nullptr);
  release(c);
  return status.m_last_status;
}

Conn_PingResult Conn_PingClient::CheckBandwidth(const Bsl_TNLToken& token, unsigned int expected) {
  Conn_ServerPingStatus status;
  return CheckBandwidth(token, expected, status);
}

Conn_PingResult Conn_PingClient::CheckBandwidthAndLatency(const RWCString& host, int port, unsigned int expected,
                                                          unsigned int rounds, Conn_ServerPingStatus& status,
                                                          LatencyCallback callback, const char* secure,
                                                          Properties properties) {
  Conn_Connector* c = connector_for(host, port, secure, properties, m_one_time);
  // Both tests run on the one connector and write into the same status. If the download fails, the
  // latency figures are those the status held before.
  check_bandwidth_and_latency(c, get_access_string(host, port), status, expected, rounds, callback);
  release(c);
  return status.m_last_status;
}

Conn_PingResult Conn_PingClient::CheckBandwidthAndLatency(const RWCString& host, int port, unsigned int expected,
                                                          unsigned int rounds, LatencyCallback callback,
                                                          const char* secure, Properties properties) {
  Conn_ServerPingStatus status;
  return CheckBandwidthAndLatency(host, port, expected, rounds, status, callback, secure, properties);
}

Conn_PingResult Conn_PingClient::CheckBandwidthAndLatency(const Bsl_TNLToken& token, unsigned int expected,
                                                          unsigned int rounds, Conn_ServerPingStatus& status,
                                                          LatencyCallback callback) {
  Conn_Connector* c = connector_for(token, false, kSubApp, m_one_time);
  status.m_server_token = token;
  check_bandwidth_and_latency(c, get_access_string(token), status, expected, rounds, callback);
  release(c);
  return status.m_last_status;
}

Conn_PingResult Conn_PingClient::CheckBandwidthAndLatency(const Bsl_TNLToken& token, unsigned int expected,
                                                          unsigned int rounds, LatencyCallback callback) {
  Conn_ServerPingStatus status;
  return CheckBandwidthAndLatency(token, expected, rounds, status, callback);
}

Conn_PingResult Conn_PingClient::CheckBandwidthTransaction(const RWCString& host, int port,
                                                           Conn_PingTransactionParams& params,
                                                           Conn_ServerPingStatus& status, const char* secure,
                                                           Properties properties) {
  Conn_Connector* c = connector_for(host, port, secure, properties, m_one_time);
  // `params` selects the tests and carries their sizes, rounds and callback.
  check_bandwidth_transaction(c, get_access_string(host, port), status, params);
  release(c);
  return status.m_last_status;
}

Conn_PingResult Conn_PingClient::CheckBandwidthTransaction(const RWCString& host, int port,
                                                           Conn_PingTransactionParams& params, const char* secure,
                                                           Properties properties) {
  Conn_ServerPingStatus status;
  return CheckBandwidthTransaction(host, port, params, status, secure, properties);
}

Conn_PingResult Conn_PingClient::CheckBandwidthTransaction(const Bsl_TNLToken& token,
                                                           Conn_PingTransactionParams& params,
                                                           Conn_ServerPingStatus& status) {
  Conn_Connector* c = connector_for(token, false, kSubApp, m_one_time);
  status.m_server_token = token;
  check_bandwidth_transaction(c, get_access_string(token), status, params);
  release(c);
  return status.m_last_status;
}

Conn_PingResult Conn_PingClient::CheckBandwidthTransaction(const Bsl_TNLToken& token,
                                                           Conn_PingTransactionParams& params) {
  Conn_ServerPingStatus status;
  return CheckBandwidthTransaction(token, params, status);
}

// Runs in three ways. Without forms it connects and sends request type 5. With only `in` it
// continues a download test whose request already gave the number of rounds, and it then owns
// `in`. With both forms it is part of a transaction, and the forms remain the caller's.
void Conn_PingClient::check_latency(Conn_Connector* c, const RWCString& access, Conn_ServerPingStatus& status,
                                    unsigned int rounds, LatencyCallback callback, Conn_Form* in, Conn_Form* out) {
  static const char* F = "Conn_PingClient::check_latency";
  // -1 means that no round was measured, and it is stored as such when the test fails before its
  // first round completes.
  double maxMs = -1.0, minMs = -1.0, avgMs = 0.0;
  std::unique_ptr<Conn_Form> ownResponse;
  table_start(access, status);
  // The loop runs once. Each `break` leads to the common end, where forms are released and
  // table_end restores the entry that table_start took out.
  do {
    if (!c) {
      CONN_LOG(3, F, kConnectorMsg, access.data());
      status.m_last_status = PING_GENERAL_ERROR;
      break;
    }
    if (!in && !out) {
      if (c->Connect(kService, kConnectCommand) != 0) {
        CONN_LOG(3, F, kConnectMsg, access.data());
        status.m_last_status = PING_CONNECT_FAILED;
        break;
      }
      int st = -1;
      // This form goes out of scope before the response is opened, and the server learns from it
      // how many rounds to answer.
      Conn_Form request(c, CONN_OUTPUT, kRequest, st);
      CONN_LOG(7, F, "Sending latency request\n");
      if (st != 0 || request.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, 5, 0) != 0 ||
          request.GetWriter()->WriteLongValue(Conn_ElementConn_PingLatencyNumTests, rounds, 0) != 0 ||
          request.FlushFormAndEndForm() != 0) {
        CONN_LOG(3, F, kSendMsg, access.data());
        status.m_last_status = PING_SEND_FAILED;
        break;
      }
    } else if (out) {
      // In a transaction the caller has already announced the latency test, so only the number of
      // rounds is sent and the form stays open.
      if (out->GetWriter()->WriteLongValue(Conn_ElementConn_PingLatencyNumTests, rounds, 0) != 0 ||
          out->FlushForm() != 0) {
        CONN_LOG(3, F, kSendMsg, access.data());
        status.m_last_status = PING_SEND_FAILED;
        break;
      }
    }
    apply_timeout(c);
    Conn_Form* response = in;
    if (!response) {
      int st = -1;
      ownResponse.reset(new Conn_Form(c, CONN_INPUT, kResponse, st));
      if (st != 0) {
        CONN_LOG(3, F, "Failed checking latency with server <%s>\n", access.data());
        status.m_last_status = PING_SEND_FAILED;
        break;
      }
      response = ownResponse.get();
    }
    unsigned int ready = 0;
    if (response->GetReader()->ReadU32Value(Conn_ElementConn_PingLatencyServerReady, ready) != 0 || ready != 1) {
      // No ready indication: the rounds cannot run, the response is incomplete.
      CONN_LOG(3, F, kReadMsg, access.data());
      status.m_last_status = PING_RESPONSE_FAILED;
      break;
    }
    // The rounds go around the forms and exchange plain bytes on the streams. Both sides must
    // count the same rounds and bytes, or the next form element is read from the wrong position.
    Conn_oHandleStream* os = c->GetOutputStream();
    Conn_iHandleStream* is = c->GetInputStream();
    bool roundsOk = os && is;
    // With 0 rounds the loop is skipped, so the division by `rounds` below is never reached with
    // zero.
    for (unsigned int i = 0; roundsOk && i < rounds; ++i) {
      // Read anew for each round, so a change takes effect during a running test. The pause lies
      // before the clock starts and is not part of the latency.
      int pause = g_round_pause_ms.load();
      if (pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
      unsigned char back[4];
      if (answer_before_round(c, is)) {
        CONN_LOG(3, F, "Latency round %u of server <%s> was answered before it was sent: no latency is measured\n", i,
                 access.data());
        roundsOk = false;
        break;
      }
      // CONN_DATA_ASSIGN passes the constant bytes without giving them away; they live as long as
      // the program, so the stream may refer to them until the flush.
      if (os->Write(const_cast<unsigned char*>(kRoundBytes), sizeof kRoundBytes, CONN_DATA_ASSIGN, nullptr) != 0) {
        roundsOk = false;
        break;
      }
      // Started after the bytes were given to the stream and before Flush sends them, so the time
      // covers the way there and back.
      uint64_t t0 = now_us();
      if (os->Flush() != 0 || is->Read(back, sizeof back) != 0) {
        roundsOk = false;
        break;
      }
      double latency = elapsed_ms(t0, now_us());
      if (latency > maxMs) maxMs = latency;
      // The marker -1 makes the first round the minimum; without that test no latency could be
      // lower than -1.
      if (minMs == -1.0 || latency < minMs) minMs = latency;
      // Each round adds its share: 10, 20 and 30 ms over three rounds add up to 20. The sum is the
      // average only after the last round.
      avgMs += latency / rounds;
      CONN_LOG_M(230, 6, F, "Attempt %d : Latency = %.3f\n", static_cast<int>(i), latency);
      // Called on this thread between two rounds, so a slow callback lengthens the test but not
      // the measured times.
      if (callback) callback(i, latency);
    }
    if (!roundsOk) {
      // A round that cannot be sent or answered leaves the stream out of step.
      CONN_LOG(3, F, kReadMsg, access.data());
      status.m_last_status = PING_RESPONSE_FAILED;
      break;
    }
    RWCString text;
    if (response->GetReader()->ReadStringValue(Conn_ElementConn_PingLatencyServerTime, text) == 0) {
      parse_server_time(text.data(), status.m_server_time);
    } else if (c->GetError() != CONN_ERR_NOT_FOUND) {
      // A server time that is absent from the response is no failure; a
      // response that cannot be read after the rounds is: the rounds were
      // answered out of step (more or fewer than 4 bytes), and their
      // figures are not those of the line.
      CONN_LOG(3, F, kReadMsg, access.data());
      status.m_last_status = PING_RESPONSE_FAILED;
    }
  } while (false);
  // Without `out` this function owns the response, whether it opened the form itself or received
  // it from the download test. In a transaction further tests still need both forms.
  if (!out) {
    ownResponse.reset();
    if (in) delete in;
  }
  CONN_LOG(7, F, "Latency test - Max time: %f, Min time: %f, Avg time: %f\n", maxMs, minMs, avgMs);
  // Stored after a failure too, so the status then shows the rounds completed before it, or -1 for
  // maximum and minimum.
  status.m_max_reply_time = maxMs;
  status.m_min_reply_time = minMs;
  status.m_avg_reply_time = avgMs;
  table_end(access, status);
}

// Times how long the server takes to deliver one block of the size asked for. Alone, it connects
// and opens its own forms; in a transaction it uses the caller's. With latencyForm it also
// announces latency rounds and hands the open response to the caller, who then owns it.
void Conn_PingClient::check_download_bandwidth(Conn_Connector* c, const RWCString& access,
                                               Conn_ServerPingStatus& status, unsigned int expected,
                                               unsigned int rounds, Conn_Form** latencyForm,
                                               Conn_Form* transactionOut, Conn_Form* transactionIn) {
  static const char* F = "Conn_PingClient::check_download_bandwidth";
  bool inTransaction = transactionOut != nullptr;
  CONN_LOG(7, F,
           "Going to test download bandwidth with [%s], expected bandwidth is [%u], part of transaction: [%s]\n",
           access.data(), expected, inTransaction ? "TRUE" : "FALSE");
  unsigned long long received = 0;
  double seconds = 0.0;
  bool success = false;
  std::unique_ptr<Conn_Form> request, response;
  // Cleared first, so that an early failure cannot leave the caller with an undefined pointer to
  // delete.
  if (latencyForm) *latencyForm = nullptr;
  table_start(access, status);
  do {
    if (!c) {
      CONN_LOG(3, F, kConnectorMsg, access.data());
      status.m_last_status = PING_GENERAL_ERROR;
      break;
    }
    Conn_Form* out = transactionOut;
    // Collects the result of the sending steps, so that a form that failed to open and a failed
    // write end in the same PING_SEND_FAILED branch.
    bool usable = true;
    if (!inTransaction) {
      if (c->Connect(kService, kConnectCommand) != 0) {
        CONN_LOG(3, F, kConnectMsg, access.data());
        status.m_last_status = PING_CONNECT_FAILED;
        break;
      }
      int st = -1;
      request.reset(new Conn_Form(c, CONN_OUTPUT, kRequest, st));
      usable = st == 0;
      out = request.get();
    }
    // Set before the request goes out, so the connection has the wanted buffer when the payload
    // starts to arrive.
    if (m_has_window_size) {
      CONN_LOG(7, F, "Setting receive buffer size to %d", m_window_size);
      c->SetRecvBufSize(m_window_size);
    }
    if (usable) {
      Conn_AppWriter* w = out->GetWriter();
      if (latencyForm) {
        CONN_LOG(7, F, "Sending bandwidth and latency request\n");
        // Type 6 announces the download and the latency rounds together, so the number of rounds
        // is sent now and check_latency does not send it again.
        usable = w->WriteLongValue(Conn_ElementConn_PingRequestType, 6, 0) == 0 &&
                 w->WriteLongValue(Conn_ElementConn_PingLatencyNumTests, rounds, 0) == 0;
      } else if (m_has_window_size) {
        usable = w->WriteLongValue(Conn_ElementConn_PingRequestType, 9, 0) == 0;
      } else if (!inTransaction) {
        CONN_LOG(7, F, "Sending bandwidth request\n");
        // Type 4 asks for the download alone. A transaction has its own request type, sent by its
        // caller, and does not get this one.
        usable = w->WriteLongValue(Conn_ElementConn_PingRequestType, 4, 0) == 0;
      }
      usable = usable && out->FlushForm() == 0;
    }
    if (!usable) {
      CONN_LOG(3, F, kSendMsg, access.data());
      status.m_last_status = PING_SEND_FAILED;
      break;
    }
    // The client's time-out bounds the waits for the server's answers, as
    // in the other tests: a server that stalls its payload ends the test.
    apply_timeout(c);
    Conn_Form* in = transactionIn;
    bool ok = true;
    if (!in) {
      int st = -1;
      response.reset(new Conn_Form(c, CONN_INPUT, kResponse, st));
      ok = st == 0;
      in = response.get();
    }
    unsigned int init = 0;
    // The first answer shows that the server is ready; its value is not examined. Only then is the
    // wanted size written, and it stays unsent until the flush below.
    ok = ok && in->GetReader()->ReadU32Value(Conn_ElementConn_PingBandwidthInitData, init) == 0 &&
         out->GetWriter()->WriteLongValue(Conn_ElementConn_PingBandwidthSendData, expected, 0) == 0;
    if (ok && m_has_window_size) {
      CONN_LOG(7, F, "Has window size - sending to server value of %d", m_window_size);
      ok = out->GetWriter()->WriteLongValue(Conn_ElementConn_PingWindowSize, static_cast<unsigned>(m_window_size),
                                            0) == 0;
    }
    if (ok) {
      // The clock starts just before the flush that releases the payload, so connecting and the
      // exchange up to here are not counted.
      uint64_t t0 = now_us();
      // In a transaction the form must stay open for the next test; otherwise this ends the
      // request.
      ok = (inTransaction ? out->FlushForm() : out->FlushFormAndEndForm()) == 0;
      void* block = nullptr;
      unsigned long long length = 0;
      ok = ok && in->GetReader()->ReadBinaryValue(Conn_ElementConn_PingBandwidthBigData, &block, length) == 0;
      // Taken before the block is freed, so that releasing a large block does not count as
      // transfer time.
      uint64_t t1 = now_us();
      // Only the length matters. If the read never ran, the pointer is still null, which free
      // accepts.
      std::free(block);
      if (ok) {
        seconds = elapsed_ms(t0, t1) / 1000.0;
        received = length;
        success = true;
      }
    }
    if (!ok) {
      CONN_LOG(3, F, kReadMsg, access.data());
      status.m_last_status = PING_RESPONSE_FAILED;
      // A failed test reports no duration, so a time is never paired with a transfer that did not
      // complete.
      seconds = 0.0;
    }
  } while (false);
  request.reset();
  // The field holds the low 32 bits of the length: 5000000000 bytes would be stored as 705032704.
  status.m_data_size = static_cast<unsigned int>(received & 0xFFFFFFFFull);
  status.m_reply_time = stored_seconds(seconds);
  CONN_LOG(7, F, "Bandwidth test time: %f\n", status.m_reply_time);
  // The test against 0 avoids a division by zero when both clock readings are equal. 1310720 bytes
  // in 0.5 seconds are 20971520 bits per second, logged as 20 Mbps.
  if (success && seconds > 0.0)
    CONN_LOG(7, F, "Effective bandwidth: %f Mbps\n", static_cast<double>(received) * 8.0 / seconds * kMegabit);
  if (!inTransaction) {
    // Handed over whatever the result, possibly null; the caller has to check the status and
    // delete the form if it does not go on.
    if (latencyForm) *latencyForm = response.release();
    else response.reset();
  }
  table_end(access, status);
}

// Sends one block and waits until the server reports how much it read. It works only inside a
// transaction: both forms come from the caller and remain open and owned there.
void Conn_PingClient::check_upload_bandwidth(Conn_Connector* c, const RWCString& access,
                                             Conn_ServerPingStatus& status, unsigned int expected,
                                             Conn_Form* out, Conn_Form* in) {
  static const char* F = "Conn_PingClient::check_upload_bandwidth";
  CONN_LOG(7, F,
           "Going to test upload bandwidth with [%s], expected bandwidth is [%u], part of transaction: [TRUE "
           "(always)]\n",
           access.data(), expected);
  // The bandwidth is given in bits per second and the size is one second's worth in bytes: 8000000
  // gives 1000000 bytes, up to the maximum below.
  unsigned int size = expected / 8;
  if (size >= kMaxUploadSize) {
    CONN_LOG(5, F, "Requested upload bandwidth test is [%u], truncated to max size [%u]\n", size, kMaxUploadSize);
    size = kMaxUploadSize;
  }
  double seconds = 0.0;
  bool success = false;
  table_start(access, status);
  do {
    if (!c || !out || !in) {
      CONN_LOG(3, F, kConnectorMsg, access.data());
      status.m_last_status = PING_GENERAL_ERROR;
      break;
    }
    CONN_LOG(7, F, "Sending upload size [%u] to the server\n", size);
    // The server is told the size first, and the flush makes it arrive before the wait for its
    // answer.
    bool ok = out->GetWriter()->WriteLongValue(Conn_ElementConn_PingBandwidthSendData, size, 0) == 0 &&
              out->FlushForm() == 0;
    void* buffer = nullptr;
    if (ok) {
      CONN_LOG(7, F, "Allocating buffer, size is [%u]\n", size);
      // At least one byte is allocated, because calloc may return null for size 0 and that would
      // look like a failed allocation.
      buffer = std::calloc(size ? size : 1, 1);
      unsigned int ready = 0;
      // Waits until the server has answered the announced size; the value itself is not used.
      ok = buffer && in->GetReader()->ReadU32Value(Conn_ElementConn_PingBandwidthSendData, ready) == 0;
    }
    if (ok) {
      // Started after the allocation and the server's answer, so only the transfer and its
      // confirmation are timed.
      uint64_t t0 = now_us();
      // The writer owns the buffer from here on, whatever the result.
      void* handed = buffer;
      // Cleared before the write, so that the free below cannot release the block a second time.
      buffer = nullptr;
      unsigned int got = 0;
      ok = out->GetWriter()->WriteBinaryValue(Conn_ElementConn_PingBandwidthUploadDataBuffer, handed, size,
                                              CONN_DATA_OWN, 0) == 0 &&
           out->FlushForm() == 0 &&
           in->GetReader()->ReadU32Value(Conn_ElementConn_PingBandwidthUploadDataReadSize, got) == 0;
      double ms = elapsed_ms(t0, now_us());
      if (ok) {
        // The server's count replaces the planned size, so the status shows what arrived.
        size = got;
        seconds = ms / 1000.0;
        success = true;
        CONN_LOG(7, F, "Finished sending data and received feedback, upload time is [%f], size is [%u]\n", ms, size);
      }
    }
    // Releases the buffer only when it was never given to the writer; otherwise the pointer is
    // null and nothing happens.
    std::free(buffer);
    if (!ok) {
      CONN_LOG(3, F, kReadMsg, access.data());
      status.m_last_status = PING_RESPONSE_FAILED;
      seconds = 0.0;
    }
  } while (false);
  // After a failure this is the size that was planned, together with a time of 0.
  status.m_upload_data_size = size;
  status.m_upload_reply_time = stored_seconds(seconds);
  CONN_LOG(7, F, "Upload Bandwidth test time: [%f]\n", status.m_upload_reply_time);
  if (success && seconds > 0.0)
    CONN_LOG(7, F, "Effective bandwidth: [%f] Mbps\n", static_cast<double>(expected) / seconds * kMegabit);
  table_end(access, status);
}

void Conn_PingClient::check_bandwidth_and_latency(Conn_Connector* c, const RWCString& access,
                                                  Conn_ServerPingStatus& status, unsigned int expected,
                                                  unsigned int rounds, LatencyCallback callback) {
  // Makes the latency test keep the download results in the status instead of replacing them with
  // a stored entry.
  CompoundOperation compound;
  Conn_Form* form = nullptr;
  // The response form comes back through `form`, still open, because the latency answers belong to
  // the same response.
  check_download_bandwidth(c, access, status, expected, rounds, &form, nullptr, nullptr);
  if (status.m_last_status != PING_SUCCEEDED || !form) {
    // After a failed download the form may exist or be null; delete accepts both.
    delete form;
    return;
  }
  // Passing `form` without an output form gives its ownership to check_latency, which deletes it.
  check_latency(c, access, status, rounds, callback, form, nullptr);
}

// Runs the selected tests one after another on a single pair of forms. The request form announces
// each test by its number, the sub-test talks over both forms, and the number 0 closes the
// sequence.
void Conn_PingClient::check_bandwidth_transaction(Conn_Connector* c, const RWCString& access,
                                                  Conn_ServerPingStatus& status, Conn_PingTransactionParams& params) {
  static const char* F = "Conn_PingClient::check_bandwidth_transaction";
  CompoundOperation compound;
  // Set here because the failures before the first sub-test return without passing through
  // table_start.
  status.m_last_status = PING_SUCCEEDED;
  if (!c) {
    CONN_LOG(3, F, kConnectorMsg, access.data());
    status.m_last_status = PING_GENERAL_ERROR;
    return;
  }
  if (c->Connect(kService, kConnectCommand) != 0) {
    CONN_LOG(3, F, kConnectMsg, access.data());
    status.m_last_status = PING_CONNECT_FAILED;
    return;
  }
  int st = -1;
  std::unique_ptr<Conn_Form> request(new Conn_Form(c, CONN_OUTPUT, kRequest, st));
  CONN_LOG(7, F, "Sending bandwidth transaction request for tests: [%d]\n", static_cast<int>(params.tests));
  // Type 8 opens the transaction. The form is flushed but not ended, as the tests go on writing to
  // it.
  bool written = st == 0 && request->GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, 8, 0) == 0 &&
                 request->FlushForm() == 0;
  std::unique_ptr<Conn_Form> response;
  if (written) {
    // With no time-out set by the client, a temporary one bounds just the opening of the response,
    // so a server that never answers does not hold the caller.
    bool defaultTimeout = m_timeout_sec == 0 && m_timeout_usec == 0;
    Conn_iHandleStream* is = c->GetInputStream();
    if (defaultTimeout) {
      int ms = g_transaction_timeout_ms.load();
      // Splits milliseconds for the stream: 5000 becomes 5 s and 0 us, 1500 becomes 1 s and 500000
      // us.
      if (is) is->SetTimeOut(ms / 1000, (ms % 1000) * 1000);
      CONN_LOG(7, F, "Setting default timeout of 5 seconds to avoid compatibility issues\n");
    } else {
      apply_timeout(c);
    }
    int rs = -1;
    response.reset(new Conn_Form(c, CONN_INPUT, kResponse, rs));
    // Removed again before the tests run, since a long transfer could exceed it. A time-out set by
    // the client stays in force.
    if (defaultTimeout && is) is->UnsetTimeOut();
    // From here on a null response stands for both a request that was not sent and a response that
    // did not open; `written` tells the two apart.
    if (rs != 0) response.reset();
  }
  if (!response) {
    // Without the response head no sub-test can run.
    CONN_LOG(3, F, kReadMsg, access.data());
    status.m_last_status = written ? PING_RESPONSE_FAILED : PING_SEND_FAILED;
  } else {
    // The order is fixed and does not follow the bit values: tests set to 5 runs the upload (4)
    // and then the download (1).
    static const unsigned int order[] = {BANDWIDTH_TRANSACTION_UPLOAD, BANDWIDTH_TRANSACTION_DOWNLOAD,
                                         BANDWIDTH_TRANSACTION_LATENCY};
    for (unsigned int test : order) {
      if ((params.tests & test) == 0) continue;
      // Announces the test and flushes, so that the server knows which exchange comes next before
      // the sub-test begins.
      if (request->GetWriter()->WriteLongValue(Conn_ElementConn_PingBandwidthTransactionTests, test, 0) != 0 ||
          request->FlushForm() != 0) {
        CONN_LOG(3, F, kSendMsg, access.data());
        status.m_last_status = PING_SEND_FAILED;
        break;
      }
      if (test == BANDWIDTH_TRANSACTION_UPLOAD) {
        // Each sub-test calls table_start and table_end itself, and `compound` keeps the results
        // of the previous ones in the status.
        check_upload_bandwidth(c, access, status, params.upload_expected_bandwidth, request.get(), response.get());
      } else if (test == BANDWIDTH_TRANSACTION_DOWNLOAD) {
        check_download_bandwidth(c, access, status, params.download_expected_bandwidth, 0, nullptr, request.get(),
                                 response.get());
      } else {
        check_latency(c, access, status, params.latency_num_tests, params.latency_callback, response.get(),
                      request.get());
      }
      // A failed test can leave unread bytes in the stream, so the remaining ones are not
      // attempted.
      if (status.m_last_status != PING_SUCCEEDED) break;
    }
  }
  // The end mark is sent after a failure as well, provided the request form was opened. The
  // results are ignored, because the outcome is already decided.
  if (request && st == 0) {
    request->GetWriter()->WriteLongValue(Conn_ElementConn_PingBandwidthTransactionTests, 0, 0);
    request->FlushFormAndEndForm();
  }
  // Both forms must be gone before the caller releases the connector they work on.
  request.reset();
  response.reset();
}

// ==== multi-socket download ====

namespace {

// Ends every wait on the socket of `s` at once: a blocked receive returns
// (as after a close), the descriptor stays valid until the disconnect.
void cancel_reads(Conn_Session* s) {
  if (!s) return;
  ACE_HANDLE h = Conn_VoidToHandle(s->getACEHandle());
  // Closing the descriptor here instead would let the system reuse its number while other threads
  // still read from it.
  if (h != ACE_INVALID_HANDLE) ::shutdown(h, SHUT_RDWR);
}

}  // namespace

Conn_PingResult Conn_PingClient::CheckBandwidthMultiSocket(const RWCString& host, int port, unsigned int expected,
                                                           int sockets, Conn_ServerPingStatus& status,
                                                           const char* secure, Properties properties) {
  static const char* F = "Conn_PingClient::CheckBandwidthMultiSocket";
  Conn_Connector* c = nullptr;
  // A socket count outside the range leaves the connector null, and the worker then reports
  // PING_GENERAL_ERROR in the usual way.
  if (sockets >= 1 && sockets <= kMaxSockets)
    c = one_time(conn_token_connector::make(host.data(), port, secure, kSubApp, properties, true,
                                            static_cast<unsigned int>(sockets)),
                 m_one_time);
  else
    CONN_LOG(3, F, "Ping Client: %d sockets asked for, between 1 and %d are possible", sockets, kMaxSockets);
  CONN_LOG(7, F, "Bandiwdth Multisocket - download - host [%s] port [%d], expected bandwidth is [%u]", host.data(),
           port, expected);
  check_bandwidth_multi_socket(c, get_access_string(host, port), status, expected, sockets);
  release(c);
  return status.m_last_status;
}

// Downloads over several sockets at once: requests go out on the main socket, then the calling
// thread reads the main socket's share while one thread for each further socket reads its own.
void Conn_PingClient::check_bandwidth_multi_socket(Conn_Connector* c, const RWCString& access,
                                                   Conn_ServerPingStatus& status, unsigned int expected,
                                                   int sockets) {
  static const char* F = "Conn_PingClient::check_bandwidth_multi_socket";
  // Atomic, because the reading threads add their lengths to it at the same time.
  std::atomic<unsigned long long> partTotal{0};
  unsigned long long mainBytes = 0;
  double seconds = 0.0;
  bool success = false;
  table_start(access, status);
  do {
    // The multi-socket functions are reached through a second base class, so a connector without
    // it fails here like a missing one.
    Conn::Conn_MultiConnection* multi = c ? dynamic_cast<Conn::Conn_MultiConnection*>(c) : nullptr;
    if (!multi) {
      CONN_LOG(3, F, kConnectorMsg, access.data());
      status.m_last_status = PING_GENERAL_ERROR;
      break;
    }
    if (c->Connect(kService, kConnectCommand) != 0) {
      CONN_LOG(3, F, kConnectMsg, access.data());
      status.m_last_status = PING_CONNECT_FAILED;
      break;
    }
    Conn_Session* mainSession = multi->GetMainSession();
    std::vector<Conn_Session*> parts = multi->GetSessions();
    // Every read, on the main socket and on the parts, waits at most the
    // client's time-out.
    apply_timeout(c);
    if (m_timeout_sec != 0 || m_timeout_usec != 0)
      for (Conn_Session* p : parts)
        if (Conn_iHandleStream* in = p->GetInputStream()) in->SetTimeOut(m_timeout_sec, m_timeout_usec);

    // The form keeps a pointer to this strategy. Declared before the form, it is destroyed after
    // it on each way out.
    Conn::Conn_DefaultMainSocketStrategy onMain;
    int st = -1;
    std::unique_ptr<Conn::Conn_MultiForm> request(
        new Conn::Conn_MultiForm(mainSession, parts, CONN_OUTPUT, kRequest, &onMain, st));
    bool sent = st == 0 &&
                request->GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, 10, 0) == 0 &&
                request->GetWriter()->WriteLongValue(Conn_ElementConn_TotalNumberOfSockets,
                                                     static_cast<unsigned int>(sockets), 0) == 0 &&
                request->FlushForm() == 0;
    if (!sent) {
      CONN_LOG(3, F, kSendMsg, access.data());
      status.m_last_status = PING_SEND_FAILED;
      request.reset();
      break;
    }
    // Has to outlive the response form for the same reason.
    Conn::Conn_DefaultBalancedStrategy balanced(static_cast<unsigned int>(sockets));
    st = -1;
    std::unique_ptr<Conn::Conn_MultiForm> response(
        new Conn::Conn_MultiForm(mainSession, CONN_INPUT, kResponse, &balanced, st));
    unsigned int init = 0;
    bool ok = st == 0 && response->GetReader()->ReadU32Value(Conn_ElementConn_PingBandwidthInitData, init) == 0 &&
              request->GetWriter()->WriteLongValue(Conn_ElementConn_PingBandwidthSendData, expected, 0) == 0;
    if (ok && m_has_window_size) {
      CONN_LOG(7, F, "Has window size - sending to server value of %d", m_window_size);
      ok = request->GetWriter()->WriteLongValue(Conn_ElementConn_PingWindowSize,
                                                static_cast<unsigned>(m_window_size), 0) == 0;
    }
    // The flush that follows releases the payload on all sockets, so the time starts just before
    // it.
    uint64_t t0 = now_us();
    ok = ok && request->FlushFormAndEndForm() == 0;
    CONN_LOG(7, F, "Reading all data");
    if (ok) {
      // One task per part socket, all reading while the main socket is
      // read. A failure anywhere ends the waits on every socket, so that
      // no silent socket holds the caller.
      std::atomic<bool> failed{false};
      // The exchange lets only the first failing thread shut the sockets down. The shutdown wakes
      // the other readers, whose own failures then return at once.
      auto cancel_all = [&] {
        if (failed.exchange(true)) return;
        cancel_reads(mainSession);
        for (Conn_Session* p : parts) cancel_reads(p);
      };
      std::vector<std::thread> tasks;
      tasks.reserve(parts.size());
      for (Conn_Session* p : parts) {
        // The session pointer is captured by value because the loop variable changes; the
        // references stay valid because all threads are joined before those variables go out of
        // scope.
        tasks.emplace_back([p, &partTotal, &cancel_all] {
          static const char* T = "Conn_PingClient::check_bandwidth_multi_socket";
          CONN_LOG(7, T, "Reading conn form for ping res");
          int fs = -1;
          // Each thread opens its own response form on its own session, so the readers share no
          // form.
          Conn_Form form(p, CONN_INPUT, kResponse, fs);
          void* block = nullptr;
          unsigned long long length = 0;
          bool read = false;
          if (fs == 0) {
            CONN_LOG(7, T, "Reading binary data");
            read = form.GetReader()->ReadBinaryValue(Conn_ElementConn_PingBandwidthBigData, &block, length) == 0;
          }
          std::free(block);
          if (read) {
            CONN_LOG(7, T, "Read %d data", static_cast<int>(length));
            // Only complete blocks are counted; a failed read adds nothing and ends the test for
            // all sockets.
            partTotal.fetch_add(length);
          } else {
            cancel_all();
          }
        });
      }
      void* block = nullptr;
      unsigned long long length = 0;
      bool mainRead = response->GetReader()->ReadBinaryValue(Conn_ElementConn_PingBandwidthBigData, &block, length) == 0;
      std::free(block);
      // Must come before the joins: otherwise they could wait for sockets on which nothing more
      // arrives.
      if (!mainRead) cancel_all();
      for (std::thread& t : tasks) t.join();
      // Taken after the joins, so the time runs until the slowest socket has delivered its part.
      uint64_t t1 = now_us();
      if (mainRead) mainBytes = length;
      // One failed socket makes the whole test fail, even when the main socket was read
      // completely.
      ok = mainRead && !failed.load();
      if (ok) {
        seconds = elapsed_ms(t0, t1) / 1000.0;
        success = true;
      }
    }
    if (!ok) {
      CONN_LOG(3, F, kReadMsg, access.data());
      status.m_last_status = PING_RESPONSE_FAILED;
      seconds = 0.0;
    }
    response.reset();
    request.reset();
  } while (false);
  // The sum over all sockets, cut to its low 32 bits. After a failure it still contains the blocks
  // that were read completely, with a time of 0.
  status.m_data_size = static_cast<unsigned int>((partTotal.load() + mainBytes) & 0xFFFFFFFFull);
  status.m_reply_time = stored_seconds(seconds);
  CONN_LOG(7, F, "Bandwidth test time: %f\n", status.m_reply_time);
  if (success && seconds > 0.0)
    CONN_LOG(7, F, "Effective bandwidth: %f Mbps\n", static_cast<double>(mainBytes) * 8.0 / seconds * kMegabit);
  table_end(access, status);
}
