// The job's Dockerfile, its build context archive, the names and the container configuration.
#include "job_support.hpp"
#include "worker/docker/job_files.hpp"

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <regex>
#include <set>

namespace vellumark::worker::docker {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(Dockerfile, WithoutRequirementsHasFourLinesAndNoRun) {
  EXPECT_EQ(dockerfile_text(false),
            "FROM python:3.11-slim\n"
            "WORKDIR /workspace\n"
            "COPY . /workspace/\n"
            "CMD [\"python\", \"/workspace/code.py\"]\n");
}

// RUN has to follow COPY, because pip reads the requirements.txt that COPY brings into the image.
TEST(Dockerfile, WithRequirementsPutsRunBetweenCopyAndCmd) {
  EXPECT_EQ(dockerfile_text(true),
            "FROM python:3.11-slim\n"
            "WORKDIR /workspace\n"
            "COPY . /workspace/\n"
            "RUN pip install --no-cache-dir -r /workspace/requirements.txt\n"
            "CMD [\"python\", \"/workspace/code.py\"]\n");
}

TEST(JobNames, UseTheFirstEightBytesOfTheJobId) {
  EXPECT_EQ(image_tag("abcdef12-3456-7890"), "vellumark-job-abcdef12:latest");
  EXPECT_EQ(container_name("abcdef12-3456-7890"), "vk-abcdef12");
  EXPECT_EQ(container_name("abcdef12"), "vk-abcdef12");
  // Bytes, not characters: "é" is two bytes.
  EXPECT_EQ(container_name("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9xyz"), "vk-\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
}

// The reference grammar for one repository name plus a tag, written out independently of
// the code under test: components of [a-z0-9] joined by ".", "_", "__" or dash runs.
bool valid_reference(const std::string& ref) {
  // Static, so the pattern is compiled once. A separator must have an alphanumeric run on both
  // sides: "a__b" passes, while "a..b" and a trailing "-" before the colon fail.
  static const std::regex kRef(R"(^[a-z0-9]+(?:(?:[._]|__|[-]+)[a-z0-9]+)*:[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}$)");
  return std::regex_match(ref, kRef);
}

TEST(JobNames, ImageTagIsAValidReferenceForEveryJobIdHead) {
  struct Case {
    const char* job_id;
    const char* tag;  // expected, or nullptr when only validity and distinctness are checked
  };
  const Case cases[] = {
      {"abcdef12-3456-7890", "vellumark-job-abcdef12:latest"},  // already valid: unchanged
      {"a.b_c.d9-3", "vellumark-job-a.b_c.d9:latest"},           // valid separators stay
      {"JOB-7F3A-1", nullptr},                                   // upper case
      {"abcdefg-2", nullptr},                                    // ends on a separator
      {"a.b_c.d-3", nullptr},                                    // ends on a separator
      {"a..b__c_3", nullptr},                                    // doubled separators
      {"a._-b.c_d", nullptr},                                    // mixed separator runs
      {"........x", nullptr},
      {"--------", nullptr},
      {"________", nullptr},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9xyz", nullptr},              // not ASCII
      {"a:b@c d\tx", nullptr},                                   // reference punctuation
      {"job-7f3a-1", "vellumark-job-job-7f3a:latest"},
  };
  // Collects the tags seen so far, to show that different heads never share one within the table.
  // Rows added to the table must therefore differ in their first 8 bytes.
  std::set<std::string> tags;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job_id);
    const std::string tag = image_tag(c.job_id);
    EXPECT_TRUE(valid_reference(tag)) << tag;
    EXPECT_TRUE(tag.starts_with("vellumark-job-")) << tag;
    if (c.tag) {
      EXPECT_EQ(tag, c.tag);
    }
    // insert reports false when the tag is already in the set, which would mean two jobs overwrite
    // each other's image.
    EXPECT_TRUE(tags.insert(tag).second) << "two heads share " << tag;
    // Only the first 8 bytes count, as for the container name and the directory.
    EXPECT_EQ(image_tag(std::string(c.job_id).substr(0, 8) + "-other"), tag);
  }
  // Heads that map to the same letters stay apart.
  EXPECT_NE(image_tag("JOB-7F3A"), image_tag("Job-7f3A"));
  // Both heads end on a separator, so neither can be used unchanged, and they differ only in which
  // separators they hold. Mapping separators to one character without a further mark would make
  // them equal.
  EXPECT_NE(image_tag("a.b_c.d-"), image_tag("a_b.c_d-"));
  EXPECT_EQ(image_tag("JOB-7F3A-1"), image_tag("JOB-7F3A-2"));
  // The dash after the lower-cased head shows that something is appended to a changed head. That
  // keeps JOB-7F3A apart from job-7f3a, whose tag ends right after the head.
  EXPECT_TRUE(image_tag("JOB-7F3A-1").starts_with("vellumark-job-job-7f3a-"));
}

// A minimal reader for what the archive writer produced, independent of it.
struct TarEntry {
  std::string name;
  std::uint64_t mode = 0, uid = 0, gid = 0, size = 0, mtime = 0;
  char type = 0;
  // Eight bytes: the magic and the version field after it, which GNU tar fills as one string.
  std::string magic;
  bool checksum_ok = false;
  std::string data;
};

// Reads an octal header field and stops at the first byte that is not an octal digit, such as the
// closing NUL or space. "0000644" gives 6*64 + 4*8 + 4 = 420, which is 0644. A field without
// leading digits gives 0.
std::uint64_t octal(const std::string& block, std::size_t off, std::size_t len) {
  std::uint64_t v = 0;
  for (std::size_t i = off; i < off + len && block[i] >= '0' && block[i] <= '7'; ++i) v = v * 8 + (block[i] - '0');
  return v;
}

// Walks the archive header by header until the first all-zero block. The flag is set only there,
// so an archive that runs out without an end marker returns its entries with the flag false.
std::vector<TarEntry> parse_tar(const std::string& tar, bool& ends_with_two_zero_blocks) {
  std::vector<TarEntry> out;
  std::size_t pos = 0;
  ends_with_two_zero_blocks = false;
  while (pos + 512 <= tar.size()) {
    std::string h = tar.substr(pos, 512);
    if (h == std::string(512, '\0')) {
      // True only when this zero block is the last but one and the final block is zero too, so any
      // padding after the two end blocks also counts as wrong.
      ends_with_two_zero_blocks = pos + 1024 == tar.size() && tar.substr(pos + 512) == std::string(512, '\0');
      break;
    }
    TarEntry e;
    // A name of exactly 100 bytes has no closing NUL in its field, so the length is capped at 100
    // to keep the mode field out of it.
    e.name = std::string(h.c_str(), strnlen(h.c_str(), 100));
    e.mode = octal(h, 100, 8);
    e.uid = octal(h, 108, 8);
    e.gid = octal(h, 116, 8);
    e.size = octal(h, 124, 12);
    e.mtime = octal(h, 136, 12);
    e.type = h[156];
    e.magic = h.substr(257, 8);
    std::uint64_t sum = 0;
    // The checksum is defined with its own eight bytes (148 to 155) counted as spaces. The other
    // bytes are summed as unsigned; a signed char would give another total for bytes above 0x7F.
    for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    e.checksum_ok = sum == octal(h, 148, 8);
    e.data = tar.substr(pos + 512, e.size);
    out.push_back(e);
    // Skips the header and the data rounded up to whole blocks: 1500 bytes give (1500 + 511) / 512
    // = 3 blocks, so pos moves by 512 + 1536 = 2048. An empty file moves it by the header alone.
    pos += 512 + (e.size + 511) / 512 * 512;
  }
  return out;
}

// The directory mixes three regular files with a subdirectory and a symlink, which must both be
// left out, and parse_tar then checks the result without using the writer's code.
TEST(BuildContext, HoldsEveryTopLevelRegularFileAsGnuEntries) {
  TempDir dir;
  write_file(dir.path() / "code.py", "print('hi')\n");
  write_file(dir.path() / "requirements.txt", "requests==2.31.0\n");
  write_file(dir.path() / "Dockerfile", dockerfile_text(true));
  std::filesystem::create_directory(dir.path() / "output");
  write_file(dir.path() / "output" / "inner.txt", "not part of the context");
  std::filesystem::create_symlink(dir.path() / "code.py", dir.path() / "link.py");
  ::chmod((dir.path() / "code.py").c_str(), 0700);  // the archive says 0644 whatever the file says

  auto tar = build_context(dir.path());
  // Must stop the test on an error, since *tar is read below.
  ASSERT_TRUE(tar) << tar.error().chain();
  bool ends_ok = false;
  auto entries = parse_tar(*tar, ends_ok);
  EXPECT_TRUE(ends_ok);
  EXPECT_EQ(tar->size() % 512, 0u);

  // Directory-listing order.
  std::vector<std::string> expected_order;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    // is_regular_file follows links and is true for link.py, whose target is code.py, so the
    // symlink test is needed as well.
    if (e.is_regular_file() && !e.is_symlink()) expected_order.push_back(e.path().filename().string());
  }
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, expected_order);
  // The order check above takes its expectation from the same directory; this one pins the names
  // themselves, so a listing that missed a file could not pass.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"code.py", "requirements.txt", "Dockerfile"}));

  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.mode, 0644u);
    EXPECT_EQ(e.uid, 0u);
    EXPECT_EQ(e.gid, 0u);
    EXPECT_EQ(e.mtime, 0u);
    EXPECT_EQ(e.type, '0');
    // The explicit length keeps the NUL at the end of the literal, which a plain C string would
    // lose, leaving seven bytes against the eight that were read.
    EXPECT_EQ(e.magic, std::string("ustar  \0", 8));
    EXPECT_TRUE(e.checksum_ok);
    if (e.name == "code.py") {
      EXPECT_EQ(e.data, "print('hi')\n");
    }
    if (e.name == "Dockerfile") {
      EXPECT_EQ(e.data, dockerfile_text(true));
    }
  }
}

TEST(BuildContext, EmptyFilesAndOddNames) {
  TempDir dir;
  write_file(dir.path() / "empty.txt", "");
  write_file(dir.path() / "bad\xFFname", "x");
  std::string big(1500, 'z');  // spans three data blocks
  write_file(dir.path() / "big.bin", big);

  auto tar = build_context(dir.path());
  ASSERT_TRUE(tar) << tar.error().chain();
  bool ends_ok = false;
  auto entries = parse_tar(*tar, ends_ok);
  EXPECT_TRUE(ends_ok);
  std::map<std::string, std::string> by_name;
  // Keyed by name because the order of a directory listing is not fixed.
  for (const auto& e : entries) by_name[e.name] = e.data;
  // Has to come before the lookups: operator[] adds a missing name with an empty value, so a lost
  // empty.txt would still compare equal to "".
  EXPECT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name["empty.txt"], "");
  EXPECT_EQ(by_name["big.bin"], big);
  EXPECT_EQ(by_name["bad\xEF\xBF\xBDname"], "x");  // invalid UTF-8 becomes U+FFFD
}

TEST(BuildContext, MissingDirectoryIsAnError) {
  auto tar = build_context("/nonexistent/vk-job-dir");
  ASSERT_FALSE(tar);
  EXPECT_EQ(tar.error().chain(), "No such file or directory (os error 2)");
}

TEST(ContainerConfig, CarriesExactlyTheLockedDownSettings) {
  auto config = container_config("vellumark-job-abcdef12:latest", 128, "/tmp/vellumark-abcdef12/output");
  // Comparing the serialized text pins the order of the keys as well as their values, and shows
  // that no Labels key appears without a peer id. Memory is 128 * 1048576 = 134217728 bytes;
  // MemorySwap has the same value, which in Docker leaves the container no swap.
  EXPECT_EQ(boost::json::serialize(config),
            R"({"Image":"vellumark-job-abcdef12:latest","WorkingDir":"/workspace","HostConfig":{)"
            R"("Memory":134217728,"MemorySwap":134217728,)"
            R"("Binds":["/tmp/vellumark-abcdef12/output:/workspace/output:rw"],"NetworkMode":"none",)"
            R"("CapDrop":["ALL"],"SecurityOpt":["no-new-privileges:true"],"ReadonlyRootfs":false,)"
            R"("PidsLimit":1024,"OomScoreAdj":1000}})");
  // The worker's peer id, when given, labels the container as its own.
  auto owned = container_config("vellumark-job-abcdef12:latest", 128, "/o", "PeerA");
  EXPECT_EQ(boost::json::serialize(owned.at("Labels")), R"({"vellumark.worker":"PeerA"})");
}

TEST(ContainerConfig, MemoryEdgeCasesAndOddPaths) {
  struct Case {
    std::uint64_t memory_mb;
    std::int64_t bytes;
  };
  // The limit is memory_mb * 2^20 in a signed 64-bit field. 8796093022207 is 2^43 - 1 and gives
  // 2^63 - 2^20, which still fits. One more gives 2^63, one past INT64_MAX, so the result must
  // stay at INT64_MAX instead of wrapping to a negative number.
  for (auto c : {Case{129, 129LL * 1048576}, Case{8796093022207ULL, 8796093022207LL * 1048576},
                 Case{8796093022208ULL, INT64_MAX}, Case{UINT64_MAX, INT64_MAX}}) {
    SCOPED_TRACE(c.memory_mb);
    auto config = container_config("t", c.memory_mb, "/o");
    const auto& host = config.at("HostConfig").as_object();
    EXPECT_EQ(host.at("Memory").as_int64(), c.bytes);
    EXPECT_EQ(host.at("MemorySwap").as_int64(), c.bytes);
  }
  // JSON text has to be valid UTF-8, so the stray byte in the path is expected as U+FFFD, as for
  // file names in the archive.
  auto config = container_config("t", 128, "/tmp/bad\xFF/output");
  EXPECT_EQ(config.at("HostConfig").as_object().at("Binds").as_array().at(0).as_string(),
            "/tmp/bad\xEF\xBF\xBD/output:/workspace/output:rw");
}

}  // namespace
}  // namespace vellumark::worker::docker
