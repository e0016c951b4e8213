// Multi-socket connections: one logical session to a service carried over
// several sockets (plain, TLS or direct secured), so that large values can
// travel over all of them at once (Conn_MultiForm).
//
// Start-up, main socket (number 0): the ordinary connect (the session
// header carries the multi-socket flag); the service answers with a
// multi-socket connect message naming its join id (the "service process
// id"); the client answers with the socket count. Each part socket k
// (1..n-1) then connects with a multi-socket connect message carrying k,
// the join id and n, and the service joins it to the main connection.
#ifndef CONN_MULTICONNECTORT_H
#define CONN_MULTICONNECTORT_H

#include <memory>
#include <vector>

#include <ace/Reactor.h>

#include "Bsl/Bsl_Version.h"
#include "Conn/Conn_ConnectMsg.h"
#include "Conn/Conn_ConnectorT.h"
#include "Conn/Conn_SessionHeaderMsg.h"

namespace Conn {

struct Conn_MultiSocketConstants {
  // The socket count a multi-socket creator starts with.
  static const int DefaultNumberOfMultiSockets;
  // The lowest peer version with which applications use multi-socket
  // connections (12.2.8.420); the library itself does not compare with it.
  static const Bsl_Version MinimumSupportedBasaltVersion;
};


template <class Base>
class Conn_PartServiceConnector : public Base {
public:
  Conn_PartServiceConnector(const Bsl_TNLToken& token, unsigned int socketNumber_ = 0,
                            unsigned int serviceProcessId_ = 0, unsigned int totalSockets_ = 1)
      : Base(token), totalSockets(totalSockets_), socketNumber(socketNumber_), serviceProcessId(serviceProcessId_) {}

  unsigned int GetSocketNumber() const { return socketNumber; }
  unsigned int GetServiceProcessId() const { return serviceProcessId; }
  unsigned int GetTotalSockets() const { return totalSockets; }

  // Reads the service's answer (its protocol exchange and session header)
  // now rather than before the first form read: a part socket carries no
  // reply the client would wait for, and the service answers a part only
  // once it accepted it for its connection. 0, or -1 when the service
  // refused the socket (it closes it unanswered).
  int ReadServiceAnswer() {
    if (!this->readyToReadHeader) return 0;
    int rc = Conn_Connector::BeforeSetReader();
    this->readyToReadHeader = 0;
    if (rc != 0) return rc;
    int status = -1;
    Bsl_Version* conn = nullptr;
    Bsl_Version* general = nullptr;
    {
      Conn_SessionHeaderMsg header(this, CONN_INPUT, conn, general, status);
    }
    this->SetPeerVersions(general, conn);
    return status;
  }

protected:
  int SendConnectMessage(const char* service) override {
    static const char* F = "Conn_PartServiceConnector::SendConnectMessage";
    if (socketNumber == 0) {
      conn_log::write("src/Conn/Conn_MultiConnector", 7, F, "Socket num is 0, sending regular connect msg.");
      return Conn_Connector::SendConnectMessage(service);
    }
    int status = -1;
    if (totalSockets < 2) {
      conn_log::write("src/Conn/Conn_MultiConnector", 7, F, "Sending regular connect msg, %s", service ? service : "");
      Conn_ConnectMsg msg(this, CONN_OUTPUT, service, status);
      return status;
    }
    conn_log::write("src/Conn/Conn_MultiConnector", 7, F, "Sending connect msg, %s, sockNum: %d, servicePID: %d, totalSocks %d", service ? service : "",
              socketNumber, serviceProcessId, totalSockets);
    Conn_ConnectMsg msg(this, CONN_OUTPUT, service, socketNumber, serviceProcessId, totalSockets, status);
    return status;
  }
  void ReceiveConnectMessage(Conn_ConnectMsg& m, char* service, unsigned int sock, unsigned int pid,
                             unsigned int total) override {
    Conn_Connector::ReceiveConnectMessage(m, service, sock, pid, total);
    serviceProcessId = pid;
  }
  bool IsMultiSocket() override { return true; }

  unsigned int totalSockets;
  unsigned int socketNumber;
  unsigned int serviceProcessId;
};

class Conn_MultiConnection {
public:
  // How long Connect waits for each answer of the service during the
  // start-up (its connect message on the main socket, its answer on each
  // part socket), per wait; 0 waits without a bound. Process-wide.
  static const int kDefaultAnswerTimeoutMs = 30000;
  static void SetAnswerTimeoutMs(int ms);
  static int GetAnswerTimeoutMs();

  virtual ~Conn_MultiConnection() = default;
  virtual Conn_Session* GetMainSession() = 0;
  // The part sessions in socket order (socket k at index k-1).
  virtual std::vector<Conn_Session*> GetSessions() = 0;

protected:
  unsigned int numberOfSockets = 1;
};

template <class Base>
class Conn_MultiConnector : public Conn_PartServiceConnector<Base>, public Conn_MultiConnection {
  typedef Conn_PartServiceConnector<Base> Part;

public:
  // `sockets` of 0 is taken as 1: the main socket alone.
  Conn_MultiConnector(const Bsl_TNLToken& token, unsigned int sockets) : Part(token, 0, 0, sockets ? sockets : 1) {
    numberOfSockets = sockets ? sockets : 1;
  }
  ~Conn_MultiConnector() override {
    parts.clear();   // each part disconnects its socket
  }

  Conn_Session* GetMainSession() override { return this; }
  std::vector<Conn_Session*> GetSessions() override {
    std::vector<Conn_Session*> out;
    for (auto& p : parts) out.push_back(p.get());
    return out;
  }
  unsigned int GetNumberOfSockets() const { return numberOfSockets; }

  // Main socket, socket-count exchange, then every part. A failure of any
  // step fails the whole connect: every socket is disconnected and no part
  // is kept.
  int Connect(const char* service, const char* command) override;
  using Conn_Connector::Connect;
  int DisConnect() override;
  int IsConnected() override { return Base::IsConnected(); }
  int isMyHandle(void* handle) override {
    int mine = Base::isMyHandle(handle);
    for (auto& p : parts) mine |= p->isMyHandle(handle);
    return mine;
  }
  Conn_Connector* GetConnector(void* handle) override {
    if (Base::isMyHandle(handle)) return this;
    for (auto& p : parts)
      if (p->isMyHandle(handle)) return p.get();
    return nullptr;
  }
  bool IsEndOfFileFound() override { return Conn_RealSession::IsEndOfFileFound(); }
  int ReactorRegisterHandler(ACE_Reactor* reactor, ACE_Event_Handler* handler, unsigned long mask) override {
    conn_log::write("src/Conn/Conn_MultiConnector", 7, "Conn_MultiConnector::ReactorRegisterHandler", "Regitering all sessions");
    Conn_RealSession::ReactorRegisterHandler(reactor, handler, mask);
    for (auto& p : parts) p->ReactorRegisterHandler(reactor, handler, mask);
    return 0;
  }
  int ReactorRemoveHandler(ACE_Reactor* reactor, unsigned long mask) override {
    conn_log::write("src/Conn/Conn_MultiConnector", 7, "Conn_MultiConnector::ReactorRemoveHandler", "Removing all sessions");
    Conn_RealSession::ReactorRemoveHandler(reactor, mask);
    for (auto& p : parts) p->ReactorRemoveHandler(reactor, mask);
    return 0;
  }
  // One reactor per socket: the main socket on reactors[0], part k on reactors[k].
  int ReactorRegisterMultipleHandler(std::vector<ACE_Reactor*>& reactors, ACE_Event_Handler* handler,
                                     unsigned long mask) override {
    if (reactors.empty()) {
      conn_log::write("src/Conn/Conn_MultiConnector", 3, "Conn_MultiConnector::ReactorRegisterMultipleHandler", "Cannot register on empty reactors");
      return -1;
    }
    if (reactors.size() < parts.size() + 1) {
      conn_log::write("src/Conn/Conn_MultiConnector", 3, "Conn_MultiConnector::ReactorRegisterMultipleHandler",
                "%zu reactors for %zu sockets: one reactor per socket is needed", reactors.size(), parts.size() + 1);
      return -1;
    }
    Conn_RealSession::ReactorRegisterHandler(reactors[0], handler, mask);
    for (size_t k = 0; k < parts.size(); ++k) parts[k]->ReactorRegisterHandler(reactors[k + 1], handler, mask);
    return 0;
  }
  int ReactorRemoveMultipleHandlers(std::vector<ACE_Reactor*>& reactors, unsigned long mask) override {
    if (reactors.empty()) {
      conn_log::write("src/Conn/Conn_MultiConnector", 3, "Conn_MultiConnector::ReactorRemoveMultipleHandlers", "Cannot register on empty reactors");
      return -1;
    }
    if (reactors.size() < parts.size() + 1) return -1;
    Conn_RealSession::ReactorRemoveHandler(reactors[0], mask);
    for (size_t k = 0; k < parts.size(); ++k) parts[k]->ReactorRemoveHandler(reactors[k + 1], mask);
    return 0;
  }
  int Validate() override { return Base::Validate(); }
  int Select() override { return Base::Select(); }

protected:
  // Reconnects the main socket and the existing parts; a failure of any
  // socket (the main one above all) is a failure.
  int connect() override {
    int rc = Base::connect();
    for (auto& p : parts)
      if (p->Connect() != 0) rc = rc ? rc : -1;
    return rc;
  }
  void ReceiveConnectMessage(Conn_ConnectMsg& m, char* service, unsigned int sock, unsigned int pid,
                             unsigned int total) override {
    Part::ReceiveConnectMessage(m, service, sock, pid, total);
    conn_log::write("src/Conn/Conn_MultiConnector", 6, "Conn_MultiConnector::ReceiveConnectMessage", "Sending num of sockets message with %d sockets",
              numberOfSockets);
    int status = -1;
    Conn_ConnectMsg count(this, CONN_OUTPUT, service, sock, pid, numberOfSockets, status);
    countStatus = status;
  }

private:
  static void bounded_answer(Conn_Session* s, int ms) {
    if (ms <= 0) return;
    if (Conn_iHandleStream* in = s->GetInputStream()) in->SetTimeOut(ms / 1000, (ms % 1000) * 1000);
  }
  void drop_parts() {
    for (auto& p : parts) p->DisConnect();
    parts.clear();
  }

  std::vector<std::unique_ptr<Part>> parts;
  int countStatus = 0;
};

template <class Base>
int Conn_MultiConnector<Base>::Connect(const char* service, const char* command) {
  static const char* F = "Conn_MultiConnector::Connect";
  drop_parts();   // a repeated Connect never duplicates parts
  int rc = Conn_Connector::Connect(service, command);
  if (rc != 0) return rc;
  conn_log::write("src/Conn/Conn_MultiConnector", 7, F, "Receiving Connect message to determine servicability");
  int status = -1;
  char* name = nullptr;
  unsigned int sock = 0, pid = 0, total = 0;
  const int answerMs = Conn_MultiConnection::GetAnswerTimeoutMs();
  // The start-up reads inside Connect, where the caller cannot bound the
  // wait: a service that takes the socket and says nothing must not hold
  // the caller for ever.
  bounded_answer(this, answerMs);
  {
    Conn_ConnectMsg msg(this, CONN_INPUT, name, sock, pid, total, status);
    if (status == 0) {
      countStatus = -1;
      ReceiveConnectMessage(msg, name, sock, pid, total);
    }
  }
  std::free(name);
  if (status != 0 || countStatus != 0) {
    Conn_iHandleStream* in = this->GetInputStream();
    if (status != 0 && in && in->FoundEOF())
      conn_log::write("src/Conn/Conn_MultiConnector", 3, F,
                      "Couldnt read connect message: the service closed the main socket before sending it");
    else if (status != 0)
      conn_log::write("src/Conn/Conn_MultiConnector", 3, F,
                      "Couldnt read connect message: no valid connect message from the service within %d ms",
                      answerMs);
    else
      conn_log::write("src/Conn/Conn_MultiConnector", 3, F, "Couldnt send the socket count to the service");
    Conn_RealSession::DisConnect();
    return -1;
  }
  if (Conn_iHandleStream* in = this->GetInputStream()) in->UnsetTimeOut();
  for (unsigned int k = 1; k < numberOfSockets; ++k) {
    conn_log::write("src/Conn/Conn_MultiConnector", 6, F, "Creating another socket %d", k);
    std::unique_ptr<Part> part(new Part(*this->GetToken(), k, this->serviceProcessId, numberOfSockets));
    if (this->IsOneTimeConnection()) part->SetOneTimeConnection();
    if (part->Connect(service, command) != 0) {
      conn_log::write("src/Conn/Conn_MultiConnector", 3, F, "Part socket %u could not connect: the multi-socket connection fails", k);
      part->DisConnect();
      drop_parts();
      Conn_RealSession::DisConnect();
      return -1;
    }
    bounded_answer(part.get(), answerMs);
    if (part->ReadServiceAnswer() != 0) {
      conn_log::write("src/Conn/Conn_MultiConnector", 3, F,
                      "Part socket %u was refused by the service (closed without an answer: its connection bound "
                      "was reached, or it did not match the main socket): the multi-socket connection fails", k);
      part->DisConnect();
      drop_parts();
      Conn_RealSession::DisConnect();
      return -1;
    }
    if (Conn_iHandleStream* in = part->GetInputStream()) in->UnsetTimeOut();
    parts.push_back(std::move(part));
  }
  return 0;
}

template <class Base>
int Conn_MultiConnector<Base>::DisConnect() {
  int rc = Conn_RealSession::DisConnect();
  for (auto& p : parts) rc &= p->DisConnect();
  parts.clear();
  return rc;
}

}  // namespace Conn

#endif
