// Holds the constants and the process-wide answer time-out of multi-socket connections, and
// instantiates their connector template.
#define CONN_SRC "src/Conn/Conn_MultiConnector"
#include "Conn/Conn_MultiConnectorT.h"

#include <atomic>

#include "Conn/Conn_DirectSecuredConnector.h"
#include "Conn/Conn_Log.h"

namespace Conn {

const int Conn_MultiSocketConstants::DefaultNumberOfMultiSockets = 1;
const Bsl_Version Conn_MultiSocketConstants::MinimumSupportedBasaltVersion(12, 2, 8, 420);

namespace {
std::atomic<int> g_answerTimeoutMs{Conn_MultiConnection::kDefaultAnswerTimeoutMs};
}

// Atomic, so connections on other threads may read it meanwhile. A negative time is stored as 0.
void Conn_MultiConnection::SetAnswerTimeoutMs(int ms) { g_answerTimeoutMs.store(ms > 0 ? ms : 0); }
int Conn_MultiConnection::GetAnswerTimeoutMs() { return g_answerTimeoutMs.load(); }

// Emits the template's members for this connector type in this object file.
template class Conn_MultiConnector<Conn_ConnectorT<ACE_SOCK_Stream, ACE_SOCK_Connector>>;
template class Conn_MultiConnector<Conn_ConnectorT<Conn_SSL_Stream, Conn_SSL_Connector>>;
template class Conn_MultiConnector<Conn_DirectSecuredConnector>;

}  // namespace Conn
