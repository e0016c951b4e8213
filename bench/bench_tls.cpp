// Bulk transfer over one loopback connection: 1 GiB in 256 KiB writes,
// over TLS (Conn_SSL_Connector to Conn_SSL_Acceptor, TLS 1.3 with the
// library's cipher list) next to the same transfer over plain TCP
// (ACE_SOCK_Stream) in the same run. The sender is the benchmark thread; a
// second thread reads the bytes in 256 KiB reads. Connection set-up and
// handshake are outside the timed part. Throughput is reported as
// bytes_per_second (Google Benchmark prints it as B/s, 1 GiB = 1024 MiB).
//
// The certificate of the server is made at start-up in a temporary
// directory (a throwaway CA and a server certificate for 127.0.0.1).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <ace/INET_Addr.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Connector.h>
#include <ace/SOCK_Stream.h>

#include "../tests/CryptLib/TlsTestSupport.h"
#include "Conn/Conn_SSL.h"
#include "Conn/Conn_SSL_Acceptor.h"

namespace {

const size_t kTotal = size_t(1) << 30;     // 1 GiB per iteration
const size_t kChunk = size_t(256) << 10;   // 256 KiB per write and per read

// Writes kTotal bytes in kChunk writes; false on a short write.
template <class Stream>
bool send_all(Stream& s, const std::vector<char>& buffer) {
  for (size_t sent = 0; sent < kTotal; sent += kChunk)
    if (s.send_n(buffer.data(), static_cast<int>(kChunk)) != static_cast<ssize_t>(kChunk)) return false;
  return true;
}

// Reads kTotal bytes in reads of at most kChunk; the count read.
template <class Stream>
size_t recv_all(Stream& s, std::vector<char>& buffer) {
  size_t got = 0;
  while (got < kTotal) {
    ssize_t n = s.recv(buffer.data(), kChunk);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

template <class Stream>
void run_transfer(benchmark::State& state, Stream& sender, Stream& receiver) {
  std::vector<char> out(kChunk, 'x'), in(kChunk);
  for (auto _ : state) {
    std::atomic<size_t> received{0};
    std::thread reader([&] { received = recv_all(receiver, in); });
    bool ok = send_all(sender, out);
    reader.join();
    if (!ok || received != kTotal) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kTotal));
}

void BM_PlainTcp_1GiB(benchmark::State& state) {
  ACE_SOCK_Acceptor acceptor;
  if (acceptor.open(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1"), 1) != 0) {
    state.SkipWithError("listen failed");
    return;
  }
  ACE_INET_Addr bound;
  acceptor.get_local_addr(bound);
  ACE_SOCK_Stream client, server;
  std::thread accepting([&] { acceptor.accept(server); });
  ACE_SOCK_Connector connector;
  int rc = connector.connect(client, ACE_INET_Addr(bound.get_port_number(), "127.0.0.1"));
  accepting.join();
  if (rc != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  run_transfer(state, client, server);
  client.close();
  server.close();
  acceptor.close();
}

void BM_Tls_1GiB(benchmark::State& state) {
  tls_test::TempDir dir;
  tls_test::Pki pki(dir.path());
  Conn_SSL_Acceptor acceptor;
  if (acceptor.set_certificate(pki.path("server_chain.pem").c_str(), pki.path("server.key").c_str()) != 0 ||
      acceptor.open(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1")) != 0) {
    state.SkipWithError("TLS listen failed");
    return;
  }
  ACE_INET_Addr bound;
  acceptor.get_local_addr(bound);
  Conn_SSL_Context clientContext(Conn_SSL_Context::CLIENT);
  clientContext.add_trusted_ca(pki.path("ca.pem").c_str());
  Conn_SSL_Stream client(&clientContext);
  std::unique_ptr<Conn_SSL_Stream> server(acceptor.make_stream());
  std::atomic<int> accepted{-1};
  std::thread accepting([&] { accepted = acceptor.accept(*server); });
  Conn_SSL_Connector connector;
  int rc = connector.connect(client, ACE_INET_Addr(bound.get_port_number(), "127.0.0.1"));
  accepting.join();
  if (rc != 0 || accepted != 0) {
    state.SkipWithError("TLS connect failed");
    return;
  }
  state.SetLabel(std::string(client.protocol_version()) + " " + SSL_get_cipher_name(client.ssl()));
  run_transfer(state, client, *server);
  client.close();
  server->close();
}

}  // namespace

BENCHMARK(BM_PlainTcp_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Tls_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

BENCHMARK_MAIN();
