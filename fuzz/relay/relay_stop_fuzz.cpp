#include "libp2p/relay/message.hpp"

#include <cstddef>
#include <cstdint>

// A relay's stop CONNECT, as the client decodes it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)vellumark::libp2p::relay::decode_stop_connect(std::span(data, size));
  return 0;
}
