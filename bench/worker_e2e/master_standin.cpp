/*
 * Plays the master's side of the job protocol on a loopback libp2p host and times each job by wall
 * clock. Host, identify and protocol events all go into one queue, which a coroutine on the
 * private io thread drains, handling the job protocol's. The public calls come from another
 * thread: they post their work to the io thread and block on futures that the event handlers
 * fulfil. A worker has to register before a batch can be sent, and one batch is held at a time.
 */
#include "master_standin.hpp"

#include "common/keys.hpp"
#include "common/messages/messages.hpp"
#include "common/peer_id.hpp"
#include "libp2p/identify/identify.hpp"
#include "libp2p/request_response/request_response.hpp"
#include "libp2p/core/event_queue.hpp"
#include "libp2p/swarm/standard_upgrader.hpp"
#include "libp2p/swarm/swarm.hpp"
#include "libp2p/transport/tcp_transport.hpp"

#include <cstdio>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <map>
#include <stdexcept>
#include <thread>
#include <variant>

namespace vellumark::bench {
namespace {

namespace asio = boost::asio;
using namespace vellumark::libp2p;
namespace rr = libp2p::request_response;

// Must match the worker's job protocol and the agent prefix it recognises a master by.
constexpr std::string_view kJobProtocol = "/vellumark/job/1.0.0";
constexpr const char* kAgent = "master/bench-standin";

using StandinEvent = std::variant<swarm::SwarmEvent, identify::Event, rr::Event>;

// Wraps the registration answer in an Envelope; JobAssignment and JobAck are encoded bare, without
// this wrapper.
rr::Bytes envelope_bytes(messages::Envelope::Payload payload) {
  return protobuf::encode(messages::Envelope{std::move(payload)});
}

}  // namespace

struct MasterStandin::Impl {
  asio::io_context io;
  // Keeps io.run() from returning when no handler is pending; the destructor releases it.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  Ed25519KeyPair key = Ed25519KeyPair::generate().value();
  PeerId peer = PeerId::from_public_key(key.public_key());
  EventQueue<StandinEvent> events{io.get_executor(), 1024};
  std::shared_ptr<swarm::Swarm> host;
  std::shared_ptr<identify::Identify> ident;
  std::shared_ptr<rr::RequestResponse> jobs;
  std::string addr;

  // Everything below lives on the io thread.
  std::optional<PeerId> worker;
  // A promise can be fulfilled once only, so registered_set keeps a worker that registers again
  // from causing a throw.
  std::promise<void> registered;
  bool registered_set = false;

  // Both maps hold indices into jobs: by_request matches acknowledgements, by_job_id matches
  // reports. Once finished is set, done has its value and the handlers leave the batch alone.
  struct Batch {
    std::string code;
    std::vector<StandinJob> jobs;
    std::size_t window = 1;
    std::size_t next = 0;      // next job to send
    std::size_t reported = 0;  // JobCompleted read
    std::map<rr::RequestId, std::size_t> by_request;
    std::map<std::string, std::size_t> by_job_id;
    std::promise<std::optional<std::vector<StandinJob>>> done;
    bool finished = false;
  };
  std::unique_ptr<Batch> batch;

  std::thread thread;

  // The thread starts last, so addr and the protocol objects are complete before a handler can
  // run, and a failed listen throws with no thread to join.
  Impl() {
    host = swarm::Swarm::create(io.get_executor(), peer, std::make_shared<transport::TcpTransport>(io.get_executor()),
                                swarm::make_noise_yamux_upgrader(key), sink_into<swarm::SwarmEvent>(events));
    identify::Config ic;
    ic.protocol_version = "/vellumark/identify/1.0.0";
    ic.agent_version = kAgent;
    ident = identify::Identify::create(host, key.public_key(), ic, sink_into<identify::Event>(events));
    rr::Config rc;
    rc.protocols = {std::string(kJobProtocol)};
    jobs = rr::RequestResponse::create(host, rc, rr::make_frame_codec(), sink_into<rr::Event>(events));
    // Port 0 lets the system pick a free port; the address returned by listen carries the real
    // one.
    auto bound = host->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value());
    if (!bound) throw std::runtime_error("stand-in master: listen failed: " + bound.error().chain());
    addr = bound->to_string();
    asio::co_spawn(io, run(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  // Shutdown runs on the io thread, where the host is used. Closing the queue ends run(), dropping
  // the guard lets io.run() return, and the join comes before any member is destroyed.
  ~Impl() {
    asio::post(io, [this] {
      host->shutdown();
      events.close();
      work.reset();
    });
    thread.join();
  }

  // Swarm and identify events are taken off the queue and dropped.
  asio::awaitable<void> run() {
    for (;;) {
      auto e = co_await events.receive();
      if (!e) co_return;
      if (auto* r = std::get_if<rr::Event>(&*e)) on_job_protocol(std::move(*r));
    }
  }

  void on_job_protocol(rr::Event e) {
    if (auto* req = std::get_if<rr::Request>(&e)) {
      on_request(std::move(*req));
    } else if (auto* resp = std::get_if<rr::Response>(&e)) {
      on_job_ack(*resp);
    } else if (auto* f = std::get_if<rr::OutboundFailure>(&e)) {
      std::fprintf(stderr, "stand-in: a job request failed: %s (%s)\n", f->error.c_str(),
                   std::string(rr::kind_name(f->kind)).c_str());
      fail_batch();
    }
  }

  void on_request(rr::Request req) {
    auto env = protobuf::decode<messages::Envelope>(req.request);
    if (!env) return;  // dropping the channel resets the stream
    if (std::holds_alternative<messages::RegisterWorker>(env->payload)) {
      // The latest peer to register becomes the target of the jobs.
      worker = req.peer;
      (void)jobs->respond(std::move(req.channel),
                          envelope_bytes(messages::RegisterWorkerAck{true, "", "bench-user"}));
      if (!registered_set) {
        registered_set = true;
        registered.set_value();
      }
      return;
    }
    if (auto* done = std::get_if<messages::JobCompleted>(&env->payload)) {
      // Stamped before the answer is built, so the cost of acknowledging stays out of the measured
      // latency.
      auto now = WallClock::now();
      (void)jobs->respond(std::move(req.channel), protobuf::encode(messages::JobAck{done->job_id, true, ""}));
      on_report(*done, now);
    }
  }

  // Reports with an unknown job id, such as late ones from a batch that timed out, change nothing.
  void on_report(const messages::JobCompleted& done, WallClock::time_point at) {
    if (!batch || batch->finished) return;
    auto it = batch->by_job_id.find(done.job_id);
    if (it == batch->by_job_id.end()) return;
    auto& job = batch->jobs[it->second];
    job.completed = at;
    job.success = done.success;
    job.output = done.output;
    ++batch->reported;
    if (batch->reported == batch->jobs.size()) {
      batch->finished = true;
      batch->done.set_value(std::move(batch->jobs));
      return;
    }
    send_more();
  }

  // If the report that completes the batch is read before that job's acknowledgement, acked keeps
  // its default value.
  void on_job_ack(const rr::Response& resp) {
    if (!batch || batch->finished) return;
    auto it = batch->by_request.find(resp.request_id);
    if (it == batch->by_request.end()) return;
    batch->jobs[it->second].acked = WallClock::now();
    auto ack = protobuf::decode<messages::JobAck>(resp.response);
    if (!ack || !ack->accepted) {
      std::fprintf(stderr, "stand-in: a job was refused: %s\n", ack ? ack->reason.c_str() : "undecodable answer");
      fail_batch();
    }
  }

  // Ends the whole batch with nullopt; a failed outbound request does so without being matched to
  // a job.
  void fail_batch() {
    if (!batch || batch->finished) return;
    batch->finished = true;
    batch->done.set_value(std::nullopt);
  }

  // Keeps `window` jobs sent and not yet reported.
  void send_more() {
    // With 200 jobs and a window of 32, the first call sends jobs 0 to 31; the first report makes
    // the difference 31, so job 32 goes out.
    while (batch->next < batch->jobs.size() && batch->next - batch->reported < batch->window) {
      std::size_t i = batch->next++;
      auto& job = batch->jobs[i];
      messages::JobSpec spec;
      spec.job_id = job.job_id;
      spec.max_duration_secs = 60;
      spec.code_bytes.assign(batch->code.begin(), batch->code.end());
      messages::JobAssignment assignment{std::move(spec), peer.to_string()};
      job.sent = WallClock::now();
      auto id = jobs->send_request(*worker, protobuf::encode(assignment));
      // Recorded in time, because acknowledgements are handled on this same thread, after this
      // function returns.
      batch->by_request[id] = i;
    }
  }
};

MasterStandin::MasterStandin() : impl_(std::make_unique<Impl>()) {}
// Defaulted here because unique_ptr needs the complete Impl to delete it.
MasterStandin::~MasterStandin() = default;

std::string MasterStandin::tcp_addr() const { return impl_->addr; }
std::string MasterStandin::peer_id() const { return impl_->peer.to_string(); }

bool MasterStandin::wait_registered(std::chrono::milliseconds timeout) {
  std::future<void> f;
  std::promise<std::future<void>> handoff;
  // The future is taken on the io thread, which also fulfils the promise. It can be taken once
  // only, so call this once per object.
  asio::post(impl_->io, [&] { handoff.set_value(impl_->registered.get_future()); });
  f = handoff.get_future().get();
  return f.wait_for(timeout) == std::future_status::ready;
}

std::optional<std::vector<StandinJob>> MasterStandin::run_batch(const std::string& prefix, const std::string& code,
                                                                 std::size_t count, std::size_t window,
                                                                 std::chrono::milliseconds timeout) {
  std::promise<std::future<std::optional<std::vector<StandinJob>>>> handoff;
  asio::post(impl_->io, [&] {
    auto b = std::make_unique<Impl::Batch>();
    b->code = code;
    // A window of 0 would never send a job, and the batch would run into its timeout.
    b->window = window == 0 ? 1 : window;
    b->jobs.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      b->jobs[i].job_id = "standin-" + prefix + "-" + std::to_string(i);
      b->by_job_id[b->jobs[i].job_id] = i;
    }
    impl_->batch = std::move(b);
    handoff.set_value(impl_->batch->done.get_future());
    // Neither case would ever get a report, so the result is set at once: an empty list for no
    // jobs, nullopt for no registered worker.
    if (!impl_->worker || count == 0) {
      impl_->batch->finished = true;
      impl_->batch->done.set_value(count == 0 ? std::optional(std::vector<StandinJob>{}) : std::nullopt);
      return;
    }
    impl_->send_more();
  });
  auto f = handoff.get_future().get();
  if (f.wait_for(timeout) != std::future_status::ready) {
    // Forget the batch on the io thread; late reports are ignored.
    std::promise<void> dropped;
    asio::post(impl_->io, [&] {
      impl_->batch.reset();
      dropped.set_value();
    });
    // The posted handler refers to the local promise, so this must wait until it has run.
    dropped.get_future().wait();
    return std::nullopt;
  }
  return f.get();
}

}  // namespace vellumark::bench
