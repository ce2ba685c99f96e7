// The real worker binary behind a NAT, in network namespaces, with a js-libp2p relay (circuit
// relay v2 server, AutoNAT service: dcutr_peer.mjs) on the "internet" as its bootstrap. The
// worker must learn from js's AutoNAT that it is private, reserve a slot at its bootstrap, be
// reachable through it by a js peer, and give the slot up when the bootstrap goes away.
//
// The router drops every unsolicited inbound connection (address- and port-dependent
// filtering), or, standing in for an endpoint-independent ("full cone") router, forwards the
// worker's listen port as well (nft has no such filter; the forward plays its part). Only the
// worker's log lines and js's events are looked at: the binary is the one operators run.
//
// The js relay runs with --fresh-dial-back: stock @libp2p/autonat 2.0 answers no client that is
// connected to it, which every client is (see dcutr_peer.mjs); the worker then leaves that
// server alone (tests/autonat/state_test.cpp, ServerThatHungUpIsLeftAlone).
#include "../support/netns.hpp"
#include "netns_js_node.hpp"
#include "../support/temp_dir.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vellumark::test {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

constexpr std::string_view kRelayIp = "5.0.1.1";
constexpr std::uint16_t kRelayPort = 7000;
constexpr std::string_view kRouterIp = "5.0.2.2";
constexpr std::uint16_t kWorkerPort = 4001;
// AutoNAT's first probe comes 15 s after the start; the rest is a few round trips.
constexpr auto kStatusWait = 90s;
constexpr auto kWait = 30s;
// The js relay's reservations: short, so that the worker renews within the test (its relay
// client renews at three quarters of that, and no sooner than 10 s).
constexpr int kReservationTtlSeconds = 12;

std::optional<std::string> lab_unavailable() {
  if (auto why = netns::unavailable_reason()) return why;
  if (std::string(VK_NODE_EXECUTABLE).empty()) return "node is not installed";
  if (!std::filesystem::exists(std::filesystem::path(VK_INTEROP_DIR) / "node_modules" / "@libp2p" / "autonat")) {
    return "tests/interop/node_modules lacks @libp2p/autonat (run scripts/setup)";
  }
  if (auto r = netns::run_command({"nft", "--version"}); !r) return "nft is not installed";
  return std::nullopt;
}

// net: the "internet" (the js relay and the js peer live there); rtr: the worker's router,
// masquerading and dropping new inbound connections; wk: the worker.
struct NatLab {
  netns::Lab lab;
  netns::Namespace *net = nullptr, *router = nullptr, *worker = nullptr;

  Result<void> build(bool full_cone) {
    auto n = lab.add("net"), r = lab.add("rtr"), w = lab.add("wk");
    for (auto* x : {&n, &r, &w}) {
      if (!*x) return x->error();
    }
    net = *n;
    router = *r;
    worker = *w;
    std::vector<Result<void>> steps;
    steps.push_back(netns::link(*router, "wan", fmt::format("{}/24", kRouterIp), *net, "rt", "5.0.2.1/24"));
    steps.push_back(net->add_address("lo", fmt::format("{}/32", kRelayIp)));
    steps.push_back(netns::link(*worker, "eth0", "10.0.2.2/24", *router, "lan", "10.0.2.1/24"));
    steps.push_back(net->enable_forwarding());
    steps.push_back(worker->add_route("default", "10.0.2.1"));
    steps.push_back(router->add_route("default", "5.0.2.1"));
    steps.push_back(router->enable_forwarding());
    steps.push_back(router->masquerade("wan"));
    std::string forward;
    if (full_cone) {
      steps.push_back(router->nft(fmt::format("table ip vkt_cone {{\n"
                                              "  chain prerouting {{ type nat hook prerouting priority dstnat; "
                                              "iifname \"wan\" tcp dport {} dnat to 10.0.2.2:{}; }}\n"
                                              "}}\n",
                                              kWorkerPort, kWorkerPort)));
      forward = "ct status dnat accept; ";
    }
    // Dropped, not refused: a reset would end the other side's dial at once.
    steps.push_back(router->nft(fmt::format(
        "table inet vkt_fw {{\n"
        "  chain input {{ type filter hook input priority 0; policy accept; iifname \"wan\" ct state new drop; }}\n"
        "  chain forward {{ type filter hook forward priority 0; policy accept; {}iifname \"wan\" ct state new drop; }}\n"
        "}}\n",
        forward)));
    for (auto& s : steps) {
      if (!s) return s;
    }
    return {};
  }
};

// A js node of dcutr_peer.mjs.
class JsNode : public NetnsJsNode {
 public:
  JsNode(const netns::Namespace& ns, std::vector<std::string> args)
      : NetnsJsNode(ns, "dcutr_peer.mjs", std::move(args)) {}
};

// The worker binary in its namespace; its log lines are kept as they come.
class WorkerBinary {
 public:
  WorkerBinary(const netns::Namespace& ns, const std::string& bootstrap) {
    std::filesystem::create_directories(home_.path() / "tmp");
    const auto port = std::to_string(kWorkerPort);
    auto p = netns::Process::start(ns, {VK_WORKER_BINARY},
                                   {"HOME=" + home_.path().string(), "NO_COLOR=1",
                                    "TMPDIR=" + (home_.path() / "tmp").string(), "WORKER_BOOTSTRAP_ADDR=" + bootstrap,
                                    "DOCKER_HOST=unix://" + (home_.path() / "no-engine.sock").string(),
                                    "WORKER__P2P_TCP_ADDR=/ip4/0.0.0.0/tcp/" + port,
                                    "WORKER__P2P_QUIC_ADDR=/ip4/0.0.0.0/udp/" + port + "/quic-v1",
                                    "WORKER_AUTH_TOKEN=netns-token",
                                    "WORKER_KEYPAIR_PATH=" + (home_.path() / "worker.keypair").string(),
                                    "VELLUMARK_LOG=libp2p::autonat=debug,libp2p::relay=debug"});
    if (!p) throw std::runtime_error("start the worker: " + p.error().chain());
    process_ = std::move(*p);
  }

  // The first line (seen or to come) holding `message` and every one of `fields`
  // ("name=value"); throws after the timeout, with what the worker said.
  std::string expect(const std::string& message, std::vector<std::string> fields = {},
                     std::chrono::milliseconds timeout = kWait) {
    auto matches = [&](const std::string& line) {
      if (line.find(": " + message) == std::string::npos) return false;
      for (const auto& f : fields) {
        if (line.find(" " + f) == std::string::npos) return false;
      }
      return true;
    };
    for (std::size_t i = seen_from_; i < lines_.size(); ++i) {
      if (matches(lines_[i])) return lines_[i];
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto line = process_->read_line(left.count() > 0 ? left : 0ms);
      if (!line) throw std::runtime_error("no '" + message + "' from the worker: " + line.error().chain() + "\n" + transcript());
      lines_.push_back(*line);
      if (matches(*line)) return *line;
    }
  }
  // Later expectations look only at lines from now on.
  void skip_seen() { seen_from_ = lines_.size(); }

  std::string peer_id() {
    auto line = expect("worker identity established");
    auto at = line.find("peer_id=");
    return line.substr(at + 8, line.find(' ', at) - at - 8);
  }
  std::string transcript() const {
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  testing::TempDir home_;
  std::unique_ptr<netns::Process> process_;
  std::vector<std::string> lines_;
  std::size_t seen_from_ = 0;
};

struct Lab {
  NatLab nat;
  std::unique_ptr<JsNode> relay;
  std::string relay_addr;

  explicit Lab(bool full_cone) {
    if (auto r = nat.build(full_cone); !r) throw std::runtime_error(r.error().chain());
    relay = std::make_unique<JsNode>(
        *nat.net, std::vector<std::string>{"relay", "--listen", fmt::format("/ip4/{}/tcp/{}", kRelayIp, kRelayPort),
                                           "--fresh-dial-back", "--reservation-ttl",
                                           std::to_string(kReservationTtlSeconds)});
    relay_addr = fmt::format("/ip4/{}/tcp/{}/p2p/{}", kRelayIp, kRelayPort, relay->peer());
  }
};

// Behind the filtering router js's dial-back is dropped: private. The worker reserves at its
// bootstrap and renews, a js peer reaches it over the circuit, and the slot goes when the
// bootstrap does.
TEST(WorkerNatWithJs, PrivateWorkerReservesAtItsJsBootstrapAndIsReachedThroughIt) {
  if (auto why = lab_unavailable()) GTEST_SKIP() << *why;
  Lab lab(false);
  WorkerBinary worker(*lab.nat.worker, lab.relay_addr);
  const std::string worker_id = worker.peer_id();
  worker.expect("bootstrap identified", {"peer_id=" + lab.relay->peer_text()});
  worker.expect("NAT status changed", {"old=Unknown", "new=Private"}, kStatusWait);
  worker.expect("relay reservation accepted", {"relay_peer_id=" + lab.relay->peer_text(), "renewed=false"});
  worker.expect("relay reservation accepted", {"relay_peer_id=" + lab.relay->peer_text(), "renewed=true"});

  // A js peer on the internet reaches the worker through the relay.
  JsNode js(*lab.nat.net, {"peer", "--listen", fmt::format("/ip4/{}/tcp/0", kRelayIp)});
  js.send({{"cmd", "dial"}, {"addr", lab.relay_addr + "/p2p-circuit/p2p/" + worker_id}});
  auto dialed = js.expect("dialed");
  EXPECT_EQ(dialed.at("peer").as_string(), worker_id);
  EXPECT_TRUE(dialed.at("limited").as_bool()) << json::serialize(dialed);

  // The bootstrap goes away: the reservation goes with it.
  worker.skip_seen();
  lab.relay->kill();
  worker.expect("relay reservation released", {"relay_peer_id=" + lab.relay->peer_text(), "cause=bootstrap_gone"});
}

// Behind the full-cone stand-in js's dial-back reaches the worker's listener: public at the
// router's address and the worker's port, and no reservation.
TEST(WorkerNatWithJs, ReachableWorkerIsPublicAndReservesNothing) {
  if (auto why = lab_unavailable()) GTEST_SKIP() << *why;
  Lab lab(true);
  WorkerBinary worker(*lab.nat.worker, lab.relay_addr);
  worker.expect("bootstrap identified", {"peer_id=" + lab.relay->peer_text()});
  worker.expect("NAT status changed",
                {"old=Unknown", fmt::format("new=Public(/ip4/{}/tcp/{})", kRouterIp, kWorkerPort)}, kStatusWait);
  // The policy acts in the turn that saw the status: anything it did is written by now.
  EXPECT_EQ(worker.transcript().find("reserving relay slot"), std::string::npos) << worker.transcript();
}

}  // namespace
}  // namespace vellumark::test
