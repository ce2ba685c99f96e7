#include "worker/docker/probe.hpp"

#include <boost/asio/this_coro.hpp>

namespace vellumark::worker {

namespace docker {
boost::asio::awaitable<bool> probe_docker(std::string endpoint, ClientOptions options) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto client = DockerClient::create(ex, endpoint, options);
  if (!client) co_return false;
  auto pong = co_await client->ping();
  co_return static_cast<bool>(pong);
}
}  // namespace docker

boost::asio::awaitable<bool> probe_docker() {
  std::string endpoint = docker::docker_endpoint();
  docker::ClientOptions options;
  co_return co_await docker::probe_docker(std::move(endpoint), options);
}

}  // namespace vellumark::worker
