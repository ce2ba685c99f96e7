// A GNU-format tar writer for build contexts: regular files only, mode 0644, owner 0:0,
// mtime 0; names over 100 bytes go in a "././@LongLink" entry first. The archive ends with
// two zero blocks and no record padding.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vellumark::worker::docker {

struct TarFile {
  std::string name;
  std::string data;
};

std::string gnu_tar(const std::vector<TarFile>& files);

}  // namespace vellumark::worker::docker
