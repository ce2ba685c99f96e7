// multistream-select state machines on byte sequences, without sockets.
#include "libp2p/multistream/negotiator.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vellumark::libp2p::multistream {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One message on the wire, written out by hand so the tests do not reuse the encoder.
std::string msg(std::string_view s) { return std::string(1, static_cast<char>(s.size() + 1)) + std::string(s) + "\n"; }

const std::string kHeader = msg("/multistream/1.0.0");

TEST(MultistreamMessage, HeaderMatchesTheWireForm) {
  Bytes out;
  append_message(out, "/multistream/1.0.0");
  EXPECT_EQ(text(out), "\x13/multistream/1.0.0\n");
  out.clear();
  append_message(out, "na");
  EXPECT_EQ(out, (Bytes{0x03, 'n', 'a', '\n'}));
  // A 200-byte message needs a two-byte length prefix.
  out.clear();
  append_message(out, std::string(199, 'x'));
  EXPECT_EQ(out[0], 0xC8);
  EXPECT_EQ(out[1], 0x01);
  EXPECT_EQ(out.size(), 202u);
}

TEST(MultistreamDialer, SendsHeaderAndProposalTogether) {
  Dialer d({"/noise"});
  EXPECT_EQ(text(d.take_output()), kHeader + msg("/noise"));
  EXPECT_TRUE(d.take_output().empty());
  EXPECT_EQ(d.outcome(), Outcome::Pending);
}

TEST(MultistreamDialer, AgreesAndKeepsBytesPastTheNegotiation) {
  Dialer d({"/noise"});
  d.take_output();
  d.receive(bytes(kHeader + msg("/noise") + std::string("\x00\x20payload", 9)));
  ASSERT_EQ(d.outcome(), Outcome::Agreed);
  EXPECT_EQ(d.protocol(), "/noise");
  EXPECT_EQ(d.take_leftover(), bytes(std::string("\x00\x20payload", 9)));
  // Later bytes are kept too, never lost.
  d.receive(bytes("more"));
  EXPECT_EQ(text(d.take_leftover()), "more");
}

TEST(MultistreamDialer, AcceptsInputOneByteAtATime) {
  Dialer d({"/yamux/1.0.0"});
  d.take_output();
  std::string in = kHeader + msg("/yamux/1.0.0") + "Z";
  for (char c : in) d.receive(bytes(std::string_view(&c, 1)));
  ASSERT_EQ(d.outcome(), Outcome::Agreed);
  EXPECT_EQ(text(d.take_leftover()), "Z");
}

TEST(MultistreamDialer, MovesToTheNextProtocolAfterNa) {
  Dialer d({"/a/2.0.0", "/a/1.0.0"});
  EXPECT_EQ(text(d.take_output()), kHeader + msg("/a/2.0.0"));
  d.receive(bytes(kHeader + msg("na")));
  EXPECT_EQ(d.outcome(), Outcome::Pending);
  EXPECT_EQ(text(d.take_output()), msg("/a/1.0.0"));
  d.receive(bytes(msg("/a/1.0.0")));
  ASSERT_EQ(d.outcome(), Outcome::Agreed);
  EXPECT_EQ(d.protocol(), "/a/1.0.0");
}

TEST(MultistreamDialer, FailsWhenEveryProposalIsRefused) {
  Dialer d({"/a", "/b"});
  d.take_output();
  d.receive(bytes(kHeader + msg("na") + msg("na")));
  ASSERT_EQ(d.outcome(), Outcome::Failed);
  EXPECT_TRUE(d.refused());
  EXPECT_EQ(d.error().kind(), vellumark::ErrorKind::ProtocolNotSupported);
  // The kind outlives the context callers wrap around the error.
  EXPECT_EQ(d.error().context("open stream").kind(), vellumark::ErrorKind::ProtocolNotSupported);
  EXPECT_EQ(d.error().message(), "multistream-select: remote supports none of /a, /b");
  EXPECT_TRUE(d.take_leftover().empty());
}

TEST(MultistreamDialer, RefusesUnusableProtocolLists) {
  EXPECT_EQ(Dialer({}).outcome(), Outcome::Failed);
  EXPECT_EQ(Dialer({""}).outcome(), Outcome::Failed);
  EXPECT_EQ(Dialer({"/a\n/b"}).outcome(), Outcome::Failed);
  EXPECT_EQ(Dialer({std::string(2000, 'x')}).outcome(), Outcome::Failed);
}

struct BadInput {
  const char* name;
  std::string input;
};

class MultistreamDialerRejects : public ::testing::TestWithParam<BadInput> {};

TEST_P(MultistreamDialerRejects, MalformedAnswers) {
  Dialer d({"/noise"});
  d.take_output();
  d.receive(bytes(GetParam().input));
  EXPECT_EQ(d.outcome(), Outcome::Failed) << GetParam().name;
  EXPECT_FALSE(d.refused());
  EXPECT_EQ(d.error().kind(), vellumark::ErrorKind::Unspecified) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MultistreamDialerRejects,
    ::testing::Values(BadInput{"wrong header", msg("/multistream/2.0.0")},
                      BadInput{"no header", msg("/noise")},
                      BadInput{"other protocol echoed", kHeader + msg("/tls/1.0.0")},
                      BadInput{"empty message", std::string("\x00", 1)},
                      BadInput{"missing newline", "\x03nax"},
                      BadInput{"length over the cap", "\xd0\x0f"},  // 2000
                      BadInput{"non-minimal length", std::string("\x83\x00", 2)},
                      BadInput{"length prefix longer than nine bytes", std::string(9, '\xff') + "\x01"}),
    [](const auto& info) {
      std::string n;
      for (char c : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return n;
    });

TEST(MultistreamDialer, WaitsForTheRestOfALongLengthPrefix) {
  Dialer d({"/noise"});
  d.take_output();
  d.receive(Bytes{0x80});  // an incomplete uvarint is not an error yet
  EXPECT_EQ(d.outcome(), Outcome::Pending);
}

TEST(MultistreamListener, AnswersHeaderAndEchoInOneWrite) {
  Listener l({"/noise", "/tls/1.0.0"});
  l.receive(bytes(kHeader + msg("/noise") + "early"));
  ASSERT_EQ(l.outcome(), Outcome::Agreed);
  EXPECT_EQ(l.protocol(), "/noise");
  EXPECT_EQ(text(l.take_output()), kHeader + msg("/noise"));
  EXPECT_EQ(text(l.take_leftover()), "early");
}

TEST(MultistreamListener, RefusesUnknownThenAcceptsKnown) {
  Listener l({"/b"});
  l.receive(bytes(kHeader + msg("/a")));
  EXPECT_EQ(l.outcome(), Outcome::Pending);
  EXPECT_EQ(text(l.take_output()), kHeader + msg("na"));
  l.receive(bytes(msg("/b")));
  EXPECT_EQ(l.outcome(), Outcome::Agreed);
  EXPECT_EQ(text(l.take_output()), msg("/b"));
}

TEST(MultistreamListener, NeverAgreesOnReservedWords) {
  Listener l({"na", "ls", "/x"});
  ListenerOptions no_ls;
  no_ls.answer_ls = false;
  Listener refusing({"na", "ls"}, no_ls);
  l.receive(bytes(kHeader + msg("na")));
  refusing.receive(bytes(kHeader + msg("ls")));
  EXPECT_EQ(l.outcome(), Outcome::Pending);
  EXPECT_EQ(text(l.take_output()), kHeader + msg("na"));
  EXPECT_EQ(refusing.outcome(), Outcome::Pending);
  EXPECT_EQ(text(refusing.take_output()), kHeader + msg("na"));
}

TEST(MultistreamListener, ListsProtocolsOnLs) {
  Listener l({"/ipfs/kad/1.0.0", "/ipfs/id/1.0.0"});
  l.receive(bytes(kHeader + msg("ls")));
  std::string body = msg("/ipfs/kad/1.0.0") + msg("/ipfs/id/1.0.0") + "\n";
  EXPECT_EQ(text(l.take_output()), kHeader + std::string(1, static_cast<char>(body.size())) + body);
  EXPECT_EQ(l.outcome(), Outcome::Pending);
}

TEST(MultistreamListener, GivesUpAfterTooManyProposals) {
  ListenerOptions opts;
  opts.limits.max_proposals = 3;
  Listener l({"/z"}, opts);
  l.receive(bytes(kHeader + msg("/a") + msg("ls") + msg("/c")));
  EXPECT_EQ(l.outcome(), Outcome::Pending);
  l.receive(bytes(msg("/d")));
  ASSERT_EQ(l.outcome(), Outcome::Failed);
  EXPECT_NE(l.error().message().find("too many proposals"), std::string::npos);
}

TEST(MultistreamListener, RejectsOversizedAndHeaderlessInput) {
  ListenerOptions opts;
  opts.limits.max_message_length = 16;
  Listener small({"/a"}, opts);
  small.receive(bytes(kHeader));  // the header itself (19 bytes) is over this cap
  EXPECT_EQ(small.outcome(), Outcome::Failed);

  Listener l({"/a"});
  l.receive(bytes(msg("/a")));
  EXPECT_EQ(l.outcome(), Outcome::Failed);
  EXPECT_TRUE(l.take_output().empty());
}

struct Pairing {
  std::vector<std::string> dialer;
  std::vector<std::string> listener;
  std::optional<std::string> agreed;
};

class MultistreamPair : public ::testing::TestWithParam<Pairing> {};

// A dialer and a listener talking to each other through their byte outputs.
TEST_P(MultistreamPair, ReachesTheSameResultOnBothSides) {
  const auto& p = GetParam();
  Dialer d(p.dialer);
  Listener l(p.listener);
  for (int round = 0; round < 20 && d.outcome() == Outcome::Pending; ++round) {
    l.receive(d.take_output());
    d.receive(l.take_output());
  }
  if (p.agreed) {
    ASSERT_EQ(d.outcome(), Outcome::Agreed) << d.error().message();
    ASSERT_EQ(l.outcome(), Outcome::Agreed) << l.error().message();
    EXPECT_EQ(d.protocol(), *p.agreed);
    EXPECT_EQ(l.protocol(), *p.agreed);
    EXPECT_TRUE(d.take_leftover().empty());
    EXPECT_TRUE(l.take_leftover().empty());
  } else {
    EXPECT_EQ(d.outcome(), Outcome::Failed);
    EXPECT_TRUE(d.refused());
    EXPECT_EQ(l.outcome(), Outcome::Pending);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MultistreamPair,
                         ::testing::Values(Pairing{{"/noise"}, {"/noise"}, "/noise"},
                                           Pairing{{"/yamux/2.0.0", "/yamux/1.0.0"}, {"/mplex/6.7.0", "/yamux/1.0.0"}, "/yamux/1.0.0"},
                                           Pairing{{"/a", "/b", "/c"}, {"/c", "/b"}, "/b"},
                                           Pairing{{"/a"}, {"/b"}, std::nullopt}));

}  // namespace
}  // namespace vellumark::libp2p::multistream
