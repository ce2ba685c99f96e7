// The server side of AutoNAT without I/O: whether to serve a dial-back request, and which
// addresses to dial. Times are passed in.
#pragma once

#include "common/peer_id.hpp"
#include "libp2p/autonat/client_state.hpp"
#include "libp2p/autonat/config.hpp"
#include "libp2p/autonat/message.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"

#include <deque>
#include <functional>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace vellumark::libp2p::autonat {

// The answer without dialling.
struct Refusal {
  ResponseStatus status = ResponseStatus::DialRefused;
  std::string text;
};

// Dial the client at these addresses (each ending in /p2p/<client>) and report the first that
// works; call dial_back_done() afterwards, whatever the outcome.
struct DialBack {
  std::vector<Multiaddr> addresses;
};

class ServerState {
 public:
  explicit ServerState(const Config& config) : config_(config) {}

  // `sender`: the authenticated peer of the connection the request came on; `remote`: that
  // connection's remote address (the only IP we will dial). `dialable`: whether our transports
  // take an address (null: all do). An accepted request counts against the rate limits.
  std::variant<Refusal, DialBack> on_request(TimePoint now, const PeerId& sender, const Multiaddr& remote,
                                             const DialRequest& request,
                                             const std::function<bool(const Multiaddr&)>& dialable = nullptr);
  void dial_back_done(const PeerId& sender) { ongoing_.erase(sender); }

  std::size_t ongoing() const { return ongoing_.size(); }

 private:
  Config config_;
  // Accepted requests within the current period, oldest first.
  std::deque<std::pair<PeerId, TimePoint>> recent_;
  std::unordered_set<PeerId> ongoing_;
};

}  // namespace vellumark::libp2p::autonat
