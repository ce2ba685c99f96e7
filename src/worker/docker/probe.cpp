#include "worker/docker/probe.hpp"

#include <boost/asio/this_coro.hpp>

namespace vellumark::worker {

namespace docker {
boost::asio::awaitable<bool> probe_docker(std::string endpoint, ClientOptions options) {
  auto client = DockerClient::create(co_await boost::asio::this_coro::executor, endpoint, options);
  if (!client) co_return false;
  auto pong = co_await client->ping();
  co_return static_cast<bool>(pong);
}
}  // namespace docker

boost::asio::awaitable<bool> probe_docker() { co_return co_await docker::probe_docker(docker::docker_endpoint(), {}); }

}  // namespace vellumark::worker
