/*
 * Runs both sides of the protocol negotiation on byte buffers, without doing any I/O. The base
 * class collects received bytes, cuts them into messages and passes each to the on_message of the
 * dialer or listener, which queues replies in output_ and ends the exchange through agree or fail.
 * Once the outcome is set no further message is parsed, and what remains of the input after an
 * agreement is kept for the agreed protocol.
 */
#include "libp2p/multistream/negotiator.hpp"

#include "common/varint.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vellumark::libp2p::multistream {

bool valid_protocol_name(std::string_view name, const Limits& limits) {
  // The added 1 is the newline, so a limit of 1024 admits names of up to 1023 bytes. A newline
  // inside a name would clash with the message terminator.
  return !name.empty() && name.size() + 1 <= limits.max_message_length && name.find('\n') == std::string_view::npos;
}

std::vector<std::uint8_t> Negotiator::take_leftover() {
  if (outcome_ != Outcome::Agreed) return {};
  return std::exchange(input_, {});
}

void Negotiator::receive(std::span<const std::uint8_t> bytes) {
  if (outcome_ != Outcome::Pending) {
    if (outcome_ == Outcome::Agreed) input_.insert(input_.end(), bytes.begin(), bytes.end());
    return;
  }
  input_.insert(input_.end(), bytes.begin(), bytes.end());
  std::size_t pos = 0;
  // The outcome is tested again after each message, because bytes behind the agreeing message are
  // no longer negotiation messages and must not be parsed.
  while (outcome_ == Outcome::Pending) {
    auto m = parse_message(std::span(input_).subspan(pos), limits_.max_message_length);
    if (m.status == ParseStatus::NeedMore) break;
    if (m.status == ParseStatus::Invalid) {
      fail(fmt::format("multistream-select: {}", m.problem));
      break;
    }
    pos += m.consumed;
    on_message(m.text);
  }
  // Erased only after the loop, since m.text points into input_ while on_message uses it. What
  // stays is a partial message or, once agreed, the leftover.
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(pos));
  if (outcome_ == Outcome::Failed) input_.clear();
}

void Negotiator::agree(std::string protocol) {
  outcome_ = Outcome::Agreed;
  protocol_ = std::move(protocol);
}

void Negotiator::fail(std::string why, ErrorKind kind) {
  outcome_ = Outcome::Failed;
  error_ = make_error(std::move(why)).with_kind(kind);
}

Dialer::Dialer(std::vector<std::string> protocols, Limits limits)
    : Negotiator(limits), protocols_(std::move(protocols)) {
  if (protocols_.empty()) {
    // The empty entry keeps proposed(), which indexes protocols_, valid on a failed dialer.
    protocols_.emplace_back();
    fail("multistream-select: no protocol to propose");
    return;
  }
  for (const auto& p : protocols_) {
    if (!valid_protocol_name(p, limits_)) {
      fail(fmt::format("multistream-select: invalid protocol id \"{}\"", p));
      return;
    }
  }
  append_message(output_, kProtocolId);
  append_message(output_, protocols_[0]);
}

void Dialer::on_message(std::string_view text) {
  if (!header_seen_) {
    if (text != kProtocolId) return fail(fmt::format("multistream-select: unexpected header \"{}\"", text));
    // Nothing is sent in reply, as the constructor already queued this side's header together with
    // the first proposal.
    header_seen_ = true;
    return;
  }
  if (text == protocols_[current_]) return agree(protocols_[current_]);
  if (text == kNotAvailable) {
    if (++current_ == protocols_.size()) {
      // Steps back to the last proposal so that proposed() stays in range after the failure.
      --current_;
      refused_ = true;
      std::string list;
      for (const auto& p : protocols_) list += (list.empty() ? "" : ", ") + p;
      return fail(fmt::format("multistream-select: remote supports none of {}", list), ErrorKind::ProtocolNotSupported);
    }
    append_message(output_, protocols_[current_]);
    return;
  }
  fail(fmt::format("multistream-select: unexpected answer \"{}\" to \"{}\"", text, protocols_[current_]));
}

Listener::Listener(std::vector<std::string> supported, ListenerOptions options)
    : Negotiator(options.limits), supported_(std::move(supported)), answer_ls_(options.answer_ls) {}

void Listener::on_message(std::string_view text) {
  if (!header_seen_) {
    if (text != kProtocolId) return fail(fmt::format("multistream-select: unexpected header \"{}\"", text));
    header_seen_ = true;
    append_message(output_, kProtocolId);
    return;
  }
  // "ls" and "na" are control words, so they are never agreed on, even when the supported list
  // contains them.
  if (text != kList && text != kNotAvailable && std::find(supported_.begin(), supported_.end(), text) != supported_.end()) {
    append_message(output_, text);
    return agree(std::string(text));
  }
  // With a limit of 32, the 32nd refused proposal is still answered and the 33rd fails the
  // negotiation. An "ls" request counts as well.
  if (++refused_ > limits_.max_proposals) return fail("multistream-select: too many proposals");
  if (text == kList && answer_ls_) {
    // One message whose body is the protocols, each a message of its own, then the '\n'.
    std::vector<std::uint8_t> body;
    for (const auto& p : supported_) append_message(body, p);
    // For the single protocol "/a" the body is 03 2f 61 0a, 4 bytes, so the outer length is 5 with
    // the final newline.
    varint::append(output_, body.size() + 1);
    output_.insert(output_.end(), body.begin(), body.end());
    output_.push_back('\n');
    return;
  }
  append_message(output_, kNotAvailable);
}

}  // namespace vellumark::libp2p::multistream
