// When OpenSSL reads its configuration file (OPENSSL_CONF or the system's openssl.cnf).
// Left to itself it reads it on the first cipher or context; Noise's cipher needs nothing from
// it, and reading it maps in about 1.4 MB of libcrypto that an idle worker would keep. So Noise
// turns the implicit reading off, and TLS, whose settings the file may tighten, reads it
// explicitly before its first context.
#pragma once

#include <openssl/conf.h>
#include <openssl/crypto.h>

#include <mutex>

namespace vellumark::libp2p {

namespace detail {
struct OpensslConfigState {
  std::mutex mutex;
  bool implicit_off = false;
  bool loaded = false;
};
inline OpensslConfigState& openssl_config_state() {
  static OpensslConfigState state;
  return state;
}
}  // namespace detail

// Before a cipher that does not need the configuration is first used.
inline void openssl_skip_implicit_config() {
  auto& s = detail::openssl_config_state();
  std::lock_guard lock(s.mutex);
  if (s.loaded || s.implicit_off) return;
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  s.implicit_off = true;
}

// Before any TLS context is made: reads the configuration once, as OpenSSL itself would (the
// same file, section and flags).
inline void openssl_load_config() {
  auto& s = detail::openssl_config_state();
  std::lock_guard lock(s.mutex);
  if (s.loaded) return;
  if (s.implicit_off) {
    CONF_modules_load_file(nullptr, nullptr,
                           CONF_MFLAGS_DEFAULT_SECTION | CONF_MFLAGS_IGNORE_MISSING_FILE |
                               CONF_MFLAGS_IGNORE_RETURN_CODES);
  } else {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  }
  s.loaded = true;
}

}  // namespace vellumark::libp2p
