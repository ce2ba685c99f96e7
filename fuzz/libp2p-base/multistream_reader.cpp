// Feeds arbitrary bytes, in arbitrary chunks, to both multistream-select state machines.
#include "libp2p/multistream/negotiator.hpp"

#include <algorithm>
#include <cstdlib>

using namespace vellumark::libp2p::multistream;

namespace {

template <class N>
void feed(N& n, const std::uint8_t* data, std::size_t size, std::size_t chunk) {
  std::size_t total_leftover = 0;
  for (std::size_t off = 0; off < size; off += chunk) {
    n.receive(std::span(data + off, std::min(chunk, size - off)));
    (void)n.take_output();
    if (n.outcome() == Outcome::Agreed) total_leftover += n.take_leftover().size();
  }
  // Every byte after the agreement comes back; never more than was fed.
  if (total_leftover > size) std::abort();
  if (n.outcome() == Outcome::Failed && n.error().message().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  ++data;
  --size;

  ListenerOptions opts;
  opts.limits.max_proposals = 8;
  opts.answer_ls = (chunk & 1) != 0;
  Listener listener({"/noise", "/yamux/1.0.0"}, opts);
  feed(listener, data, size, chunk);
  if (listener.outcome() == Outcome::Agreed && listener.protocol() != "/noise" && listener.protocol() != "/yamux/1.0.0") {
    std::abort();
  }

  Dialer dialer({"/tls/1.0.0", "/noise"});
  (void)dialer.take_output();
  feed(dialer, data, size, chunk);
  if (dialer.outcome() == Outcome::Agreed && dialer.protocol() != "/tls/1.0.0" && dialer.protocol() != "/noise") {
    std::abort();
  }

  // The message parser on its own: never claims more than it was given.
  auto m = parse_message(std::span(data, size), 1024);
  if (m.status == ParseStatus::Message && (m.consumed > size || m.text.size() + 1 > m.consumed)) std::abort();
  return 0;
}
