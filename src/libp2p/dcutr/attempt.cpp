/*
 * Drives both sides of the exchange as state machines: the caller passes in received bytes and
 * clock readings and gets back the bytes to send, the delay or the addresses to dial. The
 * initiator goes through start and then on_message, the responder through on_connect and then
 * on_sync, and a message that arrives out of that order fails the attempt. Attempts stands apart
 * from both: it counts tries and collects their errors for the final report.
 */
#include "libp2p/dcutr/attempt.hpp"

#include "libp2p/dcutr/message.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vellumark::libp2p::dcutr {

namespace {

Result<Message> expect(std::span<const std::uint8_t> bytes, MessageType type) {
  auto m = decode(bytes);
  if (!m) return m.error();
  if (m->type != type) {
    return make_error(fmt::format("expected {}, got {}", protobuf_enum_name(type), protobuf_enum_name(m->type)));
  }
  return m;
}

}  // namespace

InitiatorAttempt::InitiatorAttempt(PeerId peer, std::vector<Multiaddr> local, AddressPolicy policy,
                                   Clock::duration max_dial_delay)
    : peer_(std::move(peer)), local_(std::move(local)), policy_(policy), max_dial_delay_(max_dial_delay) {}

std::vector<std::uint8_t> InitiatorAttempt::start(Clock::time_point now) {
  sent_at_ = now;
  state_ = State::AwaitingConnect;
  return encode_connect(local_);
}

Result<InitiatorAttempt::Sync> InitiatorAttempt::on_message(std::span<const std::uint8_t> bytes,
                                                            Clock::time_point now) {
  if (state_ != State::AwaitingConnect) {
    state_ = State::Failed;
    return make_error("unexpected message");
  }
  // Failed is set up front so that each early return below leaves the attempt failed; Synced
  // replaces it once a usable address is in hand.
  state_ = State::Failed;
  auto m = expect(bytes, MessageType::Connect);
  if (!m) return m.error();
  Sync out;
  out.peer_addrs = direct_candidates(m->addrs, peer_, policy_);
  if (out.peer_addrs.empty()) return make_error("the peer offered no address to dial");
  out.rtt = std::max(Clock::duration::zero(), now - sent_at_);
  // With a round trip of 80 ms the wait is 40 ms, roughly the time the SYNC travels, so both sides
  // dial at about the same moment. With 14 s and a cap of 5 s, the cap replaces the 7 s.
  out.dial_delay = std::min(out.rtt / 2, max_dial_delay_);
  out.message = encode_sync();
  state_ = State::Synced;
  return out;
}

Result<std::vector<std::uint8_t>> ResponderAttempt::on_connect(std::span<const std::uint8_t> bytes,
                                                               const std::vector<Multiaddr>& local) {
  if (state_ != State::AwaitingConnect) {
    state_ = State::Failed;
    return make_error("unexpected CONNECT");
  }
  state_ = State::Failed;
  auto m = expect(bytes, MessageType::Connect);
  if (!m) return m.error();
  peer_addrs_ = direct_candidates(m->addrs, peer_, policy_);
  if (peer_addrs_.empty()) return make_error("the peer offered no address to dial");
  state_ = State::AwaitingSync;
  return encode_connect(local);
}

Result<std::vector<Multiaddr>> ResponderAttempt::on_sync(std::span<const std::uint8_t> bytes) {
  if (state_ != State::AwaitingSync) {
    state_ = State::Failed;
    return make_error("unexpected SYNC");
  }
  state_ = State::Failed;
  auto m = expect(bytes, MessageType::Sync);
  if (!m) return m.error();
  state_ = State::Dialing;
  return peer_addrs_;
}

// With max_ at 3, a retryable failure after the first or second begin returns true; after the
// third, started_ equals max_ and the answer is false.
bool Attempts::failed(std::string error, bool retryable) {
  errors_.push_back(std::move(error));
  return retryable && started_ < max_;
}

std::string Attempts::error_text() const {
  std::string out;
  for (std::size_t i = 0; i < errors_.size(); ++i) {
    if (!out.empty()) out += "; ";
    out += fmt::format("attempt {}: {}", i + 1, errors_[i]);
  }
  return out;
}

}  // namespace vellumark::libp2p::dcutr
