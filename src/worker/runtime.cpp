#include "worker/runtime.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <fcntl.h>
#include <signal.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace vellumark::worker {

unsigned runtime_threads(const std::optional<std::string>& worker_threads) {
  if (worker_threads) {
    const std::string& v = *worker_threads;
    unsigned n = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc{} && ptr == v.data() + v.size() && n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      int nul = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (nul >= 0 && nul != fd) {
        ::dup2(nul, fd);
        ::close(nul);
      }
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
#if defined(__linux__)
  // Other processes of the same user (a direct job among them) cannot open this process's
  // /proc entries: its environment, working directory, descriptors and memory. macOS has
  // no /proc; there the node key file is what such a job could read (see the README).
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& ex) {
  namespace asio = boost::asio;
  using IoExecutor = asio::io_context::executor_type;
  if (auto* strand = ex.target<asio::strand<IoExecutor>>()) return asio::make_strand(strand->get_inner_executor());
  if (auto* io = ex.target<IoExecutor>()) return asio::make_strand(*io);
  return asio::make_strand(ex);
}

}  // namespace vellumark::worker
