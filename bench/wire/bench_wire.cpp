// Encode and decode of a JobAssignment carrying a 1 MiB program and a JobCompleted carrying
// 1 MiB of output: our protobuf layer next to libprotobuf, then our time over theirs.
#include "common/messages/messages.hpp"
#include "vellumark.pb.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <string>

namespace {

namespace vp = vellumark::protobuf;
namespace vm = vellumark::messages;
namespace vmref = ::vellumark;  // libprotobuf's classes of the schema (package vellumark)

constexpr std::size_t kMiB = 1 << 20;

// Returns exactly size bytes: whole 61-byte lines as long as they fit, then padding. For 1,048,576
// bytes that is 17,189 lines (1,048,529 bytes) and 47 times x. Since no line is ever cut, the
// two-byte character in it stays whole and the text is valid UTF-8 at any size.
std::string program_text(std::size_t size) {
  std::string line = "for i in range(1000): print(f'value {i} = {i * i}')  # caf\xC3\xA9\n";
  std::string out;
  while (out.size() + line.size() <= size) out += line;
  out.append(size - out.size(), 'x');
  return out;
}

vm::JobAssignment make_assignment() {
  vm::JobSpec spec;
  spec.job_id = "job-0001-abcdef";
  spec.hirer_id = "hirer-42";
  spec.max_duration_secs = 600;
  spec.memory_limit_mb = 2048;
  spec.cpu_limit_percent = 100;
  spec.required_backend = vm::GpuBackend::Metal;
  std::string code = program_text(kMiB);
  spec.code_bytes.assign(code.begin(), code.end());
  std::string req = "numpy==1.26.4\nrequests\n";
  spec.requirements_bytes.assign(req.begin(), req.end());
  return vm::JobAssignment{spec, "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA"};
}

vm::JobCompleted make_completed() {
  vm::JobCompleted c;
  c.job_id = "job-0001-abcdef";
  c.success = true;
  c.output = program_text(kMiB);
  c.result_size_bytes = c.output.size();
  return c;
}

// Copies our message field by field into libprotobuf's class, so both sides work on the same
// content. A field newly set in make_assignment has to be copied here too, or the two would encode
// different data. a.spec must hold a value.
vmref::JobAssignment ref_assignment(const vm::JobAssignment& a) {
  vmref::JobAssignment r;
  auto* s = r.mutable_spec();
  s->set_job_id(a.spec->job_id);
  s->set_hirer_id(a.spec->hirer_id);
  s->set_max_duration_secs(a.spec->max_duration_secs);
  s->set_memory_limit_mb(a.spec->memory_limit_mb);
  s->set_cpu_limit_percent(a.spec->cpu_limit_percent);
  // The cast carries the number over, so it relies on both enums giving a backend the same value.
  s->set_required_backend(static_cast<vmref::GpuBackend>(a.spec->required_backend));
  s->set_code_bytes(std::string(a.spec->code_bytes.begin(), a.spec->code_bytes.end()));
  s->set_requirements_bytes(std::string(a.spec->requirements_bytes.begin(), a.spec->requirements_bytes.end()));
  r.set_master_peer_id(a.master_peer_id);
  return r;
}

vmref::JobCompleted ref_completed(const vm::JobCompleted& c) {
  vmref::JobCompleted r;
  r.set_job_id(c.job_id);
  r.set_success(c.success);
  r.set_result_size_bytes(c.result_size_bytes);
  r.set_output(c.output);
  return r;
}

// Built on the first call and kept until exit, so the benchmarks share one message and its
// construction falls outside the timed loops.
const vm::JobAssignment& assignment() {
  static const vm::JobAssignment a = make_assignment();
  return a;
}
const vm::JobCompleted& completed() {
  static const vm::JobCompleted c = make_completed();
  return c;
}

template <class Ours>
void ours_encode(benchmark::State& state, const Ours& m) {
  for (auto _ : state) {
    auto bytes = vp::encode(m);
    benchmark::DoNotOptimize(bytes.data());
  }
}
template <class Ref>
void ref_encode(benchmark::State& state, const Ref& m) {
  for (auto _ : state) {
    // Declared inside the loop so that each iteration starts from an empty string, as ours_encode
    // gets a new result from vp::encode each time.
    std::string bytes;
    m.SerializeToString(&bytes);
    benchmark::DoNotOptimize(bytes.data());
  }
}
template <class Ours>
void ours_decode(benchmark::State& state, const Ours& m) {
  // The input is encoded once before the loop, leaving only decoding in the timing.
  auto bytes = vp::encode(m);
  for (auto _ : state) {
    auto decoded = vp::decode<Ours>(bytes);
    if (!decoded) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
}
template <class Ref>
void ref_decode(benchmark::State& state, const Ref& m) {
  std::string bytes = m.SerializeAsString();
  for (auto _ : state) {
    // A new message each time, so that no capacity is reused from the previous parse.
    Ref decoded;
    if (!decoded.ParseFromString(bytes)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(decoded);
  }
}

// main puts these names together from message, direction and side, so a rename here drops its
// ratio from the table without an error.
void BM_JobAssignment_Encode_ours(benchmark::State& s) { ours_encode(s, assignment()); }
// The converted message is a temporary that lives until ref_encode returns, and it is made before
// timing starts.
void BM_JobAssignment_Encode_libprotobuf(benchmark::State& s) { ref_encode(s, ref_assignment(assignment())); }
void BM_JobAssignment_Decode_ours(benchmark::State& s) { ours_decode(s, assignment()); }
void BM_JobAssignment_Decode_libprotobuf(benchmark::State& s) { ref_decode(s, ref_assignment(assignment())); }
void BM_JobCompleted_Encode_ours(benchmark::State& s) { ours_encode(s, completed()); }
void BM_JobCompleted_Encode_libprotobuf(benchmark::State& s) { ref_encode(s, ref_completed(completed())); }
void BM_JobCompleted_Decode_ours(benchmark::State& s) { ours_decode(s, completed()); }
void BM_JobCompleted_Decode_libprotobuf(benchmark::State& s) { ref_decode(s, ref_completed(completed())); }

BENCHMARK(BM_JobAssignment_Encode_ours);
BENCHMARK(BM_JobAssignment_Encode_libprotobuf);
BENCHMARK(BM_JobAssignment_Decode_ours);
BENCHMARK(BM_JobAssignment_Decode_libprotobuf);
BENCHMARK(BM_JobCompleted_Encode_ours);
BENCHMARK(BM_JobCompleted_Encode_libprotobuf);
BENCHMARK(BM_JobCompleted_Decode_ours);
BENCHMARK(BM_JobCompleted_Decode_libprotobuf);

// Console output as usual, and each run's CPU time per iteration kept for the ratios (CPU time
// is steadier than wall time on a shared machine).
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  // Only per-iteration runs are kept, not aggregates such as a mean over repetitions. The
  // accumulated CPU time covers all iterations of a run, so it is divided by their count: 2 s over
  // 1,000 iterations is stored as 0.002. A later run of the same name replaces the earlier one.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        times[r.benchmark_name()] = r.cpu_accumulated_time / static_cast<double>(r.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print("\nours / libprotobuf, CPU time per operation (goal <= 1.0):\n");
  for (const char* msg : {"JobAssignment", "JobCompleted"}) {
    for (const char* dir : {"Encode", "Decode"}) {
      std::string base = fmt::format("BM_{}_{}_", msg, dir);
      auto ours = reporter.times.find(base + "ours");
      auto ref = reporter.times.find(base + "libprotobuf");
      // A filter on the command line can leave out one half of a pair; such pairs are skipped, as
      // is a reference time of zero, which cannot be a divisor.
      if (ours == reporter.times.end() || ref == reporter.times.end() || ref->second <= 0) continue;
      fmt::print("  {:<14} {:<7} {:.3f}\n", msg, dir, ours->second / ref->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
