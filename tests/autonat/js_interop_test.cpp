// AutoNAT against js-libp2p on 127.0.0.1: our client asking a js server, and js-libp2p's own
// message codec asking our server. js dials back only public addresses, so on loopback it
// refuses; our server does the same unless told that loopback counts.
#include "autonat_node.hpp"
#include "support/multiaddr_text.hpp"
#include "js_process.hpp"

#include <gtest/gtest.h>

namespace vellumark::test {
namespace {

using namespace std::chrono_literals;
using autonat::InboundProbe;
using autonat::NatStatus;
using autonat::OutboundProbe;
using autonat::ProbeVerdict;
using autonat::ResponseStatus;

using vellumark::test::ma;

std::string str(const boost::json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

#define SKIP_WITHOUT_JS()                                             \
  do {                                                                \
    if (auto why = JsProcess::unavailable()) GTEST_SKIP() << *why;    \
  } while (0)

TEST(AutonatJs, OurClientTakesTheJsRefusalAsInconclusive) {
  SKIP_WITHOUT_JS();
  run_io([](asio::any_io_executor ex) -> asio::awaitable<void> {
    JsProcess js(ex, "autonat-peer.mjs", {});
    auto hello = co_await js.next();
    if (!hello) throw std::runtime_error("js peer did not start");
    Multiaddr js_addr = ma(std::string(hello->at("addrs").as_array().at(0).as_string()));
    PeerId js_peer = PeerId::from_string(str(*hello, "peerId")).value();

    auto cfg = fast_autonat_config();
    cfg.only_global_ips = false;  // so that we ask at all
    AutonatNode client(ex, cfg);
    client.listen("/ip4/127.0.0.1/tcp/0");
    client.autonat->add_server(js_peer, js_addr);
    auto probe = co_await client.next<OutboundProbe>();
    EXPECT_EQ(probe.server, js_peer);
    EXPECT_EQ(probe.verdict, ProbeVerdict::Inconclusive);
    EXPECT_EQ(probe.error, "E_DIAL_REFUSED: no dialable addresses");
    EXPECT_EQ(client.autonat->status(), NatStatus::unknown());
    client.stop();
  }, 60s);
}

TEST(AutonatJs, JsRequestsToOurServer) {
  SKIP_WITHOUT_JS();
  struct Case {
    const char* name;
    bool only_global_ips;
    std::vector<std::string> extra_args;  // besides --probe
    bool ask_own_address;                 // js asks for its own listen address
    std::string status;
    std::string text;
    bool addr;
  };
  const std::vector<Case> cases = {
      {"loopback is not public", true, {"--ask", "/ip4/127.0.0.1/tcp/1"}, false, "E_DIAL_REFUSED",
       "refusing to dial peer with blocked observed address", false},
      {"another peer's id", false, {"--foreign-id", "--ask", "/ip4/127.0.0.1/tcp/1"}, false, "E_BAD_REQUEST",
       "peer id mismatch", false},
      {"nobody listens", false, {"--ask", "/ip4/127.0.0.1/tcp/1"}, false, "E_DIAL_ERROR", "dial failed", false},
      {"reachable", false, {}, true, "OK", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_io([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto cfg = fast_autonat_config();
      cfg.only_global_ips = c.only_global_ips;
      cfg.boot_delay = 1h;  // only the server side here
      AutonatNode server(ex, cfg);
      Multiaddr addr = server.listen("/ip4/127.0.0.1/tcp/0");
      std::vector<std::string> args{"--probe", addr.to_string() + "/p2p/" + server.peer.to_string()};
      args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
      if (c.ask_own_address) {
        // js listens on a port chosen at start: let it listen on one we pick instead.
        AutonatNode tmp(ex, cfg);
        auto port_addr = tmp.listen("/ip4/127.0.0.1/tcp/0");
        tmp.stop();
        args.insert(args.end(), {"--listen", port_addr.to_string(), "--ask", port_addr.to_string()});
      }
      JsProcess js(ex, "autonat-peer.mjs", args);
      auto hello = co_await js.next();
      if (!hello) throw std::runtime_error("js peer did not start");
      auto response = co_await js.next();
      if (!response) throw std::runtime_error("js peer gave no response");
      EXPECT_EQ(str(*response, "event"), "response") << boost::json::serialize(*response);
      EXPECT_EQ(str(*response, "type"), "DIAL_RESPONSE");
      EXPECT_EQ(str(*response, "status"), c.status);
      EXPECT_EQ(str(*response, "statusText"), c.text);
      EXPECT_EQ(!str(*response, "addr").empty(), c.addr);
      if (c.addr) {
        // The address we reached js at: the one it asked for.
        auto js_addrs = hello->at("addrs").as_array();
        EXPECT_EQ(ma(str(*response, "addr")), ma(std::string(js_addrs.at(0).as_string())).without_peer_id());
      }
      auto served = co_await server.next<InboundProbe>();
      EXPECT_EQ(autonat::status_text(served.status), c.status);
      server.stop();
    }, 60s);
  }
}

}  // namespace
}  // namespace vellumark::test
