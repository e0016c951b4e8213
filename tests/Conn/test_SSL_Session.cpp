// Sessions, socket streams and buffered output over TLS: a client session
// and a service session on a real loopback TLS connection.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <ace/INET_Addr.h>

#include "Conn/Conn_Form.h"
#include "Conn/Conn_SSL_Acceptor.h"
#include "Conn/Conn_SSL_HandleStream.h"
#include "CryptLib/TlsTestSupport.h"

using namespace tls_test;

namespace {

// Runs a client session and a service session against each other in one process, over a real TLS
// connection on loopback. Tests first call connect_pair, which does both handshakes and wraps each
// stream in a session, and then move data through forms or through buffered streams laid over the
// session's own stream. The two ends can block on each other, so the accept and the large
// transfers give one end a thread of its own. Timeouts on the handshakes and on the large reads
// keep a lost byte from hanging the run.
class SslSessionTest : public ::testing::Test {
protected:
  SslSessionTest() : pki(dir.path()), client(Conn_SSL_Context::CLIENT) {}

  // Connects a client session to a service session over TLS.
  void connect_pair() {
    ASSERT_EQ(0, acceptor.set_certificate(pki.path("server_chain.pem").c_str(), pki.path("server.key").c_str()));
    ASSERT_EQ(0, acceptor.open(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1")));
    ACE_INET_Addr bound;
    acceptor.get_local_addr(bound);
    ASSERT_EQ(0, client.add_trusted_ca(pki.path("ca.pem").c_str()));
    Conn_SSL_Stream* accepted = acceptor.make_stream();
    int acceptRc = -1;
    // accept has to run while connect is handshaking, since neither side can finish without the
    // other's messages.
    std::thread server([&] {
      ACE_Time_Value t(20);
      acceptRc = acceptor.accept(*accepted, nullptr, &t);
    });
    Conn_SSL_Stream* mine = new Conn_SSL_Stream(&client);
    mine->set_host_name("localhost");
    Conn_SSL_Connector connector;
    ACE_Time_Value t(20);
    int rc = connector.connect(*mine, ACE_INET_Addr(bound.get_port_number(), "127.0.0.1"), &t);
    // Joined before the result codes are checked: a failing ASSERT returns at once, and destroying
    // a thread that is still joinable ends the process. The join also makes acceptRc readable
    // here.
    server.join();
    clientSession.reset(new Conn_SSL_AcceptedSession(mine));
    serviceSession.reset(new Conn_SSL_AcceptedSession(accepted));
    ASSERT_EQ(0, rc);
    ASSERT_EQ(0, acceptRc);
  }
  void TearDown() override {
    clientSession.reset();
    serviceSession.reset();
  }

  TempDir dir;
  Pki pki;
  Conn_SSL_Acceptor acceptor;
  Conn_SSL_Context client;
  // Declared after the client context, so the sessions go first and the client stream never
  // outlives the context it was built on.
  std::unique_ptr<Conn_SSL_AcceptedSession> clientSession, serviceSession;
};

// Fills n bytes with a repeatable sequence: 7, 138, then 269 & 0xff = 13. As 131 is odd, the
// sequence passes through all 256 values before it repeats.
std::vector<char> pattern(size_t n) {
  std::vector<char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return v;
}

}  // namespace

TEST_F(SslSessionTest, HandshakeAndFormsBothWays) {
  connect_pair();
  // A read that never gets its bytes fails instead of holding the run.
  clientSession->GetInputStream()->SetTimeOut(20, 0);
  serviceSession->GetInputStream()->SetTimeOut(20, 0);
  // The flag is 1 on the end that writes next and 0 on the end that reads next. This thread makes
  // both calls in turn, so the writing side must not wait for an answer here.
  ASSERT_EQ(0, clientSession->EstablishConnSession(1, "CONNECT_"));
  // 6 MiB in one element: larger than the 5 MiB mark and than a chunk,
  // sent from the caller's memory in bounded pieces.
  std::vector<char> big = pattern(6u << 20);
  // The writer has its own thread because 6 MiB can fill the socket buffers and block until the
  // main thread reads. big must stay alive and unchanged until the join.
  std::thread writer([&] {
    int st = -1;
    Conn_Form f(clientSession.get(), CONN_OUTPUT, "PING_REQ", st);
    ASSERT_EQ(0, st);
    ASSERT_EQ(0, f.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, 7, 0));
    ASSERT_EQ(0, f.GetWriter()->WriteBinaryValue(Conn_ElementConn_PingBandwidthBigData, big.data(), big.size(),
                                                 CONN_DATA_ASSIGN, 0));
  });
  ASSERT_EQ(0, serviceSession->EstablishConnSession(0, "CONNECT_"));
  EXPECT_EQ('L', serviceSession->GetPeerEndianity());
  {
    int st = -1;
    Conn_Form f(serviceSession.get(), CONN_INPUT, "PING_REQ", st);
    ASSERT_EQ(0, st);
    unsigned v = 0;
    ASSERT_EQ(0, f.GetReader()->ReadU32ValueWithDefault(Conn_ElementConn_PingRequestType, v, 0));
    EXPECT_EQ(7u, v);
    // One byte more than the 6291456 sent, so the value does not end exactly at the limit. len
    // reports the real size, and got is cut to it before the comparison.
    std::vector<char> got(big.size() + 1);
    unsigned long long len = 0;
    ASSERT_EQ(0, f.GetReader()->ReadBinaryValueIntoBuff(Conn_ElementConn_PingBandwidthBigData, got.data(), len,
                                                        got.size()));
    ASSERT_EQ(big.size(), len);
    got.resize(len);
    EXPECT_TRUE(got == big);
  }
  writer.join();

  // The direction turns round: the service writes and the client reads. One thread plays both
  // ends, so the output form is gone before the client starts reading.
  ASSERT_EQ(0, serviceSession->EstablishConnSession(1, "CONNECT_"));
  {
    int st = -1;
    Conn_Form f(serviceSession.get(), CONN_OUTPUT, "PING_RES", st);
    ASSERT_EQ(0, st);
    char text[] = "over tls";
    ASSERT_EQ(0, f.GetWriter()->WriteStringValue(Conn_ElementConn_PingGenericStringData, text, CONN_DATA_DONT_OWN, 0));
  }
  ASSERT_EQ(0, clientSession->EstablishConnSession(0, "CONNECT_"));
  int st = -1;
  Conn_Form f(clientSession.get(), CONN_INPUT, "PING_RES", st);
  ASSERT_EQ(0, st);
  RWCString text;
  ASSERT_EQ(0, f.GetReader()->ReadStringValue(Conn_ElementConn_PingGenericStringData, text));
  EXPECT_EQ(RWCString("over tls"), text);
}

TEST_F(SslSessionTest, PeerCloseIsEndOfFile) {
  connect_pair();
  clientSession->DisConnect();
  EXPECT_NE(0, serviceSession->EstablishConnSession(0, "CONNECT_"));
  // Tells a closed peer apart from other failures, which the return code alone would not.
  EXPECT_TRUE(serviceSession->IsEndOfFileFound());
}

TEST_F(SslSessionTest, NonBlockingFlushResumesOverTls) {
  connect_pair();
  Conn_oSSLBufferedStream out(clientSession->GetStream());
  // Lets a write return when the socket is full, which is what makes the flush stop part-way and
  // resume.
  clientSession->GetStream()->enable(ACE_NONBLOCK);
  out.SetBlocking(true);
  std::vector<char> data = pattern(2u << 20);
  ASSERT_EQ(0, out.Write(data.data(), data.size(), CONN_DATA_ASSIGN, nullptr));
  std::vector<char> got(data.size());
  int readRc = -1;
  std::thread reader([&] {
    Conn_iSSLStream in(serviceSession->GetStream());
    in.SetTimeOut(20, 0);
    readRc = in.Read(got.data(), got.size());
  });
  bool done = false;
  // A flush that could not send everything returns 0 and leaves done false, and the next call
  // carries on from there. The bound turns a stall into a failed check instead of an endless loop.
  for (int i = 0; i < 1000000 && !done; ++i) {
    int err = 0;
    ASSERT_EQ(0, out.NonBlockFlush(done, &err));
    if (!done) std::this_thread::yield();
  }
  EXPECT_TRUE(done);
  reader.join();
  EXPECT_EQ(0, readRc);
  EXPECT_TRUE(got == data);
  clientSession->GetStream()->disable(ACE_NONBLOCK);
}
