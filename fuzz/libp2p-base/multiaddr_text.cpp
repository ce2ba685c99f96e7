// Parses arbitrary text as a multiaddr; what parses must survive both round trips.
#include "libp2p/multiaddr/multiaddr.hpp"

#include <cstdlib>

using vellumark::libp2p::Multiaddr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = Multiaddr::parse(text);
  if (!m) return 0;
  auto again = Multiaddr::parse(m->to_string());
  if (!again || *again != *m) std::abort();
  auto from_bytes = Multiaddr::from_bytes(m->to_bytes());
  if (!from_bytes || *from_bytes != *m) std::abort();
  if (std::hash<Multiaddr>{}(*again) != std::hash<Multiaddr>{}(*m)) std::abort();
  return 0;
}
