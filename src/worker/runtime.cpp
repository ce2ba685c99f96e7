#include "worker/runtime.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace vellumark::worker {

unsigned runtime_threads() {
  if (const char* v = std::getenv("WORKER_THREADS")) {
    unsigned n = 0;
    auto [ptr, ec] = std::from_chars(v, v + std::strlen(v), n);
    if (ec == std::errc{} && *ptr == '\0' && n > 0) return n;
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
}

}  // namespace vellumark::worker
