/*
 * Decodes and checks UTF-8 through one lead-byte rule shared by the single-step decoder and the
 * streaming validator. lead_of tells how many continuation bytes a lead needs and narrows the
 * range of the first one, so overlong forms, surrogates and values past U+10FFFF fail as invalid.
 * decode_utf8_at is the single step that the validity check, both lossy conversions and trim walk
 * with, and its step length decides how many bytes a fault consumes.
 */
#include "platform/text/utf8.hpp"

#include <unicode/uchar.h>

#include <cstdint>

namespace korvelan::text {
namespace {

// What the first byte of a sequence says: how many continuation bytes follow, the range of the
// first of them (narrowed to exclude overlong forms, surrogates and values past U+10FFFF) and the
// payload bits of the first byte. `need` is kBadLead for a byte that cannot start a sequence.
struct Lead {
  std::uint8_t need;
  std::uint8_t lo, hi;
  char32_t bits;
};
constexpr std::uint8_t kBadLead = 0xFF;

constexpr Lead lead_of(std::uint8_t b0) {
  if (b0 < 0x80) return {0, 0x80, 0xBF, b0};
  if (b0 >= 0xC2 && b0 <= 0xDF) return {1, 0x80, 0xBF, char32_t{b0} & 0x1F};
  // After E0 the next byte must be A0 or above, which excludes overlong forms, and after ED at
  // most 9F, which excludes surrogates; F0 and F4 narrow the low and high end the same way.
  if (b0 >= 0xE0 && b0 <= 0xEF)
    return {2, std::uint8_t(b0 == 0xE0 ? 0xA0 : 0x80), std::uint8_t(b0 == 0xED ? 0x9F : 0xBF), char32_t{b0} & 0x0F};
  if (b0 >= 0xF0 && b0 <= 0xF4)
    return {3, std::uint8_t(b0 == 0xF0 ? 0x90 : 0x80), std::uint8_t(b0 == 0xF4 ? 0x8F : 0xBF), char32_t{b0} & 0x07};
  // 80..BF (continuation bytes), C0, C1 and F5..FF cannot start a sequence.
  return {kBadLead, 0, 0, 0};
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

}  // namespace

Utf8Step decode_utf8_at(std::string_view s, std::size_t pos) {
  const Lead lead = lead_of(static_cast<std::uint8_t>(s[pos]));
  // Needs pos < s.size(); a bad lead consumes one byte.
  if (lead.need == kBadLead) return {0, 1, Utf8Fault::invalid};
  char32_t cp = lead.bits;
  std::uint8_t lo = lead.lo, hi = lead.hi;
  for (std::size_t i = 1; i <= lead.need; ++i) {
    // A fault consumes only the bytes already accepted, so the offending byte starts the next
    // step: E2 82 41 gives a length-2 fault and then 'A'.
    if (pos + i >= s.size()) return {0, i, Utf8Fault::truncated};
    const auto b = static_cast<std::uint8_t>(s[pos + i]);
    if (b < lo || b > hi) return {0, i, Utf8Fault::invalid};
    // Only the first continuation byte has a narrowed range.
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, std::size_t{lead.need} + 1u, Utf8Fault::none};
}

std::size_t Utf8Validator::feed(const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    // need_, lo_ and hi_ persist across calls, so a sequence split between chunks continues here;
    // the return is the index of the first rejected byte, or n when all are accepted.
    if (need_ > 0) {
      if (c < lo_ || c > hi_) return i;
      --need_;
      lo_ = 0x80;
      hi_ = 0xBF;
      continue;
    }
    const Lead lead = lead_of(c);
    if (lead.need == kBadLead) return i;
    need_ = lead.need;
    lo_ = lead.lo;
    hi_ = lead.hi;
  }
  return n;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Step step = decode_utf8_at(bytes, pos);
    if (step.fault != Utf8Fault::none) return false;
    pos += step.length;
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
  // Valid input is copied whole without the step loop.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Step step = decode_utf8_at(bytes, pos);
    // Each faulty step, whether a lone bad byte or a cut-off sequence, becomes one replacement
    // sequence.
    if (step.fault != Utf8Fault::none) out += "\xEF\xBF\xBD";
    else out.append(bytes.substr(pos, step.length));
    pos += step.length;
  }
  return out;
}

std::u32string to_utf32_lossy(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Step step = decode_utf8_at(bytes, pos);
    out += step.fault == Utf8Fault::none ? step.scalar : U'\uFFFD';
    pos += step.length;
  }
  return out;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Step step = decode_utf8_at(text, begin);
    // The walk stops at the first scalar that is not white space or at any fault, so invalid bytes
    // count as content and are kept.
    if (step.fault != Utf8Fault::none || !is_white_space(step.scalar)) break;
    begin += step.length;
  }
  // Walk forward once more to find where the trailing run of white space starts.
  std::size_t end = begin, pos = begin;
  while (pos < text.size()) {
    const Utf8Step step = decode_utf8_at(text, pos);
    pos += step.length;
    // end moves past every step that is not white space, which leaves out the trailing white
    // space; text made only of white space gives an empty view.
    if (step.fault != Utf8Fault::none || !is_white_space(step.scalar)) end = pos;
  }
  return text.substr(begin, end - begin);
}

}  // namespace korvelan::text
