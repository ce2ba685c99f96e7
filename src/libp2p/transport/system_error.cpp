/*
 * Turns Boost error codes into text: system and generic codes go through os_error_text, other
 * categories keep their own message.
 */
#include "libp2p/transport/system_error.hpp"

#include <boost/asio/error.hpp>

namespace vellumark::libp2p::transport {

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

}  // namespace vellumark::libp2p::transport
