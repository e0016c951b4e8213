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
//   RoundTrip(Reused|Malloc): encode then decode, one form per iteration;
//   DecodeHeld, RoundTripHeld: as the reused-string rows, the session's
//                        reader held from form to form (ResetReader after
//                        each), as protobuf's message is; protobuf's rows
//                        are its reused ones.
// The ratios (protobuf time over ours) are worked out by scripts/bench.sh.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Conn/Conn_App.h"
#include "Conn/Conn_MemorySession.h"
#include "SmallForm.h"

#ifdef CONN_BENCH_PROTOBUF
#include "bench_protobuf.pb.h"
#endif

namespace {

using namespace small_form;

// Measures one small form encoded and decoded by the memory session and by protobuf, in one of
// three modes picked by the first argument. By default main runs the registered BM_ functions;
// --fixed runs one side of a kWorkloads entry a set number of times; --interleaved alternates both
// sides of each entry and prints medians. The workload functions repeat the loops of the BM_
// functions as plain calls that return a success flag, with static state that lives on between
// calls. Decoders start from bytes made by encoded_form or encoded_message, which return a copy
// that outlives the session or message behind it.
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
    // Uses the result, so that the compiler cannot treat the encoding as work without effect.
    benchmark::DoNotOptimize(s.GetOutputData());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  // This extra encode runs after the timed loop has ended, so it does not count in the rate. The
  // size can be set beside the same counter of the protobuf row.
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

void BM_Conn_DecodeHeld(benchmark::State& state) {
  std::vector<char> bytes = encoded_form();
  Conn_MemorySession s;
  RWCString texts[5];
  int status = 0;
  // Built before any input is set and kept for the whole loop, so its construction is not timed,
  // only its reset after each form.
  Conn_AppReader r(&s, status);
  for (auto _ : state) {
    s.SetInput(bytes.data(), bytes.size(), CONN_DATA_ASSIGN);
    // read_form_held resets the reader even when a field was wrong, so the next SetInput always
    // follows a finished form.
    if (!read_form_held(r, texts)) state.SkipWithError("decode failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Conn_DecodeHeld);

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

void BM_Conn_RoundTripHeld(benchmark::State& state) {
  Conn_MemorySession s;
  RWCString texts[5];
  int status = 0;
  Conn_AppReader r(&s, status);
  for (auto _ : state) {
    write_form(s);
    // One session serves both directions while r stays attached to it. The reset at the end of a
    // pass comes before the next write.
    s.LoopOutputToInput();
    if (!read_form_held(r, texts)) state.SkipWithError("decode failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Conn_RoundTripHeld);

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

// The values must match those of write_form, or the two sides would encode different forms: i in
// the Long fields, 4294967296 + i in the Int64 fields, the letters a to e, and the same 16-byte
// text. The expected sum in read_fields depends on them too.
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
  // Adding up the numbers and chars calls each getter and uses its result, so no read can be
  // optimised away.
  long long sum = m.l0() + m.l1() + m.l2() + m.l3() + m.l4() + m.q0() + m.q1() + m.q2() + m.q3() + m.q4() + m.c0() +
                  m.c1() + m.c2() + m.c3() + m.c4();
  size_t lengths = m.s0().size() + m.s1().size() + m.s2().size() + m.s3().size() + m.s4().size();
  // Only the lengths of the strings enter the check, so the data of the first and the last is
  // marked as used here.
  benchmark::DoNotOptimize(m.s0().data());
  benchmark::DoNotOptimize(m.s4().data());
  // The offsets 0 to 4 add 10 in each of the three groups, on top of five times the group's base:
  // 0 for the Longs, 21474836480 for the Int64 fields and 485 for the chars, so 21474836995 in
  // all. The lengths must come to 5 * 16 = 80.
  return sum == 10 + 5 * 0x100000000ll + 10 + 5 * 'a' + 10 && lengths == 5 * kTextLength;
}

std::vector<char> encoded_message() {
  SmallForm m;
  set_fields(m);
  // Sized exactly, so that nothing follows the message: a parser would read spare zero bytes as a
  // field tag of 0 and fail.
  std::vector<char> out(m.ByteSizeLong());
  m.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

void BM_Protobuf_Encode(benchmark::State& state) {
  SmallForm m;
  // SerializeToArray gets this capacity and returns false if the message does not fit. The strings
  // alone take 80 bytes of it.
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
  // Each parse clears the message first, but protobuf keeps the storage of cleared strings, so
  // later passes can fill it again.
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
    // Made and destroyed within the iteration, so that its setup and release are timed with the
    // parse.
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
    // The parser must be given the message's length, not the buffer's 256 bytes. Working it out is
    // part of the timed round trip.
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
    // Only the receiving message is new for each form; the sending one is reused, as in the row
    // above.
    SmallForm in;
    if (!out.SerializeToArray(buffer.data(), n) || !in.ParseFromArray(buffer.data(), n) || !read_fields(in))
      state.SkipWithError("round trip failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Protobuf_RoundTripMalloc);

#endif

// One workload of one contender: `n` forms, false on a failure.
struct Workload {
  // Matched against the --fixed argument and printed as part of the row names.
  const char* name;
  // Returns false as soon as one form fails, without running the rest of the n.
  bool (*conn)(long n);
  bool (*protobuf)(long n);   // null without protobuf
};

// Our five, each over its own session, as the Google Benchmark rows.
bool conn_encode(long n) {
  // Static, so it is built on the first call and reused by later ones. The warm-up call in
  // interleaved thus keeps construction out of the timed batches, here and in the workloads below.
  static Conn_MemorySession s;
  for (long i = 0; i < n; ++i) {
    s.ClearOutput();
    write_form(s);
  }
  benchmark::DoNotOptimize(s.GetOutputData());
  // write_form returns nothing to test, so this workload always reports success.
  return true;
}
bool conn_decode_reused(long n) {
  static Conn_MemorySession s;
  static RWCString texts[5];
  // Encoded on the first call only; later calls decode the same bytes.
  static std::vector<char> bytes = encoded_form();
  bool ok = true;
  for (long i = 0; i < n && ok; ++i) {
    s.SetInput(bytes.data(), bytes.size(), CONN_DATA_ASSIGN);
    ok = read_form_into(s, texts);
  }
  return ok;
}
bool conn_decode_held(long n) {
  static Conn_MemorySession s;
  static RWCString texts[5];
  static std::vector<char> bytes = encoded_form();
  static int status = 0;
  // The order of these statics matters: r is built from s and status, so both must exist before
  // it, and they are destroyed after it.
  static Conn_AppReader r(&s, status);
  // status holds the result of the one construction, so if that failed, this and each later call
  // returns false without reading a form.
  bool ok = status == 0;
  for (long i = 0; i < n && ok; ++i) {
    s.SetInput(bytes.data(), bytes.size(), CONN_DATA_ASSIGN);
    ok = read_form_held(r, texts);
  }
  return ok;
}
bool conn_decode_malloc(long n) {
  static Conn_MemorySession s;
  static std::vector<char> bytes = encoded_form();
  bool ok = true;
  for (long i = 0; i < n && ok; ++i) {
    s.SetInput(bytes.data(), bytes.size(), CONN_DATA_ASSIGN);
    ok = read_form_malloc(s);
  }
  return ok;
}
bool conn_roundtrip_reused(long n) {
  static Conn_MemorySession s;
  static RWCString texts[5];
  bool ok = true;
  for (long i = 0; i < n && ok; ++i) {
    write_form(s);
    s.LoopOutputToInput();
    ok = read_form_into(s, texts);
  }
  return ok;
}
bool conn_roundtrip_held(long n) {
  static Conn_MemorySession s;
  static RWCString texts[5];
  static int status = 0;
  static Conn_AppReader r(&s, status);
  // As in conn_decode_held, a reader that could not be built fails the call before any form is
  // written.
  bool ok = status == 0;
  for (long i = 0; i < n && ok; ++i) {
    write_form(s);
    s.LoopOutputToInput();
    ok = read_form_held(r, texts);
  }
  return ok;
}
bool conn_roundtrip_malloc(long n) {
  static Conn_MemorySession s;
  bool ok = true;
  for (long i = 0; i < n && ok; ++i) {
    write_form(s);
    s.LoopOutputToInput();
    ok = read_form_malloc(s);
  }
  return ok;
}

#ifdef CONN_BENCH_PROTOBUF
bool pb_encode(long n) {
  static SmallForm m;
  static std::vector<char> out(256);
  bool ok = true;
  for (long i = 0; i < n && ok; ++i) {
    set_fields(m);
    // Passes the whole capacity, since nothing parses the result and the exact length is not
    // needed.
    ok = m.SerializeToArray(out.data(), static_cast<int>(out.size()));
  }
  benchmark::DoNotOptimize(out.data());
  return ok;
}
bool pb_decode_reused(long n) {
  static std::vector<char> bytes = encoded_message();
  static SmallForm m;
  bool ok = true;
  // The parse has to come before the check, and a failure of either ends the loop through ok.
  for (long i = 0; i < n && ok; ++i) ok = m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())) && read_fields(m);
  return ok;
}
bool pb_decode_malloc(long n) {
  static std::vector<char> bytes = encoded_message();
  bool ok = true;
  for (long i = 0; i < n && ok; ++i) {
    SmallForm m;
    ok = m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())) && read_fields(m);
  }
  return ok;
}
bool pb_roundtrip_reused(long n) {
  // Two messages, so that read_fields sees only what the parse produced and cannot pass on values
  // left there by set_fields.
  static SmallForm out, in;
  static std::vector<char> buffer(256);
  bool ok = true;
  for (long i = 0; i < n && ok; ++i) {
    set_fields(out);
    int k = static_cast<int>(out.ByteSizeLong());
    ok = out.SerializeToArray(buffer.data(), k) && in.ParseFromArray(buffer.data(), k) && read_fields(in);
  }
  return ok;
}
bool pb_roundtrip_malloc(long n) {
  static SmallForm out;
  static std::vector<char> buffer(256);
  bool ok = true;
  for (long i = 0; i < n && ok; ++i) {
    set_fields(out);
    int k = static_cast<int>(out.ByteSizeLong());
    // Built anew for each form, so its construction and destruction fall inside the measured time.
    SmallForm in;
    ok = out.SerializeToArray(buffer.data(), k) && in.ParseFromArray(buffer.data(), k) && read_fields(in);
  }
  return ok;
}
// Lets one table serve both builds. Without protobuf the argument is dropped, so the pb_ functions
// are never named and the entry holds a null pointer.
#define PB(f) f
#else
#define PB(f) nullptr
#endif

// The two held entries are paired with protobuf's reused functions, so those run for two rows
// each. interleaved goes through the entries in this order.
const Workload kWorkloads[] = {
    {"encode", conn_encode, PB(pb_encode)},
    {"decode-reused", conn_decode_reused, PB(pb_decode_reused)},
    {"decode-held", conn_decode_held, PB(pb_decode_reused)},
    {"decode-malloc", conn_decode_malloc, PB(pb_decode_malloc)},
    {"roundtrip-reused", conn_roundtrip_reused, PB(pb_roundtrip_reused)},
    {"roundtrip-held", conn_roundtrip_held, PB(pb_roundtrip_reused)},
    {"roundtrip-malloc", conn_roundtrip_malloc, PB(pb_roundtrip_malloc)},
};

// A fixed amount of work for an instruction count (callgrind
// --toggle-collect='*fixed_run*'): `n` forms of one workload.
__attribute__((noinline)) bool fixed_run(bool (*f)(long), long n) { return f(n); }

// Returns wall time divided by n: a batch of 20000 forms that takes 10 ms gives 500 ns per form. A
// workload that fails stops early while the division still uses the full n, so the figure means
// something only while ok stays true.
double ns_per_form(bool (*f)(long), long n, bool& ok) {
  auto t = std::chrono::steady_clock::now();
  // f(n) stands first so that the batch runs even after an earlier failure; ok, once false, stays
  // false.
  ok = f(n) && ok;
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t).count() / n;
}

// The contenders in turn, `rounds` short batches each (A,B,A,B...), so
// that both see the same moments of a noisy machine; per workload the
// median ns per form of each and the median of the per-round ratios.
bool interleaved(int rounds, long batch) {
  bool ok = true;
  for (const Workload& w : kWorkloads) {
    // Fresh for each workload. Entry r of theirs and of ours comes from the same round, which is
    // what makes the ratios pairs of neighbouring batches.
    std::vector<double> ours, theirs, ratios;
    // Builds the workload's static state before anything is timed. The result is ignored, as the
    // same function is checked in the batches that follow. The default batch of 20000 gives 2000
    // forms, and the smallest one main accepts, 10, still gives one.
    w.conn(batch / 10);   // warm-up
    if (w.protobuf) w.protobuf(batch / 10);
    for (int r = 0; r < rounds; ++r) {
      ours.push_back(ns_per_form(w.conn, batch, ok));
      // Without a protobuf side only ours grows; theirs and ratios stay empty and are not printed.
      if (!w.protobuf) continue;
      theirs.push_back(ns_per_form(w.protobuf, batch, ok));
      // Above 1 means protobuf took longer: 600 ns against 400 ns gives 1.5.
      ratios.push_back(theirs.back() / ours.back());
    }
    // Takes the vector by value, so that sorting leaves the caller's order of rounds alone.
    auto med = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      // An odd count takes the middle entry, index 20 of the default 41 rounds; an even one takes
      // the mean of the middle two, indexes 1 and 2 of 4.
      return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    std::printf("forms.%s.conn %.1f ns/form\n", w.name, med(ours));
    if (w.protobuf) {
      std::printf("forms.%s.protobuf %.1f ns/form\n", w.name, med(theirs));
      // This is the median of the ratios, not the ratio of the two medians above. With ours 100,
      // 200, 300 and theirs 150, 200, 600, the ratios are 1.5, 1 and 2, which prints 1.5, while
      // the medians are equal.
      std::printf("forms.%s.ratio %.3f x (protobuf time over ours)\n", w.name, med(ratios));
    }
  }
  return ok;
}

}  // namespace

// Only the first argument can select a special mode. The exit status is 0 on success, 1 for a
// failed workload or an argument left unrecognised, and 2 for an unknown workload name or rounds
// and batch that are too small.
int main(int argc, char** argv) {
  // --fixed=WORKLOAD:N runs N forms of one workload (encode, decode-reused,
  // decode-held, decode-malloc, roundtrip-reused, roundtrip-held,
  // roundtrip-malloc; protobuf's with the
  // prefix "protobuf-") and nothing else; --interleaved[=ROUNDS:BATCH] the contenders in turn.
  if (argc > 1 && std::strncmp(argv[1], "--fixed=", 8) == 0) {
    // Skips the 8 characters of the prefix, leaving a name and perhaps a count, such as
    // decode-held:5000.
    std::string arg = argv[1] + 8;
    size_t colon = arg.find(':');
    // Without a colon the count is 100000. With one it is at least 1, so both encode:0 and
    // encode:x run a single form.
    long n = colon == std::string::npos ? 100000 : std::max(1L, std::atol(arg.c_str() + colon + 1));
    // With no colon found, substr takes the whole string as the name.
    const std::string what = arg.substr(0, colon);
    for (const Workload& w : kWorkloads) {
      if (what == w.name) return fixed_run(w.conn, n) ? 0 : 1;
      // The name is the table's own with the prefix, so protobuf-decode-held runs
      // pb_decode_reused. In a build without protobuf such a name matches nothing and ends in the
      // error below.
      if (w.protobuf && what == std::string("protobuf-") + w.name) return fixed_run(w.protobuf, n) ? 0 : 1;
    }
    std::fprintf(stderr, "unknown workload: %s\n", argv[1]);
    return 2;
  }
  if (argc > 1 && std::strncmp(argv[1], "--interleaved", 13) == 0) {
    int rounds = 41;
    long batch = 20000;
    // Index 13 is the character just after the flag. A value that is not given keeps its default:
    // --interleaved=9 runs 9 rounds of 20000 forms.
    if (argv[1][13] == '=') std::sscanf(argv[1] + 14, "%d:%ld", &rounds, &batch);
    // The medians need at least one round, and a batch under 10 would make the warm-up of batch /
    // 10 forms empty.
    if (rounds < 1 || batch < 10) return 2;
#ifndef CONN_BENCH_PROTOBUF
    std::fprintf(stderr, "protobuf was not found when this program was built: its rows are skipped\n");
#endif
    // Line buffering shows each result as it is ready, even when the output goes to a pipe. It
    // must be set before anything is written to stdout.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return interleaved(rounds, batch) ? 0 : 1;
  }
#ifdef CONN_BENCH_PROTOBUF
  // The macro gives the version of the protobuf headers this program was built with. It goes to
  // stderr, which keeps it out of the results on stdout.
  std::fprintf(stderr, "protobuf %s in the same run\n", google::protobuf::internal::VersionString(GOOGLE_PROTOBUF_VERSION).c_str());
#else
  std::fprintf(stderr,
               "protobuf was not found when this program was built: its rows are skipped "
               "(install libprotobuf-dev and protobuf-compiler, then configure again)\n");
#endif
  // Takes the flags it knows out of argv, so whatever is left after the program name is an
  // argument nobody understood, and the run stops before any benchmark starts.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
