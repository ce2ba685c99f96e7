// The node key file: path resolution, reset, load or create, and every failure text.
#include "common/keypair.hpp"
#include "common/log.hpp"
#include "common/peer_id.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vellumark;
using Bytes = std::vector<std::uint8_t>;

// Spaces may stand between pairs of digits but not inside one, since two characters are taken at a
// time: "08 01" gives the bytes 8 and 1.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The first four bytes are the Protobuf frame: 08 01 is field 1 with key type 1, and 12 40 opens
// field 2 with 0x40 = 64 bytes. Those 64 bytes are a 32-byte seed followed by the 32-byte public
// key, 68 bytes in all.
const Bytes kDocKeyFile = hex(
    "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c"
    "3cacf6010f0e42d474fce27e");
// The 64 key bytes without their frame, for building variants. It must stay below `kDocKeyFile`,
// because constants in one file are initialised in the order they are defined.
const Bytes kDocKeyData(kDocKeyFile.begin() + 4, kDocKeyFile.end());

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class KeypairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` writes the chosen name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/vk-keypair-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log::Settings s;
    // The tests look for DEBUG lines as well as warnings, and match plain text, so the filter lets
    // the lowest level through and colour codes are off.
    s.filter = log::Filter::parse("trace");
    s.color = false;
    // The sink keeps a pointer to this fixture. TearDown therefore installs another sink before
    // the fixture is destroyed; otherwise a later log line would write into a dead object.
    s.sink = [this](std::string_view line) { lines_.emplace_back(line); };
    log::install(std::move(s));
  }
  void TearDown() override {
    log::install(log::Settings{log::Filter::parse("off"), false, [](std::string_view) {}});
    // Adds the owner's rights without removing others, since `remove_all` can only empty a
    // directory that is writable and searchable.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  // Opening for output truncates, so tests that reuse one path for several cases leave no tail of
  // the previous content.
  static void write(const fs::path& p, const Bytes& b) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  static Bytes read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }
  // Searches every line collected since `lines_` was last cleared. Clear it before the step under
  // test, or an earlier message may satisfy the check.
  bool logged(std::string_view needle) const {
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  fs::path dir_;
  std::vector<std::string> lines_;
};

TEST_F(KeypairTest, CreatesThenLoadsTheSameKey) {
  // Neither `keys` nor `node` exists yet, so creating the key has to create both levels.
  fs::path path = dir_ / "keys" / "node" / "worker.keypair";
  auto first = load_or_generate_keypair(path);
  ASSERT_TRUE(first) << first.error().message();
  std::string id = PeerId::from_public_key(first->public_key()).to_string();
  EXPECT_TRUE(logged("INFO vellumark_common::keypair: generated and persisted new keypair — peer ID is now permanent path=" +
                     path.string() + " peer_id=" + id));

  Bytes content = read(path);
  ASSERT_EQ(content.size(), 68u);
  EXPECT_EQ(Bytes(content.begin(), content.begin() + 4), hex("08011240"));
  // Bytes 4 to 35 are the seed. Deriving the public key from them again and comparing it with
  // bytes 36 to 67 shows that the two stored halves belong together.
  auto seeded = Ed25519KeyPair::from_seed(std::span<const std::uint8_t, 32>(content.data() + 4, 32));
  auto pk = seeded.public_key().bytes();
  EXPECT_EQ(Bytes(content.begin() + 36, content.end()), Bytes(pk.begin(), pk.end()));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  lines_.clear();
  // The file now exists, so this call takes the load path: same public key, a different log line
  // and unchanged bytes.
  auto second = load_or_generate_keypair(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->public_key(), first->public_key());
  EXPECT_TRUE(logged("loaded existing keypair — peer ID is stable path=" + path.string() + " peer_id=" + id));
  EXPECT_EQ(read(path), content) << "an existing key file is never rewritten";
  for (const auto& l : lines_) EXPECT_EQ(l.find("7e0830"), std::string::npos);
}

TEST_F(KeypairTest, AcceptedKeyFileVariants) {
  struct Case {
    const char* name;
    Bytes content;
  };
  // Protobuf allows fields in any order, unknown fields and repeats. The unknown ones here are
  // field 3 as varint (18), field 4 as fixed64 (21), and field 5 as bytes (2a) and as fixed32
  // (2d). In the last row the first type, 0, and the one-byte data would each be refused alone, so
  // key type and data may be validated only once the whole message is read.
  const Case cases[] = {
      {"document vector", kDocKeyFile},
      {"fields reversed", cat({hex("1240"), kDocKeyData, hex("0801")})},
      {"unknown fields of four wire types", cat({hex("1801 21 0000000000000000 2a01ff 2d00000000"), kDocKeyFile})},
      {"repeated fields, last wins", cat({hex("0800 1201ff"), kDocKeyFile})},
  };
  for (const auto& c : cases) {
    fs::path path = dir_ / "k";
    write(path, c.content);
    auto key = load_or_generate_keypair(path);
    ASSERT_TRUE(key) << c.name << ": " << key.error().message();
    // The encoded public key has the same type field but 0x20 = 32 data bytes, which are the
    // second half of `kDocKeyData`.
    EXPECT_EQ(key->public_key().encode_protobuf(), hex("080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e")) << c.name;
  }
}

TEST_F(KeypairTest, RejectedKeyFilesStayUntouched) {
  Bytes mismatched = kDocKeyFile;
  // Flips one bit in the public half. Framing and lengths stay valid, so only the comparison with
  // the seed can catch it.
  mismatched.back() ^= 1;
  struct Case {
    const char* name;
    Bytes content;
    const char* reason_part;
  };
  // An empty file has no type field, so the type takes its default 0 and the error is the same as
  // for an explicit 08 00. The 96-byte row is framed correctly (0x60 = 64 + 32) and fails only on
  // the data size. In the group row, 1b and 1c open and close field 3 as a group, a form that is
  // refused even after a complete key.
  const Case cases[] = {
      {"RSA key type", cat({hex("0800 1240"), kDocKeyData}), "unsupported key type 0"},
      {"secp256k1 vector", hex("0802122053DADF1D5A164D6B4ACDB15E24AA4C5B1D3461BDBD42ABEDB0A4404D56CED8FB"),
       "unsupported key type 2"},
      {"67 bytes", Bytes(kDocKeyFile.begin(), kDocKeyFile.end() - 1), "buffer underflow"},
      {"halves do not match", mismatched, "does not match"},
      {"data of 96 bytes", cat({hex("0801 1260"), kDocKeyData, Bytes(32, 0)}), "64 bytes"},
      {"empty file", {}, "unsupported key type 0"},
      {"group field", cat({kDocKeyFile, hex("1b1c")}), "group"},
      {"text", Bytes{'h', 'i', '\n'}, "failed to decode Protobuf message"},
  };
  for (const auto& c : cases) {
    fs::path path = dir_ / "k";
    write(path, c.content);
    auto key = load_or_generate_keypair(path);
    ASSERT_FALSE(key) << c.name;
    std::string msg = key.error().message();
    EXPECT_TRUE(msg.starts_with("decode keypair " + path.string() + ": ")) << c.name << ": " << msg;
    EXPECT_NE(msg.find(c.reason_part), std::string::npos) << c.name << ": " << msg;
    // Refusing must not turn into replacing: a new key written over a damaged file would silently
    // change the node's identity.
    EXPECT_EQ(read(path), c.content) << c.name;
  }
}

TEST_F(KeypairTest, FileSystemFailures) {
  fs::create_directory(dir_ / "adir");
  write(dir_ / "plain", {1});
  // The link's target lies in a directory that does not exist. The expected error names the link
  // itself, so the loader must neither resolve it nor try to create that directory.
  fs::create_symlink(dir_ / "missing-dir" / "x", dir_ / "link-into-nowhere");
  struct Case {
    const char* name;
    fs::path path;
    std::string expected;
  };
  const Case cases[] = {
      {"path is a directory", dir_ / "adir", "read keypair " + (dir_ / "adir").string() + ": Is a directory (os error 21)"},
      {"parent is a file", dir_ / "plain" / "sub" / "k",
       "create keypair dir " + (dir_ / "plain" / "sub").string() + ": Not a directory (os error 20)"},
      {"dangling link, its target's directory missing", dir_ / "link-into-nowhere",
       "read keypair " + (dir_ / "link-into-nowhere").string() + ": symbolic link not followed"},
  };
  for (const auto& c : cases) {
    auto key = load_or_generate_keypair(c.path);
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error().message(), c.expected) << c.name;
  }
  if (::geteuid() != 0) {  // root reads and writes regardless of modes
    write(dir_ / "locked", kDocKeyFile);
    // The content is a valid key, so only opening the file can fail.
    fs::permissions(dir_ / "locked", fs::perms::none);
    auto key = load_or_generate_keypair(dir_ / "locked");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message(), "read keypair " + (dir_ / "locked").string() + ": Permission denied (os error 13)");
  }
}

// Whatever is at the key path is taken as the key file and must be one: a plain file of the
// owner's. Nothing is followed, waited on or created through a link; a key others could read
// is narrowed to 0600 and reported; a damaged file is refused and left as it is.
TEST_F(KeypairTest, WhatIsAtTheKeyPath) {
  // `make` puts the object under test at the given path. In `error`, {} stands for that path, and
  // the text needs to match only the start of the message.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::optional<std::string> error;  // after "<path>: "; nullopt: the document key loads
    std::optional<unsigned> narrowed_from = std::nullopt;
  };
  // Modes 0644 and 0604 grant rights beyond the owner, so both end as 0600 and the old mode is
  // reported. 0400 grants none, so it is neither reported nor widened to 0600.
  const Case cases[] = {
      {"key of mode 0644",
       [](const fs::path& p) {
         write(p, kDocKeyFile);
         ::chmod(p.c_str(), 0644);
       },
       std::nullopt, 0644},
      {"key of mode 0604", [](const fs::path& p) {
         write(p, kDocKeyFile);
         ::chmod(p.c_str(), 0604);
       },
       std::nullopt, 0604},
      {"key of mode 0400", [](const fs::path& p) {
         write(p, kDocKeyFile);
         ::chmod(p.c_str(), 0400);
       },
       std::nullopt},
      {"FIFO (no writer: a blocking open would hang)", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "read keypair {}: not a regular file (a FIFO)"},
      {"symbolic link to a device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); },
       "read keypair {}: symbolic link not followed"},
      {"dangling symbolic link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "target.keypair", p); },
       "read keypair {}: symbolic link not followed"},
      {"symbolic link to a good key",
       [](const fs::path& p) {
         // The target is a complete, valid key, so the link alone is the reason for the refusal.
         write(p.parent_path() / "real.keypair", kDocKeyFile);
         fs::create_symlink(p.parent_path() / "real.keypair", p);
       },
       "read keypair {}: symbolic link not followed"},
      {"truncated key", [](const fs::path& p) { write(p, Bytes(kDocKeyFile.begin(), kDocKeyFile.begin() + 40)); },
       "decode keypair {}: "},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, "read keypair {}: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path sub = dir_ / "case";
    // Each case starts from an empty directory. `remove_all` deletes symbolic links without
    // following them, so the device one of the cases links to is not touched.
    fs::remove_all(sub);
    fs::create_directory(sub);
    const fs::path path = sub / "worker.keypair";
    c.make(path);
    // `symlink_status` looks at the link itself, whereas `status` would follow it and report a
    // dangling link as not found.
    const auto before = fs::symlink_status(path).type();
    // Created anew for each case, so a mode reported earlier cannot be mistaken for this one's.
    KeyFileNotice notice;
    auto key = load_or_generate_keypair(path, &notice);
    if (!c.error) {
      ASSERT_TRUE(key) << key.error().message();
      EXPECT_EQ(key->keypair_bytes()[0], kDocKeyData[0]);
      EXPECT_EQ(notice.narrowed_from_mode, c.narrowed_from);
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      // The only case without narrowing is created with mode 0400, which is why two values are
      // enough. A new row that loads with another unnarrowed mode would need its own expected
      // value here.
      EXPECT_EQ(st.st_mode & 0777, c.narrowed_from ? 0600u : 0400u);
      EXPECT_EQ(read(path), kDocKeyFile) << "the key itself is never rewritten";
      continue;
    }
    ASSERT_FALSE(key);
    std::string expected = *c.error;
    // Every error text in the table must contain {}: if it is missing, `find` returns npos and
    // `replace` throws.
    expected.replace(expected.find("{}"), 2, path.string());
    EXPECT_TRUE(key.error().message().starts_with(expected)) << key.error().message();
    // Left as it was: nothing created beside it or through it.
    EXPECT_EQ(fs::symlink_status(path).type(), before);
    // This is the name the dangling link points to, so it would appear if the loader created a
    // file through the link.
    EXPECT_FALSE(fs::exists(sub / "target.keypair"));
    for (const auto& e : fs::directory_iterator(sub)) {
      EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
    }
  }
}

TEST_F(KeypairTest, ADeviceAtTheKeyPathIsRefused) {
  const fs::path path = dir_ / "worker.keypair";
  // Making a device node usually needs root, so an ordinary run skips the test. The node sits at
  // the path itself, not behind a link, so the check of the file type has to refuse it.
  if (::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) GTEST_SKIP() << "cannot make a device node here";
  auto key = load_or_generate_keypair(path);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "read keypair " + path.string() + ": not a regular file (a character device)");
}

// A crash at any point of writing a new key leaves the key path empty or holding the whole key,
// and at most a temporary file beside it: the next start works and removes that.
TEST_F(KeypairTest, ACrashWhileWritingTheKeyLeavesOldOrNewStateOnly) {
  const fs::path path = dir_ / "worker.keypair";
  const fs::path temp = dir_ / "worker.keypair.tmp";

  // Cut short before the rename: no key yet, a partial temporary file.
  write(temp, Bytes(kDocKeyFile.begin(), kDocKeyFile.begin() + 7));
  // The temporary name is always the key path plus ".tmp", so a leftover from a crash sits exactly
  // where the next write goes and must not block it.
  auto fresh = load_or_generate_keypair(path);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(read(path).size(), kKeypairFileSize);

  // A whole temporary file but no rename: the key it held was never announced; a new one is made.
  fs::remove(path);
  write(temp, kDocKeyFile);
  auto other = load_or_generate_keypair(path);
  ASSERT_TRUE(other);
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(read(path).size(), kKeypairFileSize);

  // After the rename: the key stays; a stray temporary file beside it goes.
  write(temp, Bytes(kDocKeyFile.begin(), kDocKeyFile.begin() + 7));
  // This call only loads, so the stray file has to be removed on that path too, not just when a
  // key is created.
  auto again = load_or_generate_keypair(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key(), other->public_key());
  EXPECT_FALSE(fs::exists(temp));

  // A temporary name taken by a link is replaced, not written through.
  fs::remove(path);
  fs::create_symlink(dir_ / "elsewhere", temp);
  ASSERT_TRUE(load_or_generate_keypair(path));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  // `exists(temp)` alone would follow the link and report false for its missing target even if the
  // link were still there. Asking for the link's own status shows that the name is really gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
}

TEST_F(KeypairTest, BareFileNameNeedsNoDirectory) {
  fs::path old = fs::current_path();
  fs::current_path(dir_);
  auto key = load_or_generate_keypair("worker.keypair");
  auto dotted = load_or_generate_keypair("./worker.keypair");
  // The working directory belongs to the whole process. It is restored before the assertions
  // because a failing ASSERT returns at once and would leave later tests in a directory that
  // TearDown deletes.
  fs::current_path(old);
  ASSERT_TRUE(key) << key.error().message();
  ASSERT_TRUE(dotted);
  // The second call finds the file made by the first, so equal keys show that both spellings name
  // the same file. A bare name has an empty parent path, which must not be treated as a directory
  // to create.
  EXPECT_EQ(dotted->public_key(), key->public_key());
}

TEST_F(KeypairTest, PathResolution) {
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    const char* expected_path;
    const char* expected_line;
  };
  // An empty value and one that is not valid UTF-8 are handled like an unset variable: the default
  // path is used and the same warning is logged.
  const Case cases[] = {
      {"unset", nullptr, "./worker.keypair",
       "WARN vellumark_common::keypair: env var not set — using default keypair path env_var=VK_TEST_KEYPAIR_PATH "
       "default=./worker.keypair"},
      {"empty", "", "./worker.keypair", "env var not set — using default keypair path env_var=VK_TEST_KEYPAIR_PATH"},
      {"not UTF-8", "/tmp/\xff.key", "./worker.keypair", "env var not set — using default keypair path"},
      {"set", "/var/lib/k.key", "/var/lib/k.key",
       "DEBUG vellumark_common::keypair: keypair path from env env_var=VK_TEST_KEYPAIR_PATH path=/var/lib/k.key"},
  };
  for (const auto& c : cases) {
    lines_.clear();
    // Keeps unset (`nullopt`) apart from set but empty (""), two inputs that a plain string could
    // not tell apart.
    std::optional<std::string> value;
    if (c.value) value = c.value;
    EXPECT_EQ(resolve_keypair_path("VK_TEST_KEYPAIR_PATH", value, "./worker.keypair"), fs::path(c.expected_path))
        << c.name;
    EXPECT_TRUE(logged(c.expected_line)) << c.name << ": " << (lines_.empty() ? "" : lines_.front());
  }
}

TEST_F(KeypairTest, ResetStep) {
  struct Case {
    const char* value;
    bool requested;
  };
  // Only the exact text "true" counts; another case, another word or a trailing space does not
  // request a reset.
  const Case cases[] = {{"true", true}, {"TRUE", false}, {"1", false}, {"yes", false}, {"true ", false}, {nullptr, false}};
  for (const auto& c : cases) {
    std::optional<std::string> value;
    if (c.value) value = c.value;
    EXPECT_EQ(reset_identity_requested(value), c.requested) << (c.value ? c.value : "unset");
  }

  fs::path path = dir_ / "worker.keypair";
  auto first = load_or_generate_keypair(path);
  ASSERT_TRUE(first);
  lines_.clear();
  // The result tells whether a file was removed, so the same call a second time returns false.
  EXPECT_TRUE(delete_keypair_file(path));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(delete_keypair_file(path)) << "nothing left to delete";
  EXPECT_TRUE(lines_.empty()) << "the caller reports the deletion";
  auto second = load_or_generate_keypair(path);
  ASSERT_TRUE(second);
  EXPECT_NE(second->public_key(), first->public_key());
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  // Here false means that the link was left alone, as the next check confirms, and not that the
  // path is empty.
  EXPECT_FALSE(delete_keypair_file(dir_ / "dangling"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling"));
}

}  // namespace
