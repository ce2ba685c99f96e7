/*
 * Tracks the candidates of one lookup in a map ordered by distance to the target. The caller
 * alternates next() with on_success() or on_failure(); successes add candidates, and waiting_
 * counts those in state Waiting.
 */
#include "libp2p/kademlia/query.hpp"

namespace vellumark::libp2p::kademlia {

ClosestPeersQuery::ClosestPeersQuery(Key target, const std::vector<PeerId>& seeds, QueryConfig config)
    : target_(target), config_(config) {
  // With zero results or zero parallelism the query could never ask anyone, so both are raised to
  // 1.
  if (config_.num_results == 0) config_.num_results = 1;
  if (config_.parallelism == 0) config_.parallelism = 1;
  for (const auto& p : seeds) add(p);
}

void ClosestPeersQuery::add(const PeerId& peer) {
  // try_emplace leaves a known peer as it is, so hearing of it again does not reset its state or
  // cause a second request.
  peers_.try_emplace(distance(target_, key_of(peer)), Candidate{peer});
}

ClosestPeersQuery::Candidate* ClosestPeersQuery::find(const PeerId& peer) {
  auto it = peers_.find(distance(target_, key_of(peer)));
  if (it == peers_.end() || it->second.peer != peer) return nullptr;
  return &it->second;
}

std::optional<ClosestPeersQuery::PeerState> ClosestPeersQuery::state(const PeerId& peer) const {
  auto it = peers_.find(distance(target_, key_of(peer)));
  if (it == peers_.end() || it->second.peer != peer) return std::nullopt;
  return it->second.state;
}

std::optional<PeerId> ClosestPeersQuery::next() {
  if (finished_) return std::nullopt;
  // Walk the candidates closest first; the first num_results peers that are not failed are the
  // ones that must answer before we are done.
  std::size_t counted = 0;
  for (auto& [_, c] : peers_) {
    // Failed peers take no place in the count, so with num_results 2 and states Failed, Succeeded,
    // NotContacted the third peer is still asked.
    if (c.state == PeerState::Failed) continue;
    if (counted >= config_.num_results) break;
    ++counted;
    if (c.state == PeerState::NotContacted) {
      if (waiting_ >= config_.parallelism) return std::nullopt;
      c.state = PeerState::Waiting;
      ++waiting_;
      return c.peer;
    }
  }
  // Outstanding requests hold the query open, even to peers that closer ones have since pushed out
  // of the first num_results.
  if (waiting_ == 0) finished_ = true;
  return std::nullopt;
}

void ClosestPeersQuery::on_success(const PeerId& peer, const std::vector<PeerId>& closer) {
  if (finished_) return;
  auto* c = find(peer);
  // Only a Waiting peer may be settled, so a repeated answer cannot decrement waiting_ twice.
  if (!c || c->state != PeerState::Waiting) return;
  c->state = PeerState::Succeeded;
  --waiting_;
  ++succeeded_;
  for (const auto& p : closer) add(p);
}

void ClosestPeersQuery::on_failure(const PeerId& peer) {
  if (finished_) return;
  auto* c = find(peer);
  if (!c || c->state != PeerState::Waiting) return;
  c->state = PeerState::Failed;
  --waiting_;
}

bool ClosestPeersQuery::finished() const { return finished_; }

std::vector<PeerId> ClosestPeersQuery::result() const {
  std::vector<PeerId> out;
  for (const auto& [_, c] : peers_) {
    if (c.state != PeerState::Succeeded) continue;
    out.push_back(c.peer);
    if (out.size() >= config_.num_results) break;
  }
  return out;
}

}  // namespace vellumark::libp2p::kademlia
