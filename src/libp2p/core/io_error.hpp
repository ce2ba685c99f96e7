// I/O error codes as Error values: the code is kept and its kind decided here, once, so callers
// decide on ErrorKind and never on the code's text or on the state of the layers below.
#pragma once

#include "common/error.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/errc.hpp>

#include <string>

namespace vellumark::libp2p {

// How each layer reports its failures on a ByteStream: end of stream is asio eof, a stream torn
// down (by either side) is connection_reset, a stream whose connection is gone is
// connection_aborted, a refused lazily proposed protocol is errc::protocol_not_supported.
inline ErrorKind io_error_kind(const boost::system::error_code& ec) {
  namespace ae = boost::asio::error;
  namespace errc = boost::system::errc;
  if (!ec) return ErrorKind::Unspecified;
  if (ec == ae::eof) return ErrorKind::EndOfStream;
  if (ec == ae::connection_reset) return ErrorKind::Reset;
  if (ec == ae::connection_aborted) return ErrorKind::ConnectionClosed;
  if (ec == ae::timed_out) return ErrorKind::Timeout;
  if (ec == ae::message_size) return ErrorKind::TooLarge;
  if (ec == errc::make_error_code(errc::protocol_not_supported)) return ErrorKind::ProtocolNotSupported;
  return ErrorKind::Unspecified;
}

// Text of an I/O error for event and log fields.
inline std::string io_error_text(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) return "stream ended early";
  return ec.message();
}

// The error for a failed stream operation: its text, its code and its kind.
inline Error io_error(const boost::system::error_code& ec) {
  return make_error(io_error_text(ec)).with_code(ec).with_kind(io_error_kind(ec));
}

}  // namespace vellumark::libp2p
