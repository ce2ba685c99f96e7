// Every message decoder: the first byte picks the message type, the rest is its encoding.
// A successful decode must re-encode to bytes that decode to the same encoding again, with
// encoded_length() exact, and must render for logs.
#include "common/messages/messages.hpp"

#include <cstdlib>
#include <span>

namespace {

namespace vp = vellumark::protobuf;
namespace m = vellumark::messages;

template <class T>
void check(std::span<const std::uint8_t> in) {
  auto decoded = vp::decode<T>(in);
  if (!decoded) {
    if (!decoded.error().message().starts_with("failed to decode Protobuf message: ")) std::abort();
    return;
  }
  auto bytes = vp::encode(*decoded);
  if (bytes.size() != vp::encoded_length(*decoded)) std::abort();
  if (bytes.size() > in.size() + 64) std::abort();  // canonical form is never much longer
  auto again = vp::decode<T>(bytes);
  if (!again || vp::encode(*again) != bytes) std::abort();
  (void)vp::debug_string(*decoded);
}

using Checker = void (*)(std::span<const std::uint8_t>);
constexpr Checker kCheckers[] = {
    check<m::Envelope>,      check<m::JobAssignment>, check<m::JobSpec>,           check<m::JobAck>,
    check<m::JobCompleted>,  check<m::RegisterWorker>, check<m::RegisterWorkerAck>, check<m::HeartBeat>,
    check<m::WorkerCapabilities>, check<m::GpuInfo>,  check<m::CpuInfo>,           check<m::JobAccepted>,
    check<m::JobRejected>,   check<m::LogLine>,       check<m::TransferChunk>,     check<m::TransferAck>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  kCheckers[data[0] % std::size(kCheckers)](std::span(data + 1, size - 1));
  return 0;
}
