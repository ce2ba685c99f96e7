// Any bytes as an AutoNAT message: decoded as a request and as a response; a request that
// decodes must survive re-encoding unchanged and go through the server's checks and address
// rewriting without fault.
#include "libp2p/autonat/message.hpp"
#include "libp2p/autonat/addresses.hpp"
#include "libp2p/autonat/server_state.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace vellumark::libp2p::autonat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  if (auto response = decode_response(bytes)) {
    auto again = decode_response(encode_response(*response));
    if (!again || again->status != response->status || again->addr != response->addr) std::abort();
  }
  auto request = decode_request(bytes);
  if (!request) return 0;
  auto again = decode_request(encode_request(*request));
  if (!again || again->peer != request->peer || again->addrs != request->addrs) std::abort();

  static const auto remote = vellumark::libp2p::Multiaddr::parse("/ip4/100.20.0.2/tcp/50000").value();
  ServerState server(Config{});
  auto decision = server.on_request(TimePoint{}, request->peer, remote, *request);
  if (auto* dial = std::get_if<DialBack>(&decision)) {
    if (dial->addresses.empty() || dial->addresses.size() > Config{}.max_peer_addresses) std::abort();
    for (const auto& a : dial->addresses) {
      // Never anyone but the requester.
      if (leading_ip(a) != leading_ip(remote)) std::abort();
    }
  }
  return 0;
}
