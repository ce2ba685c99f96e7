/*
 * Runs arbitrary bytes through the rendezvous register response decoder; decode errors are
 * acceptable.
 */
#include "libp2p/rendezvous/message.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)vellumark::libp2p::rendezvous::decode_register_response(std::span(data, size));
  return 0;
}
