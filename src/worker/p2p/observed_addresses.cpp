#include "worker/p2p/observed_addresses.hpp"

#include <algorithm>

namespace vellumark::worker::p2p {

namespace ma = libp2p::multiaddr;

namespace {
std::optional<std::uint16_t> tcp_port(const libp2p::Multiaddr& addr) {
  for (const auto& c : addr.components()) {
    if (c.code() == ma::Code::Tcp) return c.port_value();
  }
  return std::nullopt;
}
}  // namespace

std::vector<std::uint16_t> tcp_ports(std::span<const libp2p::Multiaddr> addrs) {
  std::vector<std::uint16_t> out;
  for (const auto& a : addrs) {
    if (auto p = tcp_port(a); p && std::find(out.begin(), out.end(), *p) == out.end()) out.push_back(*p);
  }
  return out;
}

ObservedOutcome ObservedAddresses::observe(const PeerId& reporter, libp2p::swarm::Role role,
                                            const libp2p::Multiaddr& observed,
                                            std::span<const std::uint16_t> listen_ports) {
  if (std::find(taken_.begin(), taken_.end(), observed) != taken_.end()) return ObservedOutcome::Known;
  const auto port = tcp_port(observed);
  const bool listen_port = port && std::find(listen_ports.begin(), listen_ports.end(), *port) != listen_ports.end();
  if (role == libp2p::swarm::Role::Listener || listen_port) return take(observed);

  auto it = std::find_if(candidates_.begin(), candidates_.end(), [&](const Candidate& c) { return c.addr == observed; });
  if (it == candidates_.end()) {
    if (candidates_.size() >= kMaxObservedCandidates) candidates_.pop_front();
    candidates_.push_back(Candidate{observed, {}});
    it = std::prev(candidates_.end());
  }
  if (std::find(it->reporters.begin(), it->reporters.end(), reporter) == it->reporters.end()) {
    it->reporters.push_back(reporter);
  }
  if (it->reporters.size() < kObservedAddressConfirmations) return ObservedOutcome::Candidate;
  candidates_.erase(it);
  return take(observed);
}

ObservedOutcome ObservedAddresses::take(const libp2p::Multiaddr& addr) {
  std::erase_if(candidates_, [&](const Candidate& c) { return c.addr == addr; });
  if (taken_.size() >= kMaxObservedExternalAddresses) return ObservedOutcome::Dropped;
  taken_.push_back(addr);
  return ObservedOutcome::Taken;
}

}  // namespace vellumark::worker::p2p
