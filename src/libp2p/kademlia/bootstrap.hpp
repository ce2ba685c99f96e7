// The bootstrap query (sans-I/O): a FIND_NODE for our own id, then one for a random id in each
// non-empty bucket farther away than the closest non-empty one. Each step ends (answered, or
// its time ran out) with a StepFinished that says how many steps remain.
#pragma once

#include "common/peer_id.hpp"
#include "libp2p/kademlia/query.hpp"
#include "libp2p/kademlia/routing_table.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vellumark::libp2p::kademlia {

struct BootstrapConfig {
  QueryConfig query;
  std::chrono::steady_clock::duration step_timeout = std::chrono::seconds(60);
  // Random peer ids tried to find one that falls into a given bucket.
  std::size_t random_id_attempts = 50;
};

class Bootstrap {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using RandomPeer = std::function<PeerId()>;

  // Ask `peer` for the peers closest to `target`.
  struct Request {
    std::size_t step;
    PeerId peer;
    PeerId target;
  };
  struct StepFinished {
    std::size_t step;
    PeerId target;
    std::string error;      // empty when the step succeeded
    std::size_t remaining;  // steps still to run after this one
  };
  using Action = std::variant<Request, StepFinished>;

  // Refuses (nullopt) when the table is empty: there is nobody to ask.
  static std::optional<Bootstrap> start(const PeerId& local, const RoutingTable& table, TimePoint now,
                                        BootstrapConfig config, RandomPeer random_peer);

  // What to do now: requests to send and steps that ended. Call after every answer and when
  // deadline() passes.
  std::vector<Action> poll(const RoutingTable& table, TimePoint now);
  // An answer to a Request of `step` (answers to earlier steps are ignored).
  void on_success(std::size_t step, const PeerId& peer, const std::vector<PeerId>& closer);
  void on_failure(std::size_t step, const PeerId& peer);

  bool finished() const { return finished_; }
  // When the current step runs out of time.
  std::optional<TimePoint> deadline() const;
  std::size_t step() const { return step_; }

 private:
  Bootstrap(PeerId local, BootstrapConfig config, RandomPeer random_peer);
  void begin_step(const RoutingTable& table, PeerId target, TimePoint now);
  void plan_refresh(const RoutingTable& table);

  PeerId local_;
  BootstrapConfig config_;
  RandomPeer random_peer_;
  std::size_t step_ = 0;
  PeerId target_;
  std::optional<ClosestPeersQuery> query_;
  TimePoint step_deadline_{};
  std::vector<PeerId> planned_;  // targets of the refresh steps, filled after the first step
  std::size_t next_planned_ = 0;
  bool finished_ = false;
};

// A random peer id (identity multihash of random key bytes) for bucket refreshes.
PeerId random_peer_id();

}  // namespace vellumark::libp2p::kademlia
