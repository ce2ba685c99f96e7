// The libp2p Noise handshake payload (proto2):
//   message NoiseExtensions { repeated bytes webtransport_certhashes = 1; repeated string stream_muxers = 2; }
//   message NoiseHandshakePayload { optional bytes identity_key = 1; optional bytes identity_sig = 2;
//                                   optional NoiseExtensions extensions = 4; }
// Unknown fields are skipped when decoding.
#pragma once

#include "common/protobuf/message.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::libp2p::noise {

// Signed with the identity key, followed by the Noise static public key.
inline constexpr std::string_view kStaticKeySignaturePrefix = "noise-libp2p-static-key:";

struct NoiseExtensions {
  std::vector<std::vector<std::uint8_t>> webtransport_certhashes;
  std::vector<std::string> stream_muxers;
};
constexpr auto protobuf_descriptor(std::type_identity<NoiseExtensions>) {
  using namespace protobuf;
  return message<NoiseExtensions>("NoiseExtensions",
                                  field(1, "webtransport_certhashes", &NoiseExtensions::webtransport_certhashes),
                                  field(2, "stream_muxers", &NoiseExtensions::stream_muxers));
}

struct NoiseHandshakePayload {
  std::optional<std::vector<std::uint8_t>> identity_key;
  std::optional<std::vector<std::uint8_t>> identity_sig;
  std::optional<NoiseExtensions> extensions;
};
constexpr auto protobuf_descriptor(std::type_identity<NoiseHandshakePayload>) {
  using namespace protobuf;
  return message<NoiseHandshakePayload>("NoiseHandshakePayload",
                                        field(1, "identity_key", &NoiseHandshakePayload::identity_key),
                                        field(2, "identity_sig", &NoiseHandshakePayload::identity_sig),
                                        field(4, "extensions", &NoiseHandshakePayload::extensions));
}

}  // namespace vellumark::libp2p::noise
