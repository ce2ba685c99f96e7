/*
 * Runs arbitrary bytes through the Kademlia find-node response decoder; any result is accepted.
 */
#include "libp2p/kademlia/message.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)vellumark::libp2p::kademlia::decode_find_node_response(std::span(data, size));
  return 0;
}
