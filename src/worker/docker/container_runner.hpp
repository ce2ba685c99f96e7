// The container runner: builds an image for the job, runs it in a locked-down container
// (memory limit, no network, no capabilities, no new privileges, a time limit), forwards
// its log lines to the job's output queue and removes the container and the image.
#pragma once

#include "worker/docker/docker_client.hpp"
#include "worker/executor/run_request.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace vellumark::worker {

// Uses DOCKER_HOST (or the default socket) with the standard client settings.
boost::asio::awaitable<RunResult> run_in_container(RunRequest req);

namespace docker {

struct RunnerOptions {
  std::string endpoint;  // empty: docker_endpoint()
  ClientOptions client;
};

boost::asio::awaitable<RunResult> run_in_container(RunRequest req, RunnerOptions options);

}  // namespace docker
}  // namespace vellumark::worker
