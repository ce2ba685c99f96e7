// Tests write multiaddrs as text: ma("/ip4/127.0.0.1/tcp/0"). A text that does not parse throws,
// which fails the test that wrote it.
#pragma once

#include "libp2p/multiaddr/multiaddr.hpp"

#include <string_view>

namespace vellumark::test {

inline libp2p::multiaddr::Multiaddr ma(std::string_view text) {
  return libp2p::multiaddr::Multiaddr::parse(text).value();
}

}  // namespace vellumark::test
