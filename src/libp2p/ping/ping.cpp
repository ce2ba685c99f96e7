/*
 * Pings connected peers and echoes the pings they send. A new connection gets a timer in loops_
 * and a ping_loop(), which calls ping_once(), hands the outcome to the event sink and sleeps on
 * that timer. The entry in loops_ is what lets a loop go on: closing the connection erases it, and
 * the loop looks for it after a ping and after a sleep.
 */
#include "libp2p/ping/ping.hpp"

#include "common/log.hpp"
#include "libp2p/machine/runner.hpp"
#include "libp2p/core/spawn.hpp"
#include "libp2p/core/stream_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sodium.h>

#include <array>

namespace vellumark::libp2p::ping {

namespace asio = boost::asio;
using std::chrono::steady_clock;

std::shared_ptr<Ping> Ping::create(std::shared_ptr<swarm::Swarm> swarm, Config config, EventSink<Event> events) {
  auto self = std::make_shared<Ping>(swarm, config, std::move(events));
  // Ping owns the swarm, so a strong pointer in a handler kept by the swarm would form a cycle.
  std::weak_ptr<Ping> weak = self;
  swarm->set_handler(
      std::string(kProtocol),
      [weak](swarm::NegotiatedStream s) -> asio::awaitable<void> {
        auto me = weak.lock();
        if (!me) co_return;
        auto op = me->echo(std::move(s));
        co_await std::move(op);
      },
      /*keep_alive=*/false);
  swarm->limit_inbound_streams(std::string(kProtocol), config.max_inbound_streams_per_peer);
  swarm->add_observer(self);
  return self;
}

void Ping::on_connection_established(const swarm::ConnectionInfo& info, std::size_t) {
  auto timer = std::make_shared<asio::steady_timer>(swarm_->get_executor());
  loops_[info.id] = timer;
  spawn_detached(swarm_->get_executor(), ping_loop(info, timer), "ping");
}

void Ping::on_connection_closed(const swarm::ConnectionInfo& info, std::size_t) {
  if (auto it = loops_.find(info.id); it != loops_.end()) {
    // The cancel wakes a sleeping loop; a loop in the middle of a ping notices the erased entry
    // instead.
    it->second->cancel();
    loops_.erase(it);
  }
}

asio::awaitable<void> Ping::ping_loop(swarm::ConnectionInfo conn, std::shared_ptr<asio::steady_timer> timer) {
  auto self = shared_from_this();
  ByteStreamPtr stream;  // reused from ping to ping, reopened after a failure
  for (;;) {
    auto op1 = ping_once(conn, stream);
    auto r = co_await std::move(op1);
    // The connection closed during the ping, so its outcome is dropped without an event.
    if (!loops_.contains(conn.id)) co_return;
    // With an interval of 60 s and a retry of 15 s, a failure waits 15 s and a success 60 s; a
    // retry longer than the interval has no effect.
    const auto wait = r ? config_.interval : std::min(config_.interval, config_.retry_after_failure);
    if (!r) {
      stream.reset();
      VK_DEBUG("libp2p::ping", "ping failed", kv("peer_id", conn.peer), kv("error", r.error().chain()));
    }
    {
      Event ev{Event{conn.peer, conn.id, std::move(r)}};
      auto op2 = events_(std::move(ev));
      co_await std::move(op2);
    }
    timer->expires_after(wait);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    // The map is checked as well as the error, since a cancel made before the wait began does not
    // abort it.
    if (ec || !loops_.contains(conn.id)) co_return;
  }
}

asio::awaitable<Result<std::chrono::nanoseconds>> Ping::ping_once(swarm::ConnectionInfo conn, ByteStreamPtr& stream) {
  auto start = steady_clock::now();
  // Noted before exchange(), which fills an empty stream and would make a fresh one look reused.
  bool reused = stream != nullptr;
  auto first = co_await exchange(conn, stream, start);
  // A stream kept from the last ping may have been closed or reset by the peer meanwhile
  // (js-libp2p resets its side some seconds after each echo). That says nothing about whether
  // the peer answers, so a fresh stream gets the rest of the time allowed.
  if (first || !reused || first.error().kind() == ErrorKind::Timeout) co_return first;
  stream.reset();
  auto second = co_await exchange(conn, stream, start);
  co_return second;
}

asio::awaitable<Result<std::chrono::nanoseconds>> Ping::exchange(const swarm::ConnectionInfo& conn,
                                                                 ByteStreamPtr& stream, steady_clock::time_point start) {
  if (!stream) {
    auto op3 = swarm_->open_stream(conn.id, protocol_list(kProtocol), /*keep_alive=*/false);
    auto s = co_await std::move(op3);
    // The caller's stream stays empty here, so the next attempt opens one again.
    if (!s) co_return s.error();
    stream = std::move(s->stream);
  }
  Payload payload;
  randombytes_buf(payload.data(), payload.size());
  // Counted from the start: opening the stream is part of the time allowed.
  PingExchange ping(payload, start, start + config_.timeout);
  auto op = machine::run(ping, *stream);
  co_await std::move(op);
  // The result is set on the ways into Done, by an answer as well as by on_error(), so it can be
  // read once the machine has finished.
  co_return *ping.result();
}

asio::awaitable<void> Ping::echo(swarm::NegotiatedStream s) {
  auto self = shared_from_this();
  EchoExchange echo(config_.inbound_idle_timeout);
  auto op = machine::run(echo, *s.stream);
  co_await std::move(op);
}

}  // namespace vellumark::libp2p::ping
