// What an earlier run of this worker left on the engine (it was killed during a container
// job): the containers and images that carry its owner label. Others' are never touched.
#pragma once

#include "worker/docker/docker_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace vellumark::worker::docker {

// How long each request of the clean-up may wait for its answer (removing an image can
// take a while on a busy engine).
inline constexpr std::chrono::seconds kLeftoverAnswerTimeout{30};

struct EngineLeftovers {
  std::size_t containers = 0;  // removed
  std::size_t images = 0;      // removed
  std::vector<std::string> errors;
};

// Removes every container (forced: a running one is killed) and then every image labelled
// as `owner`'s. Failures are collected, never fatal.
boost::asio::awaitable<EngineLeftovers> remove_engine_leftovers(std::string endpoint, std::string owner,
                                                                ClientOptions options = {kLeftoverAnswerTimeout});

}  // namespace vellumark::worker::docker
