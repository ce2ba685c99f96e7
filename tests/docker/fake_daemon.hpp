// A scripted stand-in for the Docker daemon on a Unix socket, for what a real engine cannot
// be made to do on demand: never answer, answer garbage, fail a given request. It runs on
// its own thread and records every request it receives.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vellumark::worker::docker::testing {

struct SeenRequest {
  std::string method;
  std::string target;  // as sent, with the version prefix and the query
  std::string path;    // without the version prefix and the query
  std::string query;
  std::string content_type;
  std::string host;
  std::string body;
};

struct Reply {
  std::string raw;    // bytes written back as they are
  bool hang = false;  // keep the connection open afterwards, sending nothing more
};

// Replies with a complete answer and a Content-Length.
Reply http_reply(unsigned status, std::string content_type, std::string body);
// Replies with a chunked answer, one chunk per piece; `finish` false leaves the body open.
Reply chunked_reply(unsigned status, std::string content_type, const std::vector<std::string>& pieces,
                    bool finish = true);
// A log frame: stream byte, three zeros, big-endian length, payload.
std::string log_frame(unsigned char stream, const std::string& payload);

class FakeDaemon {
 public:
  // Routes are keyed "METHOD /path" (no version prefix, no query, container id as given).
  // Unknown routes answer 404.
  using Routes = std::map<std::string, Reply>;

  explicit FakeDaemon(Routes routes);
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  std::string endpoint() const { return "unix://" + socket_path_.string(); }
  std::vector<SeenRequest> requests() const;
  // "METHOD /path" of every request, in order.
  std::vector<std::string> request_lines() const;

  // The routes of a daemon on which a whole job succeeds (container id "c0ffee").
  static Routes happy_routes();

 private:
  struct Impl;
  std::filesystem::path dir_;
  std::filesystem::path socket_path_;
  std::shared_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace vellumark::worker::docker::testing
