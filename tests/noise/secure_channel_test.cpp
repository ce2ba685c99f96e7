// The Noise upgrade and SecureChannel over loopback TCP.
#include "libp2p/noise/secure.hpp"
#include "test_keys.hpp"

#include "yamux/loopback.hpp"

#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

namespace vellumark::libp2p::noise {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using test::run_test;

using test_keys::key_from;

struct Channels {
  Result<SecureChannelPtr> dialer;
  Result<SecureChannelPtr> listener;
};

asio::awaitable<Channels> upgrade_over(ByteStreamPtr a, ByteStreamPtr b, std::optional<PeerId> expected = {},
                                       SecureOptions options = {}) {
  auto [d, l] = co_await (secure_outbound(std::move(a), key_from(1), expected, options) &&
                          secure_inbound(std::move(b), key_from(2), options));
  co_return Channels{std::move(d), std::move(l)};
}

asio::awaitable<Channels> upgrade_pair(std::optional<PeerId> expected, SecureOptions options = {}) {
  auto [a, b] = co_await test::loopback_pair();
  co_return co_await upgrade_over(std::move(a), std::move(b), std::move(expected), options);
}

asio::awaitable<Bytes> read_to_end(ByteStream& s) {
  Bytes out;
  std::vector<std::uint8_t> buf(50000);
  for (;;) {
    auto [ec, n] = co_await s.read_some(asio::buffer(buf));
    if (ec == asio::error::eof) co_return out;
    if (ec) throw boost::system::system_error(ec);
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
}

asio::awaitable<void> send_and_finish(ByteStream& s, const Bytes& data) {
  auto r = co_await s.write(asio::buffer(data));
  if (r.ec) throw boost::system::system_error(r.ec);
  co_await s.close_write();
}

Bytes pattern(std::size_t n, int seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed + i / 1021);
  return b;
}

// Passes everything through; a test overrides the direction it records or tampers with.
struct PassThrough : ByteStream {
  ByteStreamPtr inner;
  explicit PassThrough(ByteStreamPtr s) : inner(std::move(s)) {}
  asio::any_io_executor get_executor() override { return inner->get_executor(); }
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override { return inner->read_some(buf); }
  asio::awaitable<IoResult> write(asio::const_buffer buf) override { return inner->write(buf); }
  asio::awaitable<boost::system::error_code> close_write() override { return inner->close_write(); }
  void close() override { inner->close(); }
};

TEST(NoiseChannel, UpgradesAndCarriesLargeWritesBothWays) {
  run_test([]() -> asio::awaitable<void> {
    auto ch = co_await upgrade_pair(PeerId::from_public_key(key_from(2).public_key()));
    if (!ch.dialer || !ch.listener) {
      ADD_FAILURE() << "upgrade failed";
      co_return;
    }
    auto& d = **ch.dialer;
    auto& l = **ch.listener;
    EXPECT_EQ(d.remote_peer(), PeerId::from_public_key(key_from(2).public_key()));
    EXPECT_EQ(l.remote_peer(), PeerId::from_public_key(key_from(1).public_key()));
    // Larger than one Noise message, so writes are split and reads reassemble.
    const Bytes up = pattern(3 * 1024 * 1024 + 5, 1), down = pattern(200001, 2);
    auto [got_up, got_down] = co_await ((send_and_finish(d, up) && read_to_end(l)) &&
                                        (send_and_finish(l, down) && read_to_end(d)));
    EXPECT_TRUE(got_up == up);
    EXPECT_TRUE(got_down == down);
  }());
}

// Pieces are sealed where they lie, across piece boundaries, into messages of the largest size.
TEST(NoiseChannel, GatherWriteFillsEveryMessageButTheLast) {
  run_test([]() -> asio::awaitable<void> {
    auto [a, b] = co_await test::loopback_pair();
    Bytes wire;  // what the dialer's channel writes to the socket
    struct Recorder final : PassThrough {
      Bytes& written;
      Recorder(ByteStreamPtr s, Bytes& out) : PassThrough(std::move(s)), written(out) {}
      asio::awaitable<IoResult> write(asio::const_buffer buf) override {
        const auto* p = static_cast<const std::uint8_t*>(buf.data());
        written.insert(written.end(), p, p + buf.size());
        return inner->write(buf);
      }
    };
    auto ch = co_await upgrade_over(std::make_unique<Recorder>(std::move(a), wire), std::move(b));
    if (!ch.dialer || !ch.listener) {
      ADD_FAILURE() << "upgrade failed";
      co_return;
    }
    auto& d = *ch.dialer;
    auto& l = *ch.listener;
    wire.clear();
    const std::vector<Bytes> parts{pattern(12, 1), pattern(70000, 2), Bytes{}, pattern(5, 3), pattern(200000, 4)};
    std::vector<asio::const_buffer> bufs;
    Bytes whole;
    for (const auto& p : parts) {
      bufs.push_back(asio::buffer(p));
      whole.insert(whole.end(), p.begin(), p.end());
    }
    auto send = [&]() -> asio::awaitable<void> {
      auto r = co_await d->write_gather(bufs);
      EXPECT_FALSE(r.ec);
      EXPECT_EQ(r.bytes, whole.size());
      co_await d->close_write();
    };
    Bytes got = co_await (send() && read_to_end(*l));
    EXPECT_TRUE(got == whole);
    std::vector<std::size_t> lengths;
    for (std::size_t pos = 0; pos + 2 <= wire.size();) {
      lengths.push_back((std::size_t{wire[pos]} << 8) | wire[pos + 1]);
      pos += 2 + lengths.back();
    }
    const std::size_t full = whole.size() / kMaxPlaintextLen;
    EXPECT_EQ(lengths.size(), full + 1);
    if (lengths.size() != full + 1) co_return;
    for (std::size_t i = 0; i < full; ++i) EXPECT_EQ(lengths[i], kMaxMessageLen);
    EXPECT_EQ(lengths.back(), whole.size() - full * kMaxPlaintextLen + kTagLen);
  }());
}

// Staged bytes are sealed at once and go out ahead of the next write, or with flush() or
// close_write(); a stage beyond the capacity, or while a write is under way, takes nothing.
TEST(NoiseChannel, StagedBytesGoOutInOrderAheadOfLaterWrites) {
  run_test([]() -> asio::awaitable<void> {
    auto ch = co_await upgrade_pair(std::nullopt);
    if (!ch.dialer || !ch.listener) {
      ADD_FAILURE() << "upgrade failed";
      co_return;
    }
    auto& d = **ch.dialer;
    auto& l = **ch.listener;
    const Bytes a = pattern(70000, 1), b = pattern(3, 2), c = pattern(150000, 3), e = pattern(9, 4), f = pattern(10, 5);
    Bytes too_big(d.stage_capacity() + 1);
    auto send = [&]() -> asio::awaitable<void> {
      const std::size_t empty = d.stage_capacity();
      EXPECT_GT(empty, 2 * kMaxPlaintextLen);
      const std::array<asio::const_buffer, 2> ab{asio::buffer(a), asio::buffer(b)};
      EXPECT_TRUE(d.stage(ab));
      EXPECT_LE(d.stage_capacity(), empty - a.size() - b.size());
      const std::array<asio::const_buffer, 1> big{asio::buffer(too_big)};
      EXPECT_FALSE(d.stage(big));
      // The write takes the staged bytes with it; while it is under way nothing is staged.
      auto during = [&]() -> asio::awaitable<void> {
        EXPECT_EQ(d.stage_capacity(), 0u);
        const std::array<asio::const_buffer, 1> one{asio::buffer(e)};
        EXPECT_FALSE(d.stage(one));
        co_return;
      };
      auto write_c = [&]() -> asio::awaitable<IoResult> { co_return co_await d.write(asio::buffer(c)); };
      auto r = co_await (write_c() && during());
      EXPECT_FALSE(r.ec);
      EXPECT_EQ(r.bytes, c.size());
      EXPECT_EQ(d.stage_capacity(), empty);
      const std::array<asio::const_buffer, 1> one{asio::buffer(e)};
      EXPECT_TRUE(d.stage(one));
      auto flushed = co_await d.flush();
      EXPECT_FALSE(flushed.ec);
      const std::array<asio::const_buffer, 1> last{asio::buffer(f)};
      EXPECT_TRUE(d.stage(last));
      co_await d.close_write();  // sends `f` first
    };
    Bytes got = co_await (send() && read_to_end(l));
    Bytes want;
    for (const Bytes* part : {&a, &b, &c, &e, &f}) want.insert(want.end(), part->begin(), part->end());
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }());
}

TEST(NoiseChannel, DialerChecksTheExpectedPeer) {
  run_test([]() -> asio::awaitable<void> {
    auto ch = co_await upgrade_pair(PeerId::from_public_key(key_from(3).public_key()));
    EXPECT_FALSE(ch.dialer);
    if (!ch.dialer) {
      EXPECT_NE(ch.dialer.error().chain().find("peer id mismatch"), std::string::npos);
    }
    EXPECT_FALSE(ch.listener);  // the dialer hung up instead of sending message 3
  }());
}

TEST(NoiseChannel, SilentPeerTimesOut) {
  run_test([]() -> asio::awaitable<void> {
    auto [a, b] = co_await test::loopback_pair();
    SecureOptions options;
    options.handshake_timeout = std::chrono::milliseconds(50);
    auto r = co_await secure_inbound(std::move(b), key_from(2), options);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_NE(r.error().chain().find("timed out"), std::string::npos);
    }
  }());
}

TEST(NoiseChannel, GarbageFailsTheHandshake) {
  const std::vector<Bytes> inputs = {
      {0x00, 0x05, 1, 2, 3, 4, 5},            // message 1 shorter than a key
      {0xFF, 0xFF, 1},                         // promises 65535 bytes, then hangs up
      Bytes{0x00, 0x20},                       // header only, then EOF
  };
  for (const auto& input : inputs) {
    run_test([&input]() -> asio::awaitable<void> {
      auto [a, b] = co_await test::loopback_pair();
      co_await a->write(asio::buffer(input));
      co_await a->close_write();
      auto r = co_await secure_inbound(std::move(b), key_from(2));
      EXPECT_FALSE(r);
    }());
  }
  // As dialer: an answer of the right size but random content.
  run_test([]() -> asio::awaitable<void> {
    auto [a, b] = co_await test::loopback_pair();
    auto responder = [](ByteStream& raw) -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(100);
      co_await raw.read_some(asio::buffer(buf));
      Bytes reply = pattern(2 + 32 + 48 + 100, 9);
      reply[0] = 0;
      reply[1] = 180;
      co_await raw.write(asio::buffer(reply));
    };
    auto r = co_await (secure_outbound(std::move(a), key_from(1), std::nullopt) && responder(*b));
    EXPECT_FALSE(r);
  }());
}

TEST(NoiseChannel, TamperedTransportMessageIsAnError) {
  run_test([]() -> asio::awaitable<void> {
    auto [a, raw_listener] = co_await test::loopback_pair();
    // A relay in the middle would be more work; instead the listener side runs its handshake
    // over a stream whose bytes we can flip after it completes.
    struct Flipper final : PassThrough {
      using PassThrough::PassThrough;
      bool armed = false;
      asio::awaitable<IoResult> read_some(asio::mutable_buffer b) override {
        auto r = co_await inner->read_some(b);
        if (armed && r.bytes > 3) static_cast<std::uint8_t*>(b.data())[3] ^= 1;
        co_return r;
      }
    };
    auto flipper = std::make_unique<Flipper>(std::move(raw_listener));
    auto* flip = flipper.get();
    auto [d, l] = co_await upgrade_over(std::move(a), std::move(flipper));
    if (!d || !l) {
      ADD_FAILURE() << "upgrade failed";
      co_return;
    }
    flip->armed = true;
    const Bytes msg = pattern(100, 3);
    co_await (*d)->write(asio::buffer(msg));
    std::vector<std::uint8_t> buf(200);
    auto r = co_await (*l)->read_some(asio::buffer(buf));
    EXPECT_TRUE(r.ec);
    auto again = co_await (*l)->read_some(asio::buffer(buf));
    EXPECT_TRUE(again.ec);  // stays failed
  }());
}

}  // namespace
}  // namespace vellumark::libp2p::noise
