/*
 * Tries to open arbitrary bytes as a signed peer record, ignoring the outcome.
 */
#include "libp2p/record/peer_record.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)vellumark::libp2p::record::open_signed_peer_record(std::span(data, size));
  return 0;
}
