// The gossipsub RPC as it travels on the wire (pubsub rpc.proto with the v1.1 control
// extensions), declared for the protobuf layer, and the uvarint-length-prefixed framing.
#pragma once

#include "common/error.hpp"
#include "common/protobuf/message.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vellumark::libp2p::gossipsub {

using Bytes = std::vector<std::uint8_t>;

// Largest RPC frame (without its length prefix) we send or accept.
inline constexpr std::size_t kMaxFrameSize = 65536;

struct SubOpts {
  std::optional<bool> subscribe;
  std::optional<std::string> topic_id;
};

struct Message {
  std::optional<Bytes> from;
  std::optional<Bytes> data;
  std::optional<Bytes> seqno;
  std::optional<std::string> topic;
  std::optional<Bytes> signature;
  std::optional<Bytes> key;
};

struct ControlIHave {
  std::optional<std::string> topic_id;
  std::vector<Bytes> message_ids;
};

struct ControlIWant {
  std::vector<Bytes> message_ids;
};

struct ControlGraft {
  std::optional<std::string> topic_id;
};

struct PeerInfo {
  std::optional<Bytes> peer_id;
  std::optional<Bytes> signed_peer_record;
};

struct ControlPrune {
  std::optional<std::string> topic_id;
  std::vector<PeerInfo> peers;
  std::optional<std::uint64_t> backoff;  // seconds
};

struct ControlMessage {
  std::vector<ControlIHave> ihave;
  std::vector<ControlIWant> iwant;
  std::vector<ControlGraft> graft;
  std::vector<ControlPrune> prune;

  bool empty() const { return ihave.empty() && iwant.empty() && graft.empty() && prune.empty(); }
};

struct Rpc {
  std::vector<SubOpts> subscriptions;
  std::vector<Message> publish;
  std::optional<ControlMessage> control;

  bool empty() const { return subscriptions.empty() && publish.empty() && (!control || control->empty()); }
};

constexpr auto protobuf_descriptor(std::type_identity<SubOpts>) {
  using namespace protobuf;
  return message<SubOpts>("SubOpts", field(1, "subscribe", &SubOpts::subscribe),
                          field(2, "topic_id", &SubOpts::topic_id));
}

constexpr auto protobuf_descriptor(std::type_identity<Message>) {
  using namespace protobuf;
  return message<Message>("Message", field(1, "from", &Message::from), field(2, "data", &Message::data),
                          field(3, "seqno", &Message::seqno), field(4, "topic", &Message::topic),
                          field(5, "signature", &Message::signature), field(6, "key", &Message::key));
}

constexpr auto protobuf_descriptor(std::type_identity<ControlIHave>) {
  using namespace protobuf;
  return message<ControlIHave>("ControlIHave", field(1, "topic_id", &ControlIHave::topic_id),
                               field(2, "message_ids", &ControlIHave::message_ids));
}

constexpr auto protobuf_descriptor(std::type_identity<ControlIWant>) {
  using namespace protobuf;
  return message<ControlIWant>("ControlIWant", field(1, "message_ids", &ControlIWant::message_ids));
}

constexpr auto protobuf_descriptor(std::type_identity<ControlGraft>) {
  using namespace protobuf;
  return message<ControlGraft>("ControlGraft", field(1, "topic_id", &ControlGraft::topic_id));
}

constexpr auto protobuf_descriptor(std::type_identity<PeerInfo>) {
  using namespace protobuf;
  return message<PeerInfo>("PeerInfo", field(1, "peer_id", &PeerInfo::peer_id),
                           field(2, "signed_peer_record", &PeerInfo::signed_peer_record));
}

constexpr auto protobuf_descriptor(std::type_identity<ControlPrune>) {
  using namespace protobuf;
  return message<ControlPrune>("ControlPrune", field(1, "topic_id", &ControlPrune::topic_id),
                               field(2, "peers", &ControlPrune::peers), field(3, "backoff", &ControlPrune::backoff));
}

constexpr auto protobuf_descriptor(std::type_identity<ControlMessage>) {
  using namespace protobuf;
  return message<ControlMessage>("ControlMessage", field(1, "ihave", &ControlMessage::ihave),
                                 field(2, "iwant", &ControlMessage::iwant), field(3, "graft", &ControlMessage::graft),
                                 field(4, "prune", &ControlMessage::prune));
}

constexpr auto protobuf_descriptor(std::type_identity<Rpc>) {
  using namespace protobuf;
  return message<Rpc>("RPC", field(1, "subscriptions", &Rpc::subscriptions), field(2, "publish", &Rpc::publish),
                      field(3, "control", &Rpc::control));
}

// The RPC with its uvarint length prefix, ready for the stream.
Bytes encode_frame(const Rpc& rpc);

// Splits a byte stream into RPC frames. The length prefix is checked before anything of the
// body is buffered, so an oversized frame is refused without allocating it.
class FrameDecoder {
 public:
  explicit FrameDecoder(std::size_t max_frame = kMaxFrameSize) : max_frame_(max_frame) {}

  // Takes bytes up to the end of the current frame and returns how many it took; takes none
  // while a complete frame waits in next(). Fails (and stays failed) on a length prefix that
  // is malformed or larger than the limit.
  Result<std::size_t> consume(std::span<const std::uint8_t> bytes);
  // The completed frame body, if any; the decoder then starts on the next prefix.
  std::optional<Bytes> next();

  bool failed() const { return failed_; }

 private:
  std::size_t max_frame_;
  std::uint64_t prefix_value_ = 0;
  std::size_t prefix_bytes_ = 0;
  std::optional<std::size_t> body_length_;
  Bytes body_;
  bool ready_ = false;
  bool failed_ = false;
};

// Decodes one frame body; the error names the cause.
Result<Rpc> decode_rpc(std::span<const std::uint8_t> body);

}  // namespace vellumark::libp2p::gossipsub
