// Network namespaces for tests that need several hosts: namespaces, veth links, addresses,
// routes, forwarding and NAT, and code or processes running inside a namespace.
//
// Everything a test creates is removed by destructors, also when the test fails. Names carry
// the test process's PID ("vkt<pid>-<tag>"), so parallel test binaries never collide; namespaces
// left behind by a test process that died are removed by the next create().
//
// Typical use:
//   if (auto why = netns::unavailable_reason()) GTEST_SKIP() << *why;
//   netns::Lab lab;
//   auto& a = *lab.add("client").value();
//   auto& b = *lab.add("server").value();
//   netns::link(a, "eth0", "100.20.0.2/24", b, "eth0", "100.20.0.1/24").value();
//   netns::Thread t(b, [&] { ... sockets created here live in b ... });
#pragma once

#include "common/error.hpp"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vellumark::test::netns {

// Runs a program (argv[0] looked up in PATH, no shell) and waits for it. Its standard output on
// success; on failure an error with the exit status and its standard error.
Result<std::string> run_command(const std::vector<std::string>& argv, const std::string& stdin_text = "");

// Why network namespaces cannot be used here (not root, `ip` missing, creation refused), or
// nullopt when they can. Probed once per process.
std::optional<std::string> unavailable_reason();

class Namespace {
 public:
  // Creates the namespace "vkt<pid>-<tag>" (tag: letters, digits, '-'; up to 20 characters)
  // with its loopback interface up.
  static Result<std::unique_ptr<Namespace>> create(const std::string& tag);
  // Deletes the namespace; its interfaces (and the veth peers elsewhere) go with it.
  ~Namespace();
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  const std::string& name() const { return name_; }

  // Runs a program inside (ip netns exec); see run_command.
  Result<std::string> exec(const std::vector<std::string>& argv, const std::string& stdin_text = "") const;
  // "ip addr add <cidr> dev <iface>", e.g. add_address("eth0", "100.20.0.1/24").
  Result<void> add_address(const std::string& iface, const std::string& cidr) const;
  // "ip route add <destination> via <gateway>"; destination may be "default".
  Result<void> add_route(const std::string& destination, const std::string& gateway) const;
  // Lets the namespace route packets between its interfaces (IPv4).
  Result<void> enable_forwarding() const;
  // Source NAT: packets leaving through `out_iface` take that interface's address
  // (nft masquerade), as a home router does. Replies are translated back; new connections
  // from outside reach nothing behind it.
  Result<void> masquerade(const std::string& out_iface) const;
  // Loads an nft script (nft -f) inside the namespace.
  Result<void> nft(const std::string& script) const;
  // Moves the calling thread into the namespace (setns). Sockets the thread creates afterwards
  // belong to it. Meant for threads made for the purpose (see Thread).
  Result<void> enter() const;

 private:
  explicit Namespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// Connects two namespaces with a veth pair, gives each end an address (CIDR) and brings both
// up. Interface names are per namespace (up to 15 characters).
Result<void> link(const Namespace& a, const std::string& a_iface, const std::string& a_cidr, const Namespace& b,
                  const std::string& b_iface, const std::string& b_cidr);

// Namespaces owned together, deleted in reverse order of creation.
class Lab {
 public:
  Lab() = default;
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;
  // Never null on success.
  Result<Namespace*> add(const std::string& tag);

 private:
  std::vector<std::unique_ptr<Namespace>> namespaces_;
};

// A thread that enters a namespace and runs `fn` there. Joined by join() or the destructor.
class Thread {
 public:
  Thread(const Namespace& ns, std::function<void()> fn);
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Waits for the thread; an error when it could not enter the namespace (fn did not run).
  Result<void> join();

 private:
  std::thread thread_;
  std::optional<Error> error_;
};

// A process started inside a namespace. Its standard output is read line by line; standard error
// is inherited; its standard input is a pipe that stays open as long as the handle (programs
// that end when their input closes live exactly that long). Killed (SIGKILL) and reaped by the
// destructor when still running.
class Process {
 public:
  // `env`: extra "NAME=value" entries on top of this process's environment.
  static Result<std::unique_ptr<Process>> start(const Namespace& ns, const std::vector<std::string>& argv,
                                                const std::vector<std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of standard output (without the newline); an error at end of output or
  // when none arrives within `timeout`.
  Result<std::string> read_line(std::chrono::milliseconds timeout);
  // Writes `line` and a newline to its standard input; an error once it no longer reads.
  Result<void> write_line(std::string_view line);
  // Waits up to `timeout` for the exit; the exit code, or 128 + signal number.
  Result<int> wait(std::chrono::milliseconds timeout);
  void kill_now();

 private:
  Process(pid_t pid, int out_fd, int in_fd) : pid_(pid), out_fd_(out_fd), in_fd_(in_fd) {}
  pid_t pid_;
  int out_fd_;
  int in_fd_;
  bool reaped_ = false;
  std::string buffer_;
};

}  // namespace vellumark::test::netns
