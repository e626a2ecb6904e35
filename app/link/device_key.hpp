// The device key: the secret bearer token of a link. Made from 32 bytes of the system's random
// source, it stays inside the program; pages only ever see its SHA-256.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace vellora::link {

// Marks this maker's device keys.
inline constexpr char device_key_prefix[] = "vlk_";
inline constexpr std::size_t device_key_bytes = 32;

// Fills the bytes from the system's cryptographic random source; the system's description of the
// failure otherwise.
std::expected<void, std::string> system_random(std::span<std::uint8_t> out);

// The prefix and the base64url text (no padding) of the bytes: 47 characters.
std::string device_key_from(std::span<const std::uint8_t, device_key_bytes> bytes);

// SHA-256 of the key text as 64 lower-case hexadecimal characters.
std::string key_hash(const std::string& key);

}  // namespace vellora::link
