#include "worker/p2p/start.hpp"

#include "common/keypair.hpp"
#include "common/log.hpp"
#include "worker/p2p/event_handler.hpp"
#include "worker/p2p/host.hpp"
#include "worker/p2p/master_session.hpp"
#include "worker/p2p/network_loop.hpp"
#include "worker/p2p/node_state.hpp"
#include "worker/p2p/ports.hpp"
#include "worker/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace vellumark::worker::p2p {

namespace asio = boost::asio;

// The task's outcome, sent once by its completion handler.
struct NetworkTask::Shared {
  explicit Shared(const asio::any_io_executor& ex) : done(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, Result<void>)> done;
};

namespace {
constexpr const char* kStartTarget = "vellumark_worker::p2p";

Result<lp::Multiaddr> parse_addr(const std::string& text, const char* context) {
  auto addr = lp::Multiaddr::parse(text);
  if (!addr) return addr.error().context(context);
  return addr;
}

struct Identity {
  Ed25519KeyPair key;
  PeerId peer_id;
};

Result<Identity> establish_identity(const WorkerConfig& config) {
  const auto& path = config.keypair_path;
  log_keypair_path("WORKER_KEYPAIR_PATH", path, config.keypair_path_from_env);
  if (config.reset_identity && delete_keypair_file(path)) {
    VK_INFO(kStartTarget, "WORKER_RESET_IDENTITY=true — deleted stale keypair", kv("path", display_path(path)));
  }
  KeyFileNotice notice;
  auto key = load_or_generate_keypair(path, &notice);
  if (!key) return key.error();
  if (notice.narrowed_from_mode) {
    VK_WARN(kStartTarget, "keypair file was readable by others — mode narrowed to 0600", kv("path", display_path(path)),
            kv("mode", fmt::format("{:04o}", *notice.narrowed_from_mode)));
  }
  auto peer = PeerId::from_public_key(key->public_key());
  VK_INFO(kStartTarget, "worker identity established", kv("peer_id", peer), kv("keypair_path", display_path(path)));
  return Identity{std::move(*key), std::move(peer)};
}

// The reports a previous run kept, back into the outbox. A directory that cannot be opened
// (a read-only key directory, say) leaves the reports in memory only, with a WARN.
void open_report_store(NodeState& state, const std::filesystem::path& dir) {
  auto store = ReportStore::open(dir);
  if (!store) {
    VK_WARN(kStartTarget, "report store unavailable — JobCompleted kept in memory only", kv("dir", display_path(dir)),
            kv("error", store.error().message()));
    return;
  }
  restore_kept_reports(state.master_link, state.report_files, std::move(*store), Clock::now());
}

// Everything from the host on runs on the network task's strand.
asio::awaitable<Result<P2pStarted>> start_on_strand(WorkerConfig config, messages::WorkerCapabilities capabilities,
                                                   std::optional<std::string> auth_token, Identity identity) {
  auto strand = co_await asio::this_coro::executor;

  // 3. The host.
  auto host = build_host(strand, identity.key);
  if (!host) co_return host.error();
  auto& swarm = *host->swarm;

  // 4. Ports. The TCP port is taken by the listener itself: a port that was only probed could be
  // taken by another process before we listened on it.
  const std::uint16_t tcp_preferred = config.tcp_port;
  const std::uint16_t quic_preferred = config.quic_port;
  bool tcp_listening = false;
  const std::uint16_t tcp_port = first_port_taken(tcp_preferred, [&](std::uint16_t port) {
    auto addr = lp::Multiaddr::parse(fmt::format("/ip4/0.0.0.0/tcp/{}", port));
    tcp_listening = addr && swarm.listen(*addr).has_value();
    return tcp_listening;
  });
  if (tcp_port != tcp_preferred) {
    VK_WARN(kStartTarget, "preferred TCP port busy, using alternative", kv("preferred", tcp_preferred), kv("using", tcp_port));
  }
  const auto after_tcp = static_cast<std::uint16_t>(tcp_port + 1);  // 65535 + 1 wraps to 0
  const std::uint16_t quic_port = co_await find_available_port(std::max(quic_preferred, after_tcp));
  if (quic_port != quic_preferred) {
    VK_WARN(kStartTarget, "preferred QUIC port busy, using alternative", kv("preferred", quic_preferred),
            kv("using", quic_port));
  }

  // 5. Listen addresses.
  auto tcp_addr = parse_addr(fmt::format("/ip4/0.0.0.0/tcp/{}", tcp_port), "p2p_tcp_addr");
  if (!tcp_addr) co_return tcp_addr.error();
  auto quic_addr = parse_addr(fmt::format("/ip4/0.0.0.0/udp/{}/quic-v1", quic_port), "p2p_quic_addr");
  if (!quic_addr) co_return quic_addr.error();

  // 6, 7. The TCP listen is left only when every port of the window was refused (the window's end
  // is tried here). There is no QUIC transport: that listen is refused and only warned about.
  if (!tcp_listening) {
    if (auto l = swarm.listen(*tcp_addr); !l) co_return l.error().context("listen TCP");
  }
  if (auto l = swarm.listen(*quic_addr); !l) {
    VK_WARN(kStartTarget, "QUIC listener unavailable (non-fatal, using TCP+WS)", kv("addr", *quic_addr),
            kv("err", l.error().message()));
  }

  // 8. A first external address, so that rendezvous registration has one to announce.
  auto external = parse_addr(fmt::format("/ip4/127.0.0.1/tcp/{}", tcp_port), "external_addr");
  if (!external) co_return external.error();
  swarm.add_external_address(*external);
  VK_INFO(kStartTarget, "added initial external address for rendezvous", kv("addr", *external));

  // 9, 10. The bootstrap peer.
  auto bootstrap_addr = &config.bootstrap_addr;
  if (const auto& id = config.bootstrap_peer_id) {
    VK_INFO(kStartTarget, "using bootstrap peer_id from environment", kv("peer_id", *id));
  }

  // A bootstrap named by its address keeps its share of the host's limits from the start.
  if (auto id = bootstrap_addr->peer_id()) {
    if (auto peer = PeerId::from_bytes(*id)) swarm.protect_peer(*peer);
  }

  // 11.
  if (auto d = swarm.dial(*bootstrap_addr); !d) co_return d.error().context("dial bootstrap");

  // 12. The queues between the network task and the executor.
  auto jobs = make_job_queue(strand);
  auto results = make_result_queue(strand);

  // 13. The master address is checked and dialled after rendezvous registration.
  auto& master_addr = config.master_addr;
  auto& pinned_master = config.master_pin;
  if (master_addr) {
    VK_INFO(kStartTarget, "master_addr configured — will dial after rendezvous registration",
            kv("master_addr", *master_addr));
  } else {
    VK_WARN(kStartTarget, "WORKER_MASTER_ADDR not set — worker will not dial master directly");
  }
  if (pinned_master) {
    swarm.protect_peer(*pinned_master);
    VK_INFO(kStartTarget, "only the configured master peer will be trusted", kv("master_peer_id", *pinned_master));
  } else {
    VK_WARN(kStartTarget,
            "WORKER_MASTER_PEER_ID not set — any peer announcing the master agent will be trusted with jobs and "
            "results");
  }

  // 14. Hand everything to the network task.
  const bool can_dial_master = dialable_master_addr(master_addr).has_value();
  NodeState state{
      .host = std::move(*host),
      .local_peer_id = identity.peer_id,
      .bootstrap_connected = false,
      .bootstrap_peer_id = std::nullopt,
      .heartbeat_topic = std::string(kHeartbeatTopic),
      .capabilities = std::move(capabilities),
      .auth_token = std::move(auth_token),
      .master_addr = std::move(master_addr),
      .started_at = Clock::now(),
      .bootstrap_addr = std::move(*bootstrap_addr),
      .result_rx = std::move(results.receiver),
      .job_tx = std::move(jobs.sender),
      .master_link = MasterLink(can_dial_master, std::move(pinned_master)),
      .observed_addresses = {},
  };

  open_report_store(state, config.reports_dir);

  // A master at the bootstrap's address: the bootstrap's dial above is the master's too.
  if (is_master_address(state, state.bootstrap_addr)) {
    state.master_link.dialled(Clock::now());
  }

  auto shared = std::make_shared<NetworkTask::Shared>(strand);
  asio::co_spawn(strand, run_network_loop(std::move(state)), [shared](std::exception_ptr ep, Result<void> r) {
    if (ep) r = make_error("the network task ended abnormally");
    shared->done.try_send(boost::system::error_code{}, std::move(r));
  });
  co_return P2pStarted{NetworkTask(shared), std::move(jobs.receiver), std::move(results.sender),
                       identity.peer_id.to_string()};
}
}  // namespace

asio::awaitable<Result<void>> NetworkTask::wait() {
  if (!shared_) co_return make_error("the network task was never started");
  auto [ec, r] = co_await shared_->done.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return make_error("the network task ended abnormally");
  co_return r;
}

asio::awaitable<Result<P2pStarted>> start_p2p(WorkerConfig config, messages::WorkerCapabilities capabilities) {
  // 1. The account token (an empty value counts as given).
  std::optional<std::string> auth_token;
  if (config.auth_token) auth_token = config.auth_token->reveal();
  if (!auth_token) VK_WARN(kStartTarget, "WORKER_AUTH_TOKEN not set — worker will not be linked to a user account");

  // 2. Identity.
  auto identity = establish_identity(config);
  if (!identity) co_return identity.error();

  auto strand = new_strand(co_await asio::this_coro::executor);
  auto op = asio::co_spawn(strand,
                           start_on_strand(std::move(config), std::move(capabilities), std::move(auth_token),
                                           std::move(*identity)),
                           asio::use_awaitable);
  co_return co_await std::move(op);
}

}  // namespace vellumark::worker::p2p
