// Sessions used as careless callers and dying peers use them: readers and
// writers that outlive their session or its streams, streams dropped under
// an open form, protocol messages that are cut or wrong, memory sessions at
// their bounds, and a reconnect after a failure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "Conn/Conn_Form.h"
#include "Conn/Conn_FormReader.h"
#include "Conn/Conn_FormWriter.h"
#include "Conn/Conn_MemorySession.h"
#include "Conn/Conn_Msg.h"
#include "Conn/Conn_iHandleStream.h"
#include "Conn/Conn_oHandleStream.h"
#include "support/SocketPair.h"

namespace {

using conn_test::SessionPair;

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
