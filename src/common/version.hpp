// The worker's version, as it reports it to the master and announces it in identify.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace vellumark {

inline constexpr std::string_view kWorkerVersion = "0.1.0";

namespace version_detail {
inline constexpr std::string_view kAgentPrefix = "worker/";
inline constexpr auto kAgentChars = [] {
  std::array<char, kAgentPrefix.size() + kWorkerVersion.size()> text{};
  auto end = std::copy(kAgentPrefix.begin(), kAgentPrefix.end(), text.begin());
  std::copy(kWorkerVersion.begin(), kWorkerVersion.end(), end);
  return text;
}();
}  // namespace version_detail

// The identify agent text: "worker/" + the version.
inline constexpr std::string_view kAgentVersion{version_detail::kAgentChars.data(), version_detail::kAgentChars.size()};

}  // namespace vellumark
