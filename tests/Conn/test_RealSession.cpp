/*
 * Runs two connected sessions, client and service, against each other and checks what crosses the
 * socket and what state each end keeps. A session exchange comes before any form: one end calls
 * EstablishConnSession with 1 to write it, then the other calls it with 0 to read it. Output is
 * buffered at first, so tests that send only the exchange flush it before the peer reads. The
 * remaining tests cover stream switching, writer registration, disconnects and keep-alive options
 * on the real socket.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <ace/INET_Addr.h>
#include <ace/SOCK_Connector.h>

#include "Bsl/Bsl_Settings.h"
#include "Conn/Conn_AcceptedSession.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_Interface.h"
#include "Conn/Conn_Msg.h"
#include "support/SocketPair.h"
#include "Conn/Conn_Pipe.h"

namespace {

using conn_test::SessionPair;

struct Events : Conn_Interface_Listener {
  int reads = 0, writes = 0;
  void OnReadError() override { ++reads; }
  void OnWriteError() override { ++writes; }
};

// Reads straight from the socket, past the session's own input stream, so it sees the raw bytes.
// The five second limit keeps a missing byte from hanging the test; the string is then cut to what
// arrived, and a short read shows up as a failed comparison.
std::string recv_exact(Conn_AcceptedSession& s, size_t n) {
  std::string out(n, '\0');
  ACE_Time_Value t(5);
  size_t moved = 0;
  s.GetStream()->recv_n(&out[0], n, &t, &moved);
  out.resize(moved);
  return out;
}

}  // namespace

TEST(ConnRealSession, WritingTheExchangePutsThirteenBytes) {
  SessionPair p;
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(0, p.client->EstablishConnSession(1, "CONNECT_"));
  ASSERT_EQ(0, p.client->GetOutputStream()->Flush());
  // The explicit length keeps the trailing zero bytes, which a plain C string would lose: 8 for
  // the protocol id, 1 for the endianity and 4 for the header length, 0x0c or 12 with the low byte
  // first.
  EXPECT_EQ(std::string("CONNECT_L\x0c\0\0\0", 13), recv_exact(*p.service, 13));
}

TEST(ConnRealSession, ReadingTheExchangeLearnsThePeer) {
  SessionPair p;
  ASSERT_TRUE(p.ok());
  // Until an exchange has been read the peer is unknown, shown by a blank and -1.
  EXPECT_EQ(' ', p.service->GetPeerEndianity());
  EXPECT_EQ(-1, p.service->GetPeerHeaderLength());
  ASSERT_EQ(0, p.client->EstablishConnSession(1, "CONNECT_"));
  ASSERT_EQ(0, p.client->GetOutputStream()->Flush());
  ASSERT_EQ(0, p.service->EstablishConnSession(0, "CONNECT_"));
  EXPECT_EQ('L', p.service->GetPeerEndianity());
  EXPECT_EQ(12, p.service->GetPeerHeaderLength());
}

TEST(ConnRealSession, WrongProtocolIdFailsAndRaisesTheReadError) {
  SessionPair p;
  ASSERT_TRUE(p.ok());
  Events events;
  Conn_Interface::GetInterface()->SetListener(&events);
  // Both ids are eight characters long, so the mismatch lies in the content and not in the size.
  ASSERT_EQ(0, p.client->EstablishConnSession(1, "CONNSSL_"));
  ASSERT_EQ(0, p.client->GetOutputStream()->Flush());
  EXPECT_EQ(-1, p.service->EstablishConnSession(0, "CONNECT_"));
  // The interface holds a plain pointer to a local object, so it is cleared before that object
  // goes out of scope.
  Conn_Interface::GetInterface()->SetListener(nullptr);
  EXPECT_EQ(1, events.reads);
  EXPECT_EQ(-1, p.service->GetPeerHeaderLength());
}

TEST(ConnRealSession, FormsTravelBothWays) {
  SessionPair p;
  ASSERT_TRUE(p.ok());
  // The counter is static and may already hold bytes from earlier tests, so only the growth
  // counts.
  long long readBefore = Conn_iHandleStream::GetTotalBytesRead();
  ASSERT_EQ(0, p.client->EstablishConnSession(1, "CONNECT_"));
  {
    int st = -1;
    Conn_IntMsg m(p.client.get(), CONN_OUTPUT, "PING_REQ", st);
    ASSERT_EQ(0, st);
    ASSERT_EQ(0, m.WriteMsg(Conn_ElementConn_PingRequestType, -1));
  }
  // The client wrote the exchange ahead of the form on the same connection, so the service has to
  // consume it first.
  ASSERT_EQ(0, p.service->EstablishConnSession(0, "CONNECT_"));
  {
    int st = -1;
    Conn_IntMsg m(p.service.get(), CONN_INPUT, "PING_REQ", st);
    ASSERT_EQ(0, st);
    int v = 0;
    ASSERT_EQ(0, m.ReadMsg(Conn_ElementConn_PingRequestType, v));
    EXPECT_EQ(-1, v);
  }
  // The reply direction needs an exchange of its own, with the roles swapped.
  ASSERT_EQ(0, p.service->EstablishConnSession(1, "CONNECT_"));
  {
    int st = -1;
    Conn_StringMsg m(p.service.get(), CONN_OUTPUT, "PING_RES", st);
    ASSERT_EQ(0, st);
    char text[] = "pong";
    ASSERT_EQ(0, m.WriteMsg(Conn_ElementConn_PingGenericStringData, text, CONN_DATA_OWN));
    EXPECT_STREQ("pong", text);   // still the caller's
  }
  ASSERT_EQ(0, p.client->EstablishConnSession(0, "CONNECT_"));
  {
    int st = -1;
    Conn_StringMsg m(p.client.get(), CONN_INPUT, "PING_RES", st);
    ASSERT_EQ(0, st);
    char* got = nullptr;
    ASSERT_EQ(0, m.ReadMsg(Conn_ElementConn_PingGenericStringData, got));
    EXPECT_STREQ("pong", got);
    // The string read is handed to the caller, who releases it with free.
    std::free(got);
  }
  // The two exchanges alone make 2 * 13 = 26 bytes; anything above that comes from the forms.
  EXPECT_GT(Conn_iHandleStream::GetTotalBytesRead(), readBefore + 26);
}

TEST(ConnRealSession, EndOfFileIsSeenAfterThePeerCloses) {
  SessionPair p;
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p.service->IsEndOfFileFound());   // no input stream yet
  p.client->DisConnect();
  EXPECT_EQ(0, p.client->IsConnected());
  // This failed read is what makes the end of file visible to the next check.
  EXPECT_NE(0, p.service->EstablishConnSession(0, "CONNECT_"));
  EXPECT_TRUE(p.service->IsEndOfFileFound());
}

TEST(ConnRealSession, StreamTypeChangesOnlyBetweenForms) {
  SessionPair p;
  ASSERT_TRUE(p.ok());
  Conn_oHandleStream* buffered = p.client->GetOutputStream();
  EXPECT_NE(nullptr, dynamic_cast<Conn_oHandleBufferedStream<ACE_SOCK_Stream>*>(buffered));
  p.client->SetoStreamType(CONN_OSTREAM_BUFFERED);   // same type: nothing changes
  EXPECT_EQ(buffered, p.client->GetOutputStream());
  {
    int st = -1;
    Conn_Form f(p.client.get(), CONN_OUTPUT, "PING_REQ", st);
    ASSERT_EQ(0, st);
    p.client->SetoStreamType(CONN_OSTREAM_BLOCKING);   // refused under a writer, process goes on
    EXPECT_EQ(CONN_OSTREAM_BUFFERED, p.client->GetoStreamType());
  }
  // The form has left its scope, so the same request that was refused above now takes effect.
  p.client->SetoStreamType(CONN_OSTREAM_BLOCKING);
  Conn_oHandleStream* plain = p.client->GetOutputStream();
  // Checked before the cast, because casting a null pointer also gives null and would hide a
  // missing stream.
  ASSERT_NE(nullptr, plain);
  EXPECT_EQ(nullptr, dynamic_cast<Conn_oHandleBufferedStream<ACE_SOCK_Stream>*>(plain));
  p.client->SetoStreamType(static_cast<Conn_oStream_Type>(7));
  EXPECT_EQ(nullptr, p.client->GetOutputStream());   // illegal type: no stream
  int st = -1;
  Conn_Form f(p.client.get(), CONN_OUTPUT, "PING_REQ", st);
  EXPECT_NE(0, st);   // a null stream fails the form, no crash
}

TEST(ConnRealSession, PrivateStreamsAndRegistration) {
  SessionPair p;
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(0, p.client->SetPrivateStreams(1));
  EXPECT_EQ(0, p.client->SetPrivateStreams(1));   // unchanged: logged only
  EXPECT_EQ(nullptr, p.client->GetOutputStream());   // this session has no private streams
  EXPECT_EQ(nullptr, p.client->GetInputStream());
  EXPECT_EQ(0, p.client->SetPrivateStreams(0));
  EXPECT_NE(nullptr, p.client->GetOutputStream());

  // Made-up addresses that must never be dereferenced; only their identity matters here.
  Conn_FormWriter* w1 = reinterpret_cast<Conn_FormWriter*>(0x10);
  Conn_FormWriter* w2 = reinterpret_cast<Conn_FormWriter*>(0x20);
  EXPECT_EQ(0, p.client->SetWriter(w1));
  // A taken slot refuses a second writer and keeps the first; it has to be emptied with null
  // before another can register.
  EXPECT_EQ(-1, p.client->SetWriter(w2));
  EXPECT_EQ(w1, p.client->GetWriter());
  EXPECT_EQ(0, p.client->SetWriter(nullptr));
  EXPECT_EQ(0, p.client->SetWriter(w2));
  EXPECT_EQ(0, p.client->SetWriter(nullptr));
}

TEST(ConnRealSession, SwitchingStreamsUnderAnOpenFormDetachesItsWriter) {
  SessionPair p;
  ASSERT_TRUE(p.ok());
  int st = -1;
  Conn_Form f(p.client.get(), CONN_OUTPUT, "PING_REQ", st);
  ASSERT_EQ(0, st);
  // Unlike a change of stream type, this switch succeeds while a form is open and clears the
  // session's writer.
  ASSERT_EQ(0, p.client->SetPrivateStreams(1));
  EXPECT_EQ(nullptr, p.client->GetWriter());
  // The form's writer no longer touches the freed stream (ASan watches).
  EXPECT_NE(0, f.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, 1, 0));
}

TEST(ConnRealSession, ResetKeepsTheToken) {
  SessionPair p;
  ASSERT_TRUE(p.ok());
  Bsl_TNLToken* t = new Bsl_TNLToken();
  t->SetRequestedService("PING_SERVICE");
  p.client->SetToken(t);
  p.client->LogTokenDetails();
  p.client->DisConnect();
  // The very same token object must survive the disconnect.
  EXPECT_EQ(t, p.client->GetToken());
  EXPECT_STREQ("127.0.0.1", p.service->GetPeerIP());
}

TEST(ConnRealSession, KeepAliveInWholeSeconds) {
  SessionPair p;
  ASSERT_TRUE(p.ok());
  int fd = Conn_VoidToHandle(p.client->getACEHandle());
  auto opt = [&](int level, int name) {
    // If getsockopt fails, v stays -1, which matches none of the expected values.
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(fd, level, name, &v, &len);
    return v;
  };
  EXPECT_EQ(0, p.client->SetTcpKeepAlive(0, 250));
  EXPECT_EQ(0, opt(SOL_SOCKET, SO_KEEPALIVE));
  // Times are given in milliseconds while the socket options hold seconds, so 25000 becomes 25.
  EXPECT_EQ(0, p.client->SetTcpKeepAlive(25000, 250));
  EXPECT_EQ(1, opt(SOL_SOCKET, SO_KEEPALIVE));
  EXPECT_EQ(25, opt(IPPROTO_TCP, TCP_KEEPIDLE));
  EXPECT_EQ(1, opt(IPPROTO_TCP, TCP_KEEPINTVL));   // 250 ms rounds up to 1 s

  // A writable array, since mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/conn-cfg-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  std::string path = std::string(dir) + "/conn.ini";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, f);
  std::fputs("keep_alive_time = 60000\n", f);
  std::fclose(f);
  // The variable must name the file before Reload runs.
  setenv("CONN_CONFIG_FILE", path.c_str(), 1);
  ASSERT_TRUE(Bsl_CfgINI::Instance()->Reload());
  EXPECT_EQ(0, p.client->SetTcpKeepAliveDefaultVal());
  // 60000 ms gives 60, which differs from the 25 set earlier and so proves that the value came
  // from the file.
  EXPECT_EQ(60, opt(IPPROTO_TCP, TCP_KEEPIDLE));
  // Reloading without the variable keeps this configuration from leaking into later tests.
  unsetenv("CONN_CONFIG_FILE");
  Bsl_CfgINI::Instance()->Reload();
  // The file goes first, as rmdir removes only an empty directory.
  std::remove(path.c_str());
  rmdir(dir);
}
