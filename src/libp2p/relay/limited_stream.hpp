// A relayed connection's raw stream with the relay's limits enforced: once either direction
// goes past the data limit, or the duration is over, the stream is closed (reset), which ends
// the secured, multiplexed connection built on it.
#pragma once

#include "libp2p/core/byte_stream.hpp"
#include "libp2p/relay/limit.hpp"

#include <boost/system/error_code.hpp>

namespace vellumark::libp2p::relay {

enum class LimitError { DataLimit = 1, DurationLimit = 2 };

const boost::system::error_category& limit_category();
inline boost::system::error_code make_error_code(LimitError e) { return {static_cast<int>(e), limit_category()}; }

// The timer runs on `inner`'s executor. An unlimited `limit` returns `inner` unchanged.
ByteStreamPtr limit_stream(ByteStreamPtr inner, const CircuitLimit& limit);

}  // namespace vellumark::libp2p::relay

template <>
struct boost::system::is_error_code_enum<vellumark::libp2p::relay::LimitError> : std::true_type {};
