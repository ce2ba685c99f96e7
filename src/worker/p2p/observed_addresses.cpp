/*
 * Turns what peers report as our address into addresses worth announcing. The free functions swap
 * an observed port for our listen ports. ObservedAddresses collects votes from distinct reporters
 * on candidates, moves a candidate with enough votes to the taken list, and puts addresses that
 * lapse or are displaced on a retired list until the caller collects it.
 */
#include "worker/p2p/observed_addresses.hpp"

#include <algorithm>
#include <optional>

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
    // First occurrence wins and order is kept: ports 4001, 4001, 4002 give 4001, 4002. An address
    // without a TCP part adds nothing.
    if (auto p = tcp_port(a); p && std::find(out.begin(), out.end(), *p) == out.end()) out.push_back(*p);
  }
  return out;
}

std::vector<libp2p::Multiaddr> at_listen_ports(const libp2p::Multiaddr& observed,
                                               std::span<const std::uint16_t> ports) {
  auto parts = observed.without_peer_id().components();
  // "/ip4|ip6/<ip>/tcp/<port>" and nothing else: what identify reports for a TCP connection.
  if (parts.size() != 2 || (parts[0].code() != ma::Code::Ip4 && parts[0].code() != ma::Code::Ip6) ||
      parts[1].code() != ma::Code::Tcp) {
    return {};
  }
  std::vector<libp2p::Multiaddr> out;
  for (auto port : ports) {
    // Only the port changes between rounds, the IP part is reused: observed port 50123 with listen
    // ports 4001 and 4002 gives two addresses, neither with 50123.
    parts[1] = ma::Component::port(ma::Code::Tcp, port);
    libp2p::Multiaddr a(parts);
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  }
  return out;
}

ObservedOutcome ObservedAddresses::observe(const PeerId& reporter, const libp2p::Multiaddr& observed,
                                            Clock::time_point now) {
  // Runs before the lookup, so a lapsed address has to gather its votes again instead of being
  // refreshed by a late report.
  expire(now);
  auto known = std::find_if(taken_.begin(), taken_.end(), [&](const Taken& t) { return t.addr == observed; });
  if (known != taken_.end()) {
    known->last_reported = now;
    return ObservedOutcome::Known;
  }
  // A peer's vote goes to the address it reported last.
  for (auto& c : candidates_) {
    if (!(c.addr == observed)) std::erase(c.reporters, reporter);
  }
  std::erase_if(candidates_, [](const Candidate& c) { return c.reporters.empty(); });

  auto it = std::find_if(candidates_.begin(), candidates_.end(), [&](const Candidate& c) { return c.addr == observed; });
  if (it == candidates_.end()) {
    // When full, the candidate at the front, the longest held, goes with its votes.
    if (candidates_.size() >= kMaxObservedCandidates) candidates_.pop_front();
    candidates_.push_back(Candidate{observed, {}});
    it = std::prev(candidates_.end());
  }
  // A peer repeating itself still counts as one vote.
  if (std::find(it->reporters.begin(), it->reporters.end(), reporter) == it->reporters.end()) {
    it->reporters.push_back(reporter);
  }
  if (it->reporters.size() < kObservedAddressConfirmations) return ObservedOutcome::Candidate;
  candidates_.erase(it);
  return take(observed, now);
}

ObservedOutcome ObservedAddresses::take(const libp2p::Multiaddr& addr, Clock::time_point now) {
  if (taken_.size() >= kMaxObservedExternalAddresses) {
    auto stalest = std::min_element(taken_.begin(), taken_.end(), [](const Taken& a, const Taken& b) {
      return a.last_reported < b.last_reported;
    });
    // Copied before the erase, which ends the entry's life.
    retired_.push_back(stalest->addr);
    taken_.erase(stalest);
  }
  taken_.push_back(Taken{addr, now});
  return ObservedOutcome::Taken;
}

void ObservedAddresses::expire(Clock::time_point now) {
  std::erase_if(taken_, [&](const Taken& t) {
    // An age of exactly the lifetime already counts as expired.
    if (now - t.last_reported < kObservedAddressLifetime) return false;
    retired_.push_back(t.addr);
    return true;
  });
}

// Leaves the list empty, so each retirement is handed over once.
std::vector<libp2p::Multiaddr> ObservedAddresses::take_retired() { return std::exchange(retired_, {}); }

std::vector<libp2p::Multiaddr> ObservedAddresses::taken() const {
  std::vector<libp2p::Multiaddr> out;
  for (const auto& t : taken_) out.push_back(t.addr);
  return out;
}

}  // namespace vellumark::worker::p2p
