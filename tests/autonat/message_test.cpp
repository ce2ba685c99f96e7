// The AutoNAT codec against libprotobuf compiled from the published .proto, and the rules for
// what a request or response must contain.
#include "libp2p/autonat/message.hpp"

#include "autonat_reference.pb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellumark::libp2p::autonat {
namespace {

using Ref = vktest::autonat::Message;

PeerId test_peer() {
  return PeerId::from_string("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA").value();
}

Multiaddr ma(const char* s) { return Multiaddr::parse(s).value(); }

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }
std::string string_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

TEST(AutonatCodec, RequestReadsAsTheReferenceMessage) {
  DialRequest req{test_peer(), {ma("/ip4/1.2.3.4/tcp/4001"), ma("/ip6/2001:4860::1/tcp/4001/ws")}};
  Ref ref;
  ASSERT_TRUE(ref.ParseFromString(string_of(encode_request(req))));
  EXPECT_TRUE(ref.has_type());  // written although it is the default: some servers insist
  EXPECT_EQ(ref.type(), Ref::DIAL);
  ASSERT_TRUE(ref.dial().has_peer());
  EXPECT_EQ(ref.dial().peer().id(), string_of(test_peer().to_bytes()));
  ASSERT_EQ(ref.dial().peer().addrs_size(), 2);
  EXPECT_EQ(ref.dial().peer().addrs(1), string_of(req.addrs[1].to_bytes()));
  EXPECT_FALSE(ref.has_dialresponse());
}

TEST(AutonatCodec, ResponsesRoundTripThroughTheReference) {
  const std::vector<DialResponse> cases = {
      {ResponseStatus::Ok, "", ma("/ip4/1.2.3.4/tcp/4001")},
      {ResponseStatus::DialError, "dial failed", std::nullopt},
      {ResponseStatus::DialRefused, "no dialable addresses", std::nullopt},
      {ResponseStatus::BadRequest, "peer id mismatch", std::nullopt},
      {ResponseStatus::InternalError, "", std::nullopt},
  };
  for (const auto& c : cases) {
    Ref ref;
    ASSERT_TRUE(ref.ParseFromString(string_of(encode_response(c))));
    EXPECT_EQ(ref.type(), Ref::DIAL_RESPONSE);
    EXPECT_EQ(static_cast<int>(ref.dialresponse().status()), static_cast<int>(c.status));
    EXPECT_EQ(ref.dialresponse().has_statustext(), !c.status_text.empty());
    auto back = decode_response(bytes_of(ref.SerializeAsString()));
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(back->status, c.status);
    EXPECT_EQ(back->status_text, c.status_text);
    EXPECT_EQ(back->addr, c.addr);
  }
}

// Requests as other implementations may write them.
TEST(AutonatCodec, RequestsFromOtherWriters) {
  struct Case {
    const char* name;
    std::function<void(Ref&)> fill;
    bool ok;
    std::size_t addrs;
  };
  const std::string id = string_of(test_peer().to_bytes());
  const std::string good_addr = string_of(ma("/ip4/1.2.3.4/tcp/1").to_bytes());
  const std::vector<Case> cases = {
      {"typed", [&](Ref& m) { m.set_type(Ref::DIAL); m.mutable_dial()->mutable_peer()->set_id(id); }, true, 0},
      // proto2 default: a writer that leaves the zero type out still sends a DIAL.
      {"type left out", [&](Ref& m) { m.mutable_dial()->mutable_peer()->set_id(id); }, true, 0},
      {"unparsable address skipped",
       [&](Ref& m) {
         auto* p = m.mutable_dial()->mutable_peer();
         p->set_id(id);
         p->add_addrs("\xff\xff\xff");
         p->add_addrs(good_addr);
       },
       true, 1},
      {"no dial", [&](Ref& m) { m.set_type(Ref::DIAL); }, false, 0},
      {"no peer", [&](Ref& m) { m.mutable_dial(); }, false, 0},
      {"no id", [&](Ref& m) { m.mutable_dial()->mutable_peer()->add_addrs(good_addr); }, false, 0},
      {"bad id", [&](Ref& m) { m.mutable_dial()->mutable_peer()->set_id("abc"); }, false, 0},
      {"response instead",
       [&](Ref& m) {
         m.set_type(Ref::DIAL_RESPONSE);
         m.mutable_dial()->mutable_peer()->set_id(id);
       },
       false, 0},
  };
  for (const auto& c : cases) {
    Ref m;
    c.fill(m);
    auto r = decode_request(bytes_of(m.SerializeAsString()));
    ASSERT_EQ(bool(r), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(r->peer, test_peer()) << c.name;
    EXPECT_EQ(r->addrs.size(), c.addrs) << c.name;
  }
}

TEST(AutonatCodec, ResponsesFromOtherWriters) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool ok;
    ResponseStatus status;
    bool has_addr;
  };
  const std::vector<Case> cases = {
      // type DIAL_RESPONSE, dialResponse {}: status OK left out.
      {"status left out", {0x08, 0x01, 0x1a, 0x00}, true, ResponseStatus::Ok, false},
      // dialResponse { status E_DIAL_REFUSED }, type left out.
      {"type left out", {0x1a, 0x02, 0x08, 0x65}, true, ResponseStatus::DialRefused, false},
      // dialResponse { status OK, addr <garbage> }: the address is dropped, not the answer.
      {"garbage address", {0x08, 0x01, 0x1a, 0x05, 0x08, 0x00, 0x1a, 0x01, 0xff}, true, ResponseStatus::Ok, false},
      // A status we do not know stays as its number.
      {"unknown status", {0x08, 0x01, 0x1a, 0x02, 0x08, 0x07}, true, static_cast<ResponseStatus>(7), false},
      {"DIAL instead", {0x08, 0x00, 0x12, 0x00}, false, ResponseStatus::Ok, false},
      {"typed without body", {0x08, 0x01}, false, ResponseStatus::Ok, false},
      {"empty", {}, false, ResponseStatus::Ok, false},
      {"truncated", {0x08, 0x01, 0x1a, 0x05, 0x08}, false, ResponseStatus::Ok, false},
  };
  for (const auto& c : cases) {
    auto r = decode_response(c.bytes);
    ASSERT_EQ(bool(r), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->addr.has_value(), c.has_addr) << c.name;
  }
  EXPECT_EQ(status_text(static_cast<ResponseStatus>(7)), "status 7");
  EXPECT_EQ(status_text(ResponseStatus::DialRefused), "E_DIAL_REFUSED");
}

}  // namespace
}  // namespace vellumark::libp2p::autonat
