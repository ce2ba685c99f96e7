/*
 * Renders an Envelope payload as debug text through the first entry of Envelope's field table.
 */
#include "common/messages/messages.hpp"

namespace vellumark::messages {

std::string debug_payload(const Envelope::Payload& payload) {
  std::string out;
  protobuf::debug_oneof(out, std::get<0>(protobuf::descriptor_of<Envelope>.fields), payload);
  return out;
}

}  // namespace vellumark::messages
