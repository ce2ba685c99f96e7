/*
 * Drives the bootstrap lookups as a state machine without doing I/O itself. start opens step 0, a
 * lookup of the local id; the caller sends the requests that poll returns, feeds answers to
 * on_success or on_failure, and polls again. When step 0 ends, plan_refresh chooses targets for
 * the later steps, which run one at a time.
 */
#include "libp2p/kademlia/bootstrap.hpp"

#include <sodium.h>

#include <algorithm>

namespace vellumark::libp2p::kademlia {

PeerId random_peer_id() {
  std::array<std::uint8_t, Ed25519PublicKey::kSize> bytes;
  randombytes_buf(bytes.data(), bytes.size());
  return PeerId::from_public_key(Ed25519PublicKey(bytes));
}

// local_ is declared before target_, so it copies local before target_ moves from it; swapping the
// members would break this.
Bootstrap::Bootstrap(PeerId local, BootstrapConfig config, RandomPeer random_peer)
    : local_(local), config_(config), random_peer_(std::move(random_peer)), target_(std::move(local)) {}

std::optional<Bootstrap> Bootstrap::start(const PeerId& local, const RoutingTable& table, TimePoint now,
                                          BootstrapConfig config, RandomPeer random_peer) {
  if (table.empty()) return std::nullopt;
  if (!random_peer) random_peer = random_peer_id;
  Bootstrap b(local, config, std::move(random_peer));
  b.begin_step(table, local, now);
  return b;
}

void Bootstrap::begin_step(const RoutingTable& table, PeerId target, TimePoint now) {
  target_ = std::move(target);
  // Replaces the previous query and takes its starting peers from the table as it is now, so peers
  // added during earlier steps are used.
  query_.emplace(key_of(target_), table.closest(key_of(target_), config_.query.num_results), config_.query);
  step_deadline_ = now + config_.step_timeout;
}

void Bootstrap::plan_refresh(const RoutingTable& table) {
  auto closest = table.closest_non_empty_bucket();
  if (!closest) return;
  for (std::size_t i = *closest + 1; i < kBucketCount; ++i) {
    if (table.bucket(i).empty()) continue;
    // Ids are hashed, so a random id lands in bucket i with probability 2^(i-256): only the
    // far buckets can be refreshed this way, and a bucket no attempt hits is skipped.
    for (std::size_t a = 0; a < config_.random_id_attempts; ++a) {
      PeerId candidate = random_peer_();
      // Bucket 250 is hit with chance 1/64 per id, so the default 50 attempts find one about 54%
      // of the time.
      if (bucket_index(distance(table.local_key(), key_of(candidate))) == i) {
        planned_.push_back(std::move(candidate));
        break;
      }
    }
  }
}

std::vector<Bootstrap::Action> Bootstrap::poll(const RoutingTable& table, TimePoint now) {
  std::vector<Action> out;
  while (!finished_) {
    bool timed_out = now >= step_deadline_;
    // An overdue step is closed and reported as timed out even if some peers have answered.
    if (timed_out) query_->finish();
    while (auto peer = query_->next()) out.push_back(Request{step_, *peer, target_});
    if (!query_->finished()) break;

    std::string error;
    if (timed_out) {
      error = "bootstrap step timed out";
    } else if (query_->succeeded_count() == 0) {
      error = "no peer answered the bootstrap query";
    }
    // Planned only after the local lookup, when the table can already hold peers learned from it.
    // With three targets planned, the steps report 3, 2, 1 and 0 remaining.
    if (step_ == 0) plan_refresh(table);
    std::size_t remaining = planned_.size() - next_planned_;
    out.push_back(StepFinished{step_, target_, std::move(error), remaining});
    if (remaining == 0) {
      finished_ = true;
      query_.reset();
      break;
    }
    ++step_;
    // The new step gets a full timeout from now, and the loop goes round again so this same poll
    // returns its first requests.
    begin_step(table, planned_[next_planned_++], now);
  }
  return out;
}

void Bootstrap::on_success(std::size_t step, const PeerId& peer, const std::vector<PeerId>& closer) {
  // The finished_ test also protects query_, which is empty once the last step has ended.
  if (finished_ || step != step_) return;
  std::vector<PeerId> others;
  for (const auto& p : closer) {
    // Peers may name us among the closest; dropping our own id keeps the query from asking
    // ourselves.
    if (p != local_) others.push_back(p);
  }
  query_->on_success(peer, others);
}

void Bootstrap::on_failure(std::size_t step, const PeerId& peer) {
  if (finished_ || step != step_) return;
  query_->on_failure(peer);
}

std::optional<Bootstrap::TimePoint> Bootstrap::deadline() const {
  if (finished_) return std::nullopt;
  return step_deadline_;
}

}  // namespace vellumark::libp2p::kademlia
