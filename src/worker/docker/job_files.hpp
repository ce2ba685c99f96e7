// What a container job is made of: the Dockerfile, the build context archive, the names
// derived from the job id and the container configuration.
#pragma once

#include "common/error.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vellumark::worker::docker {

// The first 8 bytes of the job id (the whole id when shorter).
std::string_view id8(std::string_view job_id);
// "vellumark-job-" + id8 + ":latest" when that is a valid image reference; otherwise id8 is
// lowered and mapped into the name alphabet and "-" + 8 hex digits of a digest of id8 follow,
// so every head gives a valid reference and distinct heads give distinct ones.
std::string image_tag(std::string_view job_id);
// True when `s` is one path component of an image repository name:
// lower-case letters and digits, separated by ".", "_", "__" or a run of "-".
bool valid_name_component(std::string_view s);
std::string container_name(std::string_view job_id);  // "vk-" + id8

std::string dockerfile_text(bool has_requirements);

// A GNU-format tar of the regular files directly inside `dir` (mode 0644, mtime 0, owner 0),
// in directory-listing order, ending with two zero blocks. Blocking: file I/O.
Result<std::string> build_context(const std::filesystem::path& dir);

// How many processes a job's container may hold at once.
inline constexpr std::int64_t kContainerPidsLimit = 1024;
// The kernel's first choice when memory runs out is the job, not the worker.
inline constexpr std::int64_t kContainerOomScoreAdj = 1000;

// The create request's body. Memory and MemorySwap are `memory_mb` MiB (saturating at the
// largest value the daemon accepts); the output directory is bound read-write at
// /workspace/output; PidsLimit and OomScoreAdj as above; with an `owner`, the owner label.
boost::json::object container_config(std::string_view image_tag, std::uint64_t memory_mb,
                                     const std::filesystem::path& output_dir, std::string_view owner = {});

}  // namespace vellumark::worker::docker
