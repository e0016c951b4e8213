// The socket input streams' read-ahead window over real sockets: a fill
// takes what has arrived and never waits for more than the read needs;
// bytes read ahead are served in order, stay with the session's stream
// (not with a reader), survive the streams being dropped, reach the TLS
// handshake of a direct secured start, and are found by the TLS reads
// while OpenSSL holds them.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <ace/INET_Addr.h>
#include <ace/SOCK_Connector.h>

#include "Conn/Conn_AcceptedSession.h"
#include "Conn/Conn_ConnectorSecured.h"
#include "Conn/Conn_DirectSecuredConnector.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_MemorySession.h"
#include "support/SocketPair.h"
#include "Conn/Conn_Pipe.h"
#include "Conn/Conn_SSL_HandleStream.h"
#include "Conn/Conn_Service.h"
#include "CryptLib/TlsTestSupport.h"
#include "support/PlusOneService.h"

namespace {

const unsigned kText = 9994001, kBlock = 9994002;

// The wire bytes of one "PING_REQ" form carrying `v` (and `text`, and a
// block of `block` bytes, when given).
std::string form_bytes(unsigned v, const std::string& text = std::string(), size_t block = 0) {
  Conn_MemorySession m;
  {
    int st = -1;
    Conn_Form f(&m, CONN_OUTPUT, "PING_REQ", st);
    EXPECT_EQ(0, st);
    f.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, v, 0);
    if (!text.empty()) f.GetWriter()->WriteStringValue(kText, text.c_str(), CONN_DATA_DONT_OWN, 0);
    if (block) {
      std::string b(block, '\0');
      for (size_t i = 0; i < block; ++i) b[i] = static_cast<char>(i * 7 + v);
      f.GetWriter()->WriteBinaryValue(kBlock, &b[0], b.size(), CONN_DATA_DONT_OWN, 0);
    }
  }
  return std::string(m.GetOutputData(), m.GetOutputLength());
}

const std::string kHandshake("CONNECT_L\x0c\0\0\0", 13);

// Reset() is for the session's own switches; the tests make them.
struct ResettableSession : Conn_AcceptedSession {
  explicit ResettableSession(ACE_SOCK_Stream* s) : Conn_AcceptedSession(s) {}
  using Conn_RealSession::Reset;
};

// A service-side session over 127.0.0.1 and the raw client socket the
// test writes with.
struct Loopback : conn_test::BasicSocketPair<ResettableSession> {
  // One send: the bytes arrive together.
  bool send(const std::string& bytes) {
    return ::send(client.get_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  size_t buffered() {
    conn_handle_stream::ReadAhead* a = conn_handle_stream::read_ahead_of(service->GetInputStream());
    return a ? a->buffered() : 0;
  }
  bool holds_memory() {
    conn_handle_stream::ReadAhead* a = conn_handle_stream::read_ahead_of(service->GetInputStream());
    return a && a->buf;
  }
};

long long read_value(Conn_Session* s, std::string* text = nullptr) {
  int st = -1;
  Conn_Form f(s, CONN_INPUT, "PING_REQ", st);
  unsigned v = 0;
  if (st != 0 || f.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, v) != 0) return -1;
  if (text) {
    RWCString t;
    if (f.GetReader()->ReadStringValue(kText, t) != 0) return -1;
    *text = t.data();
  }
  if (f.GetReader()->ReadFormToEnd() != 0) return -1;
  return v;
}

}  // namespace

// ==== The stream ====

TEST(ConnReadAhead, AFillTakesWhatHasArrivedAndNeverWaitsForMore) {
  // Two peers answering each other byte counts that depend on the last
  // answer: with a fill that waited for a full window neither would go on.
  int fds[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  ACE_SOCK_Stream a(fds[0]), b(fds[1]);
  Conn_iSockStream ain(&a), bin(&b);
  Conn_oSockStream aout(&a), bout(&b);
  ain.SetTimeOut(10, 0);
  bin.SetTimeOut(10, 0);
  std::thread peer([&] {
    for (unsigned n = 1; n <= 40; ++n) {
      std::string got(n, '\0');
      if (bin.Read(&got[0], n) != 0 || got != std::string(n, static_cast<char>('a' + n % 26))) return;
      std::string reply(n + 1, static_cast<char>('A' + n % 26));
      if (bout.Write(&reply[0], reply.size(), CONN_DATA_DONT_OWN, nullptr) != 0) return;
    }
  });
  for (unsigned n = 1; n <= 40; ++n) {
    std::string ask(n, static_cast<char>('a' + n % 26));
    ASSERT_EQ(0, aout.Write(&ask[0], ask.size(), CONN_DATA_DONT_OWN, nullptr));
    std::string got(n + 1, '\0');
    ASSERT_EQ(0, ain.Read(&got[0], got.size())) << n;
    EXPECT_EQ(std::string(n + 1, static_cast<char>('A' + n % 26)), got);
  }
  peer.join();
  // Drained: the window's memory went back.
  EXPECT_EQ(nullptr, ain.ReadAheadWindow().buf);
  a.close();
  b.close();
}

TEST(ConnReadAhead, ReadsOfEverySizeComeInOrderThroughTheWindowOrStraightIntoTheBuffer) {
  // Small reads from the window, reads longer than the window partly from
  // it and then straight into the caller's memory, and the byte totals.
  int fds[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  ACE_SOCK_Stream a(fds[0]), b(fds[1]);
  Conn_iSockStream in(&a);
  in.SetTimeOut(10, 0);
  std::string data(700000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 3);
  std::thread writer([&] {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(b.get_handle(), data.data() + done, std::min<size_t>(data.size() - done, 3000), MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  });
  const size_t reads[] = {1, 12, 8, 4, 300, 65535, 65536, 65537, 200000, 3, 250000};
  size_t at = 0;
  long long before = Conn_iHandleStream::GetTotalBytesRead();
  for (size_t n : reads) {
    std::string got(n, '\0');
    ASSERT_EQ(0, in.Read(&got[0], n)) << n;
    ASSERT_EQ(data.substr(at, n), got) << "read of " << n << " at " << at;
    at += n;
  }
  EXPECT_EQ(before + static_cast<long long>(at), Conn_iHandleStream::GetTotalBytesRead());
  // The rest is read before the writer is joined: it may not fit in the
  // socket's buffers, so the writer can finish only once it is read.
  std::string rest(data.size() - at, '\0');
  const int restRc = in.Read(&rest[0], rest.size());
  if (restRc != 0) ::shutdown(a.get_handle(), SHUT_RDWR);   // the writer stops instead of waiting for room
  writer.join();
  ASSERT_EQ(0, restRc);
  EXPECT_EQ(data.substr(at), rest);
  a.close();
  b.close();
}

TEST(ConnReadAhead, SmallArrivalsStayInTheStreamAndGrowIntoAWindowInOrder) {
  // What arrives while nothing is buffered stays in the stream's own small
  // buffer when it fits, else goes to a window; a read that needs more than
  // the small buffer holds moves what is left into a window, in order.
  int fds[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  ACE_SOCK_Stream a(fds[0]), b(fds[1]);
  Conn_iSockStream in(&a);
  in.SetTimeOut(10, 0);
  conn_handle_stream::ReadAhead& w = in.ReadAheadWindow();
  const size_t kSmall = conn_handle_stream::ReadAhead::kSmall;
  unsigned char next = 0;
  auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(next++ * 13 + 5);
    return s;
  };
  struct Case { size_t arrival, later, firstRead; bool small; } cases[] = {
      {1, 0, 1, true},           {60, 0, 12, true},          {kSmall - 1, 0, 100, true},
      {kSmall, 0, 100, true},    {kSmall + 1, 0, 100, false}, {2048, 0, 100, false},
      {2049, 0, 100, false},     {60, 3000, 12, true},       // the rest of a form comes later
      {kSmall, kSmall, 1, true},  // room made inside the small buffer, then a window
  };
  for (const Case& c : cases) {
    std::string first = bytes(c.arrival), later = bytes(c.later);
    ASSERT_EQ(static_cast<ssize_t>(first.size()), ::send(b.get_handle(), first.data(), first.size(), MSG_NOSIGNAL));
    std::string got(c.firstRead, '\0');
    ASSERT_EQ(0, in.Read(&got[0], got.size())) << c.arrival;
    EXPECT_EQ(first.substr(0, c.firstRead), got) << c.arrival;
    if (c.firstRead < c.arrival) {
      EXPECT_EQ(c.small, w.buf == w.small) << c.arrival;
      // The first receive of a stream holding nothing takes up to 2 KiB.
      EXPECT_EQ(std::min<size_t>(c.arrival, 2048) - c.firstRead, w.buffered()) << c.arrival;
    }
    if (!later.empty()) {
      ASSERT_EQ(static_cast<ssize_t>(later.size()), ::send(b.get_handle(), later.data(), later.size(), MSG_NOSIGNAL));
    }
    // Everything left, in one read that needs more than the small buffer
    // holds when bytes came later.
    std::string want = first.substr(c.firstRead) + later;
    std::string rest(want.size(), '\0');
    if (!rest.empty()) {
      ASSERT_EQ(0, in.Read(&rest[0], rest.size())) << c.arrival;
    }
    EXPECT_EQ(want, rest) << c.arrival;
    EXPECT_EQ(nullptr, w.buf) << "drained after " << c.arrival;
  }
  // After all of it the next small arrival is read as well.
  std::string last = bytes(30);
  ASSERT_EQ(30, ::send(b.get_handle(), last.data(), last.size(), MSG_NOSIGNAL));
  std::string got(30, '\0');
  ASSERT_EQ(0, in.Read(&got[0], got.size()));
  EXPECT_EQ(last, got);
  a.close();
  b.close();
}

TEST(ConnReadAhead, OffReadsExactlyWhatIsAsked) {
  Conn_iHandleStream::SetReadAheadSize(0);
  int fds[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  ACE_SOCK_Stream a(fds[0]), b(fds[1]);
  Conn_iSockStream in(&a);
  Conn_iHandleStream::SetReadAheadSize(Conn_iHandleStream::kDefaultReadAheadSize);
  ASSERT_EQ(6, ::send(b.get_handle(), "abcdef", 6, MSG_NOSIGNAL));
  char buf[2];
  ASSERT_EQ(0, in.Read(buf, 2));
  int q = 0;
  ASSERT_EQ(0, ioctl(a.get_handle(), FIONREAD, &q));
  EXPECT_EQ(4, q);   // the rest stays in the socket
  EXPECT_EQ(nullptr, conn_handle_stream::read_ahead_of(&in));
  a.close();
  b.close();
}

// ==== Forms on a session ====

TEST(ConnReadAhead, FormsArrivingTogetherAreReadFromTheWindowByReadersInTurn) {
  Loopback p;
  ASSERT_TRUE(p.service);
  p.service->GetInputStream()->SetTimeOut(5, 0);
  // The handshake and three forms in one segment: one receive takes them
  // all, and each reader (one per form) takes only its own form.
  const std::string f1 = form_bytes(1, "first"), f2 = form_bytes(2, "second"), f3 = form_bytes(3, "third");
  ASSERT_TRUE(p.send(kHandshake + f1 + f2 + f3));
  p.wait_queued(kHandshake.size() + f1.size() + f2.size() + f3.size());
  ASSERT_EQ(0, p.service->EstablishConnSession(0, "CONNECT_"));
  EXPECT_EQ(0u, p.queued());   // everything is in the window now
  EXPECT_EQ(f1.size() + f2.size() + f3.size(), p.buffered());
  std::string text;
  EXPECT_EQ(1, read_value(p.service.get(), &text));
  EXPECT_EQ("first", text);
  EXPECT_EQ(f2.size() + f3.size(), p.buffered());   // the reader that went left the rest to the stream
  EXPECT_EQ(2, read_value(p.service.get(), &text));
  EXPECT_EQ("second", text);
  EXPECT_EQ(3, read_value(p.service.get(), &text));
  EXPECT_EQ("third", text);
  EXPECT_FALSE(p.holds_memory());   // drained: an idle session holds no window
  // A form that arrives later, in two pieces with the second sent only
  // once the first was taken.
  const std::string f4 = form_bytes(4, std::string(100, 'x'));
  ASSERT_TRUE(p.send(f4.substr(0, 30)));
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p.send(f4.substr(30));
  });
  EXPECT_EQ(4, read_value(p.service.get(), &text));
  late.join();
}

TEST(ConnReadAhead, ALargeBlockAfterSmallFormsKeepsEveryByte) {
  Loopback p;
  ASSERT_TRUE(p.service);
  p.service->GetInputStream()->SetTimeOut(10, 0);
  const std::string small = form_bytes(7), large = form_bytes(8, "big", 1 << 20), after = form_bytes(9);
  std::thread writer([&] { p.send(kHandshake + small + large + after); });
  ASSERT_EQ(0, p.service->EstablishConnSession(0, "CONNECT_"));
  EXPECT_EQ(7, read_value(p.service.get()));
  {
    int st = -1;
    Conn_Form f(p.service.get(), CONN_INPUT, "PING_REQ", st);
    ASSERT_EQ(0, st);
    unsigned v = 0;
    ASSERT_EQ(0, f.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, v));
    EXPECT_EQ(8u, v);
    std::vector<char> block(1 << 20);
    unsigned long long length = 0;
    RWCString t;
    ASSERT_EQ(0, f.GetReader()->ReadStringValue(kText, t));
    ASSERT_EQ(0, f.GetReader()->ReadBinaryValueIntoBuff(kBlock, block.data(), length, block.size()));
    ASSERT_EQ(block.size(), length);
    bool same = true;
    for (size_t i = 0; i < block.size() && same; ++i) same = block[i] == static_cast<char>(i * 7 + 8);
    EXPECT_TRUE(same);
    EXPECT_EQ(0, f.GetReader()->ReadFormToEnd());
  }
  EXPECT_EQ(9, read_value(p.service.get()));
  writer.join();
}

TEST(ConnReadAhead, BytesReadAheadOutliveTheStreamsBeingDropped) {
  Loopback p;
  ASSERT_TRUE(p.service);
  p.service->GetInputStream()->SetTimeOut(5, 0);
  const std::string f1 = form_bytes(11), f2 = form_bytes(12), f3 = form_bytes(13);
  ASSERT_TRUE(p.send(kHandshake + f1 + f2 + f3));
  p.wait_queued(kHandshake.size() + f1.size() + f2.size() + f3.size());
  ASSERT_EQ(0, p.service->EstablishConnSession(0, "CONNECT_"));
  ASSERT_EQ(11, read_value(p.service.get()));
  // Reset drops the streams: the session keeps what was read ahead, and
  // its next input stream serves those bytes first.
  p.service->Reset();
  EXPECT_EQ(f2.size() + f3.size(), p.service->ReadAheadCarried());
  std::string got(f2.size(), '\0');
  ASSERT_EQ(0, p.service->GetInputStream()->Read(&got[0], got.size()));
  EXPECT_EQ(f2, got);
  EXPECT_EQ(0u, p.service->ReadAheadCarried());
  // Whoever continues the connection elsewhere takes the rest.
  p.service->Reset();
  EXPECT_EQ(f3, p.service->TakeReadAhead());
  EXPECT_EQ(0u, p.service->ReadAheadCarried());
  ASSERT_TRUE(p.send("later"));
  char later[5];
  p.service->GetInputStream()->SetTimeOut(5, 0);
  ASSERT_EQ(0, p.service->GetInputStream()->Read(later, 5));
  EXPECT_EQ(0, std::memcmp(later, "later", 5));
}

// The streams dropped under a form half read, with the next forms read
// ahead: the open form is read to its end first (its reader is done with
// the session), and the next form is read whole from the next stream. A
// Reset forgets the peer, whose next prologue is read first; a switch to
// the private streams and back keeps it.
TEST(ConnReadAhead, StreamsDroppedMidFormKeepTheNextForms) {
  for (bool privateSwitch : {false, true}) {
    SCOPED_TRACE(privateSwitch ? "private streams on and off" : "Reset");
    Loopback p;
    ASSERT_TRUE(p.service);
    p.service->GetInputStream()->SetTimeOut(5, 0);
    const std::string f1 = form_bytes(61, std::string(300, 'a')), f2 = form_bytes(62, "b"), f3 = form_bytes(63);
    const std::string next = (privateSwitch ? std::string() : kHandshake) + f2 + f3;
    ASSERT_TRUE(p.send(kHandshake + f1 + next));
    p.wait_queued(kHandshake.size() + f1.size() + next.size());
    ASSERT_EQ(0, p.service->EstablishConnSession(0, "CONNECT_"));
    int st = -1;
    Conn_Form open(p.service.get(), CONN_INPUT, "PING_REQ", st);
    ASSERT_EQ(0, st);
    unsigned v = 0;
    ASSERT_EQ(0, open.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, v));
    EXPECT_EQ(61u, v);
    if (privateSwitch) {
      ASSERT_EQ(0, p.service->SetPrivateStreams(1));
      ASSERT_EQ(0, p.service->SetPrivateStreams(0));
    } else {
      p.service->Reset();
    }
    EXPECT_EQ(nullptr, p.service->GetReader());
    EXPECT_EQ(next.size(), p.service->ReadAheadCarried());
    RWCString rest;
    EXPECT_NE(0, open.GetReader()->ReadStringValue(kText, rest));   // the old reader reads no more
    p.service->GetInputStream()->SetTimeOut(5, 0);
    if (!privateSwitch) {
      ASSERT_EQ(0, p.service->EstablishConnSession(0, "CONNECT_"));
    }
    std::string text;
    EXPECT_EQ(62, read_value(p.service.get(), &text));
    EXPECT_EQ("b", text);
    EXPECT_EQ(63, read_value(p.service.get()));
  }
}

// A read that times out with part of its bytes buffered leaves them
// buffered: the read after it, once the rest has come, gets every byte in
// order (a short read through the window, and one longer than the window).
TEST(ConnReadAhead, ATimedOutReadLeavesTheBufferedBytesForTheNextRead) {
  for (size_t length : {size_t(40), size_t(Conn_iHandleStream::kDefaultReadAheadSize) + 40}) {
    SCOPED_TRACE(length);
    Loopback p;
    ASSERT_TRUE(p.service);
    Conn_iHandleStream* in = p.service->GetInputStream();
    std::string bytes(length + 5, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
    const size_t early = length / 2 + 5;   // the first 5 bytes are read first, the rest of these buffered
    ASSERT_TRUE(p.send(bytes.substr(0, early)));
    p.wait_queued(early);
    in->SetTimeOut(5, 0);
    char head[5];
    ASSERT_EQ(0, in->Read(head, 5));
    ASSERT_EQ(bytes.substr(0, 5), std::string(head, 5));
    in->SetTimeOut(0, 100000);
    std::string got(length, '\0');
    EXPECT_EQ(-1, in->Read(&got[0], length));   // the rest has not come
    ASSERT_TRUE(p.send(bytes.substr(early)));
    in->SetTimeOut(5, 0);
    if (length < Conn_iHandleStream::kDefaultReadAheadSize) {
      ASSERT_EQ(0, in->Read(&got[0], length));
      EXPECT_EQ(bytes.substr(5), got);
    } else {
      // A read longer than the window took the buffered bytes into the
      // caller's memory before it waited: those are the caller's now, as
      // with an exact receive, and the stream goes on after them.
      std::string tail(length - (early - 5), '\0');
      ASSERT_EQ(0, in->Read(&tail[0], tail.size()));
      EXPECT_EQ(bytes.substr(early), tail);
    }
  }
}

// Read-ahead turned off while a connection's bytes are carried between
// streams: the next stream, which reads nothing ahead, still serves them
// first (and carries them on when it is dropped in turn), then reads the
// socket exactly.
TEST(ConnReadAhead, CarriedBytesReachAStreamThatReadsNothingAhead) {
  struct SizeBack {
    ~SizeBack() { Conn_iHandleStream::SetReadAheadSize(Conn_iHandleStream::kDefaultReadAheadSize); }
  } back;
  Loopback p;
  ASSERT_TRUE(p.service);
  p.service->GetInputStream()->SetTimeOut(5, 0);
  const std::string f1 = form_bytes(41), f2 = form_bytes(42), f3 = form_bytes(43);
  ASSERT_TRUE(p.send(kHandshake + f1 + f2 + f3));
  p.wait_queued(kHandshake.size() + f1.size() + f2.size() + f3.size());
  ASSERT_EQ(0, p.service->EstablishConnSession(0, "CONNECT_"));
  ASSERT_EQ(41, read_value(p.service.get()));
  p.service->Reset();
  Conn_iHandleStream::SetReadAheadSize(0);
  ASSERT_EQ(f2.size() + f3.size(), p.service->ReadAheadCarried());
  Conn_iHandleStream* in = p.service->GetInputStream();
  ASSERT_NE(nullptr, in);
  EXPECT_EQ(0u, p.service->ReadAheadCarried());
  in->SetTimeOut(5, 0);
  std::string got(f2.size(), '\0');
  ASSERT_EQ(0, in->Read(&got[0], got.size()));
  EXPECT_EQ(f2, got);
  // Dropped again with the bytes still unread: carried once more.
  p.service->Reset();
  EXPECT_EQ(f3.size(), p.service->ReadAheadCarried());
  in = p.service->GetInputStream();
  ASSERT_NE(nullptr, in);
  in->SetTimeOut(5, 0);
  // Asked for more than is carried: the carried bytes, then the socket's.
  ASSERT_TRUE(p.send("later"));
  std::string rest(f3.size() + 5, '\0');
  ASSERT_EQ(0, in->Read(&rest[0], rest.size()));
  EXPECT_EQ(f3 + "later", rest);
  // Then exact reads of what comes next.
  ASSERT_TRUE(p.send("again"));
  char later[5];
  ASSERT_EQ(0, in->Read(later, 5));
  EXPECT_EQ(0, std::memcmp(later, "again", 5));
}

TEST(ConnReadAhead, AReaderHandedToAnotherSessionLeavesTheBytesWithTheFirst) {
  Loopback p, q;
  ASSERT_TRUE(p.service && q.service);
  p.service->GetInputStream()->SetTimeOut(5, 0);
  q.service->GetInputStream()->SetTimeOut(5, 0);
  const std::string a1 = form_bytes(21), a2 = form_bytes(22), b1 = form_bytes(31);
  ASSERT_TRUE(p.send(kHandshake + a1 + a2) && q.send(kHandshake + b1));
  p.wait_queued(kHandshake.size() + a1.size() + a2.size());
  ASSERT_EQ(0, p.service->EstablishConnSession(0, "CONNECT_"));
  ASSERT_EQ(0, q.service->EstablishConnSession(0, "CONNECT_"));
  {
    int st = -1;
    Conn_FormReader r(p.service.get(), st);
    ASSERT_EQ(0, st);
    unsigned v = 0;
    ASSERT_EQ(0, r.ReadU32Value(Conn_ElementConn_PingRequestType, v));
    EXPECT_EQ(21u, v);
    ASSERT_EQ(0, r.ReadFormToEnd());
    r.ForgetSession();
  }
  EXPECT_EQ(a2.size(), p.buffered());
  EXPECT_EQ(31, read_value(q.service.get()));
  EXPECT_EQ(22, read_value(p.service.get()));
}

// ==== Failures with bytes buffered ====

TEST(ConnReadAhead, FailuresWithAPartialFormBuffered) {
  const std::string f = form_bytes(41, std::string(200, 'y'));
  for (bool close : {true, false}) {
    SCOPED_TRACE(close ? "the peer closes mid-form" : "the read times out mid-form");
    Loopback p;
    ASSERT_TRUE(p.service);
    p.service->GetInputStream()->SetTimeOut(close ? 5 : 0, close ? 0 : 150000);
    ASSERT_TRUE(p.send(kHandshake + f.substr(0, 100)));
    p.wait_queued(kHandshake.size() + 100);
    ASSERT_EQ(0, p.service->EstablishConnSession(0, "CONNECT_"));
    if (close) p.client.close();
    std::string text;
    EXPECT_EQ(-1, read_value(p.service.get(), &text));   // never a form made of defaults
    EXPECT_EQ(close, p.service->IsEndOfFileFound());
    EXPECT_EQ(-1, read_value(p.service.get()));   // nor a next form out of the middle of this one
  }
}

// A form's start that does not come: the peer closes, cuts the header,
// resets or stays silent past the time-out. Each read fails once, with the
// cause, after one wait, whether the first read looks for an element or
// reads the form to its end; the reader refuses after that, and the session
// reads the form that comes next (or sees the end again).
TEST(ConnReadAhead, FailuresAtAFormsStart) {
  enum Peer { kCloses, kCutsTheHeader, kResets, kIsSilent };
  struct Case {
    const char* what;
    Peer peer;
    Conn_Error error;
  };
  const Case cases[] = {
      {"the peer closes", kCloses, CONN_ERR_EOF},
      {"the peer closes 5 bytes into the header", kCutsTheHeader, CONN_ERR_EOF},
      {"the peer resets", kResets, CONN_ERR_EOF},
      {"the peer is silent past the time-out", kIsSilent, CONN_ERR_READ},
  };
  const std::string f = form_bytes(51);
  for (bool typed : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(typed ? "a typed read first" : "the form read to its end first");
      Loopback p;
      ASSERT_TRUE(p.service);
      ASSERT_TRUE(p.send(kHandshake));
      p.wait_queued(kHandshake.size());
      ASSERT_EQ(0, p.service->EstablishConnSession(0, "CONNECT_"));
      p.service->GetInputStream()->SetTimeOut(c.peer == kIsSilent ? 0 : 5, c.peer == kIsSilent ? 400000 : 0);
      if (c.peer == kCutsTheHeader) {
        ASSERT_TRUE(p.send(f.substr(0, 5)));
      }
      if (c.peer == kResets) {
        p.reset();
      } else if (c.peer != kIsSilent) {
        p.client.close();
      }
      {
        int st = -1;
        Conn_FormReader r(p.service.get(), st);
        ASSERT_EQ(0, st);
        // Detailed logging from now on (the reader's form was set up
        // without it): the failure is logged as the read's own, and only
        // the read refused after it is logged as one.
        tls_test::TempDir logDir;
        tls_test::LogCapture log(logDir.file("log.txt"));
        const std::string refused = "trying to read from disconnected stream";
        unsigned v = 0;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(-1, typed ? r.ReadU32Value(Conn_ElementConn_PingRequestType, v) : r.ReadFormToEnd());
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(c.error, p.service->GetError());
        EXPECT_EQ(1, r.GetElementsRead());
        EXPECT_EQ(0u, tls_test::count_of(log.text(), refused));
        if (c.peer == kIsSilent) {
          EXPECT_GE(waited, 0.35);
          EXPECT_LT(waited, 0.75);   // one time-out, not two
        }
        p.service->SetError(CONN_ERR_NONE);
        EXPECT_EQ(-1, r.ReadU32Value(Conn_ElementConn_PingRequestType, v));   // refused, nothing waited for
        EXPECT_EQ(c.error, p.service->GetError());
        EXPECT_EQ(1u, tls_test::count_of(log.text(), refused));
      }
      if (c.peer == kIsSilent) {
        ASSERT_TRUE(p.send(f));
        p.service->GetInputStream()->SetTimeOut(5, 0);
        EXPECT_EQ(51, read_value(p.service.get()));
      } else {
        EXPECT_TRUE(p.service->IsEndOfFileFound());
        EXPECT_EQ(-1, read_value(p.service.get()));
      }
    }
  }
}

// ==== The connection handshakes ====

TEST(ConnReadAhead, RequestAndReplyOverAConnector) {
  // The protocol exchanges, the session headers and the connect message go
  // back and forth before the first request: none may wait for bytes the
  // peer sends only after our answer.
  Conn_Service svc;
  svc.RegisterHandler("PING_SERVICE", conn_test::plus_one);
  ASSERT_EQ(0, svc.Listen("127.0.0.1", 0));
  ASSERT_EQ(0, svc.Start());
  Conn_PlainConnector c(conn_test::plus_one_token(svc.GetPort()));
  ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_"));
  c.GetInputStream()->SetTimeOut(10, 0);
  for (unsigned i = 0; i < 20; ++i) EXPECT_EQ(i + 1, conn_test::round_trip(c, i));
  // Two answers in the window, one read: after a reconnect the unread one
  // of the old connection is gone, never taken for the new answer.
  ASSERT_TRUE(conn_test::send_request(c, 100) && conn_test::send_request(c, 200));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(101u, conn_test::read_answer(c));
  EXPECT_EQ(0, c.DisConnect());
  ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_"));
  EXPECT_EQ(301u, conn_test::round_trip(c, 300));
  EXPECT_EQ(0, c.DisConnect());
  svc.Stop();
}

// ==== TLS ====

namespace {

// Between a direct secured client and a service: holds the client's plain
// start and connect message until its ClientHello has come whole, then
// passes everything on in one send, so the service receives the plain
// bytes and the start of TLS together; then relays both ways.
class CoalescingRelay {
public:
  explicit CoalescingRelay(int upstream) {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener, 1) != 0) return;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this, upstream] { run(upstream); });
  }
  ~CoalescingRelay() {
    stop = true;
    if (thread.joinable()) thread.join();
    ::close(listener);
  }
  int port = 0;
  std::atomic<size_t> firstSend{0};   // the bytes of the coalesced send
  std::atomic<bool> helloInIt{false};

private:
  void run(int upstream) {
    pollfd lp{listener, POLLIN, 0};
    if (::poll(&lp, 1, 10000) <= 0) return;
    int client = ::accept(listener, nullptr, nullptr);
    int service = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(upstream));
    if (client < 0 || ::connect(service, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(client);
      ::close(service);
      return;
    }
    std::string held;
    char buf[16384];
    // The client's bytes until a whole TLS record follows the plain start.
    for (int i = 0; i < 1000 && !stop; ++i) {
      size_t at = held.find(std::string("\x16\x03", 2), 13);
      if (at != std::string::npos && held.size() >= at + 5) {
        size_t record = (static_cast<unsigned char>(held[at + 3]) << 8) | static_cast<unsigned char>(held[at + 4]);
        if (held.size() >= at + 5 + record) {
          helloInIt = true;
          break;
        }
      }
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      held.append(buf, static_cast<size_t>(n));
    }
    firstSend = held.size();
    ::send(service, held.data(), held.size(), MSG_NOSIGNAL);
    pollfd both[2] = {{client, POLLIN, 0}, {service, POLLIN, 0}};
    while (!stop) {
      if (::poll(both, 2, 20) <= 0) continue;
      bool ended = false;
      for (int k = 0; k < 2; ++k) {
        if (!(both[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(both[k].fd, buf, sizeof buf, 0);
        if (n <= 0 || ::send(both[1 - k].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) ended = true;
      }
      if (ended) break;
    }
    ::close(client);
    ::close(service);
  }
  int listener = -1;
  std::atomic<bool> stop{false};
  std::thread thread;
};

// Answers each request with three forms sent back to back.
void three_answers(Conn_RealSession& s, const Conn_ServiceConnection&) {
  for (;;) {
    unsigned v = 0;
    {
      int st = -1;
      Conn_Form req(&s, CONN_INPUT, "PING_REQ", st);
      if (st != 0 || req.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, v) != 0) return;
    }
    for (unsigned k = 1; k <= 3; ++k) {
      int st = -1;
      Conn_Form rep(&s, CONN_OUTPUT, "PING_RES", st);
      if (st != 0) return;
      rep.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, v + k, 0);
    }
  }
}

// A form of every small string length with numbers around each string,
// as both sides write it; `first` makes the values of each form differ.
const unsigned kEchoIndex = 9994010, kEchoText = 9994011, kEchoWide = 9994012, kEchoChar = 9994013;
const unsigned kEchoItems = 300;

std::string echo_text(unsigned i) {
  std::string t(i % 245, '\0');
  for (size_t k = 0; k < t.size(); ++k) t[k] = static_cast<char>('a' + (i + k) % 26);
  return t;
}

bool write_echo(Conn_FormWriter* w, unsigned first) {
  for (unsigned i = 0; i < kEchoItems; ++i) {
    const std::string t = echo_text(i);
    if (w->WriteLongValue(kEchoIndex, first + i, 0) != 0 ||
        w->WriteStringValueWithLength(kEchoText, const_cast<char*>(t.data()), static_cast<unsigned>(t.size()),
                                      CONN_DATA_DONT_OWN, 0) != 0 ||
        w->WriteInt64Value(kEchoWide, (static_cast<unsigned long long>(first) << 32) | i, 0) != 0 ||
        w->WriteCharValue(kEchoChar, static_cast<unsigned char>(i), 0) != 0)
      return false;
  }
  return true;
}

// The first index of a form as write_echo wrote it, or -1 at the first
// element that is not what it wrote.
long long read_echo(Conn_FormReader* r) {
  unsigned first = 0;
  for (unsigned i = 0; i < kEchoItems; ++i) {
    unsigned v = 0;
    unsigned long long wide = 0;
    char c = 0;
    RWCString t;
    if (r->ReadU32Value(kEchoIndex, v) != 0 || r->ReadStringValue(kEchoText, t) != 0 ||
        r->ReadInt64Value(kEchoWide, wide) != 0 || r->ReadCharValue(kEchoChar, c) != 0)
      return -1;
    if (i == 0) first = v;
    if (v != first + i || t.str() != echo_text(i) || wide != ((static_cast<unsigned long long>(first) << 32) | i) ||
        c != static_cast<char>(i))
      return -1;
  }
  return r->ReadFormToEnd() == 0 ? first : -1;
}

// Answers each form with the same form, its values moved on by 1000.
void echo_forms(Conn_RealSession& s, const Conn_ServiceConnection&) {
  for (;;) {
    long long first;
    {
      int st = -1;
      Conn_Form req(&s, CONN_INPUT, "PING_REQ", st);
      if (st != 0 || (first = read_echo(req.GetReader())) < 0) return;
    }
    int st = -1;
    Conn_Form rep(&s, CONN_OUTPUT, "PING_RES", st);
    if (st != 0 || !write_echo(rep.GetWriter(), static_cast<unsigned>(first) + 1000)) return;
  }
}

// Services that send no form when asked: one closes at once; the other
// stays silent until released (bounded), then sends one form.
std::atomic<bool> g_releaseSilent{false};
void closes_at_once(Conn_RealSession&, const Conn_ServiceConnection&) {}
void silent_then_one(Conn_RealSession& s, const Conn_ServiceConnection&) {
  for (int i = 0; i < 500 && !g_releaseSilent; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int st = -1;
  Conn_Form rep(&s, CONN_OUTPUT, "PING_RES", st);
  if (st == 0) rep.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, 61, 0);
}

Bsl_TNLToken secured_token(int port) {
  return conn_test::plus_one_token(port, Bsl_TNLToken::SEC_TYPE_SECURED);
}

class ReadAheadTls : public ::testing::Test {
protected:
  ReadAheadTls() : pki(dir.path()) {}
  void SetUp() override {
    Conn_SSL_Context::close();
    Conn_SSL_Context::instance()->load_trusted_ca(pki.path("ca.pem").c_str());
    svc.RegisterHandler("PING_SERVICE", three_answers);
    svc.RegisterHandler("ECHO_SERVICE", echo_forms);
    svc.RegisterHandler("CLOSING_SERVICE", closes_at_once);
    svc.RegisterHandler("SILENT_SERVICE", silent_then_one);
    ASSERT_EQ(0, svc.SetCertificate(pki.path("server_chain.pem").c_str(), pki.path("server.key").c_str()));
    ASSERT_EQ(0, svc.Listen("127.0.0.1", 0));
    ASSERT_EQ(0, svc.ListenSecured("127.0.0.1", 0));
    ASSERT_EQ(0, svc.Start());
  }
  void TearDown() override { svc.Stop(); }
  // One request, then its three answers with a receive time-out: an answer
  // that OpenSSL already holds must be found without waiting on the socket.
  void exchange(Conn_Connector& c, unsigned v) {
    ASSERT_TRUE(conn_test::send_request(c, v));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));   // all three on our side first
    for (unsigned k = 1; k <= 3; ++k) {
      EXPECT_EQ(v + k, conn_test::read_answer(c)) << k;
      if (k < 3) {
        EXPECT_EQ(1u, c.hasMoreData());
      }
    }
  }

  tls_test::TempDir dir;
  tls_test::Pki pki;
  Conn_Service svc;
};

}  // namespace

TEST_F(ReadAheadTls, FormsHeldByOpenSSLAreReadWithoutWaitingOnTheSocket) {
  Conn_SSLConnector c(secured_token(svc.GetSecuredPort()));
  ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_"));
  c.GetInputStream()->SetTimeOut(3, 0);
  for (unsigned v = 0; v < 5; ++v) exchange(c, v * 10);
  EXPECT_EQ(0, c.DisConnect());
}

TEST_F(ReadAheadTls, DirectSecuredStartWithTheClientHelloInTheConnectMessagesSegment) {
  CoalescingRelay relay(svc.GetPort());
  ASSERT_NE(0, relay.port);
  Conn_DirectSecuredConnector c(secured_token(relay.port));
  c.SetOneTimeConnection();
  ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_"));
  EXPECT_TRUE(relay.helloInIt);   // the service got the plain start and the ClientHello in one send
  c.GetInputStream()->SetTimeOut(3, 0);
  exchange(c, 100);
  EXPECT_EQ(0, c.DisConnect());
}

// Forms of some 55 KB each way over TLS, both sides writing small items
// into the TLS output's pool buffers and reading them from the TLS
// read-ahead, items split across records and reads: every value arrives.
TEST_F(ReadAheadTls, LargeFormsOfSmallItemsBothWays) {
  Bsl_TNLToken token = secured_token(svc.GetSecuredPort());
  token.SetRequestedService("ECHO_SERVICE");
  Conn_SSLConnector c(token);
  ASSERT_EQ(0, c.Connect("ECHO_SERVICE", "CONNECT_"));
  c.GetInputStream()->SetTimeOut(5, 0);
  for (unsigned round = 0; round < 4; ++round) {
    {
      int st = -1;
      Conn_Form req(&c, CONN_OUTPUT, "PING_REQ", st);
      ASSERT_EQ(0, st);
      ASSERT_TRUE(write_echo(req.GetWriter(), round * 7));
    }
    int st = -1;
    Conn_Form rep(&c, CONN_INPUT, "PING_RES", st);
    ASSERT_EQ(0, st);
    EXPECT_EQ(static_cast<long long>(round * 7 + 1000), read_echo(rep.GetReader())) << round;
  }
  EXPECT_EQ(0, c.DisConnect());
}

// A form's start that does not come over TLS: the service closes (the end
// of the input) or stays silent past the time-out. The typed read fails
// once, with the cause, after one wait; the read after it is refused; after
// the time-out the form that comes next is read.
TEST_F(ReadAheadTls, FailuresAtAFormsStart) {
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "the service is silent past the time-out" : "the service closes");
    g_releaseSilent = false;
    const char* service = silent ? "SILENT_SERVICE" : "CLOSING_SERVICE";
    Bsl_TNLToken token = secured_token(svc.GetSecuredPort());
    token.SetRequestedService(service);
    Conn_SSLConnector c(token);
    ASSERT_EQ(0, c.Connect(service, "CONNECT_"));
    c.GetInputStream()->SetTimeOut(silent ? 0 : 5, silent ? 400000 : 0);
    {
      int st = -1;
      Conn_FormReader r(&c, st);
      ASSERT_EQ(0, st);
      unsigned v = 0;
      const auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(-1, r.ReadU32Value(Conn_ElementConn_PingRequestType, v));
      const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      EXPECT_EQ(silent ? CONN_ERR_READ : CONN_ERR_EOF, c.GetError());
      EXPECT_EQ(1, r.GetElementsRead());
      if (silent) {
        EXPECT_GE(waited, 0.35);
        EXPECT_LT(waited, 0.75);   // one time-out, not two
      }
      c.SetError(CONN_ERR_NONE);
      EXPECT_EQ(-1, r.ReadU32Value(Conn_ElementConn_PingRequestType, v));   // refused, nothing waited for
      EXPECT_EQ(silent ? CONN_ERR_READ : CONN_ERR_EOF, c.GetError());
    }
    if (silent) {
      g_releaseSilent = true;
      c.GetInputStream()->SetTimeOut(5, 0);
      EXPECT_EQ(61u, conn_test::read_answer(c));
    } else {
      EXPECT_TRUE(c.IsEndOfFileFound());
      EXPECT_EQ(0u, conn_test::read_answer(c));
    }
    c.DisConnect();
  }
}
