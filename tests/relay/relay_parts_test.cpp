// The relay client's parts without a host: message codec, circuit addresses, limits (with the
// milliseconds quirk), data accounting, the reservation schedule, and the limited stream.
#include "libp2p/core/notifier.hpp"
#include "support/multiaddr_text.hpp"
#include "libp2p/relay/address.hpp"
#include "libp2p/relay/limit.hpp"
#include "libp2p/relay/limited_stream.hpp"
#include "libp2p/relay/message.hpp"
#include "libp2p/relay/reservation.hpp"

#include "common/keys.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <deque>

namespace vellumark::libp2p::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Each call makes a new key pair and so a different id. A test that compares ids has to keep the
// PeerId it used, not call this again.
PeerId random_peer() { return PeerId::from_public_key(Ed25519KeyPair::generate().value().public_key()); }

using vellumark::test::ma;

// ---- messages ---------------------------------------------------------------------------------

TEST(RelayMessage, RequestsEncodeWhatRelaysExpect) {
  // The encoder's bytes go back through the generic decoder, which leaves fields missing from the
  // wire as empty optionals. That is how the checks below tell an absent field from one that holds
  // zero.
  auto reserve = protobuf::decode<HopMessage>(encode_reserve()).value();
  ASSERT_TRUE(reserve.type.has_value());  // written even though RESERVE is the zero value
  EXPECT_EQ(*reserve.type, HopType::Reserve);
  EXPECT_FALSE(reserve.peer.has_value());

  PeerId dest = random_peer();
  auto connect = protobuf::decode<HopMessage>(encode_connect(dest)).value();
  EXPECT_EQ(connect.type, HopType::Connect);
  // Both levels are optional, the peer message and the id inside it. The assertion has to come
  // before the dereference on the next line.
  ASSERT_TRUE(connect.peer && connect.peer->id);
  EXPECT_EQ(*connect.peer->id, dest.to_bytes());

  auto status = protobuf::decode<StopMessage>(encode_stop_status(Status::NoReservation)).value();
  EXPECT_EQ(status.type, StopType::Status);
  EXPECT_EQ(status.status, Status::NoReservation);
}

TEST(RelayMessage, HopStatusCarriesReservationAndLimit) {
  HopMessage m;
  m.type = HopType::Status;
  m.status = Status::Ok;
  ReservationMessage r;
  // The expiry is an absolute time, not a lifetime. It must come out of the decoder unchanged,
  // unlike the limit's duration below.
  r.expire = 1'900'000'000;
  r.addrs.push_back(ma("/ip4/127.0.0.1/tcp/4001").to_bytes());
  r.addrs.push_back({0xff, 0xff, 0xff});  // not a multiaddr: skipped
  r.addrs.push_back(ma("/ip4/10.0.0.1/tcp/4001").to_bytes());
  r.voucher = std::vector<std::uint8_t>{1, 2, 3};
  m.reservation = r;
  // 120000 is above kMaxDurationSeconds, so it is read as milliseconds: 120000 / 1000 gives the
  // 120 s expected below. The data limit has no such second reading and passes through as 131072.
  m.limit = LimitMessage{120000, 131072};  // what js relays send
  auto st = decode_hop_status(protobuf::encode(m)).value();
  EXPECT_EQ(st.status, Status::Ok);
  EXPECT_EQ(st.expire, 1'900'000'000u);
  ASSERT_EQ(st.addrs.size(), 2u);
  EXPECT_EQ(st.addrs[1], ma("/ip4/10.0.0.1/tcp/4001"));
  EXPECT_EQ(st.voucher, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(st.limit.duration, 120s);
  EXPECT_EQ(st.limit.data, 131072u);
}

TEST(RelayMessage, HopStatusKeepsAtMostTheAddressCap) {
  HopMessage m;
  m.type = HopType::Status;
  m.status = Status::Ok;
  m.reservation = ReservationMessage{};
  // Ten entries more than the cap, all valid and all the same. The surplus is dropped without
  // refusing the message, and equal addresses are not merged, or the count would come out as 1.
  for (std::size_t i = 0; i < kMaxReservationAddrs + 10; ++i) {
    m.reservation->addrs.push_back(ma("/ip4/127.0.0.1/tcp/4001").to_bytes());
  }
  EXPECT_EQ(decode_hop_status(protobuf::encode(m)).value().addrs.size(), kMaxReservationAddrs);
}

TEST(RelayMessage, HopStatusRefusesWhatIsNotAStatus) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // An empty optional leaves the field out of the encoded bytes, so a case can test a missing
  // field, which is not the same as one sent with the value zero.
  auto with = [](std::optional<HopType> type, std::optional<Status> status) {
    HopMessage m;
    m.type = type;
    m.status = status;
    return protobuf::encode(m);
  };
  // The first case carries a valid status and still fails: the type decides, and a missing one
  // falls back to the zero value, RESERVE. The empty input has no type either, so it is refused
  // although it holds no malformed field.
  std::vector<Case> cases{
      {"absent type reads as RESERVE", with(std::nullopt, Status::Ok)},
      {"CONNECT", with(HopType::Connect, Status::Ok)},
      {"STATUS without status", with(HopType::Status, std::nullopt)},
      {"truncated varint", {0x08}},
      {"length past the end", {0x1a, 0x05, 0x08}},
      {"empty", {}},
  };
  for (auto& c : cases) EXPECT_FALSE(decode_hop_status(c.bytes).has_value()) << c.name;
  // A refusal is a valid status; the caller decides.
  EXPECT_EQ(decode_hop_status(with(HopType::Status, Status::NoReservation)).value().status, Status::NoReservation);
  // A status number we do not know is kept as such.
  EXPECT_EQ(status_text(decode_hop_status(with(HopType::Status, Status{999})).value().status), "status 999");
}

// decode_stop_connect returns a variant: either the accepted request or an error that holds the
// status to send back to the relay. The caller therefore never has to work out which reply fits
// which defect.
TEST(RelayMessage, StopConnectIsCheckedWithTheStatusToAnswer) {
  PeerId src = random_peer();
  auto with = [](std::optional<StopType> type, std::optional<std::vector<std::uint8_t>> id) {
    StopMessage m;
    m.type = type;
    // The peer message is added only when an id is given. A nullopt thus tests a missing peer, and
    // junk bytes test a peer that is present but has an unreadable id.
    if (id) m.peer = PeerMessage{id, {}};
    m.limit = LimitMessage{120, std::nullopt};
    return protobuf::encode(m);
  };
  // An absent type is CONNECT, the zero value.
  for (auto type : {std::optional<StopType>(StopType::Connect), std::optional<StopType>()}) {
    auto ok = decode_stop_connect(with(type, src.to_bytes()));
    ASSERT_TRUE(std::holds_alternative<StopConnect>(ok));
    EXPECT_EQ(std::get<StopConnect>(ok).source, src);
    EXPECT_EQ(std::get<StopConnect>(ok).limit.duration, 120s);
  }
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    Status reply;
  };
  // The STATUS case carries a valid peer, so its type alone is what leads to UnexpectedMessage.
  // The other three fail on content, or on bytes that do not parse, and get MalformedMessage.
  std::vector<Case> cases{
      {"STATUS instead of CONNECT", with(StopType::Status, src.to_bytes()), Status::UnexpectedMessage},
      {"no peer", with(StopType::Connect, std::nullopt), Status::MalformedMessage},
      {"peer id not a multihash", with(StopType::Connect, std::vector<std::uint8_t>{1, 2, 3}), Status::MalformedMessage},
      {"garbage", {0xff, 0xff, 0xff, 0xff}, Status::MalformedMessage},
  };
  for (auto& c : cases) {
    auto r = decode_stop_connect(c.bytes);
    // std::get throws when the variant holds the other alternative, so the check must come first.
    // As an ASSERT it also ends the test, and the cases after a failing one are not run.
    ASSERT_TRUE(std::holds_alternative<StopDecodeError>(r)) << c.name;
    EXPECT_EQ(std::get<StopDecodeError>(r).reply, c.reply) << c.name;
  }
}

// ---- addresses --------------------------------------------------------------------------------

TEST(RelayAddress, SplitsCircuitAddresses) {
  // Two different ids are needed: with a single one, a parser that swapped relay and destination
  // would still pass.
  PeerId relay = random_peer(), dest = random_peer();
  auto r = "/p2p/" + relay.to_string();
  auto d = "/p2p/" + dest.to_string();

  auto full = parse_circuit_address(ma("/ip4/127.0.0.1/tcp/4001" + r + "/p2p-circuit" + d)).value();
  // The relay's address ends before its own /p2p part, as the id is returned separately.
  // circuit_peer_address puts both back, so parsing and building must be exact inverses.
  EXPECT_EQ(full.relay_addr, ma("/ip4/127.0.0.1/tcp/4001"));
  EXPECT_EQ(full.relay, relay);
  EXPECT_EQ(full.destination, dest);
  EXPECT_EQ(circuit_peer_address(full.relay_addr, relay, dest), ma("/ip4/127.0.0.1/tcp/4001" + r + "/p2p-circuit" + d));

  // Without a peer after /p2p-circuit the address is one to listen on. That is a valid result with
  // an empty destination, not a parse error.
  auto listen = parse_circuit_address(ma("/ip4/127.0.0.1/tcp/4001" + r + "/p2p-circuit")).value();
  EXPECT_FALSE(listen.destination.has_value());
  EXPECT_EQ(circuit_listen_address(listen.relay_addr, relay), ma("/ip4/127.0.0.1/tcp/4001" + r + "/p2p-circuit"));

  // A relay may be named by its id alone. Parsing succeeds with an empty relay_addr, so callers
  // must check for that before they dial it.
  auto by_id = parse_circuit_address(ma(r + "/p2p-circuit" + d)).value();
  EXPECT_TRUE(by_id.relay_addr.empty());

  for (const std::string& bad : {
           "/ip4/127.0.0.1/tcp/4001" + d,                                      // no circuit
           "/ip4/127.0.0.1/tcp/4001/p2p-circuit" + d,                           // no relay id
           "/ip4/127.0.0.1/tcp/4001" + r + "/p2p-circuit/ip4/1.2.3.4" + d,      // more after the circuit
           "/ip4/127.0.0.1/tcp/4001" + r + "/p2p-circuit" + r + "/p2p-circuit" + d,  // nested
       }) {
    EXPECT_FALSE(parse_circuit_address(ma(bad)).has_value()) << bad;
  }
}

// ---- limits -----------------------------------------------------------------------------------

TEST(RelayLimit, DurationReadsSecondsOrJsMilliseconds) {
  struct Case {
    std::optional<std::uint32_t> wire;
    std::optional<std::chrono::seconds> expected;
  };
  // kMaxDurationSeconds is the border between the two units: the value itself still counts as
  // seconds, and one more is taken as milliseconds. Division rounds up, so 4294967295 ms, which is
  // 4294967.295 s, becomes 4294968 s.
  std::vector<Case> cases{
      {std::nullopt, std::nullopt},
      {0, std::nullopt},                           // zero: no limit
      {120, 120s},                                 // seconds, as the protocol defines
      {kMaxDurationSeconds, std::chrono::seconds(kMaxDurationSeconds)},
      {120000, 120s},                              // js-libp2p's two minutes, in milliseconds
      {kMaxDurationSeconds + 1, 87s},              // rounded up, never zero
      {0xffffffffu, std::chrono::seconds(4294968)},
  };
  for (auto& c : cases) {
    EXPECT_EQ(limit_from_wire(c.wire, std::nullopt).duration, c.expected) << (c.wire ? *c.wire : -1);
  }
  // Zero and absent mean the same for data as for the duration: no limit. Only when both are
  // missing or zero does unlimited() hold, which is the case limit_stream passes through
  // unwrapped.
  EXPECT_FALSE(limit_from_wire(std::nullopt, 0).data.has_value());
  EXPECT_EQ(limit_from_wire(std::nullopt, 131072).data, 131072u);
  EXPECT_TRUE(limit_from_wire(0, 0).unlimited());
}

TEST(RelayLimit, DataBudgetCountsEachDirectionUpToTheLimit) {
  DataBudget b(100);
  EXPECT_TRUE(b.charge_sent(60));
  // may_send only asks and charges nothing. After 60 of 100 bytes, 40 more fit and 41 do not, and
  // the 40 can still be charged two lines down.
  EXPECT_TRUE(b.may_send(40));
  EXPECT_FALSE(b.may_send(41));
  EXPECT_TRUE(b.charge_sent(40));  // exactly the limit
  EXPECT_FALSE(b.charge_sent(1));
  EXPECT_TRUE(b.charge_received(100));  // the other direction has its own count
  EXPECT_FALSE(b.charge_received(1));

  // With the count already at the largest 64-bit value, adding 1 would wrap to 0 and look well
  // within the limit. The check therefore has to be made without forming that sum.
  DataBudget huge(std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(huge.charge_sent(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_FALSE(huge.charge_sent(1));  // no wrap-around

  DataBudget none(std::nullopt);
  EXPECT_TRUE(none.charge_sent(1ULL << 40));
}

// ---- reservation schedule ---------------------------------------------------------------------

TEST(ReservationSchedule, RenewsAtThreeQuartersWithinBounds) {
  ScheduleConfig cfg;
  cfg.min_renewal_delay = 10s;
  cfg.max_renewal_delay = 1h;
  struct Case {
    // Both are absolute times in seconds. The expected delay is a duration on the local steady
    // clock, so later changes to the wall clock do not move a renewal that is already planned.
    std::uint64_t now, expire;
    std::chrono::steady_clock::duration expected;
  };
  // The sums: 400 s left gives 300 s; 7200 s gives 5400 s, cut to 1 h; 4 s gives 3 s, raised to 10
  // s. In the last two cases plain unsigned arithmetic would go wrong, as 900 - 1000 wraps and
  // three times the maximum overflows.
  std::vector<Case> cases{
      {1000, 1000 + 400, 300s},                    // three quarters of the time left
      {1000, 1000 + 7200, 1h},                     // js's two hours: capped
      {1000, 1000 + 4, 10s},                       // too soon: at least the minimum
      {1000, 900, 10s},                            // already expired by the relay's clock
      {0, std::numeric_limits<std::uint64_t>::max(), 1h},  // absurd: no overflow
  };
  for (auto& c : cases) {
    // A schedule remembers the reservation it accepted last, so each case starts with a new one.
    ReservationSchedule s(cfg);
    EXPECT_EQ(s.accepted(c.now, c.expire).renew_after, c.expected) << c.expire - c.now;
  }
}

TEST(ReservationSchedule, RenewedOnlyWhileTheEarlierReservationLasts) {
  ReservationSchedule s;
  // renewed compares the time of this call with the expiry stored by the earlier one. The first
  // call has nothing to compare with. The next comes at 1500, before 2000, and so counts as a
  // renewal.
  EXPECT_FALSE(s.accepted(1000, 2000).renewed);
  EXPECT_TRUE(s.accepted(1500, 2500).renewed);
  EXPECT_TRUE(s.active(2400));
  s.failed();  // a failed renewal does not end a valid reservation
  EXPECT_TRUE(s.active(2400));
  EXPECT_TRUE(s.accepted(2400, 3500).renewed);
  EXPECT_FALSE(s.accepted(3600, 4600).renewed);  // the last one had expired
  // The last reservation would have run until 4600, so at 3700 it is only lost() that makes it
  // inactive. Unlike failed(), it drops the stored reservation, and the next acceptance counts as
  // new.
  s.lost();
  EXPECT_FALSE(s.active(3700));
  EXPECT_FALSE(s.accepted(3700, 4700).renewed);
}

TEST(ReservationSchedule, FailuresBackOffUpToTheCapAndResetOnSuccess) {
  ScheduleConfig cfg;
  cfg.retry_initial = 2s;
  cfg.retry_max = 10s;
  ReservationSchedule s(cfg);
  // failed() returns the wait before the next try and doubles it for the time after: 2, 4, 8, then
  // 16 cut to the cap of 10.
  EXPECT_EQ(s.failed(), 2s);
  EXPECT_EQ(s.failed(), 4s);
  EXPECT_EQ(s.failed(), 8s);
  EXPECT_EQ(s.failed(), 10s);
  // Doubling this many times without a bound would overflow the duration. The wait has to stay at
  // the cap however long the relay is away.
  for (int i = 0; i < 100; ++i) s.failed();
  EXPECT_EQ(s.failed(), 10s);
  s.accepted(0, 100);
  EXPECT_EQ(s.failed(), 2s);
}

// ---- limited stream ---------------------------------------------------------------------------

// One end of an in-memory pipe: reads what the test queues, records what is written.
class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(asio::any_io_executor ex) : ex_(ex), ready_(ex) {}
  asio::any_io_executor get_executor() override { return ex_; }
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override {
    while (incoming.empty() && !closed) co_await ready_.wait();
    // Closing wins over queued data: bytes still in incoming are not delivered. The error is a
    // plain connection_reset, so a test that sees a LimitError knows it came from the limiting
    // wrapper.
    if (closed) co_return IoResult{asio::error::connection_reset, 0};
    // Hands out at most what is queued, so a read may return fewer bytes than the buffer holds, as
    // on a real stream.
    std::size_t n = std::min(buf.size(), incoming.size());
    std::copy_n(incoming.begin(), n, static_cast<std::uint8_t*>(buf.data()));
    incoming.erase(incoming.begin(), incoming.begin() + static_cast<std::ptrdiff_t>(n));
    co_return IoResult{{}, n};
  }
  asio::awaitable<IoResult> write(asio::const_buffer buf) override {
    if (closed) co_return IoResult{asio::error::connection_reset, 0};
    auto* p = static_cast<const std::uint8_t*>(buf.data());
    written.insert(written.end(), p, p + buf.size());
    co_return IoResult{{}, buf.size()};
  }
  asio::awaitable<boost::system::error_code> close_write() override { co_return boost::system::error_code{}; }
  void close() override {
    // The flag is set before the notification, because a reader woken in read_some checks it to
    // decide whether to go on waiting.
    closed = true;
    ready_.notify();
  }
  void feed(std::size_t n) {
    // The value of the bytes does not matter, as the tests only count them. Feeding before a read
    // is fine too: read_some looks at the queue before it waits.
    incoming.insert(incoming.end(), n, 0x55);
    ready_.notify();
  }

  std::deque<std::uint8_t> incoming;
  std::vector<std::uint8_t> written;
  bool closed = false;

 private:
  asio::any_io_executor ex_;
  Notifier ready_;
};

// Runs a coroutine to its end on an io_context of its own. run_for returns early once no work is
// left, so 10 s is only the bound for a body that hangs, which then shows as done being false. An
// exception from the body is rethrown out of run_for and fails the test. Bodies must use EXPECT,
// since the ASSERT macros contain a plain return, which a coroutine does not allow.
template <class F>
void run(F body) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  io.run_for(10s);
  EXPECT_TRUE(done);
}

TEST(LimitedStream, ClosesWhenADirectionGoesPastTheDataLimit) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Writing: up to the limit passes, the byte past it closes the stream.
    auto inner = std::make_unique<MemoryStream>(ex);
    // Ownership moves into the limited stream on the next line. The raw pointer lets the test look
    // at the inner stream and is valid only as long as s lives.
    auto* mem = inner.get();
    auto s = limit_stream(std::move(inner), CircuitLimit{std::nullopt, 10});
    std::uint8_t buf[16] = {};
    auto w1 = co_await s->write(asio::buffer(buf, 10));
    EXPECT_FALSE(w1.ec);
    // The eleventh byte is over the limit of 10. The write is refused before it reaches the inner
    // stream, which is why written still holds 10 bytes.
    auto w2 = co_await s->write(asio::buffer(buf, 1));
    EXPECT_EQ(w2.ec, make_error_code(LimitError::DataLimit));
    EXPECT_TRUE(mem->closed);
    EXPECT_EQ(mem->written.size(), 10u);
    auto r = co_await s->read_some(asio::buffer(buf));
    EXPECT_EQ(r.ec, make_error_code(LimitError::DataLimit));  // the whole connection is over

    // Reading: the same for what the peer sends.
    auto inner2 = std::make_unique<MemoryStream>(ex);
    auto* mem2 = inner2.get();
    auto s2 = limit_stream(std::move(inner2), CircuitLimit{std::nullopt, 10});
    mem2->feed(8);
    auto r1 = co_await s2->read_some(asio::buffer(buf));
    EXPECT_EQ(r1.bytes, 8u);
    mem2->feed(8);
    // The first 8 bytes fit, but 8 + 8 = 16 is past 10. Two reads are needed to show that the
    // count carries over from one to the next.
    auto r2 = co_await s2->read_some(asio::buffer(buf));
    EXPECT_EQ(r2.ec, make_error_code(LimitError::DataLimit));
    EXPECT_TRUE(mem2->closed);
  });
}

TEST(LimitedStream, ClosesAtTheEndOfTheDurationAndNotAfterDestruction) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto inner = std::make_unique<MemoryStream>(ex);
    auto* mem = inner.get();
    auto s = limit_stream(std::move(inner), CircuitLimit{1s, std::nullopt});
    std::uint8_t buf[4];
    auto r = co_await s->read_some(asio::buffer(buf));  // nothing arrives; the limit ends the wait
    // The timer closes the inner stream, whose pending read ends with connection_reset. The
    // limited stream has to report its own reason instead.
    EXPECT_EQ(r.ec, make_error_code(LimitError::DurationLimit));
    EXPECT_TRUE(mem->closed);

    // A stream dropped before its duration ends leaves a timer that does nothing.
    auto s2 = limit_stream(std::make_unique<MemoryStream>(ex), CircuitLimit{1s, std::nullopt});
    // This destroys the wrapper together with the inner stream it owns, while the 1 s limit is
    // still running.
    s2.reset();
    // Waiting 1.5 s keeps the io_context running past the 1 s mark, so a timer handler that still
    // touched the destroyed stream would run during this test.
    asio::steady_timer t(ex, 1500ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  });
}

TEST(LimitedStream, UnlimitedIsPassedThrough) {
  asio::io_context io;
  auto inner = std::make_unique<MemoryStream>(io.get_executor());
  auto* raw = inner.get();
  auto s = limit_stream(std::move(inner), CircuitLimit{});
  // The same pointer comes back, so a circuit without limits costs no wrapper and no timer. The
  // io_context is never run here and only lends its executor.
  EXPECT_EQ(s.get(), raw);
}

}  // namespace
}  // namespace vellumark::libp2p::relay
