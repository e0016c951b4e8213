// Forms through the memory session: encode and decode of a small form, in
// forms per second, and of a 16 MiB binary element, in bytes per second,
// next to memcpy of the same 16 MiB in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "Conn/Conn_App.h"
#include "Conn/Conn_MemorySession.h"
#include "SmallForm.h"

namespace {

// Times forms written to and read from memory sessions. The encode benchmarks write into one
// session over and over. The decode benchmarks encode a form once before the timed loop, then give
// those bytes to a second session on each iteration. The round trips turn a session's output into
// its own input. A reader that returns false marks its benchmark as failed. Small forms are
// counted as items and large ones as payload bytes, which puts the latter on the same scale as the
// plain copy.
const size_t kBig = 16u << 20;    // 16 MiB
// The writer and the reader must use the same field number. It also stays clear of the small
// form's numbers, which run from 9990100 to 9990134.
const unsigned kBlob = 9990200;

using small_form::read_form_into;
using small_form::read_form_malloc;
using small_form::write_form;

void BM_SmallFormEncode(benchmark::State& state) {
  Conn_MemorySession s;
  for (auto _ : state) {
    s.ClearOutput();
    write_form(s);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SmallFormEncode);

void BM_SmallFormDecode(benchmark::State& state) {
  Conn_MemorySession w;
  write_form(w);
  // Copied out once, before the timing starts, so that the loop measures decoding alone.
  std::vector<char> bytes(w.GetOutputData(), w.GetOutputData() + w.GetOutputLength());
  Conn_MemorySession s;
  for (auto _ : state) {
    // The previous pass has read its form to the end, so the input is set again for each one.
    s.SetInput(bytes.data(), bytes.size(), CONN_DATA_ASSIGN);
    if (!read_form_malloc(s)) state.SkipWithError("decode failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SmallFormDecode);

void BM_SmallFormDecodeIntoStrings(benchmark::State& state) {
  Conn_MemorySession w;
  write_form(w);
  std::vector<char> bytes(w.GetOutputData(), w.GetOutputData() + w.GetOutputLength());
  Conn_MemorySession s;
  // Outside the loop, so the same five strings receive each form instead of a new block per
  // string.
  RWCString texts[5];
  for (auto _ : state) {
    s.SetInput(bytes.data(), bytes.size(), CONN_DATA_ASSIGN);
    if (!read_form_into(s, texts)) state.SkipWithError("decode failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SmallFormDecodeIntoStrings);

// Encode, hand the bytes to the input, decode: one form per iteration.
void BM_SmallFormRoundTrip(benchmark::State& state) {
  Conn_MemorySession s;
  for (auto _ : state) {
    write_form(s);
    s.LoopOutputToInput();
    if (!read_form_malloc(s)) state.SkipWithError("decode failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SmallFormRoundTrip);

void BM_SmallFormRoundTripIntoStrings(benchmark::State& state) {
  Conn_MemorySession s;
  RWCString texts[5];
  for (auto _ : state) {
    write_form(s);
    s.LoopOutputToInput();
    if (!read_form_into(s, texts)) state.SkipWithError("decode failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SmallFormRoundTripIntoStrings);

// Baseline: one copy of 16 MiB.
void BM_Memcpy16MiB(benchmark::State& state) {
  // Both vectors are filled as they are built, so their pages have been touched before the first
  // timed copy.
  std::vector<char> src(kBig, 'a'), dst(kBig);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kBig);
    benchmark::DoNotOptimize(dst.data());
    // With dst's pointer marked as used, this makes the compiler treat the copied bytes as
    // observed, so it cannot drop the memcpy.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBig));
}
BENCHMARK(BM_Memcpy16MiB);

// The writer lives only inside this call and is gone before a caller looks at the session's
// output.
void write_big(Conn_MemorySession& s, std::vector<char>& payload) {
  int status = 0;
  Conn_AppWriter w(&s, status);
  w.WriteBinaryValue(kBlob, payload.data(), payload.size(), CONN_DATA_ASSIGN, 0);
}

bool read_big(Conn_MemorySession& s, std::vector<char>& into) {
  int status = 0;
  Conn_AppReader r(&s, status);
  unsigned long long length = 0;
  // into.size() is the room offered, and length comes back as the size read, which must be the
  // full 16 MiB. The contents are not compared, as that would add another pass over the data to
  // the timing.
  return r.ReadBinaryValueIntoBuff(kBlob, into.data(), length, into.size()) == 0 && length == kBig;
}

// One copy: the payload into the session's output.
void BM_Binary16MiBEncode(benchmark::State& state) {
  std::vector<char> payload(kBig, 'b');
  Conn_MemorySession s;
  for (auto _ : state) {
    s.ClearOutput();
    write_big(s, payload);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBig));
}
BENCHMARK(BM_Binary16MiBEncode);

// One copy: the payload from the input into the caller's buffer.
void BM_Binary16MiBDecode(benchmark::State& state) {
  std::vector<char> payload(kBig, 'b'), into(kBig);
  Conn_MemorySession w;
  write_big(w, payload);
  std::vector<char> bytes(w.GetOutputData(), w.GetOutputData() + w.GetOutputLength());
  Conn_MemorySession s;
  for (auto _ : state) {
    s.SetInput(bytes.data(), bytes.size(), CONN_DATA_ASSIGN);
    if (!read_big(s, into)) state.SkipWithError("decode failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBig));
}
BENCHMARK(BM_Binary16MiBDecode);

// Both copies; compare with two memcpy.
void BM_Binary16MiBRoundTrip(benchmark::State& state) {
  std::vector<char> payload(kBig, 'b'), into(kBig);
  Conn_MemorySession s;
  for (auto _ : state) {
    write_big(s, payload);
    s.LoopOutputToInput();
    if (!read_big(s, into)) state.SkipWithError("decode failed");
    benchmark::ClobberMemory();
  }
  // The payload counts once although it is copied in and out: 5 GB/s here stands for 10 GB/s of
  // copying.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBig));
}
BENCHMARK(BM_Binary16MiBRoundTrip);

}  // namespace

BENCHMARK_MAIN();
