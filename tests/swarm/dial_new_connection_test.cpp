// Swarm::dial_new_connection, the dial AutoNAT's dial-back needs: always a fresh connection, only
// to the addresses given, only to the peer named.
#include "test_host.hpp"

#include <gtest/gtest.h>

namespace vellumark::test {
namespace {

using swarm::OutgoingConnectionError;

TEST(DialNewConnection, OpensAnotherConnectionBesideAnExistingOne) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestNode a(ex), b(ex);
    auto b_addr = b.listen();
    a.swarm->address_book().add(b.peer, b_addr);
    auto op2 = a.swarm->connect(b.peer);
    auto first = co_await std::move(op2);
    CO_ASSERT(first.has_value());

    auto op3 = a.swarm->dial_new_connection(b.peer, {b.p2p_addr(b_addr)});
    auto second = co_await std::move(op3);
    CO_ASSERT(second.has_value());
    EXPECT_NE(second->id, first->id);
    EXPECT_EQ(second->remote_addr, b_addr);
    EXPECT_EQ(a.swarm->connections(b.peer).size(), 2u);
    a.stop();
    b.stop();
  });
}

TEST(DialNewConnection, DialsOnlyTheGivenAddressesOfTheNamedPeer) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestNode a(ex), b(ex), c(ex);
    auto b_addr = b.listen();
    auto c_addr = c.listen();
    // The address book knows where B is; the dial must not use it.
    a.swarm->address_book().add(b.peer, b_addr);
    auto op1 = a.swarm->dial_new_connection(b.peer, {});
    auto none = co_await std::move(op1);
    CO_ASSERT(!none.has_value());
    EXPECT_EQ(none.error().chain(), "no address to dial");
    // Addresses naming another peer are skipped.
    auto op2 = a.swarm->dial_new_connection(b.peer, {c.p2p_addr(c_addr)});
    auto other = co_await std::move(op2);
    EXPECT_FALSE(other.has_value());
    // C answers at the address but is not B: no connection, and the failure is reported.
    auto op3 = a.swarm->dial_new_connection(b.peer, {c_addr});
    auto wrong = co_await std::move(op3);
    CO_ASSERT(!wrong.has_value());
    EXPECT_FALSE(a.swarm->is_connected(c.peer));
    auto op4 = a.swarm_event<OutgoingConnectionError>();
    auto err = co_await std::move(op4);
    EXPECT_EQ(err.peer, b.peer);
    a.stop();
    b.stop();
    c.stop();
  });
}

}  // namespace
}  // namespace vellumark::test
