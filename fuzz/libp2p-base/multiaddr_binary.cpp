// Decodes arbitrary bytes as a binary multiaddr; what decodes must re-encode to the same
// bytes and survive a trip through the text form.
#include "libp2p/multiaddr/multiaddr.hpp"

#include <algorithm>
#include <cstdlib>

using vellumark::libp2p::Multiaddr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = Multiaddr::from_bytes(std::span(data, size));
  if (!m) return 0;
  auto bytes = m->to_bytes();
  if (bytes.size() != size || !std::equal(bytes.begin(), bytes.end(), data)) std::abort();
  auto text = Multiaddr::parse(m->to_string());
  if (!text || *text != *m) std::abort();
  // Decapsulating any component keeps a prefix of the address.
  if (!m->empty() && !m->decapsulate(m->back().code()).to_bytes().empty()) {
    auto prefix = m->decapsulate(m->back().code()).to_bytes();
    if (!std::equal(prefix.begin(), prefix.end(), bytes.begin())) std::abort();
  }
  return 0;
}
