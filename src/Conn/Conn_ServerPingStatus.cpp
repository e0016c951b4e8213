/*
 * Keeps the outcome of a server ping and prints it as a text report. A new object holds zero
 * numbers and PING_GENERAL_ERROR until other code fills it. PrintPingResults takes the result to
 * show from its argument, not from m_last_status, and turns it into words with PingResultAsString.
 */
#include "Conn/Conn_ServerPingStatus.h"

Conn_ServerPingStatus::Conn_ServerPingStatus()
    : m_server_port(0),
      m_last_status(PING_GENERAL_ERROR),
      m_reply_time(0.0),
      m_upload_reply_time(0.0),
      m_avg_reply_time(0.0),
      m_max_reply_time(0.0),
      m_min_reply_time(0.0),
      m_data_size(0),
      m_upload_data_size(0),
      m_absent_fields(0),
      m_response_error(0) {}

const char* Conn_ServerPingStatus::PingResultAsString(Conn_PingResult result) {
  static const char* const texts[] = {"Ping Succeeded",           "Failed to connect to server",
                                      "Failed to send ping request", "Failed to get ping response",
                                      "Ping general error",       "Undefined error code"};
  // The cast sends negative values to the fallback as well: -1 becomes 4294967295, which is above
  // 5.
  unsigned int index = static_cast<unsigned int>(result);
  return index > 5 ? "Undefined error code" : texts[index];
}

namespace {
void print_version(FILE* file, const char* format, const Bsl_Version& version) {
  // The text is an array this function must free; a null one prints as empty.
  char* text = version.ToString();
  std::fprintf(file, format, text ? text : "");
  delete[] text;
}
}  // namespace

void Conn_ServerPingStatus::PrintPingResults(FILE* file, Conn_PingResult result) {
  if (!file) return;
  std::fprintf(file, "%s\n\n", PingResultAsString(result));
  // The time is held in seconds, so 0.025 prints as 25.000000 ms.
  std::fprintf(file, "\tServer replied after      %f ms\n", m_reply_time * 1000.0);
  print_version(file, "\tServer Conn version is    %s\n", m_conn_version);
  print_version(file, "\tServer general version is %s\n", m_general_version);
  // A null name leaves its line out, while node name and ip are always printed.
  if (!m_grid_name.isNull()) std::fprintf(file, "\tServer grid name is       %s \n", m_grid_name.data());
  std::fprintf(file, "\tServer node name is       %s \n", m_node_name.data());
  std::fprintf(file, "\tServer ip is              %s \n", m_ip.data());
  if (!m_issuer.isNull()) std::fprintf(file, "\tServer issuer is          %s \n", m_issuer.data());
  if (!m_fir_ae.isNull()) std::fprintf(file, "\tServer FIR AE             %s \n", m_fir_ae.data());
  if (!m_certificate.isNull()) std::fprintf(file, "\tServer certificate        %s \n", m_certificate.data());
  std::fprintf(file, "\n");
}
