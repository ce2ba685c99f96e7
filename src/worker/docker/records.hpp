// What the worker reads out of the daemon's JSON: build progress records, the wait record
// and error answers.
#pragma once

#include "common/error.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::worker::docker {

struct BuildRecord {
  std::optional<std::string> stream;  // build output text
  std::optional<std::string> error;   // failure message; the build has failed
};

// Reads `stream` and `error` (or, without `error`, `errorDetail.message`); other members are ignored.
BuildRecord parse_build_record(const boost::json::value& record);

// The `StatusCode` of a wait record; an error when it is missing or not an integer.
Result<std::int64_t> parse_wait_record(const boost::json::value& record);

// The `Id` of a create answer.
Result<std::string> parse_create_answer(std::string_view body);

// The `Id` of every entry of a list answer (GET /containers/json, /images/json).
Result<std::vector<std::string>> parse_listed_ids(std::string_view body);

// A container looked up by name: whether it exists and the owner label it carries.
struct ContainerLookup {
  bool exists = false;
  std::optional<std::string> owner;
};

// From a container's description: it exists, and the value of the label `label` if it has one.
Result<ContainerLookup> parse_container_lookup(std::string_view body, std::string_view label);

// The error text for an error answer: "Docker responded with status code N: message", the
// message being the body's `message` member, else the body itself (shortened).
std::string daemon_error_text(unsigned status, std::string_view body);

}  // namespace vellumark::worker::docker
