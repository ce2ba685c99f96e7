/*
 * Looks up the account for direct jobs in the system's user database, and yields none where
 * switching accounts is impossible or pointless.
 */
#include "worker/executor/job_account.hpp"

#include <fmt/format.h>

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vellumark::worker {

Result<std::optional<JobAccount>> resolve_job_account(const char* setting, uid_t worker_uid) {
  if (worker_uid != 0) return std::optional<JobAccount>{};
  std::string name = setting && *setting ? setting : kDefaultJobUser;
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc;
  // ERANGE means the entry did not fit: 16384 bytes doubles up to 1 MiB, and ERANGE at that size
  // ends as the error below.
  while ((rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) return make_error(fmt::format("{}: cannot look up account \"{}\": {}", kJobUserVariable, name, os_error_text(rc)));
  // An unknown name gives rc 0 with a null result, so it needs its own check.
  if (!found) return make_error(fmt::format("{}: no account named \"{}\" on this machine", kJobUserVariable, name));
  if (pw.pw_uid == 0) return std::optional<JobAccount>{};
  return std::optional<JobAccount>(JobAccount{name, pw.pw_uid, pw.pw_gid});
}

}  // namespace vellumark::worker
