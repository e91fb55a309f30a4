/*
 * Converts between bytes and hexadecimal text and builds percent-encoding on the same digit
 * helpers. Encoding writes the high nibble and then the low nibble of each byte; decoding reads
 * pairs and fails on odd length or on the first non-digit. Percent-encoding asks a predicate from
 * the caller which bytes to keep.
 */
#include "platform/text/hex.hpp"

#include <fmt/format.h>

namespace korvelan::text {

char hex_digit(unsigned value, HexCase letters) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  // Only the low four bits pick the digit, so hex_digit(0x1A) is 'a'.
  return (letters == HexCase::upper ? kUpper : kLower)[value & 15];
}

std::string hex_encode(std::string_view bytes, HexCase letters) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out += hex_digit(c >> 4, letters);
    out += hex_digit(c, letters);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail(fmt::format("invalid hex: odd length {}", text.size()));
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    // The reported offset is that of the first bad digit in the pair: "0g" fails at offset 1.
    if (hi < 0 || lo < 0) return fail(fmt::format("invalid hex character at offset {}", hi < 0 ? i : i + 1));
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

void append_percent_encoded(std::string& out, unsigned char byte) {
  out += '%';
  out += hex_digit(byte >> 4, HexCase::upper);
  out += hex_digit(byte, HexCase::upper);
}

bool is_unreserved(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
         b == '_' || b == '~';
}

std::string percent_encode(std::string_view bytes, bool (*keep)(unsigned char), SpaceAs space) {
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    // A space becomes '+' only when keep refuses it: with is_unreserved and SpaceAs::plus, "a b/"
    // gives "a+b%2F".
    if (keep(b)) out += ch;
    else if (b == ' ' && space == SpaceAs::plus) out += '+';
    else append_percent_encoded(out, b);
  }
  return out;
}

std::string percent_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A '%' is decoded only with two hex digits after it; "%4" and "%zz" are copied unchanged, '+'
    // is never turned into a space, and the output may hold any byte.
    if (bytes[i] == '%' && i + 2 < bytes.size() && hex_value(bytes[i + 1]) >= 0 && hex_value(bytes[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(bytes[i + 1]) * 16 + hex_value(bytes[i + 2]));
      i += 2;
    } else {
      out += bytes[i];
    }
  }
  return out;
}

}  // namespace korvelan::text
