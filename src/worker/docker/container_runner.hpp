// The container runner: builds an image for the job, runs it in a locked-down container
// (memory limit, no network, no capabilities, no new privileges, a time limit), forwards
// its log lines to the job's output queue and removes the container and the image.
#pragma once

#include "worker/docker/docker_client.hpp"
#include "worker/executor/run_request.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace vellumark::worker {

namespace docker {

struct RunnerOptions {
  std::string endpoint;  // "unix://<socket path>" (select_endpoint of start-up's DOCKER_HOST)
  ClientOptions client;
  // The worker's peer id: the owner label of the image and container (none when empty).
  std::string owner;
};

boost::asio::awaitable<RunResult> run_in_container(RunRequest req, RunnerOptions options);

}  // namespace docker
}  // namespace vellumark::worker
