// Feeds arbitrary bytes to a yamux session and acts on every event like a driver would, so
// stream reads, writes and releases interleave with the parser.
#include "libp2p/yamux/session_state.hpp"

#include <cstdlib>

using namespace vellumark::libp2p::yamux;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Config config;
  config.max_streams = 8;
  config.max_stream_window = 1024 * 1024;
  SessionState s(data[0] & 1 ? Mode::Client : Mode::Server, config);
  if (data[0] & 2) (void)s.open_stream();
  std::vector<std::uint8_t> buf(4096);
  std::size_t pos = 1;
  while (pos < size) {
    // Chunk sizes come from the input, so frames split at every possible place.
    const std::size_t chunk = std::min<std::size_t>(size - pos, 1 + data[pos] % 64);
    s.receive(std::span(data + pos, chunk));
    pos += chunk;
    while (auto e = s.next_event()) {
      switch (e->kind) {
        case Event::Kind::InboundStream:
        case Event::Kind::Readable:
          while (s.read(e->stream, buf) > 0) {
          }
          (void)s.write(e->stream, std::span(buf).first(100));
          break;
        case Event::Kind::ReadClosed:
          (void)s.close_write(e->stream);
          break;
        case Event::Kind::Reset:
          s.release(e->stream);
          break;
        default:
          break;
      }
    }
    if (s.stream_count() > config.max_streams) std::abort();
    (void)s.take_output();
  }
  return 0;
}
