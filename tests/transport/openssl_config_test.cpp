// Noise turns off OpenSSL's implicit reading of its configuration file; TLS must still see it.
// Its own binary: OpenSSL reads the file at most once per process.
#include "libp2p/noise/crypto.hpp"
#include "libp2p/transport/websocket_transport.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vellumark::libp2p::transport {
namespace {

TEST(OpensslConfig, TlsContextFollowsTheFileAfterNoiseRan) {
  // A file that raises the security level above OpenSSL's default (the context leaves it alone).
  const auto path = std::filesystem::temp_directory_path() / ("vk-openssl-" + std::to_string(::getpid()) + ".cnf");
  {
    std::ofstream out(path);
    out << "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = tls\n"
           "[tls]\nCipherString = DEFAULT:@SECLEVEL=4\n";
  }
  ASSERT_EQ(::setenv("OPENSSL_CONF", path.c_str(), 1), 0);

  // Noise's cipher first, as in a worker that connects before it ever dials wss.
  noise::Key32 key{};
  std::uint8_t sealed[noise::kTagLen];
  noise::aead_encrypt(key, 0, {}, {}, sealed);
  std::uint8_t opened[1];
  EXPECT_TRUE(noise::aead_decrypt(key, 0, {}, sealed, opened));

  auto ctx = system_tls_client_context();
  ASSERT_TRUE(ctx) << ctx.error().chain();
  EXPECT_EQ(SSL_CTX_get_security_level((*ctx)->native_handle()), 4);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace vellumark::libp2p::transport
