// Text helpers for what the Docker daemon sends back: white-space trimming of log items
// and build output, and percent-encoding of request paths and queries.
#pragma once

#include <string>
#include <string_view>

namespace vellumark::worker::docker {

// Removes Unicode white space (ASCII and the White_Space code points) at both ends or at the end.
// The input must be valid UTF-8.
std::string_view trim(std::string_view text);
std::string_view trim_end(std::string_view text);

// Percent-encodes every byte outside the URI's unreserved set (and outside `keep`).
std::string percent_encode(std::string_view text, std::string_view keep = {});

}  // namespace vellumark::worker::docker
