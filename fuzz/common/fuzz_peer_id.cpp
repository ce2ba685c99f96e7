// Peer id parsing from text and from multihash bytes: whatever parses must print and parse
// back to the same id.
#include "common/peer_id.hpp"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vellumark::PeerId;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto id = PeerId::from_string(text)) {
    auto again = PeerId::from_string(id->to_string());
    if (!again || *again != *id) std::abort();
    (void)id->ed25519_public_key();
  }
  if (auto id = PeerId::from_bytes(std::span(data, size))) {
    auto again = PeerId::from_string(id->to_string());
    if (!again || *again != *id) std::abort();
    if (auto key = id->ed25519_public_key(); key && PeerId::from_public_key(*key) != *id) std::abort();
  }
  return 0;
}
