/*
 * Covers the opening of a message: eight identifier bytes, filled up with zeros, then one
 * character for the byte order. Buffer streams are enough to check writing, comparing and a
 * missing identifier. The abort command and the read from a bare handle go through a pipe, where
 * the tests can also see exactly how many bytes were sent or consumed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Conn/Conn_Msg.h"
#include "Conn/Conn_Pipe.h"
#include "Conn/Conn_oHandleStream.h"
#include "Conn/Conn_iBufferStream.h"
#include "Conn/Conn_oBufferStream.h"
#include "support/ConnTestUtil.h"

using conn_test::bytes_of;
using conn_test::to_hex;

TEST(ConnMsg, WrittenIdentifiersArePaddedToEight) {
  // "ABORT" has five letters, so three zero bytes follow before 4c, the 'L'. "CONNECT_X" has nine
  // and cannot fit.
  struct Case { const char* id; const char* bytes; bool valid; } cases[] = {
      {"CONNECT_", "43 4f 4e 4e 45 43 54 5f 4c", true},
      {"ABORT", "41 42 4f 52 54 00 00 00 4c", true},
      {"", "00 00 00 00 00 00 00 00 4c", true},
      {"CONNECT_X", "4c", false},   // refused; the byte order still goes out
  };
  for (const Case& c : cases) {
    Conn_oBufferStream out;
    Conn_Msg m(&out, c.id, nullptr, 'L');
    EXPECT_EQ(c.valid, m.IsValid()) << c.id;
    EXPECT_EQ(c.bytes, to_hex(bytes_of(out))) << c.id;
    ASSERT_NE(nullptr, m.GetStreamer());
  }
}

TEST(ConnMsg, ReadingComparesAndStaysAligned) {
  // The padding is compared too: "ABORT" stands for five letters and three zeros, so "ABORTXYZ"
  // does not match. The peer column shows that the byte order read from the stream wins over the
  // 'L' passed in.
  struct Case { std::string bytes; const char* expected; bool valid; char peer; } cases[] = {
      {std::string("CONNECT_L", 9), "CONNECT_", true, 'L'},
      {std::string("CONNSSL_B", 9), "CONNECT_", false, 'B'},   // mismatch, header still read
      {std::string("ABORT\0\0\0L", 9), "ABORT", true, 'L'},
      {std::string("ABORTXYZL", 9), "ABORT", false, 'L'},
  };
  for (Case& c : cases) {
    Conn_iBufferStream in(&c.bytes[0], static_cast<int>(c.bytes.size()));
    Conn_Msg m(&in, c.expected, nullptr, 'L');
    EXPECT_EQ(c.valid, m.IsValid()) << c.bytes;
    EXPECT_EQ(c.peer, m.GetStreamer()->GetEndianity()) << c.bytes;
    EXPECT_EQ(0u, in.Remaining());
  }
}

TEST(ConnMsg, EndOfFileMakesAnInvalidMessage) {
  char none[1];
  Conn_iBufferStream in(none, 0);
  Conn_Msg m(&in, "CONNECT_", nullptr, 'L');
  EXPECT_FALSE(m.IsValid());
}

TEST(ConnMsg, WithoutIdentifierOnlyTheHeaderIsRead) {
  std::string b("B");
  Conn_iBufferStream in(&b[0], 1);
  // With no identifier to read, the single byte is taken as the byte order.
  Conn_Msg m(&in, nullptr, 'L');
  EXPECT_TRUE(m.IsValid());
  EXPECT_EQ('B', m.GetStreamer()->GetEndianity());
}

TEST(ConnMsg, AbortWritesItsIdentifierAgain) {
  Conn_oBufferStream out;
  Conn_RCmdAbort abort(static_cast<Conn_oHandleStream*>(nullptr), nullptr);
  EXPECT_FALSE(abort.IsValid());   // no stream to write to
  // Over a real stream: identifier, byte order, identifier again.
  Conn_Pipe pipe;
  ASSERT_EQ(0, pipe.open(65535));
  ACE_SOCK_Stream ws(pipe.write_fd());
  Conn_oSockStream sock(&ws);
  Conn_RCmdAbort a(&sock, nullptr);
  ASSERT_TRUE(a.IsValid());
  ASSERT_EQ(0, a.WriteMsg());
  char got[17];
  ACE_Time_Value t(5);
  // 17 is 8 + 1 + 8, and the five-second limit makes a missing byte fail the test instead of
  // hanging it.
  ASSERT_EQ(17, pipe.recv_n(got, 17, 0, &t));
  EXPECT_EQ(std::string("ABORT___LABORT___", 17), std::string(got, 17));
  pipe.close();
}

TEST(ConnMsg, IdentifierFromABareHandle) {
  Conn_Pipe pipe;
  ASSERT_EQ(0, pipe.open(65535));
  ASSERT_EQ(12, ACE_OS::send(pipe.write_fd(), "CONNSSL_rest", 12));
  char* id = nullptr;
  // The identifier comes back in a block that the caller releases with free.
  ASSERT_EQ(0, Conn_Msg::ReadCommandID(pipe.read_fd(), &id));
  EXPECT_EQ(0, std::memcmp(id, "CONNSSL_", 8));
  std::free(id);
  // The handle is still open and usable, and the bytes after the id are
  // still on it (nothing was read ahead by the temporary stream).
  ASSERT_EQ(1, ACE_OS::send(pipe.write_fd(), "x", 1));
  char c[5] = {0};
  ACE_Time_Value t(5);
  // Four bytes left from the first send plus the one just sent make five.
  EXPECT_EQ(5, pipe.recv_n(c, 5, 0, &t));
  EXPECT_EQ(0, std::memcmp(c, "restx", 5));
  pipe.close();
}
