// Feeds arbitrary handshake messages to both sides of Noise XX. The first byte picks the side
// and how far an honest exchange runs before the fuzzed message arrives. Modes 4 and 5 let a
// peer with honest cryptography send the fuzzed bytes as its libp2p identity payload.
#include "libp2p/noise/handshake_state.hpp"
#include "libp2p/noise/libp2p_handshake.hpp"

#include <cstdlib>

using namespace vellumark::libp2p::noise;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0] % 6;
  std::span<const std::uint8_t> message(data + 1, size - 1);

  static const DhKeyPair init_static = DhKeyPair::from_private(Key32{1});
  static const DhKeyPair resp_static = DhKeyPair::from_private(Key32{2});
  static const DhKeyPair init_eph = DhKeyPair::from_private(Key32{3});
  static const DhKeyPair resp_eph = DhKeyPair::from_private(Key32{4});
  HandshakeState init(Role::Initiator, init_static, {}, init_eph);
  HandshakeState resp(Role::Responder, resp_static, {}, resp_eph);

  if (mode >= 4) {
    static const auto identity = vellumark::Ed25519KeyPair::from_seed(std::array<std::uint8_t, 32>{5});
    const Role our_role = mode == 4 ? Role::Initiator : Role::Responder;
    Libp2pHandshake ours(our_role, identity);
    HandshakeState theirs(mode == 4 ? Role::Responder : Role::Initiator, resp_static, {});
    while (!ours.is_complete()) {
      if (ours.is_my_turn()) {
        auto m = ours.write_message();
        if (!m || !theirs.read_message(*m)) std::abort();
      } else {
        const bool first = !theirs.remote_static() && our_role == Role::Responder;
        auto m = theirs.write_message(first ? std::span<const std::uint8_t>{} : message);
        if (!m) std::abort();
        if (!ours.read_message(*m)) return 0;
      }
    }
    if (!ours.finish()) std::abort();
    return 0;
  }

  // 0: responder reads message 1; 1: initiator reads message 2;
  // 2: responder reads message 3; 3: initiator reads a transport message after completion.
  if (mode == 0) {
    (void)resp.read_message(message);
    return 0;
  }
  auto m1 = init.write_message({});
  if (!m1 || !resp.read_message(*m1)) std::abort();
  if (mode == 1) {
    (void)init.read_message(message);
    return 0;
  }
  auto m2 = resp.write_message({});
  if (!m2 || !init.read_message(*m2)) std::abort();
  if (mode == 2) {
    if (auto p = resp.read_message(message); p && !resp.remote_static()) std::abort();
    return 0;
  }
  auto m3 = init.write_message({});
  if (!m3 || !resp.read_message(*m3)) std::abort();
  auto ciphers = init.split();
  (void)ciphers.receive.decrypt_with_ad({}, message);
  return 0;
}
