// Log targets shared by several files (VELLUMARK_LOG filters on them).
#pragma once

namespace vellumark::worker {

// Start-up, the executor and the direct runner.
inline constexpr const char* kTarget = "vellumark_worker";

namespace p2p {
// The network task's event handling, master session and loop.
inline constexpr const char* kTarget = "vellumark_worker::p2p::handler";
}  // namespace p2p

}  // namespace vellumark::worker
