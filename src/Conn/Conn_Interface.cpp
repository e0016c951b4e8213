#define CONN_SRC "src/Conn/Conn_Interface"
#include "Conn/Conn_Interface.h"

#include <cmath>
#include <exception>

#include "Conn/Conn_iHandleStream.h"
#include "Conn/Conn_Log.h"

Conn_Interface* Conn_Interface::GetInterface() {
  static Conn_Interface* instance = new Conn_Interface();
  return instance;
}

namespace {
// The events are raised on the library's error paths, which go on with
// their clean-up afterwards (closing and releasing the failed socket): an
// exception out of the application's listener is logged and stops there,
// so that it cannot leave a connector half torn down and reporting itself
// connected.
template <class Call>
void deliver(const char* event, Call call) {
  try {
    call();
  } catch (const std::exception& e) {
    CONN_LOG(3, "Conn_Interface::RaiseEvent", "Conn_Interface::%s() the listener threw: %s\n", event, e.what());
  } catch (...) {
    CONN_LOG(3, "Conn_Interface::RaiseEvent", "Conn_Interface::%s() the listener threw\n", event);
  }
}
}  // namespace

void Conn_Interface::RaiseEvent_OnConnectError() {
  if (Conn_Interface_Listener* l = m_listener.load()) deliver("RaiseEvent_OnConnectError", [l] { l->OnConnectError(); });
}

void Conn_Interface::RaiseEvent_OnReadError() {
  if (Conn_Interface_Listener* l = m_listener.load()) deliver("RaiseEvent_OnReadError", [l] { l->OnReadError(); });
}

void Conn_Interface::RaiseEvent_OnWriteError() {
  if (Conn_Interface_Listener* l = m_listener.load()) deliver("RaiseEvent_OnWriteError", [l] { l->OnWriteError(); });
}

void Conn_Interface::UpdateConnectionSpeed(double milliseconds, unsigned long long length) {
  std::unique_lock<std::recursive_mutex> lock(m_speed_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  // Only a positive duration is a measurement: a negative or non-number
  // one (a clock that went back, an uninitialised value) would store a
  // negative or NaN speed and, with its length, shut out the real samples
  // of up to that length.
  if (!(milliseconds > 0.0) || length <= m_last_length) return;
  double speed = static_cast<double>(length) / milliseconds * 0.9765625;
  // An infinite duration gives 0, one too short to divide by an infinite speed.
  if (!(speed > 0.0) || !std::isfinite(speed)) return;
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
  // The streams hold the threshold unsigned: below zero means every read
  // is measured, as 0 does, not (wrapped) that none is.
  Conn_iHandleStream::SetBarrier(length < 0 ? 0 : length);
}

void Conn_Interface::ClearConnectionSpeed() {
  std::lock_guard<std::recursive_mutex> lock(m_speed_mutex);
  m_last_length = 0;
  Conn_iHandleStream::ResetBarrier();
}
