// The yamux state machine on frame sequences, without sockets.
#include "libp2p/yamux/session_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace vellumark::libp2p::yamux {
namespace {

Bytes frame(FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length, Bytes payload = {}) {
  auto h = encode_header(Header{type, flags, id, length});
  Bytes out(h.begin(), h.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<Header> parse_frames(const Bytes& bytes) {
  std::vector<Header> out;
  std::size_t pos = 0;
  while (pos + kHeaderSize <= bytes.size()) {
    auto h = decode_header(std::span<const std::uint8_t, kHeaderSize>(bytes.data() + pos, kHeaderSize));
    EXPECT_TRUE(h);
    out.push_back(*h);
    pos += kHeaderSize + (h->type == FrameType::Data ? h->length : 0);
  }
  EXPECT_EQ(pos, bytes.size());
  return out;
}

std::vector<Event> drain(SessionState& s) {
  std::vector<Event> out;
  while (auto e = s.next_event()) out.push_back(*e);
  return out;
}

bool has_event(const std::vector<Event>& events, Event::Kind kind, std::uint32_t stream = 0) {
  for (const auto& e : events)
    if (e.kind == kind && (stream == 0 || e.stream == stream)) return true;
  return false;
}

// Moves bytes both ways until neither side has anything to say.
void pump(SessionState& a, SessionState& b) {
  while (a.has_output() || b.has_output()) {
    b.receive(a.take_output());
    a.receive(b.take_output());
  }
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

TEST(YamuxState, HeaderRoundTripAndRejects) {
  Header h{FrameType::WindowUpdate, flag::kSyn | flag::kFin, 0xA1B2C3D4, 0x01020304};
  auto bytes = encode_header(h);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[1], 1);
  EXPECT_EQ(bytes[3], 5);
  EXPECT_EQ(bytes[4], 0xA1);
  EXPECT_EQ(bytes[11], 0x04);
  auto back = decode_header(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->stream_id, h.stream_id);
  EXPECT_EQ(back->length, h.length);
  EXPECT_EQ(back->flags, h.flags);
  bytes[0] = 1;
  EXPECT_FALSE(decode_header(bytes));
  bytes[0] = 0;
  bytes[1] = 4;
  EXPECT_FALSE(decode_header(bytes));
}

TEST(YamuxState, OpenAcceptAndExchangeData) {
  SessionState client(Mode::Client), server(Mode::Server);
  auto id = client.open_stream();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1u);
  EXPECT_EQ(*client.open_stream(), 3u);
  EXPECT_EQ(*server.open_stream(), 2u);

  const Bytes hello{'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(*client.write(*id, hello), hello.size());
  // Byte by byte: frames split at any point must parse the same.
  for (auto b : client.take_output()) server.receive(std::span(&b, 1));
  auto events = drain(server);
  EXPECT_TRUE(has_event(events, Event::Kind::InboundStream, 1));
  EXPECT_TRUE(has_event(events, Event::Kind::Readable, 1));
  EXPECT_TRUE(has_event(events, Event::Kind::InboundStream, 3));
  Bytes got(16);
  got.resize(server.read(1, got));
  EXPECT_EQ(got, hello);

  // The server opened stream 2 and acknowledged streams 1 and 3.
  auto frames = parse_frames(server.take_output());
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[0].has(flag::kSyn));
  EXPECT_EQ(frames[0].stream_id, 2u);
  EXPECT_TRUE(frames[1].has(flag::kAck));
  EXPECT_EQ(frames[1].stream_id, 1u);
  EXPECT_TRUE(frames[2].has(flag::kAck));
  EXPECT_EQ(frames[2].stream_id, 3u);
}

TEST(YamuxState, WritesSplitSoEachFrameFillsOneNoiseMessage) {
  SessionState client(Mode::Client);
  auto id = *client.open_stream();
  client.take_output();
  EXPECT_EQ(*client.write(id, pattern(140000)), 140000u);
  auto frames = parse_frames(client.take_output());
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].length + kHeaderSize, 65535u - 16u);
  EXPECT_EQ(frames[1].length, frames[0].length);
  EXPECT_EQ(frames[2].length, 140000u - 2 * frames[0].length);
}

// A lent payload is referenced, not copied, and the wire bytes equal those of a copied one.
TEST(YamuxState, LentPayloadGoesOutInPlaceWithTheSameBytes) {
  SessionState copying(Mode::Client), lending(Mode::Client);
  auto id = *copying.open_stream();
  ASSERT_EQ(*lending.open_stream(), id);
  const Bytes data = pattern(150000);
  EXPECT_EQ(*copying.write(id, data), data.size());
  EXPECT_EQ(*lending.write_lent(id, data), data.size());
  lending.ping();
  copying.ping();
  EXPECT_EQ(lending.output_size(), copying.output_size());

  SessionState::Pieces out;
  lending.take_output(out);
  EXPECT_TRUE(out.lent);
  EXPECT_FALSE(lending.has_output());
  Bytes joined;
  std::size_t in_place = 0;
  for (const auto& p : out.pieces) {
    joined.insert(joined.end(), p.begin(), p.end());
    if (p.data() >= data.data() && p.data() < data.data() + data.size()) in_place += p.size();
  }
  EXPECT_EQ(in_place, data.size());
  EXPECT_EQ(joined, copying.take_output());

  // Copied in before the writer takes it, the payload no longer depends on the lender's buffer.
  Bytes lent = pattern(50000);
  EXPECT_EQ(*lending.write_lent(id, lent), lent.size());
  EXPECT_EQ(*copying.write(id, pattern(50000)), lent.size());
  lending.copy_lent();
  std::fill(lent.begin(), lent.end(), 0);
  EXPECT_EQ(lending.take_output(), copying.take_output());
}

TEST(YamuxState, FlowControlBoundsBufferingAndWindowsGrowWithDemand) {
  Config config;
  config.max_stream_window = 1024 * 1024;
  SessionState client(Mode::Client, config), server(Mode::Server, config);
  auto id = *client.open_stream();
  pump(client, server);
  drain(server);

  const Bytes data = pattern(8 * 1024 * 1024);
  std::size_t sent = 0;
  Bytes received;
  std::size_t max_buffered = 0;
  std::uint32_t max_window = 0;
  while (received.size() < data.size()) {
    auto n = client.write(id, std::span(data).subspan(sent));
    ASSERT_TRUE(n);
    sent += *n;
    server.receive(client.take_output());
    ASSERT_FALSE(server.failed()) << server.error_text();
    auto st = server.status(id);
    max_buffered = std::max(max_buffered, st.readable);
    Bytes chunk(64 * 1024);
    while (auto got = server.read(id, chunk)) received.insert(received.end(), chunk.begin(), chunk.begin() + got);
    client.receive(server.take_output());
    max_window = std::max(max_window, client.status(id).send_window);
    if (*n == 0 && client.status(id).send_window == 0) FAIL() << "stalled at " << sent;
  }
  EXPECT_EQ(received, data);
  EXPECT_LE(max_buffered, config.max_stream_window);
  EXPECT_GT(max_window, kDefaultWindow);               // grew with demand
  EXPECT_LE(max_window, config.max_stream_window);     // but not past the cap
}

// A parked reader buffer takes data in arrival order up to its room; the rest is buffered and
// read after it. What landed there counts as read, so the peer's window is credited the same.
TEST(YamuxState, ParkedReaderTakesDataDirectlyAndInOrder) {
  struct Case {
    const char* name;
    std::size_t room;
    std::vector<std::size_t> writes;  // each arrives before the reader takes the parked bytes
  };
  const std::vector<Case> cases{
      {"one write fits", 1000, {600}},
      {"one write overflows the room", 1000, {2500}},
      {"several writes fill it exactly", 1000, {400, 600}},
      {"several writes spill over", 1000, {700, 700, 700}},
      {"a whole window through a big buffer", kDefaultWindow, {kDefaultWindow}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionState client(Mode::Client), server(Mode::Server);
    auto id = *client.open_stream();
    pump(client, server);
    drain(server);
    std::size_t total = 0;
    for (auto w : c.writes) total += w;
    const Bytes data = pattern(total);

    Bytes parked(c.room);
    ASSERT_TRUE(server.park_reader(id, parked));
    EXPECT_FALSE(server.park_reader(id, parked));  // one at a time
    std::size_t sent = 0;
    for (auto w : c.writes) {
      ASSERT_EQ(*client.write(id, std::span(data).subspan(sent, w)), w);
      sent += w;
      // Split mid-frame: the body reaches the parked buffer in pieces.
      auto out = client.take_output();
      server.receive(std::span(out).first(out.size() / 2));
      server.receive(std::span(out).subspan(out.size() / 2));
    }
    EXPECT_TRUE(has_event(drain(server), Event::Kind::Readable, id));
    const std::size_t direct = std::min(total, c.room);
    EXPECT_EQ(server.status(id).readable, total - direct);
    ASSERT_EQ(server.take_parked(id), direct);
    EXPECT_EQ(server.take_parked(id), 0u);  // taken once
    Bytes received(parked.begin(), parked.begin() + static_cast<std::ptrdiff_t>(direct));
    Bytes chunk(4096);
    while (auto n = server.read(id, chunk)) received.insert(received.end(), chunk.begin(), chunk.begin() + n);
    EXPECT_EQ(received, data);
    // Everything was consumed: the sender gets its whole window back.
    client.receive(server.take_output());
    EXPECT_GE(client.status(id).send_window, kDefaultWindow / 2);
  }
}

TEST(YamuxState, ParkingNeedsAnEmptyStreamBufferAndALiveStream) {
  SessionState client(Mode::Client), server(Mode::Server);
  auto id = *client.open_stream();
  pump(client, server);
  drain(server);
  Bytes buf(100);
  EXPECT_FALSE(server.park_reader(99, buf));               // unknown stream
  EXPECT_FALSE(server.park_reader(id, std::span(buf).first(0)));
  ASSERT_EQ(*client.write(id, pattern(10)), 10u);
  server.receive(client.take_output());
  EXPECT_FALSE(server.park_reader(id, buf));               // buffered data is read first
  EXPECT_EQ(server.read(id, buf), 10u);
  EXPECT_TRUE(server.park_reader(id, buf));
  // A local reset forgets the stream and its parked buffer; later data cannot reach it.
  server.reset(id);
  std::fill(buf.begin(), buf.end(), 0xEE);
  EXPECT_EQ(server.take_parked(id), 0u);
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](std::uint8_t b) { return b == 0xEE; }));
}

TEST(YamuxState, SenderStopsAtWindowUntilReaderConsumes) {
  SessionState client(Mode::Client), server(Mode::Server);
  auto id = *client.open_stream();
  pump(client, server);
  EXPECT_EQ(*client.write(id, pattern(300 * 1024)), kDefaultWindow);
  EXPECT_EQ(*client.write(id, pattern(10)), 0u);
  server.receive(client.take_output());
  EXPECT_EQ(server.status(id).readable, kDefaultWindow);
  EXPECT_FALSE(server.has_output());  // nothing consumed, nothing credited
  Bytes sink(kDefaultWindow);
  EXPECT_EQ(server.read(id, std::span(sink).first(kDefaultWindow / 2)), kDefaultWindow / 2);
  client.receive(server.take_output());
  EXPECT_TRUE(has_event(drain(client), Event::Kind::Writable, id));
  EXPECT_GE(client.status(id).send_window, kDefaultWindow / 2);
}

TEST(YamuxState, DataBeyondTheGrantedWindowIsAProtocolError) {
  SessionState server(Mode::Server);
  server.receive(frame(FrameType::WindowUpdate, flag::kSyn, 1, 0));
  server.take_output();
  server.receive(frame(FrameType::Data, 0, 1, kDefaultWindow, pattern(kDefaultWindow)));
  ASSERT_FALSE(server.failed());
  // The window is used up: one more byte violates it, before its body even arrives.
  server.receive(frame(FrameType::Data, 0, 1, 1));
  EXPECT_TRUE(server.failed());
  EXPECT_TRUE(has_event(drain(server), Event::Kind::Error));
  auto frames = parse_frames(server.take_output());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, FrameType::GoAway);
  EXPECT_EQ(frames[0].length, static_cast<std::uint32_t>(GoAwayCode::ProtocolError));
  // A failed session takes no further input and opens nothing.
  server.receive(frame(FrameType::Ping, flag::kSyn, 0, 1));
  EXPECT_FALSE(server.has_output());
  EXPECT_FALSE(server.open_stream());
}

TEST(YamuxState, ProtocolViolationsFailTheSession) {
  struct Case {
    const char* name;
    Bytes input;
  };
  Bytes dup = frame(FrameType::WindowUpdate, flag::kSyn, 1, 0);
  Bytes dup2 = dup;
  dup2.insert(dup2.end(), dup.begin(), dup.end());
  Bytes reuse = frame(FrameType::WindowUpdate, flag::kSyn, 5, 0);
  auto old = frame(FrameType::WindowUpdate, flag::kSyn, 3, 0);
  reuse.insert(reuse.end(), old.begin(), old.end());
  Bytes overflow = frame(FrameType::WindowUpdate, flag::kSyn, 1, 0);
  auto big = frame(FrameType::WindowUpdate, 0, 1, 0xFFFFFFFFu);
  overflow.insert(overflow.end(), big.begin(), big.end());
  const Case cases[] = {
      {"bad version", {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"bad type", {0, 9, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"stream id 0", frame(FrameType::Data, 0, 0, 0)},
      {"server-parity SYN from client", frame(FrameType::WindowUpdate, flag::kSyn, 2, 0)},
      {"duplicate SYN", dup2},
      {"reused id", reuse},
      {"window overflow", overflow},
  };
  for (const auto& c : cases) {
    SessionState server(Mode::Server);
    server.receive(c.input);
    EXPECT_TRUE(server.failed()) << c.name;
    EXPECT_TRUE(has_event(drain(server), Event::Kind::Error)) << c.name;
  }
}

TEST(YamuxState, ResetEndsTheStreamOnBothSides) {
  SessionState client(Mode::Client), server(Mode::Server);
  auto id = *client.open_stream();
  ASSERT_TRUE(client.write(id, pattern(100)));
  pump(client, server);
  drain(server);
  client.reset(id);
  EXPECT_FALSE(client.status(id).exists);
  pump(client, server);
  EXPECT_TRUE(has_event(drain(server), Event::Kind::Reset, id));
  EXPECT_TRUE(server.status(id).reset);
  Bytes buf(200);
  // What arrived before the reset is still read, then nothing more.
  EXPECT_EQ(server.read(id, buf), 100u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 100, pattern(100).begin()));
  EXPECT_EQ(server.read(id, buf), 0u);
  EXPECT_TRUE(server.status(id).reset);
  EXPECT_FALSE(server.write(id, pattern(5)));
  server.release(id);
  EXPECT_FALSE(server.has_output());  // no RST for an already reset stream
  EXPECT_EQ(server.stream_count(), 0u);
  // Late data for the forgotten stream is dropped without harm.
  server.receive(frame(FrameType::Data, 0, id, 3, {1, 2, 3}));
  EXPECT_FALSE(server.failed());
}

TEST(YamuxState, HalfCloseEachWayKeepsTheOtherOpen) {
  SessionState client(Mode::Client), server(Mode::Server);
  auto id = *client.open_stream();
  ASSERT_TRUE(client.write(id, pattern(10)));
  ASSERT_TRUE(client.close_write(id));
  EXPECT_FALSE(client.write(id, pattern(1)));
  pump(client, server);
  auto events = drain(server);
  EXPECT_TRUE(has_event(events, Event::Kind::ReadClosed, id));
  auto st = server.status(id);
  EXPECT_TRUE(st.read_closed);
  EXPECT_EQ(st.readable, 10u);  // data before the FIN still readable

  // The server still answers on its open half.
  EXPECT_EQ(*server.write(id, pattern(20)), 20u);
  ASSERT_TRUE(server.close_write(id));
  pump(client, server);
  EXPECT_TRUE(has_event(drain(client), Event::Kind::ReadClosed, id));
  EXPECT_EQ(client.status(id).readable, 20u);

  // Closed both ways: releasing sends no RST.
  client.release(id);
  server.release(id);
  EXPECT_FALSE(client.has_output());
  EXPECT_FALSE(server.has_output());
}

TEST(YamuxState, DataAfterFinResetsOnlyThatStream) {
  SessionState server(Mode::Server);
  server.receive(frame(FrameType::Data, flag::kSyn | flag::kFin, 1, 2, {1, 2}));
  server.receive(frame(FrameType::WindowUpdate, flag::kSyn, 3, 0));
  server.take_output();
  drain(server);
  server.receive(frame(FrameType::Data, 0, 1, 2, {3, 4}));
  EXPECT_FALSE(server.failed());
  EXPECT_TRUE(server.status(1).reset);
  EXPECT_FALSE(server.status(3).reset);
  auto frames = parse_frames(server.take_output());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].has(flag::kRst));
}

TEST(YamuxState, GoAwayStopsNewStreams) {
  SessionState client(Mode::Client), server(Mode::Server);
  auto id = *client.open_stream();
  pump(client, server);
  server.go_away(GoAwayCode::Normal);
  pump(client, server);
  auto events = drain(client);
  ASSERT_TRUE(has_event(events, Event::Kind::GoAway));
  EXPECT_TRUE(client.remote_went_away());
  EXPECT_FALSE(client.open_stream());
  // Existing streams keep working.
  EXPECT_EQ(*client.write(id, pattern(4)), 4u);
  pump(client, server);
  EXPECT_EQ(server.status(id).readable, 4u);
  // A SYN that arrives after our GoAway is refused with RST.
  server.receive(frame(FrameType::WindowUpdate, flag::kSyn, 5, 0));
  auto frames = parse_frames(server.take_output());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].has(flag::kRst));
  EXPECT_EQ(frames[0].stream_id, 5u);
  EXPECT_FALSE(server.status(5).exists);
}

TEST(YamuxState, PingIsAnsweredAndMatched) {
  SessionState client(Mode::Client), server(Mode::Server);
  auto value = client.ping();
  server.receive(client.take_output());
  auto frames = parse_frames(server.take_output());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, FrameType::Ping);
  EXPECT_TRUE(frames[0].has(flag::kAck));
  EXPECT_EQ(frames[0].length, value);
  // A stale answer does not count.
  client.receive(frame(FrameType::Ping, flag::kAck, 0, value + 100));
  EXPECT_TRUE(drain(client).empty());
  client.receive(frame(FrameType::Ping, flag::kAck, 0, value));
  auto events = drain(client);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Event::Kind::PingAck);
  EXPECT_FALSE(client.outstanding_ping());
}

TEST(YamuxState, StreamLimitsRefuseExtraStreams) {
  SessionState server(Mode::Server);
  for (std::uint32_t i = 0; i < 512; ++i) server.receive(frame(FrameType::WindowUpdate, flag::kSyn, 2 * i + 1, 0));
  EXPECT_EQ(server.stream_count(), 512u);
  server.take_output();
  server.receive(frame(FrameType::Data, flag::kSyn, 1025, 3, {1, 2, 3}));
  EXPECT_FALSE(server.failed());
  EXPECT_EQ(server.stream_count(), 512u);
  auto frames = parse_frames(server.take_output());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].has(flag::kRst));

  // Outbound: at most 256 unacknowledged streams.
  SessionState client(Mode::Client);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(client.open_stream());
  EXPECT_FALSE(client.open_stream());
  client.receive(frame(FrameType::WindowUpdate, flag::kAck, 1, 0));
  EXPECT_TRUE(client.open_stream());
}


// Sessions that share a budget grant no more receive window together than it holds; streams
// and sessions that go give theirs back, and growth stops where the budget ends.
TEST(YamuxState, SessionsShareOneReceiveWindowBudget) {
  auto budget = std::make_shared<WindowBudget>(3 * kDefaultWindow);
  Config config;
  config.budget = budget;
  auto syn = [](std::uint32_t id) { return frame(FrameType::WindowUpdate, flag::kSyn, id, 0); };
  auto a = std::make_unique<SessionState>(Mode::Server, config);
  SessionState b(Mode::Server, config);
  a->receive(syn(1));
  a->receive(syn(3));
  b.receive(syn(1));
  EXPECT_EQ(budget->in_use(), 3 * kDefaultWindow);
  b.take_output();
  b.receive(syn(3));  // over the budget: refused, the session lives on
  EXPECT_FALSE(b.failed());
  EXPECT_EQ(b.stream_count(), 1u);
  auto frames = parse_frames(b.take_output());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].has(flag::kRst));
  EXPECT_FALSE(b.open_stream());

  a->release(1);  // a stream gone: its window is free for the other session
  b.receive(syn(5));
  EXPECT_EQ(b.stream_count(), 2u);
  a.reset();  // a session gone: all of its windows come back
  EXPECT_EQ(budget->in_use(), 2 * kDefaultWindow);

  // A reader that keeps up grows its window only within what is left.
  b.receive(frame(FrameType::Data, 0, 1, kDefaultWindow, Bytes(kDefaultWindow, 7)));
  Bytes sink(kDefaultWindow);
  EXPECT_EQ(b.read(1, sink), kDefaultWindow);
  EXPECT_EQ(budget->in_use(), 3 * kDefaultWindow);
}

// The reserved share of a budget: unprotected sessions stop short of it, a protected one gets
// its streams and grows its windows there.
TEST(YamuxState, ProtectedSessionsUseTheReservedShare) {
  auto budget = std::make_shared<WindowBudget>(4 * kDefaultWindow, 2 * kDefaultWindow);
  Config config;
  config.budget = budget;
  auto syn = [](std::uint32_t id) { return frame(FrameType::WindowUpdate, flag::kSyn, id, 0); };
  SessionState stranger(Mode::Server, config), master(Mode::Server, config);
  master.set_protected(true);
  for (std::uint32_t id : {1u, 3u, 5u}) stranger.receive(syn(id));
  EXPECT_EQ(stranger.stream_count(), 2u);  // the third would reach into the reserve
  EXPECT_EQ(budget->in_use(), 2 * kDefaultWindow);
  EXPECT_FALSE(stranger.open_stream());

  master.receive(syn(1));
  EXPECT_TRUE(master.open_stream());
  EXPECT_EQ(master.stream_count(), 2u);
  EXPECT_EQ(budget->in_use(), 4 * kDefaultWindow);
  // Spent to the limit: the protected session is refused too, and nothing goes over.
  master.receive(syn(3));
  EXPECT_EQ(master.stream_count(), 2u);
  EXPECT_EQ(budget->in_use(), budget->limit());
}

}  // namespace
}  // namespace vellumark::libp2p::yamux
