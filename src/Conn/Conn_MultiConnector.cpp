#define CONN_SRC "src/Conn/Conn_MultiConnector"
#include "Conn/Conn_MultiConnectorT.h"

#include "Conn/Conn_DirectSecuredConnector.h"
#include "Conn/Conn_Log.h"

namespace Conn {

const int Conn_MultiSocketConstants::DefaultNumberOfMultiSockets = 1;
const Bsl_Version Conn_MultiSocketConstants::MinimumSupportedBasaltVersion(12, 2, 8, 420);

template class Conn_MultiConnector<Conn_ConnectorT<ACE_SOCK_Stream, ACE_SOCK_Connector>>;
template class Conn_MultiConnector<Conn_ConnectorT<Conn_SSL_Stream, Conn_SSL_Connector>>;
template class Conn_MultiConnector<Conn_DirectSecuredConnector>;

}  // namespace Conn
