// The process-wide connection-speed and error-event interface.
//
// Socket input streams report reads longer than the barrier; the speed kept
// is the one measured over the largest transfer seen (kilobytes of 1024
// bytes per second), and the barrier follows it so that only ever longer
// reads are timed. Connectors and sessions raise connect, read and write
// errors to one application listener.
#ifndef CONN_INTERFACE_H
#define CONN_INTERFACE_H

#include <atomic>
#include <mutex>

class Conn_Interface_Listener {
public:
  virtual void OnConnectError() {}
  virtual void OnReadError() {}
  virtual void OnWriteError() {}

protected:
  ~Conn_Interface_Listener() = default;
};

class Conn_Interface {
public:
  // The one instance, created on first use.
  static Conn_Interface* GetInterface();

  // The listener must stay alive while it is registered; null removes it.
  // An exception out of one of its events is logged and goes no further.
  void SetListener(Conn_Interface_Listener* listener) { m_listener.store(listener); }
  void RaiseEvent_OnConnectError();
  void RaiseEvent_OnReadError();
  void RaiseEvent_OnWriteError();

  // A read of `length` bytes took `milliseconds`; never blocks (a sample
  // that meets a busy lock is dropped). A duration that is not positive,
  // or gives no finite speed, is no sample.
  void UpdateConnectionSpeed(double milliseconds, unsigned long long length);
  // Reads longer than `length` are measured from now on (every read when
  // it is 0 or less).
  void SetTestConnectionThreshold(int length);
  double GetInConnectionSpeed() const { return m_in_connection_speed.load(std::memory_order_relaxed); }
  // Restarts the measurement; the last speed stays readable until replaced.
  void ClearConnectionSpeed();

protected:
  Conn_Interface() = default;

private:
  std::atomic<Conn_Interface_Listener*> m_listener{nullptr};
  std::atomic<double> m_in_connection_speed{0.0};
  std::recursive_mutex m_speed_mutex;
  unsigned long long m_last_length = 0;
};

#endif
