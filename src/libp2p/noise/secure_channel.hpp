// The libp2p Noise transport: every message is a 2-byte big-endian length and a ChaChaPoly
// ciphertext of at most 65535 bytes. A SecureChannel is a ByteStream over the raw stream below.
#pragma once

#include "libp2p/core/byte_stream.hpp"
#include "libp2p/core/raw_buffer.hpp"
#include "libp2p/noise/libp2p_handshake.hpp"

#include <boost/system/error_code.hpp>

#include <optional>
#include <span>
#include <vector>

namespace vellumark::libp2p::noise {

// The largest plaintext one transport message carries.
inline constexpr std::size_t kMaxPlaintextLen = kMaxMessageLen - kTagLen;

// Reads one length-prefixed message from `inner`, keeping surplus bytes in `buf` for later calls.
class FrameReader {
 public:
  boost::asio::awaitable<boost::system::error_code> read_frame(ByteStream& inner, Bytes& out);
  // As above, but `out` points into the reader's buffer and stays valid until the next call.
  boost::asio::awaitable<boost::system::error_code> read_frame(ByteStream& inner, std::span<std::uint8_t>& out);
  // Bytes already read past the last frame (handed from the handshake to the channel).
  Bytes take_leftover();
  void put_leftover(Bytes bytes);

 private:
  RawBuffer buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

boost::asio::awaitable<boost::system::error_code> write_frame(ByteStream& inner, std::span<const std::uint8_t> message);

class SecureChannel final : public ByteStream {
 public:
  // `leftover`: bytes read from `inner` past the last handshake message.
  SecureChannel(ByteStreamPtr inner, HandshakeOutcome outcome, Bytes leftover);

  const PeerId& remote_peer() const { return remote_peer_; }
  const Ed25519PublicKey& remote_identity() const { return remote_identity_; }
  const std::vector<std::string>& remote_stream_muxers() const { return remote_muxers_; }

  boost::asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  boost::asio::awaitable<IoResult> read_some(boost::asio::mutable_buffer buf) override;
  boost::asio::awaitable<IoResult> write(boost::asio::const_buffer buf) override;
  // Encrypts from the pieces where they lie, filling each message up to kMaxPlaintextLen.
  boost::asio::awaitable<IoResult> write_gather(std::span<const boost::asio::const_buffer> bufs) override;
  // Staged bytes are encrypted into the send batch at once (as write_gather packs them) and
  // sent ahead of the next write; the batch bounds how much may wait there.
  std::size_t stage_capacity() const override;
  bool stage(std::span<const boost::asio::const_buffer> bufs) override;
  boost::asio::awaitable<IoResult> flush() override;
  // Noise has no half-close of its own: this sends what is staged, then closes the sending
  // half of the stream below.
  boost::asio::awaitable<boost::system::error_code> close_write() override;
  void close() override;

 private:
  // Where write_gather or stage has got to in its pieces.
  struct Cursor {
    std::span<const boost::asio::const_buffer> bufs;
    std::size_t total = 0;
    std::size_t piece = 0;  // the next plaintext byte is bufs[piece] at `offset`
    std::size_t offset = 0;
    std::size_t done = 0;
  };
  // Encrypts messages from `at` into write_buf_ while whole ones fit; returns the end of the
  // last, or nothing when the cipher fails.
  std::optional<std::size_t> seal(Cursor& cursor, std::size_t at);

  ByteStreamPtr inner_;
  TransportCiphers ciphers_;
  PeerId remote_peer_;
  Ed25519PublicKey remote_identity_;
  std::vector<std::string> remote_muxers_;
  FrameReader reader_;
  Bytes frame_;       // the current decrypted message
  std::size_t frame_pos_ = 0;
  RawBuffer write_buf_;
  std::size_t staged_ = 0;  // write_buf_ holds this many bytes of staged messages
  bool writing_ = false;    // a write to the stream below is under way (write_buf_ is in use)
  std::vector<std::span<const std::uint8_t>> message_parts_;  // the pieces of the message being sealed
  bool read_failed_ = false;
  bool write_failed_ = false;
};

}  // namespace vellumark::libp2p::noise
