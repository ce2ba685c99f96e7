#include "worker/docker/gnu_tar.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

namespace vellumark::worker::docker {

namespace {
constexpr std::size_t kBlock = 512;

// Field offsets and widths of the header.
constexpr std::size_t kName = 0, kNameLen = 100;
constexpr std::size_t kMode = 100, kUid = 108, kGid = 116, kSmallLen = 8;
constexpr std::size_t kSize = 124, kMtime = 136, kLargeLen = 12;
constexpr std::size_t kChecksum = 148;
constexpr std::size_t kType = 156;
constexpr std::size_t kMagic = 257;
constexpr std::size_t kUname = 265, kGname = 297;

using Header = std::array<char, kBlock>;

// Zero-padded octal in all but the last byte of the field, which stays NUL. Values too large
// for the field (sizes of 8 GiB and more) cannot occur for build contexts held in memory.
void put_octal(Header& h, std::size_t offset, std::size_t width, std::uint64_t value) {
  for (std::size_t i = width - 1; i-- > 0;) {
    h[offset + i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
}

void put_text(Header& h, std::size_t offset, std::size_t width, std::string_view text) {
  std::copy_n(text.begin(), std::min(width, text.size()), h.begin() + static_cast<std::ptrdiff_t>(offset));
}

Header header(std::string_view name, std::uint32_t mode, std::uint64_t size, char type) {
  Header h{};
  put_text(h, kName, kNameLen, name);
  put_octal(h, kMode, kSmallLen, mode);
  put_octal(h, kUid, kSmallLen, 0);
  put_octal(h, kGid, kSmallLen, 0);
  put_octal(h, kSize, kLargeLen, size);
  put_octal(h, kMtime, kLargeLen, 0);
  h[kType] = type;
  put_text(h, kMagic, 8, std::string_view("ustar  \0", 8));
  return h;
}

// The checksum counts its own field as eight spaces; it is written as six digits, NUL, space.
void seal(Header& h) {
  std::fill_n(h.begin() + kChecksum, 8, ' ');
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  char digits[8];
  std::snprintf(digits, sizeof digits, "%06o", sum & 0777777u);
  std::copy_n(digits, 6, h.begin() + kChecksum);
  h[kChecksum + 6] = '\0';
  h[kChecksum + 7] = ' ';
}

void append_data(std::string& out, std::string_view data) {
  out.append(data);
  out.append((kBlock - data.size() % kBlock) % kBlock, '\0');
}
}  // namespace

std::string gnu_tar(const std::vector<TarFile>& files) {
  std::string out;
  for (const auto& f : files) {
    if (f.name.size() > kNameLen) {
      // The whole name, NUL-terminated, as the data of a pseudo-entry read by GNU-aware readers.
      Header l = header("././@LongLink", 0, f.name.size() + 1, 'L');
      put_text(l, kUname, 32, "root");
      put_text(l, kGname, 32, "wheel");
      seal(l);
      out.append(l.data(), l.size());
      append_data(out, std::string_view(f.name.c_str(), f.name.size() + 1));
    }
    Header h = header(f.name, 0644, f.data.size(), '0');
    seal(h);
    out.append(h.data(), h.size());
    append_data(out, f.data);
  }
  out.append(2 * kBlock, '\0');
  return out;
}

}  // namespace vellumark::worker::docker
