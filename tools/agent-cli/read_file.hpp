// The whole of a file named on the command line (a scope, a call or a plan).
#pragma once

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace cli {

// The file's bytes; nothing when it can't be opened.
inline std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace cli
