// UTF-8 checks and lossy decoding (invalid sequences become U+FFFD).
#pragma once

#include <string>
#include <string_view>

namespace vellumark::utf8 {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool valid(std::string_view bytes);

// Length of the longest prefix that is well-formed UTF-8.
std::size_t valid_prefix(std::string_view bytes);

// Decodes bytes, replacing each maximal invalid subpart with U+FFFD.
std::string lossy(std::string_view bytes);

}  // namespace vellumark::utf8
