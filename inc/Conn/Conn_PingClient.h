// The client side of the ping service "PING_SERVICE": reachability and
// identity of a server (plain ping), holding a connection open (wait
// request), the server's published data, and latency and bandwidth tests.
//
// Every operation opens its own connection, runs one exchange of forms
// (requests "PING_REQ", responses "PING_RES"), disconnects and deletes the
// connector before it returns. The request type travels as
// Conn_ElementConn_PingRequestType:
//   1 identity   2 string data   3 binary data   4 download   5 latency
//   6 download then latency      7 wait          8 transaction
//   9 download with window size  10 multi-socket download
// Latency rounds bypass the forms: 4 raw bytes "123\0" each way.
//
// Durations (reply times, test times, latency rounds) are measured with a
// monotonic clock, so a change of the wall clock or midnight during an
// exchange does not distort them. The status's time stamps and the time of
// day come from the process's wall clock (Bsl_Clock).
//
// The last status of every server is kept in one process-wide table keyed
// by an access string ("host_port", or "grid_SECURED"/"grid_NOT_SECURED"
// for a token with its flag set); any thread may read it with
// GetServerPingStatus. While an operation on a server runs, its entry is
// out of the table.
#ifndef CONN_PINGCLIENT_H
#define CONN_PINGCLIENT_H

#include "Bsl/Bsl_RWTypes.h"
#include "Bsl/Bsl_TNLToken.h"
#include "Bsl/Bsl_Threading.h"
#include "Bsl/Bsl_ValHashMap.h"
#include "Conn/Conn_ServerPingStatus.h"

class Conn_Connector;
class Conn_Form;

// Sub-tests of a bandwidth transaction (a sum of them selects several).
enum Conn_BandwidthTransactionTests {
  BANDWIDTH_TRANSACTION_NONE = 0x0,
  BANDWIDTH_TRANSACTION_DOWNLOAD = 0x1,
  BANDWIDTH_TRANSACTION_LATENCY = 0x2,
  BANDWIDTH_TRANSACTION_UPLOAD = 0x4
};

// What a bandwidth transaction runs.
struct Conn_PingTransactionParams {
  unsigned int download_expected_bandwidth = 0;   // sent to the server for the download sub-test
  unsigned int upload_expected_bandwidth = 0;     // bits; the upload size is an eighth of it
  unsigned int tests = 0;                         // sum of Conn_BandwidthTransactionTests
  unsigned int latency_num_tests = 0;             // latency rounds
  void (*latency_callback)(unsigned int, double) = nullptr;   // after each round: index, ms
};

// (Bsl_DefaultHash<RWCString> is in Bsl/Bsl_ValHashMap.h.)

class Conn_PingClient {
public:
  typedef void (*LatencyCallback)(unsigned int round, double milliseconds);
  typedef Bsl_TNLToken::Addtitional_Token_Properties Properties;

  // Upload sizes are limited to this many bytes.
  static const unsigned int kMaxUploadSize = 52441300;

  Conn_PingClient();
  Conn_PingClient(const Conn_PingClient&) = default;
  Conn_PingClient(Conn_PingClient&&) = default;
  Conn_PingClient& operator=(const Conn_PingClient&) = default;
  Conn_PingClient& operator=(Conn_PingClient&&) = default;

  // ---- plain ping (request type 1) ----
  // `secure` "secure" selects TLS. Results: 0 success, 1 connect failed,
  // 2 request not sent, 3 response incomplete, 4 no connector.
  Conn_PingResult PingServer(const RWCString& host, int port, Conn_ServerPingStatus& status, const char* secure,
                             Properties properties = Bsl_TNLToken::Token_Prop_None);
  Conn_PingResult PingServer(const RWCString& host, int port, const char* secure,
                             Properties properties = Bsl_TNLToken::Token_Prop_None);
  Conn_PingResult PingServer(const Bsl_TNLToken& token, Conn_ServerPingStatus& status);
  Conn_PingResult PingServer(const Bsl_TNLToken& token);

  // ---- wait request (type 7) ----
  // Holds a connection open while `keepOpen` returns true (asked before the
  // first 1-s wait and after each). `socketError` (may be null) receives 0
  // after a normal release, -1 when the server closed, else the error.
  // Results: 0 released, 1 connect failed, 2 not sent, 3 not confirmed,
  // 4 no connector or not closed cleanly.
  Conn_PingResult OpenConnection(const RWCString& host, int port, bool (*keepOpen)(void), int* socketError,
                                 const char* secure, Properties properties = Bsl_TNLToken::Token_Prop_None);
  Conn_PingResult OpenConnection(const Bsl_TNLToken& token, bool (*keepOpen)(void), int* socketError);

  // ---- additional data (types 2 and 3) ----
  // 0 on success with a malloc block the caller frees; -1 without a
  // connector or connection, else the failing step's error.
  int GetAdditionalStringData(const RWCString& host, int port, char** data, const char* secure,
                              Properties properties = Bsl_TNLToken::Token_Prop_None);
  int GetAdditionalStringData(const Bsl_TNLToken& token, char** data);
  // A block longer than an int can count fails (-1) and nothing is handed out.
  int GetAdditionalBinaryData(const RWCString& host, int port, void** data, int& size, const char* secure,
                              Properties properties = Bsl_TNLToken::Token_Prop_None);
  int GetAdditionalBinaryData(const Bsl_TNLToken& token, void** data, int& size);

  // ---- latency and bandwidth tests; each returns the status's result ----
  Conn_PingResult CheckLatency(const RWCString& host, int port, unsigned int rounds, Conn_ServerPingStatus& status,
                               LatencyCallback callback, const char* secure,
                               Properties properties = Bsl_TNLToken::Token_Prop_None);
  Conn_PingResult CheckLatency(const RWCString& host, int port, unsigned int rounds, LatencyCallback callback,
                               const char* secure, Properties properties = Bsl_TNLToken::Token_Prop_None);
  Conn_PingResult CheckLatency(const Bsl_TNLToken& token, unsigned int rounds, Conn_ServerPingStatus& status,
                               LatencyCallback callback);
  Conn_PingResult CheckLatency(const Bsl_TNLToken& token, unsigned int rounds, LatencyCallback callback);

  Conn_PingResult CheckBandwidth(const RWCString& host, int port, unsigned int expectedBandwidth,
                                 Conn_ServerPingStatus& status, const char* secure,
                                 Properties properties = Bsl_TNLToken::Token_Prop_None);
  Conn_PingResult CheckBandwidth(const RWCString& host, int port, unsigned int expectedBandwidth, const char* secure,
                                 Properties properties = Bsl_TNLToken::Token_Prop_None);
  Conn_PingResult CheckBandwidth(const Bsl_TNLToken& token, unsigned int expectedBandwidth,
                                 Conn_ServerPingStatus& status);
  Conn_PingResult CheckBandwidth(const Bsl_TNLToken& token, unsigned int expectedBandwidth);

  Conn_PingResult CheckBandwidthAndLatency(const RWCString& host, int port, unsigned int expectedBandwidth,
                                           unsigned int rounds, Conn_ServerPingStatus& status,
                                           LatencyCallback callback, const char* secure,
                                           Properties properties = Bsl_TNLToken::Token_Prop_None);
  Conn_PingResult CheckBandwidthAndLatency(const RWCString& host, int port, unsigned int expectedBandwidth,
                                           unsigned int rounds, LatencyCallback callback, const char* secure,
                                           Properties properties = Bsl_TNLToken::Token_Prop_None);
  Conn_PingResult CheckBandwidthAndLatency(const Bsl_TNLToken& token, unsigned int expectedBandwidth,
                                           unsigned int rounds, Conn_ServerPingStatus& status,
                                           LatencyCallback callback);
  Conn_PingResult CheckBandwidthAndLatency(const Bsl_TNLToken& token, unsigned int expectedBandwidth,
                                           unsigned int rounds, LatencyCallback callback);

  Conn_PingResult CheckBandwidthTransaction(const RWCString& host, int port, Conn_PingTransactionParams& params,
                                            Conn_ServerPingStatus& status, const char* secure,
                                            Properties properties = Bsl_TNLToken::Token_Prop_None);
  Conn_PingResult CheckBandwidthTransaction(const RWCString& host, int port, Conn_PingTransactionParams& params,
                                            const char* secure,
                                            Properties properties = Bsl_TNLToken::Token_Prop_None);
  Conn_PingResult CheckBandwidthTransaction(const Bsl_TNLToken& token, Conn_PingTransactionParams& params,
                                            Conn_ServerPingStatus& status);
  Conn_PingResult CheckBandwidthTransaction(const Bsl_TNLToken& token, Conn_PingTransactionParams& params);

  // ---- multi-socket download (type 10), host/port form only ----
  // Downloads over a multi-socket connection of `sockets` sockets (1 to
  // kMaxSockets; any other count is refused with result 4), every socket
  // read at the same time. The data size is the sum over all sockets. The
  // time-out bounds every read, the part sockets' too; a failed read on
  // any socket cancels the others and gives result 3.
  static const int kMaxSockets = 64;
  Conn_PingResult CheckBandwidthMultiSocket(const RWCString& host, int port, unsigned int expectedBandwidth,
                                            int sockets, Conn_ServerPingStatus& status, const char* secure,
                                            Properties properties = Bsl_TNLToken::Token_Prop_None);

  // ---- the table ----
  // true (and `status` set) when the table holds an entry for the server.
  static bool GetServerPingStatus(const RWCString& host, int port, Conn_ServerPingStatus& status);
  static bool GetServerPingStatus(const Bsl_TNLToken& token, Conn_ServerPingStatus& status);

  // ---- settings ----
  // Bounds every read of a response; (0, 0) means no bound.
  void SetTimeOut(long seconds, long microseconds);
  void UnsetTimeOut();
  // Receive buffer of the download tests; selects request type 9.
  void SetWindowSize(int size);
  // The plain ping asks for the server's certificate.
  void AddCertificateRequest();
  // true: every operation's connector makes one connect attempt, without the
  // retry policy's pauses (a caller that tells a lasting refusal, such as a
  // failed certificate verification, from a passing one retries itself).
  // false (the default): the connectors' own retry policy.
  void SetOneTimeConnection(bool oneTime);

  // The pause before each latency round, 100 ms; tests may shorten it.
  static void SetLatencyRoundPauseMs(int ms);
  // The response-head wait of a transaction without a time-out, 5 s;
  // tests may shorten it.
  static void SetTransactionDefaultTimeOutMs(int ms);

private:
  Conn_PingResult ping(Conn_Connector* connector, const RWCString& access, Conn_ServerPingStatus& status);
  Conn_PingResult open_connection(Conn_Connector* connector, const RWCString& access, bool (*keepOpen)(void),
                                  int* socketError);
  int connect_and_request(Conn_Connector* connector, unsigned int type, const char* function);
  int get_additional_string_data(Conn_Connector* connector, char** data);
  int get_additional_bin_data(Conn_Connector* connector, void** data, int& size);
  static RWCString get_access_string(const RWCString& host, int port);
  static RWCString get_access_string(const Bsl_TNLToken& token);
  static double GetTimeAsSecondsSinceMidnight();

  void check_latency(Conn_Connector* connector, const RWCString& access, Conn_ServerPingStatus& status,
                     unsigned int rounds, LatencyCallback callback, Conn_Form* in, Conn_Form* out);
  void check_download_bandwidth(Conn_Connector* connector, const RWCString& access, Conn_ServerPingStatus& status,
                                unsigned int expected, unsigned int rounds, Conn_Form** latencyForm,
                                Conn_Form* transactionOut, Conn_Form* transactionIn);
  void check_upload_bandwidth(Conn_Connector* connector, const RWCString& access, Conn_ServerPingStatus& status,
                              unsigned int expected, Conn_Form* transactionOut, Conn_Form* transactionIn);
  void check_bandwidth_and_latency(Conn_Connector* connector, const RWCString& access,
                                   Conn_ServerPingStatus& status, unsigned int expected, unsigned int rounds,
                                   LatencyCallback callback);
  void check_bandwidth_transaction(Conn_Connector* connector, const RWCString& access,
                                   Conn_ServerPingStatus& status, Conn_PingTransactionParams& params);

  void check_bandwidth_multi_socket(Conn_Connector* connector, const RWCString& access,
                                    Conn_ServerPingStatus& status, unsigned int expected, int sockets);

  // The table steps around every operation.
  static void table_start(const RWCString& access, Conn_ServerPingStatus& status);
  static void table_end(const RWCString& access, const Conn_ServerPingStatus& status);
  void apply_timeout(Conn_Connector* connector) const;

  int m_timeout_sec;
  int m_timeout_usec;
  bool m_request_certificate;
  bool m_has_window_size;
  int m_window_size;
  bool m_one_time;

  static Mutex m_mutex;
  static Bsl_ValHashMap<RWCString, Conn_ServerPingStatus, Bsl_DefaultHash<RWCString>> m_server_ping_status_map;
};

#endif
