// A Docker Engine API client: HTTP/1.1 on the daemon's Unix socket, one connection per
// request, every path under /v1.45, JSON bodies, streamed answers decoded as they arrive.
// Errors are values whose text names the daemon's status and message, or the transport failure.
#pragma once

#include "common/error.hpp"
#include "worker/docker/records.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::worker::docker {

inline constexpr std::string_view kApiPrefix = "/v1.45";
inline constexpr std::string_view kDefaultEndpoint = "unix:///var/run/docker.sock";

// DOCKER_HOST when it is valid UTF-8, longer than 6 bytes and begins with "unix://";
// otherwise the default endpoint. `docker_host` is null when the variable is unset.
std::string select_endpoint(const char* docker_host);

// The label every container and image the worker makes carries, its value the worker's
// peer id: what start-up may remove on an engine others use too.
inline constexpr std::string_view kOwnerLabel = "vellumark.worker";

// An image build, pip's install step included, is ended when it runs longer than this or
// prints more than kMaxBuildOutputBytes of progress records.
inline constexpr std::chrono::minutes kImageBuildTimeLimit{15};
inline constexpr std::size_t kMaxBuildOutputBytes = 16 * 1024 * 1024;

struct ClientOptions {
  // How long the daemon may take to answer a request (connect, send, answer header) and,
  // for answers that are not open-ended streams, to send each further piece.
  std::chrono::steady_clock::duration answer_timeout = std::chrono::seconds(120);
  // Longest silence allowed inside a build's progress stream (a RUN step may be quiet).
  std::chrono::steady_clock::duration build_idle_timeout = std::chrono::minutes(30);
  // The whole build, from the request to its last record.
  std::chrono::steady_clock::duration build_time_limit = kImageBuildTimeLimit;
  std::size_t max_build_output_bytes = kMaxBuildOutputBytes;
};


struct WaitOutcome {
  enum class Kind { Exited, DeadlinePassed, EndedWithoutRecord };
  Kind kind = Kind::Exited;
  std::int64_t status_code = 0;  // Exited only
};

class DockerClient {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  // Return false to stop reading the build stream.
  using BuildRecordHandler = std::function<bool(const BuildRecord&)>;
  using LogItemHandler = std::function<boost::asio::awaitable<void>(std::string item)>;

  // Fails when the endpoint is not a unix:// endpoint or its socket path does not exist.
  static Result<DockerClient> create(boost::asio::any_io_executor ex, std::string_view endpoint,
                                     ClientOptions options = {});

  const std::string& socket_path() const { return socket_path_; }

  boost::asio::awaitable<Result<void>> ping();

  // POST /build with dockerfile=Dockerfile, t=tag, rm=true and the tar context as body
  // (and the owner label when `owner` is not empty). Every progress record goes to
  // `on_record`, in order. Bounded by build_time_limit and max_build_output_bytes.
  boost::asio::awaitable<Result<void>> build_image(std::string context, std::string_view tag,
                                                   BuildRecordHandler on_record, std::string_view owner = {});

  // POST /containers/create?name=...; returns the new container's Id.
  boost::asio::awaitable<Result<std::string>> create_container(std::string_view name,
                                                               const boost::json::object& config);
  boost::asio::awaitable<Result<void>> start_container(std::string_view id);

  // POST /containers/{id}/wait?condition=not-running, waiting at most until `deadline`
  // (no deadline: as long as it takes).
  boost::asio::awaitable<Result<WaitOutcome>> wait_container(std::string_view id, Deadline deadline);

  boost::asio::awaitable<Result<void>> kill_container(std::string_view id);

  // GET /containers/{id}/logs (both streams, no follow, last 500 items); every frame's
  // payload goes to `on_item` in order. Items delivered before a failure stay delivered.
  boost::asio::awaitable<Result<void>> container_logs(std::string_view id, LogItemHandler on_item);

  // GET /containers/{name}/json: whether it exists (404: it does not) and its owner label.
  boost::asio::awaitable<Result<ContainerLookup>> find_container(std::string_view name);

  // The ids of the containers (any state) and of the images that carry the owner label
  // with the value `owner` (GET /containers/json, /images/json, filtered by the daemon).
  boost::asio::awaitable<Result<std::vector<std::string>>> containers_owned_by(std::string_view owner);
  boost::asio::awaitable<Result<std::vector<std::string>>> images_owned_by(std::string_view owner);

  // DELETE /containers/{id}?v=false&force=true&link=false
  boost::asio::awaitable<Result<void>> remove_container(std::string_view id);
  // DELETE /images/{name}
  boost::asio::awaitable<Result<void>> remove_image(std::string_view name);

 private:
  DockerClient(boost::asio::any_io_executor ex, std::string socket_path, ClientOptions options)
      : ex_(std::move(ex)), socket_path_(std::move(socket_path)), options_(options) {}

  boost::asio::any_io_executor ex_;
  std::string socket_path_;
  ClientOptions options_;
};

}  // namespace vellumark::worker::docker
