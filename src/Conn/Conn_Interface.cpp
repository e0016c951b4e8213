#define CONN_SRC "src/Conn/Conn_Interface"
#include "Conn/Conn_Interface.h"

#include "Conn/Conn_iHandleStream.h"
#include "Conn/Conn_Log.h"

Conn_Interface* Conn_Interface::GetInterface() {
  static Conn_Interface* instance = new Conn_Interface();
  return instance;
}

void Conn_Interface::RaiseEvent_OnConnectError() {
  if (Conn_Interface_Listener* l = m_listener.load()) l->OnConnectError();
}

void Conn_Interface::RaiseEvent_OnReadError() {
  if (Conn_Interface_Listener* l = m_listener.load()) l->OnReadError();
}

void Conn_Interface::RaiseEvent_OnWriteError() {
  if (Conn_Interface_Listener* l = m_listener.load()) l->OnWriteError();
}

void Conn_Interface::UpdateConnectionSpeed(double milliseconds, unsigned long long length) {
  std::unique_lock<std::recursive_mutex> lock(m_speed_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (milliseconds == 0.0 || length <= m_last_length) return;
  double speed = static_cast<double>(length) / milliseconds * 0.9765625;
  m_in_connection_speed.store(speed, std::memory_order_relaxed);
  m_last_length = length;
  SetTestConnectionThreshold(static_cast<int>(length > 0x7FFFFFFFull ? 0x7FFFFFFFull : length));
  CONN_LOG(6, "Conn_Interface::UpdateConnectionSpeed",
           "Conn_Interface::UpdateConnectionSpeed() new connection speed is %fKB, checked with length %llu\n", speed,
           length);
}

void Conn_Interface::SetTestConnectionThreshold(int length) {
  CONN_LOG(6, "Conn_Interface::SetTestConnectionThreshold",
           "Conn_Interface::SetTestConnectionThreshold() setting new threshold to %d\n", length);
  Conn_iHandleStream::SetBarrier(length);
}

void Conn_Interface::ClearConnectionSpeed() {
  std::lock_guard<std::recursive_mutex> lock(m_speed_mutex);
  m_last_length = 0;
  Conn_iHandleStream::ResetBarrier();
}
