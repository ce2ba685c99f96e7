#include "worker/p2p/ports.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace vellumark::worker::p2p {
namespace {

namespace asio = boost::asio;

TEST(ExtractPort, ReadsTheNumberAfterTcpOrUdp) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"/ip4/0.0.0.0/tcp/9020", 9020},
      {"/ip4/0.0.0.0/udp/9020/quic-v1", 9020},
      {"/ip4/192.168.1.5/tcp/7000", 7000},
      {"/ip4/0.0.0.0/tcp/+7000", 7000},
      {"/ip4/0.0.0.0/tcp/x/udp/5", 5},  // first readable one wins
      {"/ip4/0.0.0.0/tcp/65535", 65535},
      {"/ip4/0.0.0.0/tcp/65536", std::nullopt},
      {"/ip4/0.0.0.0/tcp/-1", std::nullopt},
      {"/ip4/0.0.0.0/tcp/ 1", std::nullopt},
      {"/ip4/0.0.0.0/tcp/++1", std::nullopt},
      {"/ip4/0.0.0.0/tcp", std::nullopt},
      {"tcp/80", 80},
      {"", std::nullopt},
      {"/dns4/tcp/tcp/81", 81},  // the first "tcp" is followed by "tcp"; the second reads 81
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_port(c.text), c.port) << c.text;
  }
}

std::uint16_t probe(std::uint16_t preferred) {
  asio::io_context io;
  auto f = asio::co_spawn(io, find_available_port(preferred), asio::use_future);
  io.run();
  return f.get();
}

// A listener on an ephemeral port; the next ports are very likely free.
TEST(FindAvailablePort, SkipsABusyPortAndFallsBackAtTheTop) {
  asio::io_context io;
  asio::ip::tcp::acceptor busy(io, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0));
  std::uint16_t taken = busy.local_endpoint().port();
  if (taken >= 65500) GTEST_SKIP() << "ephemeral port too close to the top";
  EXPECT_EQ(probe(taken), taken + 1);
  // Near the top the window ends at 65535, which is returned without a probe when all fail.
  std::uint16_t top = probe(65534);
  EXPECT_TRUE(top == 65534 || top == 65535);
}

}  // namespace
}  // namespace vellumark::worker::p2p
