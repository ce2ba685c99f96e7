// Key file content: a key that loads must write back to the canonical 68 bytes, which load
// to the same key.
#include "common/keypair.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto key = vellumark::decode_keypair_file(std::span(data, size));
  if (!key) return 0;
  auto file = vellumark::encode_keypair_file(*key);
  if (file.size() != vellumark::kKeypairFileSize) std::abort();
  auto again = vellumark::decode_keypair_file(file);
  if (!again || again->public_key() != key->public_key()) std::abort();
  return 0;
}
