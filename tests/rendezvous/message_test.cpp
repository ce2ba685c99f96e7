#include "libp2p/rendezvous/message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellumark::libp2p::rendezvous {
namespace {

struct ResponseCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  bool ok;
  ResponseStatus status;
  std::uint64_t ttl;
  std::string text;
};

TEST(RendezvousCodec, RegisterResponses) {
  const std::vector<ResponseCase> cases = {
      // type REGISTER_RESPONSE, registerResponse {ttl 7200}: status OK left out, as js sends it.
      {"ok without status", {0x08, 0x01, 0x1a, 0x03, 0x18, 0xa0, 0x38}, true, ResponseStatus::Ok, 7200, ""},
      // Explicit status OK and ttl 9.
      {"ok explicit", {0x08, 0x01, 0x1a, 0x04, 0x08, 0x00, 0x18, 0x09}, true, ResponseStatus::Ok, 9, ""},
      // Empty registerResponse: every field default.
      {"empty response", {0x08, 0x01, 0x1a, 0x00}, true, ResponseStatus::Ok, 0, ""},
      // Type left out but a registerResponse present.
      {"type omitted", {0x1a, 0x02, 0x18, 0x05}, true, ResponseStatus::Ok, 5, ""},
      // E_NOT_AUTHORIZED (200) with a text "no".
      {"refused", {0x08, 0x01, 0x1a, 0x07, 0x08, 0xc8, 0x01, 0x12, 0x02, 'n', 'o'}, true, ResponseStatus::NotAuthorized, 0, "no"},
      // A REGISTER (type absent, no response) is not an answer.
      {"register instead", {0x12, 0x02, 0x0a, 0x00}, false, ResponseStatus::Ok, 0, ""},
      // DISCOVER_RESPONSE.
      {"wrong type", {0x08, 0x04}, false, ResponseStatus::Ok, 0, ""},
      // Truncated.
      {"truncated", {0x08, 0x01, 0x1a, 0x05, 0x18}, false, ResponseStatus::Ok, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = decode_register_response(c.bytes);
    ASSERT_EQ(bool(r), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->ttl, c.ttl) << c.name;
    EXPECT_EQ(r->status_text, c.text) << c.name;
  }
}

TEST(RendezvousCodec, RegisterRequestLayout) {
  auto m = make_register("workers", {0xde, 0xad}, 7200);
  auto bytes = protobuf::encode(m);
  // type REGISTER (written, 0), register { ns "workers", signedPeerRecord de ad, ttl 7200 }.
  std::vector<std::uint8_t> expect{0x08, 0x00, 0x12, 0x10, 0x0a, 0x07, 'w', 'o', 'r', 'k', 'e', 'r', 's',
                                   0x12, 0x02, 0xde, 0xad, 0x18, 0xa0, 0x38};
  EXPECT_EQ(bytes, expect);
  auto back = protobuf::decode<RendezvousMessage>(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->register_->ns, "workers");
  EXPECT_EQ(back->register_->ttl, 7200u);
}

TEST(RendezvousCodec, StatusTexts) {
  EXPECT_EQ(status_text(ResponseStatus::Unavailable), "E_UNAVAILABLE");
  EXPECT_EQ(status_text(static_cast<ResponseStatus>(999)), "status 999");
}

}  // namespace
}  // namespace vellumark::libp2p::rendezvous
