/*
 * Asks peers for their identify information and answers the same question for them. create wires
 * the object to the swarm; each new connection then starts identify_loop, which requests the
 * peer's information, hands it to accept_info and sleeps until the next round. serve answers
 * requests, do_push sends our information and serve_push merges what a peer pushes, also ending in
 * accept_info, which updates cache_ and infos_. loops_ holds a timer per open connection, and an
 * entry there is also the sign that its loop may go on. Outcomes reach the owner as events.
 */
#include "libp2p/identify/identify.hpp"

#include "common/log.hpp"
#include "libp2p/machine/prefixed.hpp"
#include "libp2p/machine/runner.hpp"
#include "libp2p/core/spawn.hpp"
#include "libp2p/core/stream_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace vellumark::libp2p::identify {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {
constexpr std::string_view kLog = "libp2p::identify";

Result<IdentifyMessage> decode_identify(std::span<const std::uint8_t> bytes) {
  return protobuf::decode<IdentifyMessage>(bytes);
}

// Reads the peer's identify message and half-closes, within `timeout`.
asio::awaitable<Result<IdentifyMessage>> receive_message(ByteStream& stream, steady_clock::duration timeout) {
  machine::ReceiveMessage<IdentifyMessage> receive({}, kMaxMessageSize, decode_identify, steady_clock::now() + timeout);
  auto op = machine::run(receive, stream);
  co_await std::move(op);
  co_return std::move(*receive.result());
}

// Writes our identify message, half-closes and waits for the peer's end, within `timeout`.
asio::awaitable<Result<void>> send_message(ByteStream& stream, Info info, steady_clock::duration timeout) {
  auto bytes = protobuf::encode(to_message(info));
  machine::SendMessage send(bytes, steady_clock::now() + timeout);
  auto op = machine::run(send, stream);
  co_await std::move(op);
  if (send.failure()) co_return *send.failure();
  co_return Result<void>{};
}
}  // namespace

std::shared_ptr<Identify> Identify::create(std::shared_ptr<swarm::Swarm> swarm, Ed25519PublicKey local_key,
                                           Config config, EventSink<Event> events) {
  auto self = std::make_shared<Identify>(swarm, local_key, std::move(config), std::move(events));
  // The callbacks given to the swarm hold only a weak pointer: this object owns the swarm through
  // swarm_, so a strong capture would form a cycle and neither would be freed.
  std::weak_ptr<Identify> weak = self;
  swarm->set_handler(std::string(kProtocol), [weak](swarm::NegotiatedStream s) -> asio::awaitable<void> {
    auto me = weak.lock();
        if (!me) co_return;
        auto op = me->serve(std::move(s));
        co_await std::move(op);
  });
  swarm->set_handler(std::string(kPushProtocol), [weak](swarm::NegotiatedStream s) -> asio::awaitable<void> {
    auto me = weak.lock();
        if (!me) co_return;
        auto op = me->serve_push(std::move(s));
        co_await std::move(op);
  });
  swarm->add_address_source([weak](const PeerId& peer) {
    auto me = weak.lock();
    return me ? me->cached_addresses(peer) : std::vector<Multiaddr>{};
  });
  swarm->add_observer(self);
  return self;
}

Identify::Identify(std::shared_ptr<swarm::Swarm> swarm, Ed25519PublicKey local_key, Config config,
                   EventSink<Event> events)
    : swarm_(std::move(swarm)),
      local_key_(local_key),
      local_key_encoded_(local_key.encode_protobuf()),
      config_(std::move(config)),
      events_(std::move(events)),
      cache_(config_.cache_size) {}

Info Identify::local_info(const swarm::ConnectionInfo& connection) const {
  Info info;
  info.public_key = local_key_encoded_;
  info.protocol_version = config_.protocol_version;
  info.agent_version = config_.agent_version;
  info.listen_addrs = swarm_->listen_addresses();
  // The search runs over the growing list, so repeats among the external addresses are dropped
  // too: listen A, B with external B, C, C gives A, B, C.
  for (auto& a : swarm_->external_addresses()) {
    if (std::find(info.listen_addrs.begin(), info.listen_addrs.end(), a) == info.listen_addrs.end()) {
      info.listen_addrs.push_back(a);
    }
  }
  info.protocols = swarm_->protocols();
  // An unknown remote address leaves observed_addr unset, and to_message then omits the field.
  if (!connection.remote_addr.empty()) info.observed_addr = connection.remote_addr;
  return info;
}

// The pointer refers to the entry inside infos_. It dangles once the peer's last connection
// closes, so do not keep it across a suspension; a later update changes the object it points to.
const Info* Identify::info(const PeerId& peer) const {
  auto it = infos_.find(peer);
  return it == infos_.end() ? nullptr : &it->second;
}

void Identify::on_connection_established(const swarm::ConnectionInfo& info, std::size_t) {
  // The timer is shared between loops_, through which a close cancels it, and the coroutine, which
  // may still use it after the entry is erased.
  auto timer = std::make_shared<asio::steady_timer>(swarm_->get_executor());
  loops_[info.id] = timer;
  spawn_detached(swarm_->get_executor(), identify_loop(info, timer), "identify");
}

void Identify::on_connection_closed(const swarm::ConnectionInfo& info, std::size_t remaining) {
  if (auto it = loops_.find(info.id); it != loops_.end()) {
    // Both steps are needed: cancel wakes a loop that is sleeping, while the erased entry stops a
    // loop that is busy with a request and finds out only when it checks loops_.
    it->second->cancel();
    loops_.erase(it);
  }
  // Other connections to the same peer still need the entry. cache_ is left alone, so the
  // addresses remain available for dialing the peer again.
  if (remaining == 0) infos_.erase(info.peer);
}

// Takes conn by value because the coroutine runs on after on_connection_established has returned
// and its reference may be gone.
asio::awaitable<void> Identify::identify_loop(swarm::ConnectionInfo conn, std::shared_ptr<asio::steady_timer> timer) {
  auto self = shared_from_this();
  for (;;) {
    auto r = co_await request(conn);
    if (!loops_.contains(conn.id)) co_return;  // the connection closed meanwhile
    if (r) {
      auto op1 = accept_info(conn, std::move(*r));
      co_await std::move(op1);
    } else {
      // A failed request does not end the loop; it is reported and tried again after the interval.
      VK_DEBUG(kLog, "identify failed", kv("peer_id", conn.peer), kv("error", r.error().chain()));
      {
        Event ev{Error{conn.peer, conn.id, r.error().chain()}};
        auto op2 = events_(std::move(ev));
        co_await std::move(op2);
      }
    }
    // The wait starts when the exchange is over, so with a 300 s interval and a 2 s exchange the
    // requests start about 302 s apart.
    timer->expires_after(config_.interval);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    // If the timer had already expired when the connection closed, cancel has no wait left to
    // abort and ec is clear; the lookup catches that case.
    if (ec || !loops_.contains(conn.id)) co_return;
  }
}

// conn is a reference held across suspensions, so the caller has to keep it alive until the result
// arrives; identify_loop has it in its own frame.
asio::awaitable<Result<Info>> Identify::request(const swarm::ConnectionInfo& conn) {
  auto op3 = swarm_->open_stream(conn.id, protocol_list(kProtocol));
  auto s = co_await std::move(op3);
  if (!s) co_return s.error();
  auto op = receive_message(*s->stream, config_.stream_timeout);
  auto m = co_await std::move(op);
  if (!m) {
    // Replaces the text but keeps the Timeout kind, so callers can still tell a timeout from other
    // failures.
    if (m.error().kind() == ErrorKind::Timeout) co_return make_error("identify timed out").with_kind(ErrorKind::Timeout);
    co_return m.error();
  }
  auto info = info_from_message(*m);
  if (!info) co_return info.error();
  // The key comes from the message itself, so it is accepted only if it yields the peer id of this
  // connection.
  if (PeerId::from_encoded_public_key(info->public_key) != conn.peer) {
    co_return make_error("identify: the public key does not match the peer id");
  }
  co_return info;
}

asio::awaitable<void> Identify::accept_info(const swarm::ConnectionInfo& conn, Info info) {
  cache_.replace(conn.peer, info.listen_addrs);
  // Stored before the event is sent, so info() can already return it when the sink runs. This
  // copies, because the original is moved into the event below.
  infos_[conn.peer] = info;
  VK_DEBUG(kLog, "identified peer", kv("peer_id", conn.peer), kv("agent", info.agent_version));
  {
    Event ev{Received{conn.peer, conn.id, std::move(info)}};
    auto op4 = events_(std::move(ev));
    co_await std::move(op4);
  }
}

asio::awaitable<void> Identify::serve(swarm::NegotiatedStream s) {
  auto self = shared_from_this();
  auto op = send_message(*s.stream, local_info(s.connection), config_.stream_timeout);
  auto w = co_await std::move(op);
  if (!w) {
    {
      Event ev{Error{s.connection.peer, s.connection.id, w.error().chain()}};
      auto op5 = events_(std::move(ev));
      co_await std::move(op5);
    }
    co_return;
  }
  // send_message waited for the requester's end: it closes once it has read, and dropping the
  // stream before that would reset it under data it may not have read yet.
  {
    // Reached only after the write and the wait for the peer's end both succeeded; a failure on
    // either has reported Error instead.
    Event ev{Sent{s.connection.peer, s.connection.id}};
    auto op6 = events_(std::move(ev));
    co_await std::move(op6);
  }
}

asio::awaitable<void> Identify::serve_push(swarm::NegotiatedStream s) {
  auto self = shared_from_this();
  auto op = receive_message(*s.stream, config_.stream_timeout);
  auto m = co_await std::move(op);
  if (!m) {
    {
      Event ev{Error{s.connection.peer, s.connection.id, m.error().chain()}};
      auto op7 = events_(std::move(ev));
      co_await std::move(op7);
    }
    co_return;
  }
  Info info;
  // Merging starts from a copy of what is known, so fields the push omits keep their values, and a
  // push rejected below leaves infos_ unchanged. For a peer with no entry it starts from an empty
  // Info.
  if (auto it = infos_.find(s.connection.peer); it != infos_.end()) info = it->second;
  merge_push(info, *m);
  // The key is empty when neither the stored information nor the push carries one; then there is
  // nothing to compare.
  if (!info.public_key.empty() && PeerId::from_encoded_public_key(info.public_key) != s.connection.peer) {
    {
      Event ev{Error{s.connection.peer, s.connection.id, "identify push: the public key does not match the peer id"}};
      auto op8 = events_(std::move(ev));
      co_await std::move(op8);
    }
    co_return;
  }
  auto op9 = accept_info(s.connection, std::move(info));
  co_await std::move(op9);
}

void Identify::push(const PeerId& peer) {
  // Each connection gets its own coroutine, so a peer with three connections leads to three
  // separate outcomes, each Pushed or Error.
  for (auto& c : swarm_->connections(peer)) spawn_detached(swarm_->get_executor(), do_push(c), "identify push");
}

asio::awaitable<void> Identify::do_push(swarm::ConnectionInfo conn) {
  auto self = shared_from_this();
  auto op10 = swarm_->open_stream(conn.id, protocol_list(kPushProtocol));
  auto s = co_await std::move(op10);
  if (!s) {
    {
      Event ev{Error{conn.peer, conn.id, s.error().chain()}};
      auto op11 = events_(std::move(ev));
      co_await std::move(op11);
    }
    co_return;
  }
  // Collected after the stream has opened, so address or protocol changes made during the opening
  // are included. It is built per connection because observed_addr differs between them.
  Info info = local_info(conn);
  auto op12 = send_message(*s->stream, info, config_.stream_timeout);
  auto w = co_await std::move(op12);
  if (!w) {
    {
      Event ev{Error{conn.peer, conn.id, w.error().chain()}};
      auto op13 = events_(std::move(ev));
      co_await std::move(op13);
    }
    co_return;
  }
  {
    Event ev{Pushed{conn.peer, conn.id, std::move(info)}};
    auto op14 = events_(std::move(ev));
    co_await std::move(op14);
  }
}

}  // namespace vellumark::libp2p::identify
