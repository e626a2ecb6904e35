#include "link/device_key.hpp"

#include "vellora/agent/files.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace vellora::link {

std::expected<void, std::string> system_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // getrandom blocks only until the kernel's pool is first ready, never afterwards.
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

std::string device_key_from(std::span<const std::uint8_t, device_key_bytes> bytes) {
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  char text[sodium_base64_ENCODED_LEN(device_key_bytes, variant)];
  sodium_bin2base64(text, sizeof text, bytes.data(), bytes.size(), variant);
  return std::string(device_key_prefix) + text;
}

std::string key_hash(const std::string& key) {
  return desk::sha256_hex(std::string_view(key));
}

}  // namespace vellora::link
