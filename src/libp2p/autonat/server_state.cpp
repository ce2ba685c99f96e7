/*
 * Decides whether a dial-back request is served and narrows its addresses to those that may be
 * dialled. A refusal records nothing, so only an accepted request enters the rate window and the
 * ongoing set. After acceptance the caller has to call dial_back_done, or the sender's later
 * requests keep being refused as ongoing.
 */
#include "libp2p/autonat/server_state.hpp"

#include "libp2p/autonat/addresses.hpp"

#include <algorithm>

namespace vellumark::libp2p::autonat {

std::variant<Refusal, DialBack> ServerState::on_request(TimePoint now, const PeerId& sender, const Multiaddr& remote,
                                                        const DialRequest& request,
                                                        const std::function<bool(const Multiaddr&)>& dialable) {
  while (!recent_.empty() && recent_.front().second + config_.throttle_clients_period <= now) recent_.pop_front();

  if (request.peer != sender) return Refusal{ResponseStatus::BadRequest, "peer id mismatch"};
  if (ongoing_.contains(sender)) return Refusal{ResponseStatus::DialRefused, "dial-back already ongoing"};
  if (recent_.size() >= config_.throttle_clients_global_max) {
    return Refusal{ResponseStatus::DialRefused, "too many total dials"};
  }
  // The global check above bounds this scan to fewer than throttle_clients_global_max entries.
  auto for_peer = std::count_if(recent_.begin(), recent_.end(), [&](const auto& r) { return r.first == sender; });
  if (static_cast<std::size_t>(for_peer) >= config_.throttle_clients_peer_max) {
    return Refusal{ResponseStatus::DialRefused, "too many dials for peer"};
  }
  // Relayed connections do not show the peer's IP; private ones are not what a client needs
  // to learn about.
  if (!is_direct_ip_address(remote, config_.only_global_ips)) {
    return Refusal{ResponseStatus::DialRefused, "refusing to dial peer with blocked observed address"};
  }
  auto observed = leading_ip(remote);
  auto addrs = dial_back_addresses(sender, *observed, request.addrs, request.addrs.size());
  if (dialable) std::erase_if(addrs, [&](const Multiaddr& a) { return !dialable(a); });
  // Cut after the filter, so undialable addresses use up no places: with a limit of 2 and four
  // candidates whose first two fail dialable, the last two remain.
  if (addrs.size() > config_.max_peer_addresses) addrs.resize(config_.max_peer_addresses);
  if (addrs.empty()) return Refusal{ResponseStatus::DialRefused, "no dialable addresses"};

  // Appending keeps the oldest entry in front as long as now does not go backwards; the expiry
  // loop stops at the first entry still in its period.
  recent_.emplace_back(sender, now);
  ongoing_.insert(sender);
  return DialBack{std::move(addrs)};
}

}  // namespace vellumark::libp2p::autonat
