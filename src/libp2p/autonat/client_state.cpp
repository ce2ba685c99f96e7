/*
 * Keeps the probing schedule, the pool of servers and the confidence in the current status.
 * start_probe sets the next due time and picks a random eligible server; finish_probe accepts one
 * outcome per start, guarded by running_, and lets apply judge it. Servers asked recently and
 * servers that hung up wait in two queues, which are cleared of expired entries before each
 * choice.
 */
#include "libp2p/autonat/client_state.hpp"

#include "libp2p/autonat/addresses.hpp"

#include <algorithm>
#include <utility>

namespace vellumark::libp2p::autonat {

std::string_view verdict_name(ProbeVerdict v) {
  switch (v) {
    case ProbeVerdict::Reachable: return "reachable";
    case ProbeVerdict::Unreachable: return "unreachable";
    case ProbeVerdict::Inconclusive: break;
  }
  return "inconclusive";
}

ClientState::ClientState(const Config& config, TimePoint now, std::uint64_t seed)
    : config_(config), rng_(seed), next_probe_(now + config.boot_delay), last_probe_(now) {}

void ClientState::add_server(const PeerId& peer) { servers_.insert(peer); }

void ClientState::on_connection_established(const PeerId& peer, swarm::ConnectionId id, const Multiaddr& remote) {
  // Connections that do not qualify are never recorded, so a later close finds nothing to erase
  // and does no harm.
  if (!is_direct_ip_address(remote, config_.only_global_ips)) return;
  connected_[peer].insert(id);
}

void ClientState::on_connection_closed(const PeerId& peer, swarm::ConnectionId id) {
  auto it = connected_.find(peer);
  if (it == connected_.end()) return;
  it->second.erase(id);
  // An empty set must not stay behind, because eligible_servers takes each key of connected_ as a
  // server.
  if (it->second.empty()) connected_.erase(it);
}

void ClientState::forget_throttled(TimePoint now) {
  // Looking at the front is enough because entries are appended in time order with a fixed period.
  // A server asked at 0 s with a period of 90 s is free again at exactly 90 s.
  while (!throttled_.empty() && throttled_.front().second + config_.throttle_server_period <= now) {
    throttled_.pop_front();
  }
  while (!hung_up_.empty() && hung_up_.front().second <= now) hung_up_.pop_front();
}

std::vector<PeerId> ClientState::eligible_servers(TimePoint now) {
  forget_throttled(now);
  // A set, so that a peer both added and connected is one candidate and not twice as likely to be
  // picked.
  std::set<PeerId> all = servers_;
  if (config_.use_connected) {
    for (const auto& [peer, conns] : connected_) all.insert(peer);
  }
  std::vector<PeerId> out;
  for (const auto& p : all) {
    auto is_p = [&](const auto& t) { return t.first == p; };
    bool throttled = std::any_of(throttled_.begin(), throttled_.end(), is_p) ||
                     std::any_of(hung_up_.begin(), hung_up_.end(), is_p);
    if (!throttled) out.push_back(p);
  }
  return out;
}

Result<ProbePlan> ClientState::start_probe(TimePoint now, const std::vector<Multiaddr>& our_addresses) {
  last_probe_ = now;
  // Due again after the retry interval unless the outcome says otherwise; also keeps a lost
  // answer from stopping the probes.
  next_probe_ = now + config_.retry_interval;
  auto addresses = probe_candidates(our_addresses, config_.only_global_ips);
  if (addresses.empty()) {
    // Set only so that finish_probe does not return early; the default outcome is Inconclusive and
    // leaves the status alone.
    running_ = true;
    finish_probe(now, {});
    return make_error(config_.only_global_ips ? "no public address to probe" : "no address to probe");
  }
  auto servers = eligible_servers(now);
  if (servers.empty()) {
    running_ = true;
    finish_probe(now, {});
    return make_error("no AutoNAT server available");
  }
  // Both bounds are inclusive, hence the - 1, which cannot wrap because an empty list has returned
  // above.
  std::uniform_int_distribution<std::size_t> pick(0, servers.size() - 1);
  PeerId server = servers[pick(rng_)];
  throttled_.emplace_back(server, now);
  asking_ = server;
  running_ = true;
  return ProbePlan{std::move(server), std::move(addresses)};
}

std::optional<StatusChange> ClientState::finish_probe(TimePoint now, const ProbeOutcome& outcome) {
  if (!running_) return std::nullopt;
  running_ = false;
  if (auto server = std::exchange(asking_, std::nullopt);
      server && outcome.verdict == ProbeVerdict::Inconclusive && outcome.hung_up) {
    // Removing the old entry first keeps each peer listed once and the queue ordered by expiry.
    std::erase_if(hung_up_, [&](const auto& h) { return h.first == *server; });
    if (hung_up_.size() >= config_.max_hung_up_servers && !hung_up_.empty()) hung_up_.pop_front();
    hung_up_.emplace_back(*server, now + config_.hung_up_server_period);
  }
  switch (outcome.verdict) {
    case ProbeVerdict::Reachable: return apply(NatStatus::public_at(outcome.address));
    case ProbeVerdict::Unreachable: return apply(NatStatus::private_());
    case ProbeVerdict::Inconclusive: break;
  }
  return apply(NatStatus::unknown());
}

// With confidence_max 3, three agreeing answers raise the confidence from 0 to 3. Three contrary
// ones then lower it to 0, and only a fourth flips the status, which starts again at 0.
std::optional<StatusChange> ClientState::apply(const NatStatus& reported) {
  // Counted from the start of the probe, so a slow answer does not stretch the interval.
  next_probe_ = last_probe_ + config_.retry_interval;
  if (reported.is_unknown()) return std::nullopt;
  if (reported == status_) {
    if (confidence_ < config_.confidence_max) ++confidence_;
    if (confidence_ >= config_.confidence_max) next_probe_ = last_probe_ + config_.refresh_interval;
    return std::nullopt;
  }
  if (reported.is_public() && status_.is_public()) {
    // Reachable, at another address: follow it without calling it a change.
    status_ = reported;
    return std::nullopt;
  }
  if (confidence_ > 0) {
    // One contrary answer only weakens what several agreeing ones established.
    --confidence_;
    return std::nullopt;
  }
  StatusChange change{status_, reported};
  status_ = reported;
  return change;
}

}  // namespace vellumark::libp2p::autonat
