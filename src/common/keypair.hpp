// The persistent node key: a 68-byte file holding the libp2p PrivateKey message of an
// Ed25519 key (08 01 12 40, 32-byte seed, 32-byte public key), readable only by its owner.
#pragma once

#include "common/error.hpp"
#include "common/keys.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellumark {

inline constexpr std::size_t kKeypairFileSize = 68;

// `value` (environment variable `env_var`'s, as start-up read it) when it is set, valid UTF-8
// and not empty (DEBUG "keypair path from env"), else `default_path` (WARN "env var not set —
// using default keypair path"). Logs under vellumark_common::keypair.
std::filesystem::path resolve_keypair_path(std::string_view env_var, const std::optional<std::string>& value,
                                           std::string_view default_path);
// The two halves of resolve_keypair_path: `value` as a path when it is set, valid UTF-8 and
// not empty (nullopt: the default applies), and the line that reports the choice.
std::optional<std::filesystem::path> keypair_path_setting(const std::optional<std::string>& value);
void log_keypair_path(std::string_view env_var, const std::filesystem::path& path, bool from_env);

// True when `value` (WORKER_RESET_IDENTITY's) is exactly "true".
bool reset_identity_requested(const std::optional<std::string>& value);

// The reset step: when a status query on `path` succeeds (links followed) the file is
// removed. Returns whether a file was removed; logs nothing (the caller reports it).
bool delete_keypair_file(const std::filesystem::path& path);

// What loading changed about the key file, for the caller to report (this module's log
// target is off by default).
struct KeyFileNotice {
  std::optional<unsigned> narrowed_from_mode;  // the file was readable by others; now 0600
};

// Loads the key from `path`, or creates a new one and stores it there (creating missing
// parent directories). Anything at the path is loaded: a symbolic link is refused, never
// followed (nor is a dangling one's target created), and so is whatever is not a regular
// file; a mode wider than 0600 is narrowed to 0600 before the key is read. A new key is
// written durably through a temporary file, so a crash leaves either no key file or a whole
// one. Errors: "read keypair {path}: {cause}", "decode keypair {path}: {cause}",
// "create keypair dir {dir}: {cause}", "write keypair {path}: {cause}".
Result<Ed25519KeyPair> load_or_generate_keypair(const std::filesystem::path& path, KeyFileNotice* notice = nullptr);

// The 68-byte file content for a key pair (secret: wipe it after use).
std::vector<std::uint8_t> encode_keypair_file(const Ed25519KeyPair& key);
// Parses key file content; the error text is the decoder's reason.
Result<Ed25519KeyPair> decode_keypair_file(std::span<const std::uint8_t> content);

// A path as shown in logs and error texts: invalid UTF-8 becomes U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace vellumark
