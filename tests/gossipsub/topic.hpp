// The topic the gossipsub tests use: the one workers announce themselves on, so the js peers'
// default matches.
#pragma once

#include <string_view>

namespace vellumark::libp2p::gossipsub::testing {

inline constexpr std::string_view kHeartbeatTopic = "/vellumark/workers/heartbeat";

}  // namespace vellumark::libp2p::gossipsub::testing
