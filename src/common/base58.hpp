// Base58 with the Bitcoin alphabet (multibase "base58btc"), as used for peer ids.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::base58 {

std::string encode(std::span<const std::uint8_t> bytes);

// nullopt when the text holds a character outside the alphabet.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace vellumark::base58
