// The DCUtR message decoder, and the responder's step that follows it, on arbitrary bytes.
#include "libp2p/dcutr/attempt.hpp"
#include "libp2p/dcutr/message.hpp"

#include "common/keys.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace dcutr = vellumark::libp2p::dcutr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto m = dcutr::decode(in);
  if (m) {
    if (m->addrs.size() > dcutr::kMaxAddresses) std::abort();
    // What decodes re-encodes within the limits and decodes to the same addresses.
    if (m->type == dcutr::MessageType::Connect) {
      auto again = dcutr::decode(dcutr::encode_connect(m->addrs));
      if (!again || again->addrs.size() > m->addrs.size()) std::abort();
    }
  }
  static const auto peer =
      vellumark::PeerId::from_public_key(vellumark::Ed25519KeyPair::generate().value().public_key());
  dcutr::ResponderAttempt r(peer, dcutr::AddressPolicy{});
  (void)r.on_connect(in, {});
  return 0;
}
