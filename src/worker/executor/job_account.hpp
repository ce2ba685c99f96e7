// The unprivileged account that direct jobs run under when the worker runs as root
// (WORKER_JOB_USER, default "nobody"): resolved once at start.
#pragma once

#include "common/error.hpp"

#include <sys/types.h>

#include <optional>
#include <string>

namespace vellumark::worker {

inline constexpr const char* kJobUserVariable = "WORKER_JOB_USER";
inline constexpr const char* kDefaultJobUser = "nobody";

struct JobAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The account named by `setting` (the default when unset or empty) when `worker_uid` is 0;
// nullopt when the worker is not root or the account is root itself (the job then runs
// with the worker's own rights). An account that does not exist is an error.
Result<std::optional<JobAccount>> resolve_job_account(const char* setting, uid_t worker_uid);

}  // namespace vellumark::worker
