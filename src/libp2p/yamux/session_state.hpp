// A yamux session as a sans-I/O state machine: bytes from the peer go in through receive(),
// bytes for the peer come out of take_output(), and what the driver must react to comes out
// of next_event(). Stream data waits here until read(), so the receive windows we grant are
// the only bound on what the peer can make us buffer.
#pragma once

#include "libp2p/yamux/frame.hpp"
#include "libp2p/yamux/window_budget.hpp"

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellumark::libp2p::yamux {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kDefaultWindow = 256 * 1024;
// A data frame with its header fills one largest Noise message (65535 bytes less the tag), so
// a stream's bytes travel in as few frames and encryptions as the secure channel allows.
inline constexpr std::size_t kDefaultSplitSendSize = 65535 - 16 - kHeaderSize;

struct Config {
  // Every stream starts with this receive window on both sides (fixed by the protocol).
  std::uint32_t initial_window = kDefaultWindow;
  // A busy stream's receive window may grow up to this.
  std::uint32_t max_stream_window = 16 * 1024 * 1024;
  // The sum of all streams' receive windows stays under this.
  std::uint64_t max_connection_window = std::uint64_t{1} << 30;
  std::size_t max_streams = 512;
  // Outbound streams the peer has not acknowledged yet.
  std::size_t max_ack_backlog = 256;
  std::size_t split_send_size = kDefaultSplitSendSize;
  // Shared with the process's other sessions: every window granted here is taken from it too.
  std::shared_ptr<WindowBudget> budget;
};

enum class Mode { Client, Server };  // clients open odd stream ids, servers even ones

struct Event {
  enum class Kind {
    InboundStream,  // the peer opened `stream` (already acknowledged)
    Readable,       // data arrived on `stream`
    ReadClosed,     // the peer half-closed `stream`
    Writable,       // the peer granted `stream` more send window
    Reset,          // the peer reset `stream`
    PingAck,        // our ping `value` came back
    GoAway,         // the peer will accept no new streams; `value` is its code
    Error,          // protocol violation: a GoAway is queued and the session is dead
  };
  Kind kind;
  std::uint32_t stream = 0;
  std::uint32_t value = 0;
};

struct StreamStatus {
  bool exists = false;
  bool reset = false;        // either side reset it
  bool read_closed = false;  // the peer sent FIN
  bool write_closed = false; // we sent FIN
  std::size_t readable = 0;  // bytes buffered for read()
  std::uint32_t send_window = 0;
};

class SessionState {
 public:
  explicit SessionState(Mode mode, Config config = {});
  ~SessionState();
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  // Parses any amount of input; frames may be split anywhere.
  void receive(std::span<const std::uint8_t> bytes);
  std::optional<Event> next_event();

  bool has_output() const { return !out_.empty(); }
  std::size_t output_size() const { return out_.size() + lent_size_; }
  // The pending output as one buffer, lent payloads copied in.
  Bytes take_output();
  // Pending output in wire order without copying lent payloads: `pieces` point into `owned` or
  // into the writer's memory. Both vectors keep their capacity from one call to the next.
  struct Pieces {
    Bytes owned;
    std::vector<std::span<const std::uint8_t>> pieces;
    bool lent = false;  // some piece is a lent payload
  };
  void take_output(Pieces& into);
  // Copies the lent payloads still queued into the output, so their lenders may free them.
  void copy_lent();

  Result<std::uint32_t> open_stream();
  // Copies buffered data out and credits the peer's window once enough has been consumed.
  std::size_t read(std::uint32_t id, std::span<std::uint8_t> out);
  // A reader waiting with nothing buffered may lend its buffer: data for the stream then goes
  // straight into it instead of through the stream's buffer, saving a copy. The buffer stays
  // valid until take_parked(), which returns how much landed there (counted as read).
  // Returns false where data is already buffered or a buffer is parked.
  bool park_reader(std::uint32_t id, std::span<std::uint8_t> buf);
  std::size_t take_parked(std::uint32_t id);
  // Queues as much as the send window allows (possibly 0); fails on a reset or write-closed stream.
  Result<std::size_t> write(std::uint32_t id, std::span<const std::uint8_t> data);
  // As write(), but the payload is only referenced: the caller keeps `data` unchanged until the
  // output holding it has been taken and written.
  Result<std::size_t> write_lent(std::uint32_t id, std::span<const std::uint8_t> data);
  Result<void> close_write(std::uint32_t id);  // FIN
  void reset(std::uint32_t id);                 // RST, and forget the stream
  // The application is done with the stream: forgotten, reset first unless closed both ways.
  void release(std::uint32_t id);
  StreamStatus status(std::uint32_t id) const;

  // Sends a ping and returns its opaque value.
  std::uint32_t ping();
  std::optional<std::uint32_t> outstanding_ping() const { return outstanding_ping_; }
  void go_away(GoAwayCode code);

  // A protected session may take from the budget's reserved share.
  void set_protected(bool is_protected) { protected_ = is_protected; }
  bool is_protected() const { return protected_; }

  bool failed() const { return failed_; }
  const std::string& error_text() const { return error_; }
  bool remote_went_away() const { return remote_goaway_; }
  bool local_went_away() const { return local_goaway_; }
  std::size_t stream_count() const { return streams_.size(); }

 private:
  struct Stream {
    bool outbound = false;
    bool acked = false;
    bool local_fin = false;
    bool remote_fin = false;
    bool reset = false;
    Bytes recv;                  // unread data from recv_pos on
    std::size_t recv_pos = 0;
    std::uint32_t recv_window = 0;     // credit the peer still has
    std::uint32_t recv_window_max = 0; // credit + buffered + consumed-but-not-credited
    std::uint32_t pending_credit = 0;  // consumed, not yet returned to the peer
    std::uint64_t send_window = 0;
    std::span<std::uint8_t> parked;  // a waiting reader's buffer (see park_reader)
    std::size_t parked_filled = 0;
  };
  // Counts `n` bytes as consumed and returns the peer's credit once enough has been.
  void consumed(std::uint32_t id, Stream& s, std::size_t n);

  void on_header();
  void on_body_chunk(std::span<const std::uint8_t> chunk);
  void on_frame_end();
  bool accept_syn(std::uint32_t id);
  void fail(std::string text);
  void push_event(Event::Kind kind, std::uint32_t stream, std::uint32_t value = 0);
  void emit_frame(FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                  std::span<const std::uint8_t> payload = {}, bool lend = false);
  Result<std::size_t> queue_data(std::uint32_t id, std::span<const std::uint8_t> data, bool lend);
  std::size_t unacked_outbound() const;
  // Grants a new stream's initial window, within the connection's cap and the shared budget.
  bool grant_initial_window();
  // Returns a stream's whole window when it goes.
  void return_window(std::uint32_t amount);

  Mode mode_;
  Config config_;
  std::map<std::uint32_t, Stream> streams_;
  std::uint64_t granted_total_ = 0;  // sum of recv_window_max over streams
  std::uint32_t next_outbound_id_;
  std::uint32_t last_inbound_id_ = 0;
  std::uint32_t next_ping_ = 1;
  std::optional<std::uint32_t> outstanding_ping_;
  bool local_goaway_ = false;
  bool remote_goaway_ = false;
  bool failed_ = false;
  bool protected_ = false;
  std::string error_;

  // Parser state.
  std::array<std::uint8_t, kHeaderSize> header_buf_{};
  std::size_t header_len_ = 0;
  bool in_body_ = false;
  Header header_;
  std::uint32_t body_left_ = 0;
  bool body_to_stream_ = false;  // false: the body is discarded (unknown or reset stream)

  std::deque<Event> events_;
  Bytes out_;
  // Payloads queued by reference, each to go at its offset of out_.
  struct Lent {
    std::size_t at;
    std::span<const std::uint8_t> data;
  };
  std::vector<Lent> lent_;
  std::size_t lent_size_ = 0;
};

}  // namespace vellumark::libp2p::yamux
