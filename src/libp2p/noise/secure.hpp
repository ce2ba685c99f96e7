// Upgrades a raw stream to a Noise SecureChannel, as dialer (outbound) or listener (inbound).
//
//   auto ch = co_await noise::secure_outbound(std::move(tcp), node_key, expected_peer);
//   if (!ch) ... ch.error() ...;  (*ch)->remote_peer()
//
// The handshake is bounded by a timeout: when it expires the raw stream is closed and the
// upgrade fails. Any failure closes the raw stream.
#pragma once

#include "libp2p/noise/secure_channel.hpp"

#include <chrono>

namespace vellumark::libp2p::noise {

inline constexpr std::string_view kProtocolId = "/noise";

struct SecureOptions {
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
  // Muxer hints for early negotiation; none by default, so the muxer is chosen with
  // multistream-select afterwards.
  std::vector<std::string> stream_muxers;
};

using SecureChannelPtr = std::unique_ptr<SecureChannel>;

boost::asio::awaitable<Result<SecureChannelPtr>> secure_outbound(ByteStreamPtr inner, const Ed25519KeyPair& identity,
                                                                 std::optional<PeerId> expected_remote,
                                                                 SecureOptions options = {});

boost::asio::awaitable<Result<SecureChannelPtr>> secure_inbound(ByteStreamPtr inner, const Ed25519KeyPair& identity,
                                                                SecureOptions options = {});

}  // namespace vellumark::libp2p::noise
