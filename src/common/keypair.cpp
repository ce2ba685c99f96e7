#include "common/keypair.hpp"

#include "common/durable_file.hpp"
#include "common/log.hpp"
#include "common/peer_id.hpp"
#include "common/utf8.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace vellumark {
namespace {

constexpr const char* kTarget = "vellumark_common::keypair";
// A key file is 68 bytes; anything much larger is not one, and is not read into memory.
constexpr std::size_t kMaxKeyFileRead = 64 * 1024;
constexpr unsigned kKeypairFileMode = 0600;

// Wipes a byte vector's contents when it goes out of scope.
struct Wipe {
  std::vector<std::uint8_t>& bytes;
  ~Wipe() { sodium_memzero(bytes.data(), bytes.size()); }
};

bool exists_following_links(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Something is at the path, a symbolic link included (which is then refused, not followed).
bool exists_here(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Top-level keys only: group wire types are not accepted in a key file.
bool has_group_field(std::span<const std::uint8_t> content, std::string& reason) {
  protobuf::Reader r(content);
  protobuf::DecodeContext ctx;
  while (!r.at_end()) {
    protobuf::Key k;
    if (!r.read_key(k, ctx)) return false;  // the full decode reports it
    if (k.wire == protobuf::WireType::StartGroup || k.wire == protobuf::WireType::EndGroup) {
      reason = "unsupported wire type: group";
      return true;
    }
    if (!r.skip_field(k, protobuf::kRecursionLimit, ctx)) return false;
  }
  return false;
}

}  // namespace

std::string display_path(const std::filesystem::path& path) { return utf8::lossy(path.native()); }

std::optional<std::filesystem::path> keypair_path_setting(const std::optional<std::string>& value) {
  if (!value || value->empty() || !utf8::valid(*value)) return std::nullopt;
  return std::filesystem::path(*value);
}

void log_keypair_path(std::string_view env_var, const std::filesystem::path& path, bool from_env) {
  if (from_env) {
    VK_DEBUG(kTarget, "keypair path from env", kv("env_var", env_var), kv("path", path.native()));
  } else {
    VK_WARN(kTarget, "env var not set — using default keypair path", kv("env_var", env_var),
            kv("default", path.native()));
  }
}

std::filesystem::path resolve_keypair_path(std::string_view env_var, const std::optional<std::string>& value,
                                           std::string_view default_path) {
  auto path = keypair_path_setting(value);
  log_keypair_path(env_var, path ? *path : std::filesystem::path(std::string(default_path)), path.has_value());
  return path ? *path : std::filesystem::path(std::string(default_path));
}

bool reset_identity_requested(const std::optional<std::string>& value) {
  return value && *value == "true";
}

bool delete_keypair_file(const std::filesystem::path& path) {
  if (!exists_following_links(path)) return false;
  std::error_code ec;
  return std::filesystem::remove(path, ec) && !ec;
}

std::vector<std::uint8_t> encode_keypair_file(const Ed25519KeyPair& key) {
  PrivateKeyMessage m{KeyType::Ed25519, {}};
  Wipe wipe{m.data};
  m.data.assign(key.keypair_bytes().begin(), key.keypair_bytes().end());
  return protobuf::encode(m);
}

Result<Ed25519KeyPair> decode_keypair_file(std::span<const std::uint8_t> content) {
  std::string reason;
  if (has_group_field(content, reason)) return make_error(reason);
  PrivateKeyMessage m;
  Wipe wipe{m.data};
  protobuf::DecodeContext ctx;
  if (!protobuf::merge(content, m, ctx)) return make_error(ctx.text());
  if (m.type != KeyType::Ed25519) {
    return make_error("unsupported key type " + std::to_string(static_cast<std::int32_t>(m.type)) +
                      " (expected Ed25519)");
  }
  if (m.data.size() != Ed25519KeyPair::kKeypairSize) {
    return make_error("Ed25519 key data must be 64 bytes, got " + std::to_string(m.data.size()));
  }
  return Ed25519KeyPair::from_keypair_bytes(m.data);
}

Result<Ed25519KeyPair> load_or_generate_keypair(const std::filesystem::path& path, KeyFileNotice* notice) {
  const std::string shown = display_path(path);
  if (exists_here(path)) {
    std::vector<std::uint8_t> content;
    Wipe wipe{content};
    std::optional<unsigned> wide_mode;
    // Others must not read the key: a wider mode is narrowed on the open file, before reading.
    auto tighten = [&](int fd, const struct stat& st) -> Result<void> {
      const unsigned mode = st.st_mode & 07777;
      if ((mode & ~kKeypairFileMode) == 0) return Result<void>{};
      if (::fchmod(fd, kKeypairFileMode) != 0) {
        return make_error(fmt::format("mode {:04o} is wider than {:04o} and cannot be narrowed: {}", mode,
                                      kKeypairFileMode, os_error_text(errno)));
      }
      wide_mode = mode;
      return Result<void>{};
    };
    if (auto r = read_regular_file(path, kMaxKeyFileRead, content, tighten); !r) {
      if (r.error().kind() == ErrorKind::FileTooLarge) {
        return make_error("decode keypair " + shown + ": file is far larger than a key file");
      }
      return make_error("read keypair " + shown + ": " + r.error().message());
    }
    if (notice) notice->narrowed_from_mode = wide_mode;
    // A write cut short by a crash leaves its temporary file; the key it would have made is
    // not there, or was made by a later start.
    std::filesystem::path stale = path;
    stale += kTempFileSuffix;
    ::unlink(stale.c_str());
    auto key = decode_keypair_file(content);
    if (!key) return make_error("decode keypair " + shown + ": " + key.error().message());
    std::string peer_id = PeerId::from_public_key(key->public_key()).to_string();
    VK_INFO(kTarget, "loaded existing keypair — peer ID is stable", kv("path", shown), kv("peer_id", peer_id));
    return key;
  }

  std::filesystem::path parent = path.has_filename() ? path.parent_path() : std::filesystem::path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return make_error("create keypair dir " + display_path(parent) + ": " + os_error_text(ec.value()));
  }
  auto key = Ed25519KeyPair::generate();
  if (!key) return key.error();
  std::vector<std::uint8_t> content = encode_keypair_file(*key);
  Wipe wipe{content};
  // Durable before we announce a permanent peer id; a write cut short leaves no key file.
  if (int err = write_file_durably(path, content, kKeypairFileMode)) {
    return make_error("write keypair " + shown + ": " + os_error_text(err));
  }
  std::string peer_id = PeerId::from_public_key(key->public_key()).to_string();
  VK_INFO(kTarget, "generated and persisted new keypair — peer ID is now permanent", kv("path", shown),
          kv("peer_id", peer_id));
  return key;
}

}  // namespace vellumark
