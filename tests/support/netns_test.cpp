// The namespace harness itself: links carry traffic between namespaces, NAT rewrites the source
// and keeps outsiders out, processes and threads really run inside, and everything is removed.
#include "support/netns.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>

namespace vellumark::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

bool namespace_exists(const std::string& name) {
  struct stat st;
  return ::stat(("/var/run/netns/" + name).c_str(), &st) == 0;
}

#define SKIP_WITHOUT_NETNS()                                  \
  do {                                                        \
    if (auto why = netns::unavailable_reason()) GTEST_SKIP() << *why; \
  } while (0)

// Accepts one connection on `port` inside a namespace and reports the peer's address; the
// listener is up before `ready` is set.
struct OneShotServer {
  std::promise<void> ready;
  std::promise<std::string> peer;
  void run(std::uint16_t port) {
    try {
      asio::io_context io;
      tcp::acceptor acc(io, tcp::endpoint(tcp::v4(), port));
      ready.set_value();
      tcp::socket s = acc.accept();
      peer.set_value(s.remote_endpoint().address().to_string());
    } catch (...) {
      peer.set_exception(std::current_exception());
    }
  }
};

// Connects from inside a namespace; the error text, empty on success.
std::string connect_from(const netns::Namespace& ns, const std::string& ip, std::uint16_t port) {
  std::string result;
  netns::Thread t(ns, [&] {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.open(tcp::v4());
    // A refused connection answers at once; a filtered one would hang without this.
    s.non_blocking(true);
    s.connect(tcp::endpoint(asio::ip::make_address(ip), port), ec);
    if (ec == asio::error::would_block || ec == asio::error::in_progress) {
      pollfd p{s.native_handle(), POLLOUT, 0};
      if (::poll(&p, 1, 2000) <= 0) {
        result = "timed out";
        return;
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) result = os_error_text(err);
      return;
    }
    if (ec) result = ec.message();
  });
  if (auto r = t.join(); !r) return r.error().chain();
  return result;
}

TEST(Netns, LinkedNamespacesTalkAndAreRemovedAfterwards) {
  SKIP_WITHOUT_NETNS();
  std::string name_a, name_b;
  {
    netns::Lab lab;
    auto& a = *lab.add("a").value();
    auto& b = *lab.add("b").value();
    name_a = a.name();
    name_b = b.name();
    ASSERT_TRUE(namespace_exists(name_a));
    ASSERT_TRUE(netns::link(a, "eth0", "100.20.0.2/24", b, "eth0", "100.20.0.1/24"));

    OneShotServer server;
    netns::Thread st(b, [&] { server.run(4100); });
    server.ready.get_future().wait();
    EXPECT_EQ(connect_from(a, "100.20.0.1", 4100), "");
    EXPECT_EQ(server.peer.get_future().get(), "100.20.0.2");
    ASSERT_TRUE(st.join());

    // The host's namespace knows none of these addresses.
    EXPECT_NE(connect_from(a, "127.0.0.1", 4100), "");
  }
  EXPECT_FALSE(namespace_exists(name_a));
  EXPECT_FALSE(namespace_exists(name_b));
}

TEST(Netns, MasqueradeRewritesTheSourceAndKeepsOutsidersOut) {
  SKIP_WITHOUT_NETNS();
  netns::Lab lab;
  auto& inside = *lab.add("in").value();
  auto& router = *lab.add("rt").value();
  auto& outside = *lab.add("out").value();
  ASSERT_TRUE(netns::link(inside, "eth0", "10.1.0.2/24", router, "lan", "10.1.0.1/24"));
  ASSERT_TRUE(netns::link(router, "wan", "100.30.0.1/24", outside, "eth0", "100.30.0.2/24"));
  ASSERT_TRUE(inside.add_route("default", "10.1.0.1"));
  ASSERT_TRUE(router.enable_forwarding());
  ASSERT_TRUE(router.masquerade("wan"));

  OneShotServer server;
  netns::Thread st(outside, [&] { server.run(4200); });
  server.ready.get_future().wait();
  EXPECT_EQ(connect_from(inside, "100.30.0.2", 4200), "");
  EXPECT_EQ(server.peer.get_future().get(), "100.30.0.1");
  ASSERT_TRUE(st.join());

  // A listener inside is out of reach: by its own address (no route to it) and through the
  // router's public address (nothing forwards the port).
  OneShotServer in_server;
  netns::Thread it(inside, [&] { in_server.run(4300); });
  in_server.ready.get_future().wait();
  EXPECT_NE(connect_from(outside, "10.1.0.2", 4300), "");
  EXPECT_NE(connect_from(outside, "100.30.0.1", 4300), "");
  // Unblock the listener with a connection from inside.
  EXPECT_EQ(connect_from(inside, "127.0.0.1", 4300), "");
  EXPECT_EQ(in_server.peer.get_future().get(), "127.0.0.1");
}

TEST(Netns, ProcessRunsInsideAndIsKilledWithItsHandle) {
  SKIP_WITHOUT_NETNS();
  netns::Lab lab;
  auto& a = *lab.add("p").value();
  auto& b = *lab.add("q").value();
  ASSERT_TRUE(netns::link(a, "veth-a", "100.40.0.1/24", b, "veth-b", "100.40.0.2/24"));
  {
    auto p = netns::Process::start(a, {"sh", "-c", "ip -4 -o addr show dev veth-a; echo \"$VK_NETNS_TEST\""},
                                   {"VK_NETNS_TEST=marker"});
    ASSERT_TRUE(p) << p.error().chain();
    auto line = (*p)->read_line(5s);
    ASSERT_TRUE(line) << line.error().chain();
    EXPECT_NE(line->find("100.40.0.1/24"), std::string::npos) << *line;
    EXPECT_EQ((*p)->read_line(5s).value(), "marker");
    EXPECT_FALSE((*p)->read_line(5s));  // end of output
    EXPECT_EQ((*p)->wait(5s).value(), 0);
  }
  pid_t pid;
  {
    auto p = netns::Process::start(a, {"sleep", "100"});
    ASSERT_TRUE(p);
    pid = (*p)->pid();
    EXPECT_FALSE((*p)->wait(50ms));  // still running
  }
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped by the destructor
  auto failed = a.exec({"sh", "-c", "echo oops >&2; exit 3"});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().chain().find("status 3: oops"), std::string::npos) << failed.error().chain();
}

TEST(Netns, BadTagsAreRefused) {
  for (const char* tag : {"", "has space", "a/b", "much-too-long-tag-for-a-name"}) {
    EXPECT_FALSE(netns::Namespace::create(tag)) << tag;
  }
}

}  // namespace
}  // namespace vellumark::test
