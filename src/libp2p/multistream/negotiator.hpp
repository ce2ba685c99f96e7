// multistream-select 1.0 as sans-I/O state machines: feed received bytes with receive(),
// send what take_output() returns, stop when outcome() is no longer Pending. Bytes that
// arrive after the agreement belong to the agreed protocol: take_leftover() hands them back.
#pragma once

#include "common/error.hpp"
#include "libp2p/multistream/message.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vellumark::libp2p::multistream {

struct Limits {
  std::size_t max_message_length = 1024;  // one message, '\n' included
  std::size_t max_proposals = 32;         // refused proposals (and ls requests) a listener accepts
};

enum class Outcome { Pending, Agreed, Failed };

class Negotiator {
 public:
  Outcome outcome() const { return outcome_; }
  // The agreed protocol (valid once Agreed).
  const std::string& protocol() const { return protocol_; }
  // Why the negotiation failed (valid once Failed); a dialer whose every proposal was refused
  // fails with ErrorKind::ProtocolNotSupported.
  const Error& error() const { return error_; }

  // Bytes to send now; empty when there is nothing to send.
  std::vector<std::uint8_t> take_output() { return std::exchange(output_, {}); }
  // Bytes received past the end of the negotiation (valid once Agreed).
  std::vector<std::uint8_t> take_leftover();

  void receive(std::span<const std::uint8_t> bytes);

 protected:
  explicit Negotiator(Limits limits) : limits_(limits) {}
  // Handles one message; returns false when the negotiation is over.
  virtual void on_message(std::string_view text) = 0;

  void agree(std::string protocol);
  void fail(std::string why, ErrorKind kind = ErrorKind::Unspecified);

  Limits limits_;
  std::vector<std::uint8_t> output_;

 private:
  Outcome outcome_ = Outcome::Pending;
  std::string protocol_;
  Error error_;
  std::vector<std::uint8_t> input_;
};

// The side that opened the connection or stream: proposes its protocols in order.
class Dialer final : public Negotiator {
 public:
  // The first output holds the header and the first proposal, as one write.
  explicit Dialer(std::vector<std::string> protocols, Limits limits = {});

  // The protocol proposed now; the lazy driver assumes it when there is only one.
  const std::string& proposed() const { return protocols_[current_]; }
  std::size_t protocol_count() const { return protocols_.size(); }
  // True when the negotiation failed because the listener refused every proposal.
  bool refused() const { return refused_; }

 private:
  void on_message(std::string_view text) override;
  std::vector<std::string> protocols_;
  std::size_t current_ = 0;
  bool header_seen_ = false;
  bool refused_ = false;
};

struct ListenerOptions {
  Limits limits;
  bool answer_ls = true;  // answer "ls" with the supported protocols, or refuse it with "na"
};

// The side that accepted: answers proposals with an echo (agreed) or "na".
class Listener final : public Negotiator {
 public:
  explicit Listener(std::vector<std::string> supported, ListenerOptions options = {});

 private:
  void on_message(std::string_view text) override;
  std::vector<std::string> supported_;
  bool answer_ls_;
  bool header_seen_ = false;
  std::size_t refused_ = 0;
};

// True when `name` can be sent as a protocol id within the limits.
bool valid_protocol_name(std::string_view name, const Limits& limits);

}  // namespace vellumark::libp2p::multistream
