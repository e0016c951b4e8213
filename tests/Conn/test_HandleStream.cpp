/*
 * Checks the socket stream wrappers, their speed estimate, the pipe and the acceptor, partly
 * against a scripted transport and partly over real local sockets. With FakeStream a test queues
 * receive results, runs a Read or Write through the stream templates, then inspects the sizes that
 * were requested or sent. The real-socket tests cover what a script cannot show: blocking, peer
 * closes, time-outs and signals. Chunk size, byte totals, barrier and connection speed outlive a
 * single stream object, so tests set them explicitly, restore them or compare against a value
 * taken beforehand.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <ace/SOCK_Stream.h>

#include "Conn/Conn_Interface.h"
#include "Conn/Conn_Pipe.h"
#include <ace/SOCK_Connector.h>
#include <ace/INET_Addr.h>
#include <netinet/in.h>
#include "Conn/Conn_iHandleStream.h"
#include "Conn/Conn_oHandleStream.h"

// A scripted transport: each recv_n takes the next step of the script;
// sends are recorded piece by piece.
struct FakeStream {
  // One scripted result. With rc at -2 the other two fields are ignored; otherwise bytes, rc and
  // errno are reported independently, so a step can fail and still have placed some data.
  struct Step {
    ssize_t rc;      // -2: deliver the whole request
    size_t bytes;    // bytes placed when rc is not -2
    int error;
  };
  std::deque<Step> script;
  std::vector<size_t> requests;
  std::vector<size_t> pieces;
  ssize_t sendResult = -2;   // -2: succeed

  // The request size is recorded before the script is consulted, so failed attempts count in
  // requests too. An exhausted script delivers everything asked for, which lets a test script just
  // the trouble and leave the recovery to the default. A step's bytes must not exceed n, because
  // the fill is not bounded by it.
  ssize_t recv_n(void* buf, int n, int, const ACE_Time_Value*, size_t* bytes) {
    requests.push_back(static_cast<size_t>(n));
    Step s = script.empty() ? Step{-2, 0, 0} : script.front();
    if (!script.empty()) script.pop_front();
    if (s.rc == -2) {
      std::memset(buf, 'r', static_cast<size_t>(n));
      *bytes = static_cast<size_t>(n);
      return n;
    }
    std::memset(buf, 'p', s.bytes);
    *bytes = s.bytes;
    errno = s.error;
    return s.rc;
  }
  // The piece is recorded even when sendResult makes the call fail, so pieces shows attempts
  // rather than successes.
  ssize_t send_n(const void*, int n, int) {
    pieces.push_back(static_cast<size_t>(n));
    return sendResult == -2 ? n : sendResult;
  }
};

// The stream templates take their operation names from this trait. The specialization has to be
// declared before anything instantiates it for FakeStream.
template <>
struct Conn_HandleStreamNames<FakeStream> {
  static constexpr const char* read = "Fake::read";
  static constexpr const char* atomicRead = "Fake::AtomicRead";
  static constexpr const char* write = "Fake::write";
  static constexpr const char* setSendPacketSize = "Fake::SetSendPacketSize";
  static constexpr const char* setBlocking = "Fake::SetBlocking";
};

namespace {

// Scope guard that clears the speed state on entry and exit, so a barrier raised by one test does
// not suppress samples in the next. It registers no listener, and clearing leaves the last speed
// value readable.
struct SpeedListener {
  SpeedListener() {
    Conn_Interface::GetInterface()->ClearConnectionSpeed();
  }
  ~SpeedListener() { Conn_Interface::GetInterface()->ClearConnectionSpeed(); }
};

}  // namespace

TEST(ConnHandleStream, ReadsInChunksStraightIntoTheBuffer) {
  FakeStream fs;
  Conn_iHandleStreamT<FakeStream> in(&fs);
  // ChunkSize is static for the stream type and other tests change it, so the value this test
  // depends on is set here.
  Conn_iHandleStreamT<FakeStream>::ChunkSize = 262144;
  std::vector<char> buf(600000);
  long long before = Conn_iHandleStream::GetTotalBytesRead();
  ASSERT_EQ(0, in.Read(buf.data(), buf.size()));
  // 600000 = 2 * 262144 + 75712: two full chunks, then the remainder.
  EXPECT_EQ((std::vector<size_t>{262144, 262144, 75712}), fs.requests);
  EXPECT_EQ(before + 600000, Conn_iHandleStream::GetTotalBytesRead());
  EXPECT_EQ(0, in.Read(buf.data(), 0));   // nothing asked, nothing touched
  EXPECT_EQ(3u, fs.requests.size());
}

TEST(ConnHandleStream, ClosedPeerMarksEndOfFile) {
  struct Case { FakeStream::Step step; int eof; } cases[] = {
      {{0, 0, 0}, 1},                 // orderly close
      {{-1, 0, ECONNRESET}, 1},       // reset
      {{-1, 3, ETIMEDOUT}, 0},        // time-out: an error, not a close
  };
  // FoundEOF is what tells the failures apart, since Read returns -1 for all three. The time-out
  // case also places 3 bytes, showing that partial data does not turn an error into a close.
  for (const Case& c : cases) {
    FakeStream fs;
    fs.script.push_back(c.step);
    Conn_iHandleStreamT<FakeStream> in(&fs);
    char buf[16];
    EXPECT_EQ(-1, in.Read(buf, sizeof buf));
    EXPECT_EQ(c.eof, in.FoundEOF());
  }
}

TEST(ConnHandleStream, PartialDeliveryContinuesUntilComplete) {
  FakeStream fs;
  fs.script.push_back({4, 4, 0});   // recv_n stopped early but placed 4 bytes
  Conn_iHandleStreamT<FakeStream> in(&fs);
  char buf[10];
  ASSERT_EQ(0, in.Read(buf, sizeof buf));
  // The second request is 10 - 4 = 6 bytes; the script is empty by then, so the fake delivers them
  // all.
  EXPECT_EQ((std::vector<size_t>{10, 6}), fs.requests);
}

TEST(ConnHandleStream, InterruptionsAreRetriedWithoutLimit) {
  FakeStream fs;
  for (int i = 0; i < 10; ++i) fs.script.push_back({-1, 0, EINTR});
  fs.script.push_back({-1, 2, EINTR});   // interrupted after 2 bytes
  Conn_iHandleStreamT<FakeStream> in(&fs);
  char buf[8];
  EXPECT_EQ(0, in.Read(buf, sizeof buf));
  // Ten empty interruptions, one that placed 2 bytes, and the final success make 12 requests.
  EXPECT_EQ(12u, fs.requests.size());
  EXPECT_EQ(6u, fs.requests.back());   // resumed after the bytes already placed
}

TEST(ConnHandleStream, OutOfBuffersHalvesTheChunkSizeForTheType) {
  Conn_iHandleStreamT<FakeStream>::ChunkSize = 262144;
  FakeStream fs;
  fs.script.push_back({-1, 0, ENOBUFS});
  Conn_iHandleStreamT<FakeStream> in(&fs);
  // The buffer must exceed the starting chunk size, or the first request would be cut to the
  // buffer length and not show the chunk.
  std::vector<char> buf(300000);
  ASSERT_EQ(0, in.Read(buf.data(), buf.size()));
  EXPECT_EQ(131072, Conn_iHandleStreamT<FakeStream>::ChunkSize.load());
  EXPECT_EQ(262144u, fs.requests[0]);
  EXPECT_EQ(131072u, fs.requests[1]);

  // Another stream of the type uses the smaller chunks from now on.
  FakeStream other;
  Conn_iHandleStreamT<FakeStream> in2(&other);
  // 200000 is above 131072, so the first request reveals the chunk size in force rather than the
  // length of the read.
  ASSERT_EQ(0, in2.Read(buf.data(), 200000));
  EXPECT_EQ(131072u, other.requests[0]);

  // At 8196 or below the failure counts as a retry instead.
  Conn_iHandleStreamT<FakeStream>::ChunkSize = 8192;
  FakeStream small;
  // A fourth request would succeed because the script would be empty, so the -1 below proves that
  // Read gives up by the third failure.
  for (int i = 0; i < 3; ++i) small.script.push_back({-1, 0, ENOBUFS});
  Conn_iHandleStreamT<FakeStream> in3(&small);
  EXPECT_EQ(-1, in3.Read(buf.data(), 100));
  EXPECT_EQ(8192, Conn_iHandleStreamT<FakeStream>::ChunkSize.load());
  // Put back the static value so later tests do not inherit the small chunks.
  Conn_iHandleStreamT<FakeStream>::ChunkSize = 262144;
}

TEST(ConnHandleStream, OnlyReadsBeyondTheBarrierAreTimed) {
  SpeedListener reset;
  std::vector<char> buf(300000);
  FakeStream fs;
  Conn_iHandleStreamT<FakeStream> in(&fs);
  // The comparison is strict: 102400 bytes leave the barrier at its default, while one byte more
  // is enough to be timed.
  ASSERT_EQ(0, in.Read(buf.data(), 102400));
  EXPECT_EQ(Conn_iHandleStream::kDefaultBarrier, Conn_iHandleStream::GetBarrier());
  ASSERT_EQ(0, in.Read(buf.data(), 102401));
  // A sample was taken (unless it took no measurable time): the barrier
  // follows the longest sample.
  if (Conn_Interface::GetInterface()->GetInConnectionSpeed() > 0) {
    EXPECT_EQ(102401u, Conn_iHandleStream::GetBarrier());
  }
  // The barrier is raised by hand above the next read, so 200000 bytes, which would have been
  // timed under the default, now go unmeasured.
  Conn_iHandleStream::SetBarrier(262144);
  double speed = Conn_Interface::GetInterface()->GetInConnectionSpeed();
  ASSERT_EQ(0, in.Read(buf.data(), 200000));
  EXPECT_EQ(262144u, Conn_iHandleStream::GetBarrier());   // not a sample
  EXPECT_EQ(speed, Conn_Interface::GetInterface()->GetInConnectionSpeed());
}

TEST(ConnHandleStream, PacketSizeSplitsWrites) {
  FakeStream fs;
  Conn_oHandleStreamT<FakeStream> out(&fs);
  std::vector<char> data(2500, 'w');
  // Pieces are one byte smaller than the size set: 1001 gives 1000, so 2500 bytes go out as 1000,
  // 1000 and 500. By the same rule a size of 1 would leave empty pieces, which is why the loop
  // below expects such sizes to disable splitting.
  out.SetSendPacketSize(1001);
  // Both counters run across streams and tests, so only their growth can be checked.
  long long low = Conn_oHandleStream::GetLowResCounterBytesWriten();
  long long total = Conn_oHandleStream::GetTotalBytesWritten();
  ASSERT_EQ(0, out.Write(data.data(), data.size(), CONN_DATA_DONT_OWN, nullptr));
  EXPECT_EQ((std::vector<size_t>{1000, 1000, 500}), fs.pieces);
  EXPECT_EQ(low + 2500, Conn_oHandleStream::GetLowResCounterBytesWriten());
  EXPECT_EQ(total + 2500, Conn_oHandleStream::GetTotalBytesWritten());

  for (int size : {1, 0, -5}) {   // too small: writes are not split
    FakeStream f2;
    Conn_oHandleStreamT<FakeStream> o2(&f2);
    o2.SetSendPacketSize(size);
    ASSERT_EQ(0, o2.Write(data.data(), data.size(), CONN_DATA_DONT_OWN, nullptr));
    EXPECT_EQ((std::vector<size_t>{2500}), f2.pieces) << size;
  }
}

TEST(ConnHandleStream, FailedSendReleasesOwnedBlock) {
  FakeStream fs;
  fs.sendResult = -1;
  Conn_oHandleStreamT<FakeStream> out(&fs);
  char* block = static_cast<char*>(std::malloc(32));
  ASSERT_NE(nullptr, block);
  long long total = Conn_oHandleStream::GetTotalBytesWritten();
  // The data pointer lies inside the block, while the last argument is the start of the
  // allocation, the only address that may be freed. Ownership passes even when the send fails, so
  // the caller must not touch or free the block afterwards.
  EXPECT_EQ(-1, out.Write(block + 8, 8, CONN_DATA_OWN, block));   // LSan: block freed
  EXPECT_EQ(total, Conn_oHandleStream::GetTotalBytesWritten());
}

TEST(ConnHandleStream, RealSocketsCarryBytesAndSeeTheClose) {
  Conn_Pipe pipe;
  ASSERT_EQ(0, pipe.open(65535));
  // These wrappers borrow the pipe's descriptors: an ACE_SOCK_Stream does not close its handle on
  // destruction, so closing stays with the pipe.
  ACE_SOCK_Stream rs(pipe.read_fd()), ws(pipe.write_fd());
  Conn_iSockStream in(&rs);
  Conn_oSockStream out(&ws);
  std::string text(100000, 'z');
  // Write may block once the socket buffers are full, so it runs on its own thread while this one
  // drains the other end.
  std::thread writer([&] { EXPECT_EQ(0, out.Write(&text[0], text.size(), CONN_DATA_DONT_OWN, nullptr)); });
  std::string got(text.size(), '\0');
  // Bounds the read, so a writer that fails early produces a test failure instead of a hang.
  in.SetTimeOut(10, 0);
  EXPECT_EQ(0, in.Read(&got[0], got.size()));
  writer.join();
  EXPECT_EQ(text, got);

  char five[] = "12345";
  ASSERT_EQ(0, out.Write(five, 5, CONN_DATA_DONT_OWN, nullptr));
  ASSERT_EQ(0, pipe.close_write());
  EXPECT_EQ(0, pipe.close_write());   // already closed
  char buf[10];
  EXPECT_EQ(-1, in.Read(buf, sizeof buf));
  EXPECT_EQ(1, in.FoundEOF());
  // The failed read took nothing: the five bytes that came before the
  // close are still the stream's next bytes, then the close again.
  ASSERT_EQ(0, in.Read(buf, 5));
  EXPECT_EQ(0, std::memcmp(buf, "12345", 5));
  EXPECT_EQ(-1, in.Read(buf, 1));
  EXPECT_EQ(1, in.FoundEOF());
  pipe.close();
}

TEST(ConnHandleStream, TimeOutEndsAReadFromASilentPeer) {
  // The write end stays open but unused, so only the time-out can end the read, and FoundEOF must
  // stay 0.
  Conn_Pipe pipe;
  ASSERT_EQ(0, pipe.open(65535));
  ACE_SOCK_Stream rs(pipe.read_fd());
  Conn_iSockStream in(&rs);
  in.SetTimeOut(0, 200000);
  char buf[4];
  EXPECT_EQ(-1, in.Read(buf, sizeof buf));
  EXPECT_EQ(0, in.FoundEOF());
  in.SetTimeOut(0, 0);   // removes the bound
  pipe.close();
}

TEST(ConnHandleStream, SendToAClosedPeerFailsWithoutSignal) {
  Conn_Pipe pipe;
  ASSERT_EQ(0, pipe.open(65535));
  ACE_SOCK_Stream ws(pipe.write_fd());
  Conn_oSockStream out(&ws);
  // Only the peer's end is closed, leaving the write descriptor valid for the sends below.
  ACE_OS::closesocket(pipe.read_fd());
  std::vector<char> data(1 << 20, 'x');
  int rc = 0;
  // The kernel may accept data before the failure shows, so sends of 1 MiB repeat until one fails;
  // the cap of 50 keeps the loop finite.
  for (int i = 0; i < 50 && rc == 0; ++i) rc = out.Write(data.data(), data.size(), CONN_DATA_DONT_OWN, nullptr);
  EXPECT_EQ(-1, rc);   // reached here: no SIGPIPE ended the process
  ACE_OS::closesocket(pipe.write_fd());
}

TEST(ConnInterface, SpeedFollowsTheLargestSample) {
  Conn_Interface* ci = Conn_Interface::GetInterface();
  ci->ClearConnectionSpeed();
  // A sample with no elapsed time has no usable rate and is dropped, although 5000 bytes would
  // otherwise make it the largest here.
  ci->UpdateConnectionSpeed(0.0, 5000);
  EXPECT_EQ(Conn_iHandleStream::kDefaultBarrier, Conn_iHandleStream::GetBarrier());
  ci->UpdateConnectionSpeed(1.0, 1000);
  // The time is in milliseconds and the speed in units of 1024 bytes a second: 1000 bytes in 1 ms
  // is 1000000 bytes a second, and 1000000 / 1024 = 976.5625.
  EXPECT_DOUBLE_EQ(976.5625, ci->GetInConnectionSpeed());
  // This sample is faster, at 4882.8125, but covers 500 bytes against 1000. Size decides, not
  // speed, so it is ignored.
  ci->UpdateConnectionSpeed(0.1, 500);
  EXPECT_DOUBLE_EQ(976.5625, ci->GetInConnectionSpeed());
  EXPECT_EQ(1000u, Conn_iHandleStream::GetBarrier());
  ci->ClearConnectionSpeed();
  EXPECT_EQ(Conn_iHandleStream::kDefaultBarrier, Conn_iHandleStream::GetBarrier());
  EXPECT_DOUBLE_EQ(976.5625, ci->GetInConnectionSpeed());   // readable until replaced
  // After the clear a smaller sample is accepted again: 200 bytes in 1 ms is 200000 / 1024 =
  // 195.3125.
  ci->UpdateConnectionSpeed(1.0, 200);
  EXPECT_DOUBLE_EQ(195.3125, ci->GetInConnectionSpeed());
  ci->ClearConnectionSpeed();
}

// A read timed for the speed estimate counts only when it completes: a
// peer that stops half-way (closing, or stalling past the read's time-out)
// leaves the speed and the barrier as they were, and the next complete
// read is measured.
TEST(ConnInterface, APeerThatStopsMidReadGivesNoSample) {
  SpeedListener reset;
  Conn_Interface* ci = Conn_Interface::GetInterface();
  const size_t kRead = 200000;
  for (bool closes : {true, false}) {
    SCOPED_TRACE(closes ? "closes" : "stalls");
    // Clearing keeps the old speed readable, so the value may be nonzero here and the check is for
    // no change.
    const double before = ci->GetInConnectionSpeed();
    Conn_Pipe pipe;
    ASSERT_EQ(0, pipe.open(1 << 20));
    ACE_SOCK_Stream rs(pipe.read_fd());
    Conn_iSockStream in(&rs);
    in.SetTimeOut(0, 300000);
    // This is 150000 bytes, more than the 102401 that suffice for a sample, so the partial amount
    // alone would be large enough to count if incomplete reads were measured.
    std::string half(kRead * 3 / 4, 'h');
    // Nobody is reading yet, so the socket buffers must take all the bytes in this single call.
    ASSERT_EQ(static_cast<ssize_t>(half.size()), ::send(pipe.write_fd(), half.data(), half.size(), MSG_NOSIGNAL));
    if (closes) {
      ASSERT_EQ(0, pipe.close_write());
    }
    std::string got(kRead, '\0');
    EXPECT_EQ(-1, in.Read(&got[0], got.size()));
    EXPECT_EQ(closes ? 1 : 0, in.FoundEOF());
    EXPECT_EQ(before, ci->GetInConnectionSpeed());
    EXPECT_EQ(Conn_iHandleStream::kDefaultBarrier, Conn_iHandleStream::GetBarrier());
    pipe.close();
  }
  Conn_Pipe pipe;
  ASSERT_EQ(0, pipe.open(1 << 20));
  ACE_SOCK_Stream rs(pipe.read_fd()), ws(pipe.write_fd());
  Conn_iSockStream in(&rs);
  Conn_oSockStream out(&ws);
  std::string text(kRead, 'w');
  std::thread writer([&] { EXPECT_EQ(0, out.Write(&text[0], text.size(), CONN_DATA_DONT_OWN, nullptr)); });
  std::string got(kRead, '\0');
  in.SetTimeOut(5, 0);
  EXPECT_EQ(0, in.Read(&got[0], got.size()));
  writer.join();
  EXPECT_EQ(text, got);
  // The barrier equals the full length, so the whole read formed one sample, not its separate
  // chunks.
  EXPECT_EQ(kRead, Conn_iHandleStream::GetBarrier());
  EXPECT_GT(ci->GetInConnectionSpeed(), 0.0);
  // Guards against a division by a zero elapsed time.
  EXPECT_TRUE(std::isfinite(ci->GetInConnectionSpeed()));
  pipe.close();
}

TEST(ConnInterface, EventsReachTheListener) {
  struct Counting : Conn_Interface_Listener {
    int connect = 0, read = 0, write = 0;
    void OnConnectError() override { ++connect; }
    void OnReadError() override { ++read; }
    void OnWriteError() override { ++write; }
  } l;
  Conn_Interface* ci = Conn_Interface::GetInterface();
  ci->RaiseEvent_OnReadError();   // no listener: nothing happens
  ci->SetListener(&l);
  ci->RaiseEvent_OnConnectError();
  ci->RaiseEvent_OnReadError();
  ci->RaiseEvent_OnReadError();
  ci->RaiseEvent_OnWriteError();
  // The interface outlives this test while the listener is a local, so it must be detached before
  // the scope ends. The write event raised next is therefore not counted, leaving write at 1.
  ci->SetListener(nullptr);
  ci->RaiseEvent_OnWriteError();
  EXPECT_EQ(1, l.connect);
  EXPECT_EQ(2, l.read);
  EXPECT_EQ(1, l.write);
}

TEST(ConnPipe, EndsAreConnectedAndCloseCleanly) {
  Conn_Pipe pipe;
  void* handles[2] = {nullptr, nullptr};
  ASSERT_EQ(0, pipe.open(handles));
  // The array is filled with the read end first and the write end second.
  EXPECT_EQ(pipe.read_handle(), handles[0]);
  EXPECT_EQ(pipe.write_handle(), handles[1]);
  EXPECT_NE(ACE_INVALID_HANDLE, Conn_VoidToHandle(handles[0]));
  ASSERT_EQ(5, ACE_OS::send(pipe.write_fd(), "hello", 5));
  char buf[5];
  ACE_Time_Value t(5);
  unsigned long long moved = 0;
  EXPECT_EQ(5, pipe.recv_n(buf, 5, 0, &t, &moved));
  EXPECT_EQ(5u, moved);
  EXPECT_EQ(0, pipe.close());
  // Closing also resets the stored descriptors, which is what makes the repeated close below
  // harmless.
  EXPECT_EQ(ACE_INVALID_HANDLE, pipe.read_fd());
  EXPECT_EQ(0, pipe.close_write());   // nothing left to close
  // Descriptor 0 is a handle like any other, not "none".
  Conn_Pipe zero(Conn_HandleToVoid(0), Conn_HandleToVoid(ACE_INVALID_HANDLE));
  EXPECT_EQ(0, Conn_VoidToHandle(zero.read_handle()));
}

TEST(ConnSockAcceptor, DualStackListenerTakesAnIPv4Client) {
  if (!ACE::ipv6_enabled()) GTEST_SKIP() << "no IPv6 on this host";
  Conn_Sock_Acceptor acceptor;
  // Port 0 lets the system choose a free port; get_local_addr then supplies the real one for the
  // client.
  ACE_INET_Addr any(static_cast<u_short>(0), "::", AF_INET6);
  ASSERT_EQ(0, acceptor.open(any, 1, AF_INET6, 8, 0));
  // Starts at -1 so that the 0 expected below can only have come from getsockopt.
  int v6only = -1;
  socklen_t len = sizeof v6only;
  ASSERT_EQ(0, getsockopt(acceptor.get_handle(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len));
  EXPECT_EQ(0, v6only);
  ACE_INET_Addr bound;
  ASSERT_EQ(0, acceptor.get_local_addr(bound));
  ACE_INET_Addr v4(bound.get_port_number(), "127.0.0.1");
  ACE_SOCK_Stream client, server;
  ACE_SOCK_Connector connector;
  ACE_Time_Value t(5);
  // Connecting before accepting works on one thread because the kernel completes the handshake and
  // queues the connection on the listening socket.
  ASSERT_EQ(0, connector.connect(client, v4, &t));
  ASSERT_EQ(0, acceptor.accept(server, nullptr, &t));
  ASSERT_EQ(2, client.send_n("ok", 2));
  char buf[2];
  EXPECT_EQ(2, server.recv_n(buf, 2, &t));
  client.close();
  server.close();
  acceptor.close();

  // With dual socket off the IPv6 listener refuses IPv4 clients.
  Conn_Sock_Acceptor only6;
  // Must precede open, since IPV6_V6ONLY has to be settled before the socket is bound.
  only6.SetDualSocket(false);
  ASSERT_EQ(0, only6.open(any, 1, AF_INET6, 8, 0));
  // The second listener has its own system-chosen port, so bound is refreshed before the IPv4
  // address is built from it.
  ASSERT_EQ(0, only6.get_local_addr(bound));
  ACE_INET_Addr v4b(bound.get_port_number(), "127.0.0.1");
  ACE_SOCK_Stream c2;
  EXPECT_EQ(-1, connector.connect(c2, v4b, &t));
  only6.close();
}
