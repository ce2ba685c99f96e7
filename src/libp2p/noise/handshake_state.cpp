/*
 * Runs one side of the Noise XX exchange, turning payloads into handshake messages and back. step_
 * counts the messages done and selects what the next one holds. write_message and read_message
 * mirror each other, feeding the same keys, ciphertexts and DH results into symmetric_ in the same
 * order, so both sides derive the same keys and any difference surfaces as a failed decryption.
 */
#include "libp2p/noise/handshake_state.hpp"

#include <sodium.h>

#include <cstring>

namespace vellumark::libp2p::noise {

namespace {
constexpr std::size_t kEncryptedKeyLen = kDhLen + kTagLen;

void append(Bytes& out, std::span<const std::uint8_t> data) { out.insert(out.end(), data.begin(), data.end()); }

// Copies exactly 32 bytes without a length check, so the caller must pass at least that many.
Key32 to_key(std::span<const std::uint8_t> data) {
  Key32 k;
  std::memcpy(k.data(), data.data(), k.size());
  return k;
}
}  // namespace

HandshakeState::HandshakeState(Role role, const DhKeyPair& static_key, std::span<const std::uint8_t> prologue,
                               std::optional<DhKeyPair> fixed_ephemeral)
    : role_(role), symmetric_(kProtocolName), s_(static_key), fixed_e_(std::move(fixed_ephemeral)) {
  symmetric_.mix_hash(prologue);
}

// Steps 0 and 2 are the initiator's, step 1 the responder's. For a responder at step 1 both sides
// of the comparison are false, so it is its turn.
bool HandshakeState::is_my_turn() const {
  if (is_complete()) return false;
  const bool initiator_writes = step_ % 2 == 0;
  return (role_ == Role::Initiator) == initiator_writes;
}

Result<void> HandshakeState::mix_dh(const Key32& local_private, const Key32& remote_public) {
  auto shared = dh(local_private, remote_public);
  if (!shared) return shared.error();
  symmetric_.mix_key(*shared);
  sodium_memzero(shared->data(), shared->size());
  return {};
}

Result<Bytes> HandshakeState::write_message(std::span<const std::uint8_t> payload) {
  if (failed_) return make_error("noise handshake already failed");
  if (!is_my_turn()) return make_error("not our turn to write a handshake message");
  failed_ = true;  // cleared on success; a half-done step leaves the state unusable
  Bytes out;
  if (step_ == 0 || step_ == 1) {
    e_ = fixed_e_ ? *fixed_e_ : DhKeyPair::generate();
    append(out, e_->public_key);
    symmetric_.mix_hash(e_->public_key);
  }
  // Only the responder writes step 1. ee must come first, as it yields the key that encrypts our
  // static key; es then changes the key for the payload.
  if (step_ == 1) {
    if (auto r = mix_dh(e_->private_key, *re_); !r) return r.error();  // ee
    auto enc_s = symmetric_.encrypt_and_hash(s_.public_key);            // s
    if (!enc_s) return enc_s.error();
    append(out, *enc_s);
    if (auto r = mix_dh(s_.private_key, *re_); !r) return r.error();  // es
  }
  if (step_ == 2) {
    auto enc_s = symmetric_.encrypt_and_hash(s_.public_key);  // s
    if (!enc_s) return enc_s.error();
    append(out, *enc_s);
    if (auto r = mix_dh(s_.private_key, *re_); !r) return r.error();  // se
  }
  // Message 1 has no key yet, so its payload goes out in the clear. With an empty payload message
  // 2 is 32 + 48 + 16 = 96 bytes.
  auto enc_payload = symmetric_.encrypt_and_hash(payload);
  if (!enc_payload) return enc_payload.error();
  append(out, *enc_payload);
  if (out.size() > kMaxMessageLen) return make_error("noise handshake message too long");
  ++step_;
  failed_ = false;
  return out;
}

Result<Bytes> HandshakeState::read_message(std::span<const std::uint8_t> message) {
  if (failed_) return make_error("noise handshake already failed");
  if (is_complete() || is_my_turn()) return make_error("unexpected noise handshake message");
  if (message.size() > kMaxMessageLen) return make_error("noise handshake message too long");
  // The checks above leave the state usable, but from here on an error, even a short message, ends
  // the handshake for good.
  failed_ = true;
  std::size_t pos = 0;
  auto take = [&](std::size_t n) -> std::span<const std::uint8_t> {
    auto s = message.subspan(pos, n);
    pos += n;
    return s;
  };
  // The keys take 32, 80 or 48 bytes by step. Checking this first keeps take() inside the message,
  // since subspan checks no bounds.
  std::size_t needed = (step_ == 0) ? kDhLen : (step_ == 1) ? kDhLen + kEncryptedKeyLen : kEncryptedKeyLen;
  if (message.size() < needed) return make_error("noise handshake message too short");
  if (step_ == 0 || step_ == 1) {
    re_ = to_key(take(kDhLen));
    symmetric_.mix_hash(*re_);
  }
  if (step_ == 1) {
    if (auto r = mix_dh(e_->private_key, *re_); !r) return r.error();  // ee
    auto s = symmetric_.decrypt_and_hash(take(kEncryptedKeyLen));        // s
    if (!s) return s.error().context("decrypt remote static key");
    rs_ = to_key(*s);
    if (auto r = mix_dh(e_->private_key, *rs_); !r) return r.error();  // es
  }
  if (step_ == 2) {
    auto s = symmetric_.decrypt_and_hash(take(kEncryptedKeyLen));  // s
    if (!s) return s.error().context("decrypt remote static key");
    rs_ = to_key(*s);
    if (auto r = mix_dh(e_->private_key, *rs_); !r) return r.error();  // se
  }
  auto payload = symmetric_.decrypt_and_hash(message.subspan(pos));
  if (!payload) return payload.error().context("decrypt handshake payload");
  ++step_;
  failed_ = false;
  return payload;
}

// c1 carries initiator to responder traffic and c2 the reverse, so the responder swaps them.
// Completion is not checked here; the caller must do that.
TransportCiphers HandshakeState::split() const {
  auto [c1, c2] = symmetric_.split();
  if (role_ == Role::Initiator) return {c1, c2};
  return {c2, c1};
}

}  // namespace vellumark::libp2p::noise
