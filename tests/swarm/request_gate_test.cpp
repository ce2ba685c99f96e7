// The inbound gate of request-response: a peer the gate refuses gets the refusal as soon as its
// stream opens, and its request is not read, however large it announces itself; an admitted
// peer's request is read whole as before.
#include "test_host.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

namespace vellumark::test {
namespace {

using request_response::Bytes;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::size_t kAnnounced = 16 * 1024 * 1024;  // the job protocol's largest frame
constexpr std::size_t kChunk = 64 * 1024;

// Writes a frame header announcing kAnnounced bytes, then the bytes, until the stream fails.
// Returns how many payload bytes the stream took.
asio::awaitable<std::size_t> flood(ByteStream& s) {
  const std::uint32_t n = kAnnounced;
  const std::array<std::uint8_t, 4> header{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  auto h = co_await s.write(asio::buffer(header));
  if (h.ec) co_return 0;
  std::vector<std::uint8_t> chunk(kChunk, 0x5a);
  std::size_t sent = 0;
  while (sent < kAnnounced) {
    auto w = co_await s.write(asio::buffer(chunk));
    sent += w.bytes;
    if (w.ec) break;
  }
  co_return sent;
}

asio::awaitable<Result<Bytes>> answer(ByteStream& s) {
  auto codec = request_response::make_frame_codec();
  co_return co_await codec->read_response(s);
}

TEST(RequestGate, ARefusedPeerIsAnsweredBeforeItsRequestIsRead) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestNode worker(ex), master(ex), stranger(ex);
    auto addr = worker.listen();
    const Bytes refusal{0x10, 0x00, 0x1a, 0x02, 'n', 'o'};
    worker.job->set_inbound_gate([allowed = master.peer, refusal](const PeerId& p) -> std::optional<Bytes> {
      if (p == allowed) return std::nullopt;
      return refusal;
    });

    // The stranger announces the largest frame and keeps sending while it waits for the answer.
    stranger.swarm->address_book().add(worker.peer, addr);
    auto op1 = stranger.swarm->open_stream(worker.peer, protocol_list(kJobProtocol));
    auto opened = co_await std::move(op1);
    CO_ASSERT(opened.has_value());
    auto& stream = *opened->stream;
    auto op2 = flood(stream) && answer(stream);
    auto [sent, got] = co_await std::move(op2);
    CO_ASSERT(got.has_value());
    EXPECT_EQ(*got, refusal);
    // The stream was reset after at most a receive window: the rest was never taken in.
    EXPECT_LT(sent, kAnnounced / 16) << sent;

    // The master's request is read whole, and it is the first request the worker sees.
    master.swarm->address_book().add(worker.peer, addr);
    Bytes big(1024 * 1024, 0x42);
    master.job->send_request(worker.peer, big);
    auto op3 = worker.job_event<request_response::Request>();
    auto req = co_await std::move(op3);
    EXPECT_EQ(req.peer, master.peer);
    EXPECT_EQ(req.request, big);
    EXPECT_TRUE(worker.job->respond(std::move(req.channel), {1}));
    auto op4 = master.job_event<request_response::Response>();
    auto resp = co_await std::move(op4);
    EXPECT_EQ(resp.response, Bytes{1});

    worker.stop();
    master.stop();
    stranger.stop();
  });
}

// A refused requester that sends a small request and waits, as an ordinary client does, gets
// the refusal as its response.
TEST(RequestGate, ARefusedOrdinaryRequesterGetsTheRefusalAsItsResponse) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestNode worker(ex), stranger(ex);
    auto addr = worker.listen();
    worker.job->set_inbound_gate([](const PeerId&) -> std::optional<Bytes> { return Bytes{7, 7}; });
    stranger.swarm->address_book().add(worker.peer, addr);
    auto id = stranger.job->send_request(worker.peer, Bytes(100, 1));
    auto op1 = stranger.job_event<request_response::Response>();
    auto resp = co_await std::move(op1);
    EXPECT_EQ(resp.request_id, id);
    EXPECT_EQ(resp.response, (Bytes{7, 7}));
    worker.stop();
    stranger.stop();
  });
}

}  // namespace
}  // namespace vellumark::test
