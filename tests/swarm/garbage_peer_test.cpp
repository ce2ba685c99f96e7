// A peer that sends garbage at each layer is disconnected (or its stream dropped) and the host
// goes on serving others: transport, security negotiation, security handshake, yamux, stream
// negotiation, identify, job frames; plus a batch of random byte strings at the first layer.
#include "test_host.hpp"

#include "libp2p/multistream/select.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

namespace vellumark::test {
namespace {

using namespace std::chrono_literals;

// Returns the bare TCP stream with nothing negotiated on it, so each test decides what the host
// reads first. A failed dial is thrown rather than returned, which ends the calling test.
asio::awaitable<ByteStreamPtr> raw_connect(const Multiaddr& addr) {
  auto op1 = asio::this_coro::executor;
  auto ex = co_await std::move(op1);
  LoopbackTcpTransport t(ex);
  auto c = co_await t.dial(addr);
  if (!c) throw std::runtime_error(c.error().chain());
  co_return std::move(c->stream);
}

// Takes the bytes by value: the coroutine frame then owns them for as long as the write is
// pending. The write result is dropped because the host may hang up midway; callers judge by the
// host's events or by reading the stream.
asio::awaitable<void> send(ByteStream& s, std::vector<std::uint8_t> bytes) {
  auto w = co_await s.write(asio::buffer(bytes));
  (void)w;
}

// The host still does its job for a well-behaved peer.
asio::awaitable<void> expect_healthy(TestNode& host, const Multiaddr& addr, asio::any_io_executor ex) {
  TestNode good(ex);
  good.swarm->address_book().add(host.peer, addr);
  // No explicit connect is needed: the request dials the host from the address book entry just
  // added. One round trip thus covers a new connection, its negotiation and a job stream.
  good.job->send_request(host.peer, {42});
  auto op2 = host.job_event<request_response::Request>();
  auto req = co_await std::move(op2);
  EXPECT_EQ(req.peer, good.peer);
  EXPECT_TRUE(host.job->respond(std::move(req.channel), {43}));
  auto op3 = good.job_event<request_response::Response>();
  auto resp = co_await std::move(op3);
  EXPECT_EQ(resp.response, (request_response::Bytes{43}));
  good.stop();
}

// Negotiates the plaintext test security and yamux by hand; returns the session.
asio::awaitable<std::shared_ptr<yamux::Session>> yamux_to(const Multiaddr& addr, Ed25519KeyPair key) {
  // Each layer takes over the stream of the one below, so the order is fixed: security
  // negotiation, handshake, muxer negotiation, session. Any failure throws with the error chain of
  // its step.
  auto op4 = raw_connect(addr);
  auto s = co_await std::move(op4);
  auto op5 = multistream::select_dialer(std::move(s), protocol_list("/plaintext-test/1.0.0"));
  auto n = co_await std::move(op5);
  if (!n) throw std::runtime_error(n.error().chain());
  auto op6 = plaintext_security(key)(std::move(n->stream), swarm::Role::Dialer, std::nullopt);
  auto sec = co_await std::move(op6);
  if (!sec) throw std::runtime_error(sec.error().chain());
  auto op7 = multistream::select_dialer(std::move(sec->stream), protocol_list("/yamux/1.0.0"));
  auto m = co_await std::move(op7);
  if (!m) throw std::runtime_error(m.error().chain());
  yamux::SessionOptions opts;
  opts.keepalive_interval = std::chrono::steady_clock::duration::zero();
  // The side that dialed is the yamux client; the two ends must differ in mode, or their stream
  // ids would collide.
  co_return yamux::Session::start(std::move(m->stream), yamux::Mode::Client, opts);
}

TEST(GarbagePeer, EarlyLayersGiveIncomingConnectionErrors) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestNode host(ex);
    auto addr = host.listen();
    struct Case {
      const char* name;
      std::vector<std::uint8_t> bytes;
    };
    // 0x13 is 19, the length of "/multistream/1.0.0" plus its newline. This valid header and the
    // protocol line after it carry the bytes past negotiation into the handshake.
    std::vector<std::uint8_t> huge_key = {0x13, '/', 'm', 'u', 'l', 't', 'i', 's', 't', 'r', 'e', 'a', 'm', '/',
                                          '1', '.', '0', '.', '0', '\n'};
    std::string proto = "/plaintext-test/1.0.0\n";
    // One byte is enough for the length prefix while the line is under 128 bytes; here it is 22,
    // newline included.
    huge_key.push_back(static_cast<std::uint8_t>(proto.size()));
    huge_key.insert(huge_key.end(), proto.begin(), proto.end());
    for (std::uint8_t b : {0xff, 0xff, 0xff, 0x0f}) huge_key.push_back(b);  // a key "length" far too big
    // Read as length prefixes, 'G' announces 71 bytes where only 17 follow, and ff ff 03 is the
    // varint 127 + 127*128 + 3*16384 = 65535.
    std::vector<Case> cases = {
        {"not multistream", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n', '\r', '\n'}},
        {"oversized multistream line", {0xff, 0xff, 0x03}},
        {"garbage security handshake", huge_key},
    };
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto op8 = raw_connect(addr);
      auto s = co_await std::move(op8);
      auto op9 = send(*s, c.bytes);
      co_await std::move(op9);
      // Closes only our sending side, so a host still waiting for the rest of a message sees the
      // end of the data instead of waiting on.
      co_await s->close_write();
      // Waiting here before the next case keeps each error paired with the bytes that caused it.
      auto op10 = host.swarm_event<swarm::IncomingConnectionError>();
      auto err = co_await std::move(op10);
      EXPECT_FALSE(err.error.empty());
    }
    EXPECT_EQ(host.swarm->connection_count(), 0u);
    auto op11 = expect_healthy(host, addr, ex);
    co_await std::move(op11);
    host.stop();
  });
}

TEST(GarbagePeer, RandomBytesAtTheFirstLayer) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestNode host(ex);
    auto addr = host.listen();
    for (int i = 0; i < 40; ++i) {
      // Gives 1 to 600 bytes, never an empty string. The bytes differ from run to run.
      std::vector<std::uint8_t> junk(1 + randombytes_uniform(600));
      randombytes_buf(junk.data(), junk.size());
      if (i % 2 == 0) {  // half of them start like a real dialer
        std::vector<std::uint8_t> head = {0x13, '/', 'm', 'u', 'l', 't', 'i', 's', 't', 'r', 'e', 'a', 'm', '/',
                                          '1', '.', '0', '.', '0', '\n'};
        junk.insert(junk.begin(), head.begin(), head.end());
      }
      auto op12 = raw_connect(addr);
      auto s = co_await std::move(op12);
      auto op13 = send(*s, junk);
      co_await std::move(op13);
      s->close();
      // The wait itself is the check: every junk connection has to produce an error event before
      // the next one opens.
      auto op14 = host.swarm_event<swarm::IncomingConnectionError>();
      co_await std::move(op14);
    }
    auto op15 = expect_healthy(host, addr, ex);
    co_await std::move(op15);
    host.stop();
  });
}

TEST(GarbagePeer, GarbageYamuxFramesCloseTheConnection) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestNode host(ex);
    auto addr = host.listen();
    auto key = Ed25519KeyPair::generate().value();
    // The steps of yamux_to are repeated here without starting a session, because the test needs
    // the raw stream under yamux to write a broken frame.
    auto op16 = raw_connect(addr);
    auto s = co_await std::move(op16);
    auto op17 = multistream::select_dialer(std::move(s), protocol_list("/plaintext-test/1.0.0"));
    auto n = co_await std::move(op17);
    auto op18 = plaintext_security(key)(std::move(n->stream), swarm::Role::Dialer, std::nullopt);
    auto sec = co_await std::move(op18);
    auto op19 = multistream::select_dialer(std::move(sec->stream), protocol_list("/yamux/1.0.0"));
    auto m = co_await std::move(op19);
    CO_ASSERT(m);
    // A yamux header with version 7 and an unknown type.
    std::vector<std::uint8_t> bytes1 = {7, 9, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    auto op20 = send(*m->stream, bytes1);
    co_await std::move(op20);
    auto op21 = host.swarm_event<swarm::ConnectionEstablished>();
    // The connection counts as established once the muxer is agreed, so this event comes before
    // the close even though the bad frame is already sent. The id ties the two events together.
    auto est = co_await std::move(op21);
    auto op22 = host.swarm_event<swarm::ConnectionClosed>();
    auto closed = co_await std::move(op22);
    EXPECT_EQ(closed.connection, est.connection);
    EXPECT_EQ(host.swarm->connection_count(), 0u);
    auto op23 = expect_healthy(host, addr, ex);
    co_await std::move(op23);
    host.stop();
  });
}

TEST(GarbagePeer, BadStreamsAreDroppedAndTheConnectionLives) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    NodeOptions opts;
    // Without ping the host opens no ping stream of its own, so the stream accepted further down
    // is the identify one.
    opts.with_ping = false;
    TestNode host(ex, opts);
    auto addr = host.listen();
    auto key = Ed25519KeyPair::generate().value();
    auto op24 = yamux_to(addr, key);
    auto session = co_await std::move(op24);
    auto op25 = host.swarm_event<swarm::ConnectionEstablished>();
    auto est = co_await std::move(op25);

    // Garbage instead of a stream negotiation.
    {
      auto st = co_await session->open_stream();
      CO_ASSERT(st);
      // The prefix 5 matches the five letters, but the line lacks the newline that must end a
      // multistream message.
      std::vector<std::uint8_t> bytes2 = {0x05, 'x', 'y', 'z', 'w', 'v', 0x00};
      auto op26 = send(**st, bytes2);
      co_await std::move(op26);
      std::uint8_t buf[64];
      auto r = co_await (*st)->read_some(asio::buffer(buf));  // the host drops the stream
      while (!r.ec) r = co_await (*st)->read_some(asio::buffer(buf));
    }
    // A job frame announcing 4 GiB.
    {
      auto st = co_await session->open_stream();
      auto op27 = multistream::select_dialer(std::move(*st), protocol_list(kJobProtocol));
      auto n = co_await std::move(op27);
      CO_ASSERT(n);
      // The four-byte length is 4294967295, with only three bytes behind it.
      std::vector<std::uint8_t> bytes3 = {0xff, 0xff, 0xff, 0xff, 1, 2, 3};
      auto op28 = send(*n->stream, bytes3);
      co_await std::move(op28);
      // Our end of the stream is still open in this scope, so the failure comes from the host
      // refusing the frame, not from a reset by us.
      auto op29 = host.job_event<request_response::InboundFailure>();
      auto in = co_await std::move(op29);
      EXPECT_EQ(in.kind, request_response::InboundFailureKind::Io);
    }
    // Host asks us to identify (on connection): we answer with garbage.
    auto inbound = co_await session->accept_stream();
    CO_ASSERT(inbound);
    // The host opened this stream, so the roles swap: we answer the negotiation as the listener.
    auto op30 = multistream::select_listener(std::move(*inbound), protocol_list(identify::kProtocol));
    auto n = co_await std::move(op30);
    CO_ASSERT(n);
    // The prefix 4 is honest and the frame complete, so the failure lies in decoding: four 0xff
    // bytes are a protobuf varint that never ends.
    std::vector<std::uint8_t> bytes4 = {0x04, 0xff, 0xff, 0xff, 0xff};
    auto op31 = send(*n->stream, bytes4);
    co_await std::move(op31);
    co_await n->stream->close_write();
    auto op32 = host.identify_event<identify::Error>();
    auto err = co_await std::move(op32);
    EXPECT_FALSE(err.error.empty());

    // Looks up the id from the start of the test: the same connection survived all three bad
    // streams. This must come before the session is closed.
    EXPECT_TRUE(host.swarm->connection(est.connection).has_value());
    session->close();
    auto op33 = expect_healthy(host, addr, ex);
    co_await std::move(op33);
    host.stop();
  });
}

}  // namespace
}  // namespace vellumark::test
