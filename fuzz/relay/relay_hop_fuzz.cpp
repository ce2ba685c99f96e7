#include "libp2p/relay/message.hpp"

#include <cstddef>
#include <cstdint>

// A relay's hop answer (to RESERVE or CONNECT), as the client decodes it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = vellumark::libp2p::relay::decode_hop_status(std::span(data, size));
  if (r) (void)vellumark::libp2p::relay::describe(r->limit);
  return 0;
}
