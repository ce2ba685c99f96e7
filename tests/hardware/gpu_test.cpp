// Hardware detection: the shared logic, both platforms' parsing on canned outputs, and the
// macOS tool path against stand-in system_profiler and sysctl scripts on PATH.
#include "common/log.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "worker/hardware/capabilities.hpp"
#include "worker/hardware/linux.hpp"
#include "worker/hardware/macos.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace gpu = vellumark::worker::gpu;
using vellumark::messages::GpuBackend;
using vellumark::messages::GpuInfo;

// Drives one coroutine to completion on its own io_context, so the tests can stay synchronous.
// co_spawn keeps work outstanding until the coroutine ends, so run() returns only after the
// handler has filled `out`; dereferencing it is therefore valid.
template <class T>
T run_coro(asio::awaitable<T> a) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    // Thrown inside the handler, the coroutine's exception leaves through io.run() and reaches the
    // calling test.
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run();
  return std::move(*out);
}

// Flattens a list into one comparable string, name/vram_mb/backend per adapter. The backend is
// printed as its enumerator's integer, so renumbering GpuBackend changes the expectations below.
// An empty list gives "".
std::string names(const std::vector<GpuInfo>& gpus) {
  std::string s;
  for (const auto& g : gpus) s += g.name + "/" + std::to_string(g.vram_mb) + "/" + std::to_string(int(g.backend)) + ";";
  return s;
}

TEST(VramText, ParsesOnlyNumberSpaceUnit) {
  // Zero stands for text that does not parse. GB counts 1024 MB, so "8 GB" gives 8192. Leading
  // space and a plus sign pass, trailing space does not. The largest 64-bit value fits as MB, but
  // times 1024 it would overflow, so as GB it gives 0.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"8 GB", 8192}, {"1536 MB", 1536}, {"4 gb", 4096}, {"+2 GB", 2048}, {" 2 GB", 2048}, {"2 GiB", 0},
      {"8GB", 0},     {"1.5 GB", 0},     {"8 GB ", 0},   {"8", 0},         {"", 0},         {" GB", 0},
      {"-1 GB", 0},   {"18446744073709551615 MB", 18446744073709551615ull}, {"18446744073709551615 GB", 0},
  };
  for (auto [text, want] : cases) EXPECT_EQ(gpu::parse_vram_mb(text), want) << '"' << text << '"';
}

TEST(Capabilities, AssemblesTheDescription) {
  struct Case {
    std::optional<std::uint32_t> online;
    std::uint32_t threads, cores;
  };
  // An unknown or zero processor count is taken as one thread. Cores are half the threads, rounded
  // down but at least one: 3 threads give 1 core, 10 give 5.
  const Case cases[] = {{std::nullopt, 1, 1}, {0, 1, 1}, {1, 1, 1}, {3, 3, 1}, {8, 8, 4}, {10, 10, 5}, {12, 12, 6}};
  for (const auto& c : cases) {
    // The memory size is one byte short of 16 GiB, so the expected 16383 shows that bytes are cut
    // down to whole MB, not rounded.
    auto caps = gpu::assemble_capabilities({GpuInfo{"X", 1, GpuBackend::Metal}}, c.online, "M", 17179869183ull, "macos");
    ASSERT_TRUE(caps.cpu);
    EXPECT_EQ(caps.cpu->threads, c.threads);
    EXPECT_EQ(caps.cpu->cores, c.cores);
    EXPECT_EQ(caps.cpu->freq_mhz, 0u);
    EXPECT_EQ(caps.cpu->model, "M");
    EXPECT_EQ(caps.ram_mb, 16383u);
    EXPECT_EQ(caps.disk_mb, 0u);
    EXPECT_EQ(caps.os, "macos");
    EXPECT_EQ(caps.worker_version, "0.1.0");
    EXPECT_TRUE(caps.peer_id.empty());
  }
  // The byte 0xff is not valid UTF-8 and comes out as U+FFFD (EF BF BD), while the whitespace
  // around the text goes.
  EXPECT_EQ(gpu::decode_trimmed(" \tApple M2\xff \n"), "Apple M2\xEF\xBF\xBD");
  EXPECT_EQ(*vellumark::worker::parse_unsigned("+17179869184"), 17179869184ull);
  // The last entry is 2^64, one more than a 64-bit unsigned can hold.
  for (const char* bad : {"", "+", "-1", "12a", " 1", "18446744073709551616"}) EXPECT_FALSE(vellumark::worker::parse_unsigned(bad)) << bad;
}

TEST(SystemProfilerOutput, BecomesTheAdapterList) {
  struct Case {
    const char* name;
    std::string json;
    std::optional<std::string> gpus;  // nullopt: a parse error
  };
  // The object wrapped around these arrays in the cases adds one level: 127 arrays make 128
  // levels, the deepest accepted, and 128 make 129.
  std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  std::string deep_bad = std::string(128, '[') + std::string(128, ']');
  // Two outcomes are kept apart: well-formed JSON of an unexpected shape yields an empty list,
  // while text that is not exactly one JSON document is an error. Within the array every element
  // counts as an adapter. A missing or non-string model becomes "Apple GPU", but an empty string
  // is kept as the name.
  const std::vector<Case> cases = {
      {"two adapters",
       R"({"SPDisplaysDataType":[{"sppci_model":"Apple M2 Pro"},{"sppci_model":"AMD Radeon Pro 5500M","spdisplays_vram":"8 GB"}]})",
       "Apple M2 Pro/0/2;AMD Radeon Pro 5500M/8192/2;"},
      {"not an object element", R"({"SPDisplaysDataType":[42, {"sppci_model":""}]})", "Apple GPU/0/2;/0/2;"},
      {"non-string members", R"({"SPDisplaysDataType":[{"sppci_model":7,"spdisplays_vram":8}]})", "Apple GPU/0/2;"},
      {"empty array", R"({"SPDisplaysDataType":[]})", ""},
      {"member missing", R"({"Other":[]})", ""},
      {"member not an array", R"({"SPDisplaysDataType":{}})", ""},
      {"top level array", R"([{"SPDisplaysDataType":[{}]}])", ""},
      {"trailing whitespace", "{\"SPDisplaysDataType\":[{}]} \t\r\n", "Apple GPU/0/2;"},
      {"trailing text", R"({"SPDisplaysDataType":[]} x)", std::nullopt},
      {"two documents", R"({} {})", std::nullopt},
      {"not json", "system_profiler: unknown data type", std::nullopt},
      {"empty", "", std::nullopt},
      {"128 levels", "{\"a\":" + deep_ok + "}", ""},
      {"129 levels", "{\"a\":" + deep_bad + "}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = gpu::macos::parse_system_profiler_output(c.json);
    if (!c.gpus) {
      EXPECT_FALSE(r) << c.name;
      // EXPECT_FALSE does not stop the test, so the error is read only if there is one.
      if (!r) {
        EXPECT_FALSE(r.error().message().empty());
      }
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(names(*r), *c.gpus) << c.name;
    }
  }
}

TEST(LinuxSources, ParseCpuinfoMeminfoAndNvidiaSmi) {
  // The plain "model" line comes first and must not be mistaken for "model name".
  EXPECT_EQ(gpu::linux_sys::parse_cpuinfo_model("processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel\t\t: 2\n"
                                               "model name\t: AMD EPYC 7763 64-Core Processor\n"),
            "AMD EPYC 7763 64-Core Processor");
  // Without a "model name" line, the board's "Model" line supplies the text.
  EXPECT_EQ(gpu::linux_sys::parse_cpuinfo_model("processor : 0\nBogoMIPS : 108.00\n\nModel : Raspberry Pi 4 Model B\n"),
            "Raspberry Pi 4 Model B");
  EXPECT_EQ(gpu::linux_sys::parse_cpuinfo_model("processor : 0\n"), "");

  // The kB figure is returned in bytes, hence the factor 1024.
  EXPECT_EQ(*gpu::linux_sys::parse_meminfo_total("MemTotal:       16384000 kB\nMemFree: 1 kB\n"), 16384000ull * 1024);
  EXPECT_FALSE(gpu::linux_sys::parse_meminfo_total("MemFree: 1 kB\n"));
  EXPECT_FALSE(gpu::linux_sys::parse_meminfo_total("MemTotal: lots kB\n"));

  EXPECT_EQ(names(gpu::linux_sys::parse_nvidia_smi("NVIDIA GeForce RTX 3090, 24576\nTesla T4, 15360\n\n")),
            "NVIDIA GeForce RTX 3090/24576/1;Tesla T4/15360/1;");
  // The memory is what follows the last comma, so a name may contain commas itself. Memory that is
  // not a number becomes 0 and the adapter stays in the list.
  EXPECT_EQ(names(gpu::linux_sys::parse_nvidia_smi("Odd, Name, [N/A]\n")), "Odd, Name/0/1;");
  EXPECT_EQ(names(gpu::linux_sys::parse_nvidia_smi("")), "");
}

using vellumark::testing::TempDir;

void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << s;
}

TEST(LinuxSources, ScansDrmCards) {
  TempDir d;
  // card1 is created before card0, yet card0 is expected first: the result follows the card order,
  // not the order of creation.
  write(d.path() / "card1/device/vendor", "0x1002\n");
  write(d.path() / "card1/device/device", "0x73bf\n");
  // 17163091968 bytes / 1048576 = 16368 MB. card0 has no such file and reports 0.
  write(d.path() / "card1/device/mem_info_vram_total", "17163091968\n");
  write(d.path() / "card0/device/vendor", "0x8086\n");
  write(d.path() / "card0/device/device", "0x9a49\n");
  write(d.path() / "card0-eDP-1/status", "connected\n");  // a connector, not a card
  fs::create_directories(d.path() / "card2");                // no PCI device behind it
  // A render node has a vendor file too, but must not add a second AMD entry.
  write(d.path() / "renderD128/device/vendor", "0x1002\n");
  EXPECT_EQ(names(gpu::linux_sys::scan_drm(d.path())), "Intel GPU [8086:9a49]/0/0;AMD GPU [1002:73bf]/16368/3;");
  EXPECT_TRUE(gpu::linux_sys::scan_drm(d.path() / "missing").empty());
}

// PATH holds only the stand-in tools of one test.
class MacToolsTest : public ::testing::Test {
 protected:
  MacToolsTest() : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str(), 1);
  }
  ~MacToolsTest() override { ::setenv("PATH", old_path_.c_str(), 1); }
  // Writes an executable shell script into bin. A second call with the same name replaces the
  // first script, which lets one test run through several behaviours.
  void tool(const std::string& name, const std::string& body) {
    auto p = bin.path() / name;
    write(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
  }
  // Answers only `sysctl -n` for the two names listed and exits 9 otherwise, so a changed query
  // shows up as a failure. Both values are pasted into a single-quoted printf format: "\\n" in a
  // test becomes a newline, and a value must not contain a quote or a percent sign.
  void sysctl(const std::string& brand, const std::string& memsize, int brand_status = 0) {
    tool("sysctl", "[ \"$1\" = -n ] || exit 9\n"
                   "case \"$2\" in\n"
                   "machdep.cpu.brand_string) printf '" + brand + "'; exit " + std::to_string(brand_status) + ";;\n"
                   "hw.memsize) printf '" + memsize + "';;\n"
                   "*) exit 9;;\nesac\n");
  }
  std::string log() { return logs_.text(); }
  // The tools' environment as start-up hands it down: here the PATH this test set, which
  // posix_spawnp reads from the process itself.
  static std::vector<std::string> tool_env() { return {"PATH=" + std::string(std::getenv("PATH"))}; }
  TempDir bin;

 private:
  std::string old_path_;
  vellumark::testing::LogCapture logs_;
};

TEST_F(MacToolsTest, DetectsAdaptersProcessorAndMemory) {
  tool("system_profiler",
       "[ \"$1 $2\" = 'SPDisplaysDataType -json' ] || exit 9\n"
       "echo '{\"SPDisplaysDataType\":[{\"sppci_model\":\"Apple M2 Pro\",\"spdisplays_vram\":\"16 GB\"}]}'\n");
  // The padding and newline imitate raw tool output; the model is expected back trimmed.
  sysctl("  Apple M2 Pro\\n", "17179869184\\n");
  auto caps = run_coro(gpu::macos::detect_capabilities(tool_env()));
  ASSERT_TRUE(caps) << caps.error().message();
  EXPECT_EQ(names(caps->gpus), "Apple M2 Pro/16384/2;");
  EXPECT_EQ(caps->ram_mb, 16384u);
  EXPECT_EQ(caps->cpu->model, "Apple M2 Pro");
  // The processor count is not faked, so the expectation is computed from the machine running the
  // test.
  auto online = gpu::online_processors();
  EXPECT_EQ(caps->cpu->threads, online.value_or(1));
  EXPECT_EQ(caps->cpu->cores, gpu::cores_from_threads(online.value_or(1)));
  EXPECT_EQ(caps->os, "macos");
  EXPECT_EQ(log().find("WARN"), std::string::npos);
}

TEST_F(MacToolsTest, FallsBackWhenSystemProfilerFails) {
  struct Case {
    const char* name;
    std::string body;   // empty: no system_profiler at all
    std::string gpus;
    std::string warn;   // the WARN line's error field; empty: no WARN
  };
  // A tool that fails or prints unparsable text yields a generic "Apple GPU" and a warning. A
  // readable answer without adapters yields the "CPU" entry and no log output. For the parse error
  // only "error=" is compared, leaving its wording open.
  const std::vector<Case> cases = {
      {"exit 1", "echo oops >&2; exit 1\n", "Apple GPU/0/2;", "error=system_profiler failed with status exit status: 1\n"},
      {"trailing text", "echo '{\"SPDisplaysDataType\":[]} trailing'\n", "Apple GPU/0/2;", "error="},
      {"missing", "", "Apple GPU/0/2;", "error=No such file or directory (os error 2)\n"},
      {"top level array", "echo '[]'\n", "CPU/0/0;", ""},
      {"empty list", "echo '{\"SPDisplaysDataType\":[]}'\n", "CPU/0/0;", ""},
  };
  for (const auto& c : cases) {
    // Clears the previous case's script, so that "missing" really finds none. Removing an absent
    // file is not an error.
    fs::remove(bin.path() / "system_profiler");
    if (!c.body.empty()) tool("system_profiler", c.body);
    std::size_t before = log().size();
    auto gpus = run_coro(gpu::macos::detect_gpus(tool_env()));
    EXPECT_EQ(names(gpus), c.gpus) << c.name;
    // The captured log grows across the cases; only the part this case added is compared.
    std::string logged = log().substr(before);
    if (c.warn.empty()) {
      EXPECT_EQ(logged, "") << c.name;
    } else {
      EXPECT_NE(logged.find(" WARN vellumark_worker::gpu::macos: system_profiler detection failed, using fallback " + c.warn),
                std::string::npos)
          << c.name << ": " << logged;
    }
  }
}

TEST_F(MacToolsTest, MemoryQueryDecidesWhetherDetectionSucceeds) {
  // An empty object means no adapters and no error, so only the sysctl answers vary the outcome
  // here.
  tool("system_profiler", "echo '{}'\n");
  struct Case {
    std::string memsize;
    std::optional<std::uint64_t> ram_mb;
  };
  const Case cases[] = {{"17179869184", 16384}, {"17179869183", 16383}, {"+1048576\\n", 1}, {"", std::nullopt},
                        {"16 GB", std::nullopt}, {"-5", std::nullopt}};
  for (const auto& c : cases) {
    sysctl("Apple M1", c.memsize);
    auto caps = run_coro(gpu::macos::detect_capabilities(tool_env()));
    if (c.ram_mb) {
      ASSERT_TRUE(caps) << c.memsize << ": " << caps.error().message();
      EXPECT_EQ(caps->ram_mb, *c.ram_mb);
      EXPECT_EQ(names(caps->gpus), "CPU/0/0;");
    } else {
      EXPECT_FALSE(caps) << c.memsize;
    }
  }
  // A failing model query leaves "Unknown CPU"; the memory answer counts whatever the status.
  sysctl("ignored", "2147483648", 1);
  auto caps = run_coro(gpu::macos::detect_capabilities(tool_env()));
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->cpu->model, "Unknown CPU");
  // PATH shrinks to bin alone as well, or a sysctl in /usr/bin or /bin could still be found.
  // tool_env() reads PATH at each call and so passes the new value on.
  fs::remove(bin.path() / "sysctl");
  ::setenv("PATH", bin.path().c_str(), 1);
  auto none = run_coro(gpu::macos::detect_capabilities(tool_env()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().chain(),
            "failed to query physical memory size (sysctl hw.memsize): No such file or directory (os error 2)");
}

// Uses the real machine instead of canned input, so it checks only general properties. The adapter
// list must not be empty even where no GPU is present.
TEST(LinuxDetection, DescribesThisMachine) {
  std::vector<std::string> env{"PATH=/usr/local/bin:/usr/bin:/bin"};
  auto caps = run_coro(gpu::linux_sys::detect_capabilities(env));
  ASSERT_TRUE(caps) << caps.error().message();
  EXPECT_FALSE(caps->gpus.empty());
  EXPECT_GT(caps->ram_mb, 0u);
  EXPECT_EQ(caps->os, "linux");
  ASSERT_TRUE(caps->cpu);
  EXPECT_FALSE(caps->cpu->model.empty());
}

}  // namespace
