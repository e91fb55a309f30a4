#include "platform/text/utf8.hpp"

#include <unicode/uchar.h>

#include <cstdint>

namespace korvelan::text {
namespace {

// Decodes one scalar at `pos`. On success returns its length and stores the scalar; on an
// ill-formed sequence returns 0 and stores in `bad` the length of the maximal subpart (>= 1).
std::size_t decode_one(std::string_view s, std::size_t pos, char32_t& out, std::size_t& bad) {
  const auto b0 = static_cast<std::uint8_t>(s[pos]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t need = 0;
  std::uint8_t lower = 0x80, upper = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lower = 0xA0;
    if (b0 == 0xED) upper = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lower = 0x90;
    if (b0 == 0xF4) upper = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= s.size()) {
      bad = i;
      return 0;
    }
    const auto b = static_cast<std::uint8_t>(s[pos + i]);
    if (b < lower || b > upper) {
      bad = i;
      return 0;
    }
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  out = cp;
  return need + 1;
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  char32_t cp;
  std::size_t bad;
  while (pos < bytes.size()) {
    const std::size_t n = decode_one(bytes, pos, cp, bad);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

std::string to_utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t pos = 0;
  char32_t cp;
  std::size_t bad;
  while (pos < bytes.size()) {
    const std::size_t n = decode_one(bytes, pos, cp, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      pos += bad;
    } else {
      out.append(bytes.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  char32_t cp;
  std::size_t bad;
  while (begin < text.size()) {
    const std::size_t n = decode_one(text, begin, cp, bad);
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  // Walk forward once more to find where the trailing run of white space starts.
  std::size_t end = begin, pos = begin;
  while (pos < text.size()) {
    const std::size_t n = decode_one(text, pos, cp, bad);
    if (n == 0) {
      pos += bad;
      end = pos;
      continue;
    }
    pos += n;
    if (!is_white_space(cp)) end = pos;
  }
  return text.substr(begin, end - begin);
}

}  // namespace korvelan::text
