#include "worker/docker/probe.hpp"

#include <boost/asio/this_coro.hpp>

#include <exception>

namespace vellumark::worker {

namespace docker {
namespace {
boost::asio::awaitable<bool> ping_once(std::string endpoint, ClientOptions options) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto client = DockerClient::create(ex, endpoint, options);
  if (!client) co_return false;
  auto pong = co_await client->ping();
  co_return static_cast<bool>(pong);
}
}  // namespace

boost::asio::awaitable<bool> probe_docker(std::string endpoint, ClientOptions options) {
  // Start-up goes on without Docker whatever happens here: even a throw from below (the
  // client reports its failures as values, but asio and the allocator may still throw)
  // means "not reachable".
  try {
    auto ping = ping_once(std::move(endpoint), options);
    co_return co_await std::move(ping);
  } catch (const std::exception&) {
    co_return false;
  }
}
}  // namespace docker

boost::asio::awaitable<bool> probe_docker(std::string endpoint) {
  docker::ClientOptions options;
  options.answer_timeout = kProbeTimeout;
  co_return co_await docker::probe_docker(std::move(endpoint), options);
}

}  // namespace vellumark::worker
