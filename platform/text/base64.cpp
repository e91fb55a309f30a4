/*
 * Encodes bytes as base64 in either alphabet and decodes only the canonical text. Encoding packs
 * each three bytes into a 24-bit number and writes four 6-bit symbols; a short final group becomes
 * two or three symbols, with padding when asked. Decoding maps symbols through a 256-entry table
 * built at compile time. It decodes every full group except the last as plain symbols, then checks
 * the final one to four bytes for padding, length and stray low bits. The public functions pair
 * the standard alphabet with required padding and the URL-safe alphabet with none.
 */
#include "platform/text/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace korvelan::text {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Table value for a byte outside the alphabet; real symbol values are 0..63, so it cannot clash
// with one.
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

using Table = std::array<std::uint8_t, 256>;

// Every entry starts as kInvalid and then each alphabet symbol gets its index, so '=' and every
// other byte stay invalid; decode checks for '=' itself.
constexpr Table make_table(std::string_view alphabet) {
  Table t{};
  for (auto& v : t) v = kInvalid;
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}

constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlSafeTable = make_table(kUrlSafe);

std::string encode(std::string_view in, std::string_view alphabet, bool pad) {
  std::string out;
  // Four symbols for each started three-byte group, which is the padded size; unpadded output is
  // never longer.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = in.size() - i;
  // One byte left: its eight bits fill two symbols, the second holding two data bits and four zero
  // bits, so "A" (0x41) gives "QQ", or "QQ==" padded.
  if (rest == 1) {
    const std::uint32_t n = byte(i) << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::string invalid_symbol(std::size_t offset, std::uint8_t b) {
  return fmt::format("Invalid symbol {}, offset {}.", b, offset);
}

// The last group (one to four bytes) may hold padding; everything before it must be plain symbols.
Result<std::string> decode(std::string_view in, const Table& table, bool require_padding) {
  const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(in[k]); };
  const std::size_t rem = in.size() % 4;
  // A stray trailing byte (a newline, say) is named as such rather than as a length fault.
  if (rem == 1) {
    const std::uint8_t last = at(in.size() - 1);
    if (last != kPad && table[last] == kInvalid) return fail(invalid_symbol(in.size() - 1, last));
  }
  // The loop below decodes every complete group before the tail; when the length is a multiple of
  // four, the last full group is held back, so "QUJD" leaves body at 0 and goes wholly through the
  // tail checks.
  std::size_t body = in.size() - rem;
  if (rem == 0 && body >= 4) body -= 4;

  std::string out;
  out.reserve(in.size() / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::uint8_t v = table[at(i + k)];
      if (v == kInvalid) return fail(invalid_symbol(i + k, at(i + k)));
      n = (n << 6) | v;
    }
    out += static_cast<char>((n >> 16) & 0xFF);
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>(n & 0xFF);
  }

  std::size_t morsels = 0, padding = 0, first_pad = 0;
  std::uint8_t last_symbol = 0;
  std::array<std::uint8_t, 4> values{};
  for (std::size_t k = 0; body + k < in.size(); ++k) {
    const std::uint8_t b = at(body + k);
    if (b == kPad) {
      // '=' may only stand third or fourth in the last group; "Q===" fails at the offset of its
      // second byte.
      if (k < 2) return fail(invalid_symbol(body + k, b));
      if (padding == 0) first_pad = k;
      ++padding;
      continue;
    }
    // A symbol after padding is reported at the first '=', not at itself.
    if (padding > 0) return fail(invalid_symbol(body + first_pad, kPad));
    const std::uint8_t v = table[b];
    if (v == kInvalid) return fail(invalid_symbol(body + k, b));
    last_symbol = b;
    values[morsels++] = v;
  }
  // One symbol holds six bits, less than a byte. "QUJDR" reaches here with body 4 and one morsel
  // and reports length 5; empty input passes and returns nothing.
  if (!in.empty() && morsels < 2) return fail(fmt::format("Invalid input length: {}", body + morsels));
  if (require_padding) {
    // With padding required, symbols and '=' together must fill whole groups of four, so "QQ="
    // fails.
    if ((padding + morsels) % 4 != 0) return fail("Invalid padding");
  } else if (padding > 0) {
    return fail("Invalid padding");
  }
  if (morsels == 0) return out;
  // Places up to four 6-bit values at the top of a 32-bit word; unused values stay zero from the
  // array's initialiser.
  const std::uint32_t n = (std::uint32_t{values[0]} << 26) | (std::uint32_t{values[1]} << 20) |
                          (std::uint32_t{values[2]} << 14) | (std::uint32_t{values[3]} << 8);
  // Two symbols give one byte, three give two, four give three.
  const std::size_t bytes = morsels * 6 / 8;
  // mask covers every bit below the data bytes, and any bit set there comes from the last symbol:
  // "QQ" sets only bit 24, inside byte 0, and decodes to "A", while "QR" also sets bit 20 and
  // fails.
  const std::uint32_t mask = ~std::uint32_t{0} >> (bytes * 8);
  if ((n & mask) != 0) return fail(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + morsels - 1));
  for (std::size_t k = 0; k < bytes; ++k) out += static_cast<char>((n >> (24 - 8 * k)) & 0xFF);
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }
Result<std::string> base64_decode(std::string_view text) { return decode(text, kStandardTable, true); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlSafe, false); }
Result<std::string> base64url_decode(std::string_view text) { return decode(text, kUrlSafeTable, false); }

}  // namespace korvelan::text
