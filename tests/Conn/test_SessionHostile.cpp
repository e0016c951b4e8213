// Sessions used as careless callers and dying peers use them: readers and
// writers that outlive their session or its streams, a blocked owner woken
// from another thread, prologues that are cut or wrong, memory sessions at
// their bounds, private streams that are missing or cannot be flushed.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Conn/Conn_DirectSecuredConnector.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_FormReader.h"
#include "Conn/Conn_FormWriter.h"
#include "Conn/Conn_MemorySession.h"
#include "Conn/Conn_Msg.h"
#include "Conn/Conn_Pipe.h"
#include "Conn/Conn_iHandleStream.h"
#include "Conn/Conn_oHandleStream.h"
#include "support/SocketPair.h"

namespace {

using conn_test::SessionPair;

const unsigned kBlockName = 9994002;   // an element outside the dictionary: any type

}  // namespace

// Forms whose session lets go of them while they are open: every later
// call on their reader or writer fails without reaching the freed session
// or its freed streams (ASan watches), and the forms are still destroyed
// cleanly.
TEST(ConnSessionHostile, FormsOutliveTheirSessionOrItsStreams) {
  enum Way { kDestroyed, kDisconnectedThenDestroyed, kStreamsSwitched };
  const struct {
    const char* what;
    Way way;
  } cases[] = {
      {"the session is destroyed", kDestroyed},
      {"the session is disconnected, then destroyed", kDisconnectedThenDestroyed},
      {"the session switches to its private streams", kStreamsSwitched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SessionPair p;
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(p.handshake());
    {
      int st = -1;
      Conn_Form out(p.client.get(), CONN_OUTPUT, "PING_REQ", st);
      ASSERT_EQ(0, st);
      ASSERT_EQ(0, out.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, 7, 0));
    }
    p.service->GetInputStream()->SetTimeOut(5, 0);
    int st = -1;
    std::unique_ptr<Conn_Form> in(new Conn_Form(p.service.get(), CONN_INPUT, "PING_REQ", st));
    ASSERT_EQ(0, st);
    std::unique_ptr<Conn_Form> out(new Conn_Form(p.client.get(), CONN_OUTPUT, "PING_RES", st));
    ASSERT_EQ(0, st);
    switch (c.way) {
      case kDisconnectedThenDestroyed:
        p.service->DisConnect();
        p.client->DisConnect();
        // fall through
      case kDestroyed:
        p.service.reset();
        p.client.reset();
        break;
      case kStreamsSwitched:
        ASSERT_EQ(0, p.service->SetPrivateStreams(1));
        ASSERT_EQ(0, p.client->SetPrivateStreams(1));
        EXPECT_EQ(nullptr, p.service->GetReader());
        EXPECT_EQ(nullptr, p.client->GetWriter());
        break;
    }
    unsigned v = 0;
    EXPECT_NE(0, in->GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, v));
    in->GetReader()->SetTimeOut(1, 0);
    in->GetReader()->UnsetTimeOut();
    in->GetReader()->ReadFormToEnd();   // whatever they answer, nothing freed is touched
    EXPECT_NE(0, out->GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, 1, 0));
    out->FlushFormAndEndForm();
    in.reset();
    out.reset();
  }
}

// The same for a memory session disconnected before it goes.
TEST(ConnSessionHostile, FormsOutliveADisconnectedMemorySession) {
  std::unique_ptr<Conn_MemorySession> s(new Conn_MemorySession());
  {
    int st = -1;
    Conn_Form f(s.get(), CONN_OUTPUT, "PING_REQ", st);
    ASSERT_EQ(0, st);
    ASSERT_EQ(0, f.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, 7, 0));
  }
  s->LoopOutputToInput();
  int st = -1;
  std::unique_ptr<Conn_Form> in(new Conn_Form(s.get(), CONN_INPUT, "PING_REQ", st));
  ASSERT_EQ(0, st);
  std::unique_ptr<Conn_Form> out(new Conn_Form(s.get(), CONN_OUTPUT, "PING_RES", st));
  ASSERT_EQ(0, st);
  s->DisConnect();
  s.reset();
  unsigned v = 0;
  EXPECT_NE(0, in->GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, v));
  EXPECT_NE(0, out->GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, 1, 0));
  in.reset();
  out.reset();
}

// A session belongs to one thread at a time; another thread ends a wait of
// the owner on the connection by shutting the socket down (never by
// disconnecting or deleting the session under it). The blocked read ends
// with the peer's end, the blocked write with a failure (the process is
// not killed by the broken pipe); the owner then disconnects, and nothing
// is raced or freed under it (the sanitizer builds watch).
TEST(ConnSessionHostile, AShutdownFromAnotherThreadEndsTheOwnersWait) {
  SessionPair p;
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p.handshake());
  const auto shut = [](Conn_Session* s) {
    ::shutdown(Conn_VoidToHandle(s->getACEHandle()), SHUT_RDWR);
  };

  // The service waits for a request that never comes.
  p.service->GetInputStream()->SetTimeOut(20, 0);   // a bound for a broken test only
  std::atomic<int> readRc{0};
  std::atomic<bool> waiting{false};
  std::thread reader([&] {
    int st = -1;
    waiting = true;
    Conn_Form f(p.service.get(), CONN_INPUT, "PING_REQ", st);
    readRc = st;
  });
  while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto t0 = std::chrono::steady_clock::now();
  shut(p.service.get());
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_NE(0, readRc.load());
  EXPECT_EQ(CONN_ERR_EOF, p.service->GetError());
  EXPECT_TRUE(p.service->IsEndOfFileFound());
  EXPECT_EQ(0, p.service->DisConnect());
  EXPECT_EQ(0, p.service->IsConnected());

  // A client sends far more than its peer, which reads nothing, takes:
  // its write blocks.
  SessionPair q;
  ASSERT_TRUE(q.ok());
  ASSERT_TRUE(q.handshake());
  std::vector<char> block(64 << 20, 'x');
  std::atomic<int> writeRc{0};
  std::atomic<bool> written{false};
  waiting = false;
  std::thread writer([&] {
    int st = -1;
    Conn_Form f(q.client.get(), CONN_OUTPUT, "PING_REQ", st);
    waiting = true;
    if (st == 0) {
      int rc = f.GetWriter()->WriteBinaryValue(kBlockName, block.data(), block.size(),
                                               CONN_DATA_DONT_OWN, 0);
      writeRc = rc == 0 ? f.FlushFormAndEndForm() : rc;
    }
    written = true;
  });
  while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(written.load());
  shut(q.client.get());
  writer.join();
  EXPECT_NE(0, writeRc.load());
  EXPECT_EQ(0, q.client->DisConnect());
  EXPECT_EQ(0, q.client->IsConnected());
  // The service sees a form cut short (or none, when the shutdown came
  // before the first bytes left), never a whole one.
  q.service->GetInputStream()->SetTimeOut(5, 0);
  {
    int st = -1;
    Conn_Form f(q.service.get(), CONN_INPUT, "PING_REQ", st);
    EXPECT_TRUE(st != 0 || f.GetReader()->ReadFormToEnd() != 0);
  }
  EXPECT_TRUE(q.service->IsEndOfFileFound());
}

// The peer's prologue cut at every point, of an unknown protocol, or with
// odd header sizes: a cut or unknown one fails the exchange and leaves the
// peer unknown (blank byte order, header length -1); sizes are taken as
// the unsigned 4-byte field they are. A session whose exchange failed is
// disconnected cleanly, and the next session on a new connection works.
TEST(ConnSessionHostile, ProloguesCutOrWrongFailAndLeaveThePeerUnknown) {
  const std::string good("CONNECT_L\x0c\0\0\0", 13);
  const struct {
    const char* what;
    std::string bytes;
    int rc;
    char order;
    long headerLength;
  } cases[] = {
      {"nothing", std::string(), -1, ' ', -1},
      {"cut in the protocol id", good.substr(0, 5), -1, ' ', -1},
      {"cut after the protocol id", good.substr(0, 8), -1, ' ', -1},
      {"cut after the byte order", good.substr(0, 9), -1, ' ', -1},
      {"cut in the header length", good.substr(0, 11), -1, ' ', -1},
      {"an unknown protocol id", std::string("QUERY___L\x0c\0\0\0", 13), -1, ' ', -1},
      {"the id in lower case", std::string("connect_L\x0c\0\0\0", 13), -1, ' ', -1},
      {"a big-endian peer", std::string("CONNECT_B\0\0\0\x0c", 13), 0, 'B', 12},
      {"a header length of 4 GB - 1", std::string("CONNECT_L\xff\xff\xff\xff", 13), 0, 'L', 0xFFFFFFFFL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    conn_test::SocketPair p;
    ASSERT_TRUE(p.service);
    p.service->GetInputStream()->SetTimeOut(5, 0);
    if (!c.bytes.empty()) {
      ASSERT_TRUE(p.send(c.bytes));
    }
    p.client.close_writer();
    EXPECT_EQ(c.rc, p.service->EstablishConnSession(0, "CONNECT_"));
    EXPECT_EQ(c.order, p.service->GetPeerEndianity());
    EXPECT_EQ(c.headerLength, p.service->GetPeerHeaderLength());
    if (c.rc == 0) {
      // Nothing follows: the next form meets the end, and says so.
      int st = -1;
      Conn_Form f(p.service.get(), CONN_INPUT, "PING_REQ", st);
      EXPECT_NE(0, st);
      EXPECT_EQ(CONN_ERR_EOF, p.service->GetError());
    }
    EXPECT_EQ(0, p.service->DisConnect());
    EXPECT_EQ(0, p.service->IsConnected());
  }
  conn_test::SocketPair p;
  ASSERT_TRUE(p.service);
  ASSERT_TRUE(p.handshake());
}

// Memory sessions at their bounds: a write that cannot be held fails and
// leaves the output as it was, a copy of input from no bytes is refused,
// and a read past the end consumes nothing; each time the next form is
// written and read whole.
TEST(ConnSessionHostile, MemorySessionBounds) {
  Conn_MemorySession s;
  char abc[] = "abc";
  ASSERT_EQ(0, s.Output().Write(abc, 3, CONN_DATA_DONT_OWN, nullptr));
  EXPECT_EQ(-1, s.Output().Write(abc, ~0ull, CONN_DATA_DONT_OWN, nullptr));
  EXPECT_EQ(-1, s.Output().Write(abc, ~0ull - 2, CONN_DATA_DONT_OWN, nullptr));
  EXPECT_EQ(-1, s.Output().Write(nullptr, 5, CONN_DATA_DONT_OWN, nullptr));
  EXPECT_EQ(std::string("abc"), std::string(s.GetOutputData(), s.GetOutputLength()));
  s.ClearOutput();

  EXPECT_EQ(-1, s.SetInput(nullptr, 16, CONN_DATA_DONT_OWN));
  EXPECT_EQ(0u, s.Input().Remaining());
  char buf[8];
  EXPECT_NE(0, s.GetInputStream()->Read(buf, 1));
  EXPECT_TRUE(s.IsEndOfFileFound());

  for (unsigned v : {1u, 2u}) {
    {
      int st = -1;
      Conn_Form f(&s, CONN_OUTPUT, "PING_REQ", st);
      ASSERT_EQ(0, st);
      ASSERT_EQ(0, f.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, v, 0));
    }
    s.LoopOutputToInput();
    EXPECT_FALSE(s.IsEndOfFileFound());
    const unsigned long long whole = s.Input().Remaining();
    std::vector<char> more(whole + 1);
    EXPECT_NE(0, s.GetInputStream()->Read(more.data(), more.size()));   // past the end: nothing consumed
    EXPECT_EQ(whole, s.Input().Remaining());
    int st = -1;
    Conn_Form f(&s, CONN_INPUT, "PING_REQ", st);
    ASSERT_EQ(0, st);
    unsigned got = 0;
    EXPECT_EQ(0, f.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, got));
    EXPECT_EQ(v, got);
  }
}

// Private streams this session does not have: forms on them fail at once
// and lose nothing; back on the ordinary streams the form read ahead
// before the switch is read whole.
TEST(ConnSessionHostile, MissingPrivateStreamsFailFormsAndLoseNothing) {
  SessionPair p;
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p.handshake());
  for (unsigned v : {1u, 2u}) {
    int st = -1;
    Conn_Form f(p.client.get(), CONN_OUTPUT, "PING_REQ", st);
    ASSERT_EQ(0, st);
    ASSERT_EQ(0, f.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, v, 0));
    f.SetAutoFlushFlag(v == 2);   // both forms leave in one send
  }
  const auto read_one = [&]() -> long {
    int st = -1;
    Conn_Form f(p.service.get(), CONN_INPUT, "PING_REQ", st);
    unsigned got = 0;
    if (st != 0 || f.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, got) != 0) return -1;
    return got;
  };
  p.service->GetInputStream()->SetTimeOut(5, 0);
  ASSERT_EQ(1, read_one());
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(0, p.service->SetPrivateStreams(1));
    const size_t carried = p.service->ReadAheadCarried();
    EXPECT_EQ(-1, read_one());
    int st = -1;
    {
      Conn_Form out(p.service.get(), CONN_OUTPUT, "PING_RES", st);
      EXPECT_NE(0, st);
    }
    EXPECT_EQ(nullptr, p.service->GetReader());
    EXPECT_EQ(nullptr, p.service->GetWriter());
    EXPECT_EQ(carried, p.service->ReadAheadCarried());
    ASSERT_EQ(0, p.service->SetPrivateStreams(0));
  }
  p.service->GetInputStream()->SetTimeOut(5, 0);
  EXPECT_EQ(2, read_one());
}

// A direct secured connector whose plain start-up cannot be sent (the peer
// reset the connection) leaves its private streams with a failure, and
// connects and starts again afresh on its next connection.
TEST(ConnSessionHostile, APlainStartThatCannotBeSentLeavesNoPrivateModeBehind) {
  Conn_Sock_Acceptor acceptor;
  ASSERT_EQ(0, acceptor.open(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1"), 1, AF_INET, 4, 0));
  ACE_INET_Addr bound;
  acceptor.get_local_addr(bound);
  Bsl_TNLToken t(RWCString("grid"), Bsl_TNLToken::LINE_SPEED_FAST, Bsl_TNLToken::SEC_TYPE_SECURED,
                 Bsl_TNLToken::Token_Prop_None, false, RWCString("grid"), RWCString("127.0.0.1"), 1,
                 bound.get_port_number());
  Conn_DirectSecuredConnector c(t);
  c.SetOneTimeConnection();
  char start[] = "CONNSSL_L\x0c\0\0";
  for (bool peerResets : {true, false}) {
    SCOPED_TRACE(peerResets ? "the peer resets" : "the next connection");
    ASSERT_EQ(0, c.Connect());   // TCP only
    ACE_SOCK_Stream s;
    ACE_Time_Value wait(5);
    ASSERT_EQ(0, acceptor.accept(s, nullptr, &wait));
    if (peerResets) {
      linger l{1, 0};
      setsockopt(s.get_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
      s.close();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));   // the reset arrives
    }
    ASSERT_EQ(0, c.SetPrivateStreams(1));
    Conn_oHandleStream* out = c.GetOutputStream();
    ASSERT_NE(nullptr, out);
    ASSERT_EQ(0, out->Write(start, 13, CONN_DATA_DONT_OWN, nullptr));
    if (peerResets) {
      out->Flush();   // fails, the bytes may stay buffered
      ASSERT_EQ(0, out->Write(start, 13, CONN_DATA_DONT_OWN, nullptr));
      EXPECT_EQ(-1, c.SetPrivateStreams(0));
      c.DisConnect();
    } else {
      ASSERT_EQ(0, out->Flush());
      char got[13];
      ACE_Time_Value t5(5);
      EXPECT_EQ(13, s.recv_n(got, 13, &t5));
      EXPECT_EQ(0, std::memcmp(got, start, 13));
      EXPECT_EQ(0, c.SetPrivateStreams(0));
      c.DisConnect();
      s.close();
    }
  }
}
