/*
 * Makes random identifiers and parses and checks UUID text. uuid_v4 fills 16 bytes from
 * random_bytes, sets the version and variant bits and formats the bytes through hex_encode, while
 * parse_uuid strips the hyphens and leaves the digit check to hex_decode.
 */
#include "platform/text/ids.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdlib>

namespace korvelan::text {

std::string uuid_to_string(const std::array<std::uint8_t, 16>& b) {
  const std::string h = hex_encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4), h.substr(20));
}

std::string uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  random_bytes(b);
  // The high nibble of byte 6 becomes 4 (the version) and the top two bits of byte 8 become 10
  // (the variant); the other 122 bits stay random.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return uuid_to_string(b);
}

std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view text) {
  std::string hex;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Hyphens must stand exactly at 8, 13, 18 and 23 and nowhere else; the remaining 32
      // characters are the hex digits.
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (text[i] == '-')) return std::nullopt;
      if (!dash) hex.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    hex = std::string(text);
  } else {
    return std::nullopt;
  }
  // hex_decode rejects non-digits and accepts both cases; 32 digits give 16 bytes, so the copy
  // below stays in range.
  auto bytes = hex_decode(hex);
  if (!bytes) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>((*bytes)[i]);
  return out;
}

bool is_uuid_text(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

void random_bytes(std::span<std::uint8_t> out) {
  // Without a working random source no key, nonce or identifier can be trusted.
  if (!out.empty() && RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  random_bytes(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  return out;
}

}  // namespace korvelan::text
