// One iterative FIND_NODE query (sans-I/O): which peer to ask next, what they answered, and
// when the query is done. Asks at most `parallelism` peers at a time and finishes once the
// `num_results` closest peers it knows of have all answered, or nobody is left to ask.
#pragma once

#include "common/peer_id.hpp"
#include "libp2p/kademlia/key.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <vector>

namespace vellumark::libp2p::kademlia {

struct QueryConfig {
  std::size_t num_results = 20;
  std::size_t parallelism = 3;
};

class ClosestPeersQuery {
 public:
  enum class PeerState { NotContacted, Waiting, Succeeded, Failed };

  ClosestPeersQuery(Key target, const std::vector<PeerId>& seeds, QueryConfig config = {});

  // The next peer to ask (now marked Waiting), or nullopt when the query must wait for answers
  // or is finished.
  std::optional<PeerId> next();
  // The peer answered with `closer` peers; unknown peers and answers after the end are ignored.
  void on_success(const PeerId& peer, const std::vector<PeerId>& closer);
  void on_failure(const PeerId& peer);
  bool finished() const;
  // Ends the query now (its time ran out): no further peers are asked.
  void finish() { finished_ = true; }

  std::size_t waiting() const { return waiting_; }
  std::size_t succeeded_count() const { return succeeded_; }
  // Peers that answered, closest first, at most num_results.
  std::vector<PeerId> result() const;
  std::optional<PeerState> state(const PeerId& peer) const;

 private:
  struct Candidate {
    PeerId peer;
    PeerState state = PeerState::NotContacted;
  };
  Candidate* find(const PeerId& peer);
  void add(const PeerId& peer);

  Key target_;
  QueryConfig config_;
  std::map<Distance, Candidate> peers_;  // ordered by distance to the target
  std::size_t waiting_ = 0;
  std::size_t succeeded_ = 0;
  bool finished_ = false;
};

}  // namespace vellumark::libp2p::kademlia
