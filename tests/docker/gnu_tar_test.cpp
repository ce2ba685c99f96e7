// The build-context tar writer against libarchive's GNU tar writer: the same files must give
// the same bytes, and libarchive's reader must read ours back.
#include "worker/docker/gnu_tar.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

namespace vellumark::worker::docker {
namespace {

// libarchive hands each finished chunk to this callback; client is the string passed to
// archive_write_open. The return value is the count of bytes taken, so returning n reports the
// whole chunk as written.
la_ssize_t append_to(archive*, void* client, const void* buf, size_t n) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

std::string libarchive_tar(const std::vector<TarFile>& files) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_gnutar(a);
  // Zero turns off libarchive's output blocking. With its default of 10240-byte blocks the archive
  // would gain zero padding at the end and the byte comparison would fail.
  archive_write_set_bytes_per_block(a, 0);
  archive_write_open(a, &out, nullptr, append_to, nullptr);
  for (const auto& f : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, f.name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The size goes into the header, so it must be set before archive_write_header.
    archive_entry_set_size(e, static_cast<la_int64_t>(f.data.size()));
    archive_entry_set_mtime(e, 0, 0);
    archive_entry_set_uid(e, 0);
    archive_entry_set_gid(e, 0);
    archive_write_header(a, e);
    if (!f.data.empty()) archive_write_data(a, f.data.data(), f.data.size());
    archive_entry_free(e);
  }
  // Closing writes the end-of-archive blocks through append_to, so out is complete only after this
  // call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::vector<TarFile> read_back(const std::string& tar) {
  std::vector<TarFile> files;
  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, tar.data(), tar.size()), ARCHIVE_OK);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    // The name is copied because libarchive reuses the entry for the next header. The data string
    // gets its full size here, as archive_read_data fills it in place.
    TarFile f{archive_entry_pathname(e), std::string(static_cast<std::size_t>(archive_entry_size(e)), '\0')};
    if (!f.data.empty()) archive_read_data(a, f.data.data(), f.data.size());
    EXPECT_EQ(archive_entry_perm(e), 0644u);
    EXPECT_EQ(archive_entry_mtime(e), 0);
    files.push_back(std::move(f));
  }
  archive_read_free(a);
  return files;
}

TEST(GnuTar, MatchesLibarchiveByteForByte) {
  struct Case {
    const char* name;
    std::vector<TarFile> files;
  };
  // 512, 513 and 1500 bytes need 0, 511 and 36 bytes of padding. A name of 100 bytes just fills
  // the header's name field; 101 bytes need GNU's extra long-name entry.
  const Case cases[] = {
      {"nothing", {}},
      {"one small file", {{"code.py", "print(1)\n"}}},
      {"empty file", {{"requirements.txt", ""}}},
      {"data on block boundaries", {{"a", std::string(512, 'a')}, {"b", std::string(513, 'b')}, {"c", std::string(1500, 'c')}}},
      {"name of 100 bytes", {{std::string(100, 'n'), "x"}}},
      {"name of 101 bytes", {{std::string(101, 'n'), "x"}}},
      {"long name", {{std::string(150, 'n') + ".py", std::string(700, 'z')}, {"Dockerfile", "FROM x\n"}}},
      {"non-ASCII name", {{"caf\xC3\xA9.py", "\xFF\x00\x01"}}},
  };
  for (const auto& c : cases) {
    auto ours = gnu_tar(c.files);
    EXPECT_EQ(ours, libarchive_tar(c.files)) << c.name;
    auto back = read_back(ours);
    // Stops the test on a count mismatch, since the loop below indexes both lists by back's size.
    ASSERT_EQ(back.size(), c.files.size()) << c.name;
    for (std::size_t i = 0; i < back.size(); ++i) {
      EXPECT_EQ(back[i].name, c.files[i].name) << c.name;
      EXPECT_EQ(back[i].data, c.files[i].data) << c.name;
    }
  }
}

}  // namespace
}  // namespace vellumark::worker::docker
