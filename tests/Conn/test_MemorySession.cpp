/*
 * Exercises the in-memory session alone and beneath forms, readers and writers, with no socket
 * involved. What a form writes collects in the session, can be taken out as one buffer, and can be
 * given to a second session as input. The remaining tests cover a session deleted before its
 * reader and writer, and a read that asks for more than is there.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Conn/Conn_Form.h"
#include "Conn/Conn_MemorySession.h"

TEST(ConnSession, NewSessionAndDefaults) {
  Conn_MemorySession s;
  EXPECT_EQ(CONN_ERR_NONE, s.GetError());
  EXPECT_STREQ("", s.GetSecmSessionID());
  EXPECT_EQ(0xFFFFFFFFu, s.hasMoreData());
  EXPECT_FALSE(s.isSecured());
  EXPECT_EQ(RWCString(), s.GetTargetGridName());
  s.SetSecmSessionID("abc");
  EXPECT_STREQ("abc", s.GetSecmSessionID());
}

TEST(ConnMemorySession, EncodeToBufferAndDecodeFromIt) {
  Conn_MemorySession writer;
  {
    int status = -1;
    // The form has its own scope so that it has ended before the output is taken.
    Conn_Form f(&writer, CONN_OUTPUT, "SYNC_REQUEST", status);
    ASSERT_EQ(0, status);
    ASSERT_EQ(0, f.GetWriter()->WriteStringValue(9990001, "stored", CONN_DATA_DONT_OWN, 0));
  }
  char* bytes = nullptr;
  unsigned long long length = 0;
  // The buffer leaves the writer, whose output length drops to zero, and the test holds it until
  // SetInput passes it on.
  writer.TakeOutput(&bytes, length);
  ASSERT_NE(nullptr, bytes);
  EXPECT_EQ(0u, writer.GetOutputLength());

  Conn_MemorySession reader;
  ASSERT_EQ(0, reader.SetInput(bytes, length, CONN_DATA_OWN));   // adopted
  int status = -1;
  Conn_Form f(&reader, CONN_INPUT, "SYNC_REQUEST", status);
  ASSERT_EQ(0, status);
  RWCString text;
  ASSERT_EQ(0, f.GetReader()->ReadStringValue(9990001, text));
  EXPECT_EQ("stored", std::string(text.data()));
}

TEST(ConnMemorySession, DestroyedBeforeItsFormsLeavesThemInert) {
  // The session ends its reader and writer; they never touch it afterwards.
  auto* s = new Conn_MemorySession;
  int status = -1;
  auto* w = new Conn_AppWriter(s, status);
  auto* r = new Conn_AppReader(s, status);
  // Heap objects let the test choose this order; as locals, the reader and writer would be
  // destroyed before the session.
  delete s;
  EXPECT_TRUE(w->IsFinalised());
  EXPECT_TRUE(r->IsFinalised());
  // Every later call fails without reaching the freed session (the
  // sanitizer build reports any access).
  char c = 0;
  RWCString text;
  EXPECT_EQ(-1, r->ReadCharValue(9990001, c));
  EXPECT_EQ(-1, r->ReadStringValue(9990001, text));
  EXPECT_EQ(-1, r->ReadSection(9990002));
  EXPECT_EQ(nullptr, r->GetConnSession());
  EXPECT_EQ(-1, w->WriteLongValue(9990001, 1, 0));
  EXPECT_EQ(-1, w->WriteStringValue(9990001, "x", CONN_DATA_DONT_OWN, 0));
  EXPECT_EQ(nullptr, w->GetConnSession());
  delete w;
  delete r;
}

TEST(ConnMemorySession, TruncatedInputReportsEndOfFile) {
  Conn_MemorySession s;
  const char three[] = {1, 2, 3};
  s.SetInput(three, 3, CONN_DATA_ASSIGN);
  EXPECT_FALSE(s.IsEndOfFileFound());
  char buf[4];
  // Four bytes are asked for and three are held, so the read fails whole instead of returning a
  // part.
  EXPECT_NE(0, s.GetInputStream()->Read(buf, 4));
  EXPECT_TRUE(s.IsEndOfFileFound());
  EXPECT_EQ(3u, s.Input().Remaining());   // nothing consumed by the failed read
}
