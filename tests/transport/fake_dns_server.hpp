// A tiny DNS server on 127.0.0.1 that answers TXT queries from a table, for dnsaddr tests.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vellumark::testing {

// Binds to port 0, so the system picks a free port and address() reports it. The serve loop runs
// on the caller's io_context, so queries are answered only while that context runs, and it works
// on this object's members.
class FakeDnsServer {
 public:
  explicit FakeDnsServer(boost::asio::io_context& io)
      : socket_(io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    boost::asio::co_spawn(io, serve(), boost::asio::detached);
  }
  ~FakeDnsServer() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port()); }

  // TXT records by query name ("_dnsaddr.example.test").
  std::map<std::string, std::vector<std::string>> txt;
  // Raised before the question is parsed, so repeated queries count, and so do malformed ones that
  // get no reply.
  std::size_t queries = 0;

 private:
  boost::asio::awaitable<void> serve() {
    std::vector<std::uint8_t> buf(1500);
    boost::asio::ip::udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await socket_.async_receive_from(boost::asio::buffer(buf), from,
                                                         boost::asio::as_tuple(boost::asio::use_awaitable));
      // Closing the socket in the destructor makes a pending receive end with one of these codes,
      // which stops the loop. After other errors it receives again.
      if (ec == boost::asio::error::operation_aborted || ec == boost::asio::error::bad_descriptor) co_return;
      // A DNS header takes 12 bytes, and answer() relies on having all of them.
      if (ec || n < 12) continue;
      ++queries;
      auto reply = answer(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)));
      if (reply.empty()) continue;
      co_await socket_.async_send_to(boost::asio::buffer(reply), from, boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

  // Copies the query up to the end of its first question, which keeps the id, then patches the
  // header and appends one answer per record. An empty result means the question runs past the end
  // of the packet, and serve() then sends nothing.
  std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& q) {
    // Question: labels, then type and class.
    std::size_t pos = 12;
    std::string name;
    while (pos < q.size() && q[pos] != 0) {
      // Each label is a length byte and its text. For _dnsaddr.a.test, pos goes 12, 21, 23, 28 and
      // stops at the zero byte there.
      std::size_t len = q[pos];
      if (pos + 1 + len > q.size()) return {};
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(&q[pos + 1]), len);
      pos += 1 + len;
    }
    // Skips the zero byte, then two bytes each of type and class: 28 becomes 33.
    pos += 1 + 4;
    if (pos > q.size()) return {};
    auto it = txt.find(name);
    std::vector<std::uint8_t> r(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(pos));
    r[2] = 0x81;                                 // response, recursion desired
    r[3] = it == txt.end() ? 0x83 : 0x80;        // recursion available; NXDOMAIN when unknown
    r[4] = 0, r[5] = 1;                          // one question
    std::size_t count = it == txt.end() ? 0 : it->second.size();
    r[6] = static_cast<std::uint8_t>(count >> 8), r[7] = static_cast<std::uint8_t>(count);
    // The copy stops after the question, so extra sections of the query must not be counted in the
    // reply.
    r[8] = r[9] = r[10] = r[11] = 0;
    if (it == txt.end()) return r;
    for (const auto& record : it->second) {
      std::vector<std::uint8_t> rdata;
      // Long texts go out as several character strings of at most 255 bytes.
      for (std::size_t off = 0; off < record.size() || off == 0; off += 255) {
        std::size_t len = std::min<std::size_t>(255, record.size() - off);
        rdata.push_back(static_cast<std::uint8_t>(len));
        rdata.insert(rdata.end(), record.begin() + static_cast<std::ptrdiff_t>(off),
                     record.begin() + static_cast<std::ptrdiff_t>(off + len));
        if (record.empty()) break;
      }
      // The name is a compression pointer to offset 12, where the question's name starts. Then
      // come type TXT, class IN, a TTL of 60 seconds and the data length, high byte first.
      std::uint8_t head[] = {0xC0, 0x0C, 0, 16, 0, 1, 0, 0, 0, 60,
                             static_cast<std::uint8_t>(rdata.size() >> 8), static_cast<std::uint8_t>(rdata.size())};
      r.insert(r.end(), std::begin(head), std::end(head));
      r.insert(r.end(), rdata.begin(), rdata.end());
    }
    return r;
  }

  boost::asio::ip::udp::socket socket_;
};

}  // namespace vellumark::testing
