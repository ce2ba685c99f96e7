// The start-up check whether a Docker daemon answers on its Unix socket.
#pragma once

#include "worker/docker/docker_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace vellumark::worker {

// True when the daemon at DOCKER_HOST (or the default socket) answers a ping. Never fails:
// every problem on the way gives false.
boost::asio::awaitable<bool> probe_docker();

namespace docker {
boost::asio::awaitable<bool> probe_docker(std::string endpoint, ClientOptions options);
}  // namespace docker

}  // namespace vellumark::worker
