// The job directory's parents: every mkdir answer that means "already there" is accepted,
// every other one is the error. The answers are scripted, since Linux never gives some of
// them (macOS answers mkdir("/") with EISDIR).
#include "support.hpp"

#include "worker/executor/job_directory.hpp"

#include <cerrno>
#include <map>

namespace vktest {
namespace {

using vellumark::worker::make_directories;

// The scripted answers, by path; a path not named gets 0 (made). Calls are recorded.
std::map<std::string, int> g_answers;
std::vector<std::string> g_calls;

int scripted_mkdir(const char* path, unsigned mode) {
  EXPECT_EQ(mode, 0700u);
  g_calls.emplace_back(path);
  auto it = g_answers.find(path);
  return it == g_answers.end() ? 0 : it->second;
}

TEST(MakeDirectories, AcceptsExistingComponentsInEitherAnswer) {
  struct Case {
    const char* name;
    std::map<std::string, int> answers;
    std::string error;  // empty: success
    std::vector<std::string> calls;
  };
  const std::vector<std::string> all = {"/", "/var", "/var/folders", "/var/folders/tmp"};
  const Case cases[] = {
      {"everything new", {}, "", all},
      {"Linux: all there", {{"/", EEXIST}, {"/var", EEXIST}, {"/var/folders", EEXIST}, {"/var/folders/tmp", EEXIST}}, "", all},
      {"macOS: the root answers EISDIR", {{"/", EISDIR}, {"/var", EEXIST}, {"/var/folders", EEXIST}}, "", all},
      {"EISDIR further down", {{"/var", EISDIR}}, "", all},
      {"no permission", {{"/", EISDIR}, {"/var/folders", EACCES}}, "Permission denied (os error 13)",
       {"/", "/var", "/var/folders"}},
      {"a file in the way", {{"/var", ENOTDIR}}, "Not a directory (os error 20)", {"/", "/var"}},
      {"read-only file system", {{"/var/folders/tmp", EROFS}}, "Read-only file system (os error 30)", all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_answers = c.answers;
    g_calls.clear();
    auto r = make_directories("/var/folders/tmp", scripted_mkdir);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().chain();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().chain(), c.error);
    }
    EXPECT_EQ(g_calls, c.calls);
  }
}

TEST(MakeDirectories, MakesMissingParentsPrivateAndAcceptsThemAgain) {
  TempDir scratch;
  const auto deep = scratch.path() / "a" / "b";
  ASSERT_TRUE(make_directories(deep));
  struct stat st {};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(make_directories(deep));
  write_file(scratch.path() / "file", "x");
  auto blocked = make_directories(scratch.path() / "file" / "c");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().chain(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace vktest
