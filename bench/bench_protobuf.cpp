// The form of 20 small fields (5 Long, 5 Int64, 5 strings of 16 bytes,
// 5 chars) through the memory session, next to protobuf doing the same
// with the same values in the same run, when protobuf was found at build
// time (otherwise the program says so and runs our rows alone):
//   Encode:              every field written (strings with their lengths,
//                        as protobuf gets them), the form complete in
//                        memory; protobuf: the fields set on a reused
//                        message, SerializeToArray into a reused buffer;
//   DecodeReused:        every field read, the strings into the caller's
//                        RWCStrings kept from form to form; protobuf:
//                        ParseFromArray into a reused message, every
//                        field read;
//   DecodeMalloc:        the strings as new malloc blocks (freed after);
//                        protobuf: a new message per form;
//   RoundTrip(Reused|Malloc): encode then decode, one form per iteration.
// The ratios (protobuf time over ours) are worked out by scripts/bench.sh.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Conn/Conn_App.h"
#include "Conn/Conn_MemorySession.h"

#ifdef CONN_BENCH_PROTOBUF
#include "bench_protobuf.pb.h"
#endif

namespace {

const unsigned kBase = 9990100;   // numbers outside the dictionary
char g_text[] = "0123456789abcdef";
const unsigned kTextLength = 16;

void write_form(Conn_MemorySession& s) {
  int status = 0;
  Conn_AppWriter w(&s, status);
  for (unsigned i = 0; i < 5; ++i) {
    w.WriteLongValue(kBase + i, i, 0);
    w.WriteInt64Value(kBase + 10 + i, 0x100000000ull + i, 0);
    w.WriteStringValueWithLength(kBase + 20 + i, g_text, kTextLength, CONN_DATA_DONT_OWN, 0);
    w.WriteCharValue(kBase + 30 + i, static_cast<unsigned char>('a' + i), 0);
  }
}

bool read_form_into(Conn_MemorySession& s, RWCString (&texts)[5]) {
  int status = 0;
  Conn_AppReader r(&s, status);
  bool ok = status == 0;
  for (unsigned i = 0; i < 5; ++i) {
    unsigned v = 0;
    unsigned long long ll = 0;
    char c = 0;
    ok &= r.ReadU32Value(kBase + i, v) == 0 && v == i;
    ok &= r.ReadInt64Value(kBase + 10 + i, ll) == 0 && ll == 0x100000000ull + i;
    ok &= r.ReadStringValue(kBase + 20 + i, texts[i]) == 0 && texts[i].length() == kTextLength;
    ok &= r.ReadCharValue(kBase + 30 + i, c) == 0 && c == static_cast<char>('a' + i);
  }
  return ok;
}

bool read_form_malloc(Conn_MemorySession& s) {
  int status = 0;
  Conn_AppReader r(&s, status);
  bool ok = status == 0;
  for (unsigned i = 0; i < 5; ++i) {
    unsigned v = 0;
    unsigned long long ll = 0;
    char* text = nullptr;
    unsigned n = 0;
    char c = 0;
    ok &= r.ReadU32Value(kBase + i, v) == 0 && v == i;
    ok &= r.ReadInt64Value(kBase + 10 + i, ll) == 0 && ll == 0x100000000ull + i;
    ok &= r.ReadStringValue(kBase + 20 + i, &text, &n) == 0 && n == kTextLength;
    std::free(text);
    ok &= r.ReadCharValue(kBase + 30 + i, c) == 0 && c == static_cast<char>('a' + i);
  }
  return ok;
}

std::vector<char> encoded_form() {
  Conn_MemorySession w;
  write_form(w);
  return std::vector<char>(w.GetOutputData(), w.GetOutputData() + w.GetOutputLength());
}

void BM_Conn_Encode(benchmark::State& state) {
  Conn_MemorySession s;
  for (auto _ : state) {
    s.ClearOutput();
    write_form(s);
    benchmark::DoNotOptimize(s.GetOutputData());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["bytes"] = static_cast<double>(encoded_form().size());
}
BENCHMARK(BM_Conn_Encode);

void BM_Conn_DecodeReused(benchmark::State& state) {
  std::vector<char> bytes = encoded_form();
  Conn_MemorySession s;
  RWCString texts[5];
  for (auto _ : state) {
    s.SetInput(bytes.data(), bytes.size(), CONN_DATA_ASSIGN);
    if (!read_form_into(s, texts)) state.SkipWithError("decode failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Conn_DecodeReused);

void BM_Conn_DecodeMalloc(benchmark::State& state) {
  std::vector<char> bytes = encoded_form();
  Conn_MemorySession s;
  for (auto _ : state) {
    s.SetInput(bytes.data(), bytes.size(), CONN_DATA_ASSIGN);
    if (!read_form_malloc(s)) state.SkipWithError("decode failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Conn_DecodeMalloc);

void BM_Conn_RoundTripReused(benchmark::State& state) {
  Conn_MemorySession s;
  RWCString texts[5];
  for (auto _ : state) {
    write_form(s);
    s.LoopOutputToInput();
    if (!read_form_into(s, texts)) state.SkipWithError("decode failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Conn_RoundTripReused);

void BM_Conn_RoundTripMalloc(benchmark::State& state) {
  Conn_MemorySession s;
  for (auto _ : state) {
    write_form(s);
    s.LoopOutputToInput();
    if (!read_form_malloc(s)) state.SkipWithError("decode failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Conn_RoundTripMalloc);

#ifdef CONN_BENCH_PROTOBUF

using connbench::SmallForm;

void set_fields(SmallForm& m) {
  m.set_l0(0), m.set_l1(1), m.set_l2(2), m.set_l3(3), m.set_l4(4);
  m.set_q0(0x100000000ll), m.set_q1(0x100000001ll), m.set_q2(0x100000002ll), m.set_q3(0x100000003ll),
      m.set_q4(0x100000004ll);
  m.set_s0(g_text, kTextLength), m.set_s1(g_text, kTextLength), m.set_s2(g_text, kTextLength),
      m.set_s3(g_text, kTextLength), m.set_s4(g_text, kTextLength);
  m.set_c0('a'), m.set_c1('b'), m.set_c2('c'), m.set_c3('d'), m.set_c4('e');
}

// Reads every field, as the form reader does, and checks a few.
bool read_fields(const SmallForm& m) {
  long long sum = m.l0() + m.l1() + m.l2() + m.l3() + m.l4() + m.q0() + m.q1() + m.q2() + m.q3() + m.q4() + m.c0() +
                  m.c1() + m.c2() + m.c3() + m.c4();
  size_t lengths = m.s0().size() + m.s1().size() + m.s2().size() + m.s3().size() + m.s4().size();
  benchmark::DoNotOptimize(m.s0().data());
  benchmark::DoNotOptimize(m.s4().data());
  return sum == 10 + 5 * 0x100000000ll + 10 + 5 * 'a' + 10 && lengths == 5 * kTextLength;
}

std::vector<char> encoded_message() {
  SmallForm m;
  set_fields(m);
  std::vector<char> out(m.ByteSizeLong());
  m.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

void BM_Protobuf_Encode(benchmark::State& state) {
  SmallForm m;
  std::vector<char> out(256);
  for (auto _ : state) {
    set_fields(m);
    if (!m.SerializeToArray(out.data(), static_cast<int>(out.size()))) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["bytes"] = static_cast<double>(encoded_message().size());
}
BENCHMARK(BM_Protobuf_Encode);

void BM_Protobuf_DecodeReused(benchmark::State& state) {
  std::vector<char> bytes = encoded_message();
  SmallForm m;
  for (auto _ : state)
    if (!m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())) || !read_fields(m))
      state.SkipWithError("decode failed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Protobuf_DecodeReused);

void BM_Protobuf_DecodeMalloc(benchmark::State& state) {
  std::vector<char> bytes = encoded_message();
  for (auto _ : state) {
    SmallForm m;
    if (!m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())) || !read_fields(m))
      state.SkipWithError("decode failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Protobuf_DecodeMalloc);

void BM_Protobuf_RoundTripReused(benchmark::State& state) {
  SmallForm out, in;
  std::vector<char> buffer(256);
  for (auto _ : state) {
    set_fields(out);
    int n = static_cast<int>(out.ByteSizeLong());
    if (!out.SerializeToArray(buffer.data(), n) || !in.ParseFromArray(buffer.data(), n) || !read_fields(in))
      state.SkipWithError("round trip failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Protobuf_RoundTripReused);

void BM_Protobuf_RoundTripMalloc(benchmark::State& state) {
  SmallForm out;
  std::vector<char> buffer(256);
  for (auto _ : state) {
    set_fields(out);
    int n = static_cast<int>(out.ByteSizeLong());
    SmallForm in;
    if (!out.SerializeToArray(buffer.data(), n) || !in.ParseFromArray(buffer.data(), n) || !read_fields(in))
      state.SkipWithError("round trip failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Protobuf_RoundTripMalloc);

#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef CONN_BENCH_PROTOBUF
  std::fprintf(stderr, "protobuf %s in the same run\n", google::protobuf::internal::VersionString(GOOGLE_PROTOBUF_VERSION).c_str());
#else
  std::fprintf(stderr,
               "protobuf was not found when this program was built: its rows are skipped "
               "(install libprotobuf-dev and protobuf-compiler, then configure again)\n");
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
