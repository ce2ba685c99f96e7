/*
 * Describes a Mac by running command-line tools and reading what they print. detect_capabilities
 * awaits them one after another: system_profiler for the adapters, then sysctl once for the
 * processor name and once for the memory size. All of them go through run_tool and so share one
 * time limit. Trouble with the adapters or the name leads to a default value, whereas an unknown
 * memory size ends the detection with an error.
 */
#include "worker/hardware/macos.hpp"

#include "common/log.hpp"
#include "worker/process/child_process.hpp"
#include "worker/hardware/capabilities.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>

namespace vellumark::worker::gpu::macos {

namespace asio = boost::asio;
namespace json = boost::json;
using messages::GpuBackend;
using messages::GpuInfo;

namespace {

constexpr const char* kTarget = "vellumark_worker::gpu::macos";

asio::awaitable<Result<CapturedRun>> run_tool(const char* program, std::vector<std::string> args,
                                              std::vector<std::string> environment) {
  SpawnOptions o;
  o.program = program;
  o.args = std::move(args);
  o.environment = std::move(environment);
  o.stdin_mode = StdinMode::Null;
  co_return co_await run_capture(std::move(o), kToolTimeLimit);
}

}  // namespace

Result<std::vector<GpuInfo>> parse_system_profiler_output(std::string_view text) {
  json::parse_options opts;
  // Boost.JSON refuses documents nested deeper than 32 levels unless this is raised.
  opts.max_depth = 128;
  boost::system::error_code ec;
  // parse() accepts trailing whitespace (space, tab, LF, CR) and refuses anything else.
  json::value doc = json::parse(text, ec, json::storage_ptr(), opts);
  if (ec) return make_error(ec.message());

  std::vector<GpuInfo> gpus;
  const json::object* top = doc.if_object();
  // Valid JSON of an unexpected shape is no error but an empty list. The difference shows in
  // detect_gpus: an empty list becomes "CPU", a parse error becomes "Apple GPU".
  if (!top) return gpus;
  auto it = top->find("SPDisplaysDataType");
  if (it == top->end() || !it->value().is_array()) return gpus;
  for (const json::value& el : it->value().get_array()) {
    // The defaults go in first, so each array element yields one adapter, even one that is not an
    // object or has neither key.
    GpuInfo g;
    g.name = "Apple GPU";
    g.backend = GpuBackend::Metal;
    if (const json::object* obj = el.if_object()) {
      if (auto m = obj->find("sppci_model"); m != obj->end() && m->value().is_string()) {
        g.name = std::string(m->value().get_string());
      }
      if (auto v = obj->find("spdisplays_vram"); v != obj->end() && v->value().is_string()) {
        // A text such as "1536 MB" gives 1536, and one in another form gives 0.
        g.vram_mb = parse_vram_mb(v->value().get_string());
      }
    }
    gpus.push_back(std::move(g));
  }
  return gpus;
}

asio::awaitable<Result<std::vector<GpuInfo>>> query_system_profiler(std::vector<std::string> environment) {
  // (Arguments built outside the co_await: GCC 12 mishandles braced lists inside one.)
  std::vector<std::string> args{"SPDisplaysDataType", "-json"};
  auto run = co_await run_tool("system_profiler", std::move(args), std::move(environment));
  // The order matters: `run` may be read only once it is known to hold a result, and a timeout is
  // reported as such before the exit status is looked at.
  if (!run) co_return run.error();
  if (run->timed_out) co_return make_error("system_profiler timed out");
  if (run->status != 0) {
    co_return make_error("system_profiler failed with status " + describe_wait_status(run->status));
  }
  co_return parse_system_profiler_output(run->out);
}

asio::awaitable<std::vector<GpuInfo>> detect_gpus(std::vector<std::string> environment) {
  std::vector<GpuInfo> gpus;
  auto r = co_await query_system_profiler(std::move(environment));
  // A failure ends here: callers get a list either way and learn of the error only through the
  // log.
  if (!r) {
    VK_WARN(kTarget, "system_profiler detection failed, using fallback", kv("error", r.error().message()));
    gpus.push_back(GpuInfo{"Apple GPU", 0, GpuBackend::Metal});
  } else {
    gpus = std::move(*r);
  }
  if (gpus.empty()) gpus.push_back(GpuInfo{"CPU", 0, GpuBackend::CpuOnly});
  co_return gpus;
}

asio::awaitable<Result<messages::WorkerCapabilities>> detect_capabilities(std::vector<std::string> environment) {
  // The environment is copied for this call and the first sysctl run because a later run still
  // needs it; the last use moves it.
  auto gpus = co_await detect_gpus(environment);
  auto threads = online_processors();

  std::string model = "Unknown CPU";
  std::vector<std::string> brand_args{"-n", "machdep.cpu.brand_string"};
  auto brand = co_await run_tool("sysctl", std::move(brand_args), environment);
  // A missing name is tolerated: if the tool fails, times out or exits with an error, "Unknown
  // CPU" stays.
  if (brand && !brand->timed_out && brand->status == 0) model = decode_trimmed(brand->out);

  std::vector<std::string> mem_args{"-n", "hw.memsize"};
  auto mem = co_await run_tool("sysctl", std::move(mem_args), std::move(environment));
  if (!mem) co_return mem.error().context("failed to query physical memory size (sysctl hw.memsize)");
  if (mem->timed_out) co_return make_error("failed to query physical memory size (sysctl hw.memsize): timed out");
  std::string text = decode_trimmed(mem->out);
  // hw.memsize is printed as a plain byte count with a line end, such as "17179869184\n", so the
  // text is trimmed before it is parsed. Text that is not a number is quoted in the error.
  auto bytes = parse_unsigned(text);
  if (!bytes) {
    co_return bytes.error().context("invalid physical memory size \"" + text + "\" from sysctl hw.memsize");
  }
  co_return assemble_capabilities(std::move(gpus), threads, std::move(model), *bytes, "macos");
}

}  // namespace vellumark::worker::gpu::macos
