// Error values from Boost error codes, worded like the rest of the system
// ("Connection refused (os error 111)" for operating-system errors).
#pragma once

#include "common/error.hpp"

#include <boost/system/error_code.hpp>

namespace vellumark::libp2p::transport {

std::string error_text(const boost::system::error_code& ec);
inline Error error_from(const boost::system::error_code& ec) { return make_error(error_text(ec)); }

}  // namespace vellumark::libp2p::transport
