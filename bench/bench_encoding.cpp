// Throughput of the primitive and element encoders through the memory
// streams, next to memcpy of the same bytes in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Bsl/Bsl_Buffer.h"
#include "Conn/Conn_FormElements.h"
#include "Conn/Conn_Streamer.h"
#include "Conn/Conn_iBufferStream.h"
#include "Conn/Conn_oBufferStream.h"

namespace {

const size_t kBig = 16u << 20;   // 16 MiB
const int kSmall = 1000;         // small values per iteration

// Baseline: one copy of 16 MiB.
void BM_Memcpy16MiB(benchmark::State& state) {
  std::vector<char> src(kBig, 'a'), dst(kBig);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kBig);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBig));
}
BENCHMARK(BM_Memcpy16MiB);

// A 16 MiB binary element: header and payload written into a memory
// stream (one copy), then the header decoded and the payload read into the
// caller's buffer (a second copy). Baseline: two memcpy.
void BM_BinaryElement16MiB(benchmark::State& state) {
  std::vector<char> payload(kBig, 'b'), into(kBig);
  Bsl_oBuffer buffer;
  for (auto _ : state) {
    buffer.reset();
    Conn_oBufferStream out(&buffer, 0);
    Conn_Element::WriteElementHeader(&out, 'L', kBig, Conn_ElementConn_PingBandwidthBigData, 18, 0);
    out.Write(payload.data(), kBig, CONN_DATA_DONT_OWN, nullptr);
    Conn_iBufferStream in(const_cast<char*>(buffer.data()), static_cast<int>(buffer.pcount()));
    unsigned long long length = 0;
    unsigned name = 0, type = 0, flags = 0;
    if (Conn_Element::ReadElementHeader(&in, 'L', 12, &length, &name, &type, &flags) != 0 ||
        in.Read(into.data(), length) != 0)
      state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(into.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBig));
}
BENCHMARK(BM_BinaryElement16MiB);

// 1000 Longs through the streamer, written then read.
void BM_StreamerLongs(benchmark::State& state) {
  Bsl_oBuffer buffer;
  long sum = 0;
  for (auto _ : state) {
    buffer.reset();
    Conn_oBufferStream out(&buffer, 0);
    Conn_Streamer w(&out, nullptr, 'L');
    for (int i = 0; i < kSmall; ++i) w.WriteLong(i);
    Conn_iBufferStream in(const_cast<char*>(buffer.data()), static_cast<int>(buffer.pcount()));
    Conn_Streamer r(&in, nullptr, 'L');
    for (int i = 0; i < kSmall; ++i) {
      long v = 0;
      r.ReadLong(v);
      sum += v;
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSmall);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSmall * 4);
}
BENCHMARK(BM_StreamerLongs);

// 1000 strings of 16 bytes through the streamer (each read allocates the
// caller's copy, as the interface hands out new blocks).
void BM_StreamerStrings(benchmark::State& state) {
  Bsl_oBuffer buffer;
  char text[] = "0123456789abcdef";
  for (auto _ : state) {
    buffer.reset();
    Conn_oBufferStream out(&buffer, 0);
    Conn_Streamer w(&out, nullptr, 'L');
    for (int i = 0; i < kSmall; ++i) w.WriteStringElement(text);
    Conn_iBufferStream in(const_cast<char*>(buffer.data()), static_cast<int>(buffer.pcount()));
    Conn_Streamer r(&in, nullptr, 'L');
    for (int i = 0; i < kSmall; ++i) {
      char* got = nullptr;
      r.ReadStringElement(&got);
      benchmark::DoNotOptimize(got);
      std::free(got);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSmall);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSmall * 20);
}
BENCHMARK(BM_StreamerStrings);

// 1000 Long elements (12-byte header + 4 bytes) sent and decoded.
void BM_LongElements(benchmark::State& state) {
  Bsl_oBuffer buffer;
  unsigned long long sum = 0;
  for (auto _ : state) {
    buffer.reset();
    Conn_oBufferStream out(&buffer, 0);
    for (int i = 0; i < kSmall; ++i) {
      Conn_BasicTypeElement<unsigned int> el(Conn_ElementConn_Form_Version, 13, 0, static_cast<unsigned>(i));
      el.SendElement(&out, 'L', false);
    }
    Conn_iBufferStream in(const_cast<char*>(buffer.data()), static_cast<int>(buffer.pcount()));
    for (int i = 0; i < kSmall; ++i) {
      unsigned long long length = 0;
      unsigned name = 0, type = 0, flags = 0;
      unsigned char v[4];
      Conn_Element::ReadElementHeader(&in, 'L', 12, &length, &name, &type, &flags);
      in.Read(v, 4);
      sum += conn_order::get32(v, 'L');
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSmall);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSmall * 16);
}
BENCHMARK(BM_LongElements);

// 1000 string elements of 16 bytes sent and decoded into a reused buffer.
void BM_StringElements(benchmark::State& state) {
  Bsl_oBuffer buffer;
  char text[] = "0123456789abcdef";
  char into[64];
  for (auto _ : state) {
    buffer.reset();
    Conn_oBufferStream out(&buffer, 0);
    for (int i = 0; i < kSmall; ++i) {
      Conn_Element::WriteElementHeader(&out, 'L', 16, Conn_ElementConn_Command_String, 15, 0);
      out.Write(text, 16, CONN_DATA_DONT_OWN, nullptr);
    }
    Conn_iBufferStream in(const_cast<char*>(buffer.data()), static_cast<int>(buffer.pcount()));
    for (int i = 0; i < kSmall; ++i) {
      unsigned long long length = 0;
      unsigned name = 0, type = 0, flags = 0;
      Conn_Element::ReadElementHeader(&in, 'L', 12, &length, &name, &type, &flags);
      in.Read(into, length);
    }
    benchmark::DoNotOptimize(into);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSmall);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSmall * 28);
}
BENCHMARK(BM_StringElements);

}  // namespace

BENCHMARK_MAIN();
