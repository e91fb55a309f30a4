/*
 * Implements the lib0 byte encoding for the CRDT update format. Writer appends to a growable byte
 * buffer, and Reader consumes a borrowed span through a cursor that only moves forward. Multi-byte
 * integers are written seven bits per byte, low bits first. Floats and 64-bit integers are
 * big-endian. Reader reports short input, values above kMaxSafeInteger and bad UTF-8 by throwing
 * DecodeError. Two free functions convert between UTF-8 and UTF-16 and replace broken surrogates
 * with U+FFFD.
 */
#include "platform/text/utf8.hpp"
#include "platform/crdt/lib0.hpp"

#include <bit>
#include <cstring>

#include "platform/text/utf8.hpp"

namespace korvelan::crdt {

// The high bit of each byte marks that more bytes follow. For example, 300 becomes 0xac (0x80|44)
// and then 0x02.
void Writer::var_uint_long(std::uint64_t v) {
  while (v > 0x7f) {
    buf_.push_back(static_cast<std::uint8_t>(0x80 | (v & 0x7f)));
    v >>= 7;
  }
  buf_.push_back(static_cast<std::uint8_t>(v));
}

// The first byte holds six magnitude bits, the sign in 0x40 and the continuation flag in 0x80. For
// example, -70 becomes 0xc6 (0x80|0x40|6) and then 0x01 (70>>6).
void Writer::var_int(std::uint64_t num, bool negative) {
  buf_.push_back(static_cast<std::uint8_t>((num > 0x3f ? 0x80 : 0) | (negative ? 0x40 : 0) | (num & 0x3f)));
  num >>= 6;
  while (num > 0) {
    buf_.push_back(static_cast<std::uint8_t>((num > 0x7f ? 0x80 : 0) | (num & 0x7f)));
    num >>= 7;
  }
}

void Writer::var_string(std::string_view s) {
  var_uint(s.size());
  buf_.insert(buf_.end(), s.begin(), s.end());
}

void Writer::var_bytes(std::span<const std::uint8_t> b) {
  var_uint(b.size());
  raw(b);
}

// Writes the most significant byte first, which is the order Reader::f32 reads back.
void Writer::f32(float v) {
  auto bits = std::bit_cast<std::uint32_t>(v);
  for (int i = 3; i >= 0; --i) buf_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void Writer::f64(double v) {
  auto bits = std::bit_cast<std::uint64_t>(v);
  for (int i = 7; i >= 0; --i) buf_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void Writer::i64(std::int64_t v) {
  auto bits = static_cast<std::uint64_t>(v);
  for (int i = 7; i >= 0; --i) buf_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

std::uint8_t Reader::u8() {
  if (pos_ >= data_.size()) throw DecodeError("unexpected end of input");
  return data_[pos_++];
}

// Each byte adds seven bits at `shift`. The range check runs before the continuation test, so even
// a final byte that pushes past 2^53-1 is rejected.
std::uint64_t Reader::var_uint() {
  std::uint64_t num = 0;
  int shift = 0;
  while (true) {
    std::uint8_t r = u8();
    num |= static_cast<std::uint64_t>(r & 0x7f) << shift;
    if (num > kMaxSafeInteger) throw DecodeError("integer out of range");
    if (r < 0x80) return num;
    shift += 7;
    if (shift > 56) throw DecodeError("integer out of range");
  }
}

// Mirrors Writer::var_int: six bits come from the first byte, then continuation bytes add seven
// bits each starting at shift 6.
std::uint64_t Reader::var_int(bool& negative) {
  std::uint8_t r = u8();
  std::uint64_t num = r & 0x3f;
  negative = (r & 0x40) != 0;
  if ((r & 0x80) == 0) return num;
  int shift = 6;
  while (true) {
    r = u8();
    num |= static_cast<std::uint64_t>(r & 0x7f) << shift;
    if (num > kMaxSafeInteger) throw DecodeError("integer out of range");
    if (r < 0x80) return num;
    shift += 7;
    if (shift > 55) throw DecodeError("integer out of range");
  }
}

// Each element takes at least one byte, so a count above the bytes left cannot be valid. Rejecting
// it here keeps callers from reserving memory for a huge declared length.
std::uint64_t Reader::bounded_count() {
  std::uint64_t n = var_uint();
  if (n > remaining()) throw DecodeError("length exceeds input");
  return n;
}

// The bytes are consumed before validation, so on a UTF-8 error the cursor has already moved past
// the string.
std::string Reader::var_string() {
  std::uint64_t n = bounded_count();
  std::string s(reinterpret_cast<const char*>(data_.data() + pos_), static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  if (!text::is_valid_utf8(s)) throw DecodeError("invalid UTF-8 in string");
  return s;
}

std::vector<std::uint8_t> Reader::var_bytes() {
  std::uint64_t n = bounded_count();
  std::vector<std::uint8_t> b(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
                              data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
  pos_ += static_cast<std::size_t>(n);
  return b;
}

float Reader::f32() {
  if (remaining() < 4) throw DecodeError("unexpected end of input");
  std::uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits = (bits << 8) | data_[pos_++];
  return std::bit_cast<float>(bits);
}

double Reader::f64() {
  if (remaining() < 8) throw DecodeError("unexpected end of input");
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | data_[pos_++];
  return std::bit_cast<double>(bits);
}

std::int64_t Reader::i64() {
  if (remaining() < 8) throw DecodeError("unexpected end of input");
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | data_[pos_++];
  return static_cast<std::int64_t>(bits);
}

// The lead byte alone picks the sequence length, and each following byte adds its low six bits.
// For example, 0xC3 0xA9 gives (0x03<<6)|0x29 = 0xE9. A sequence cut off at the end adds one
// U+FFFD and stops.
std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  std::size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp;
    int len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xe0) == 0xc0) {
      cp = c & 0x1f;
      len = 2;
    } else if ((c & 0xf0) == 0xe0) {
      cp = c & 0x0f;
      len = 3;
    } else {
      cp = c & 0x07;
      len = 4;
    }
    if (i + static_cast<std::size_t>(len) > n) {
      out.push_back(u'\xfffd');
      break;
    }
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3f);
    i += static_cast<std::size_t>(len);
    // Code points above the BMP become surrogate pairs. For example, 0x1F600 minus 0x10000 gives
    // 0xF600, which yields 0xD83D (0xD800+0x3D) and 0xDE00 (0xDC00+0x200).
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xd800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::uint32_t cp = s[i];
    // Only a high surrogate followed directly by a low one combines; the second unit is skipped.
    if (cp >= 0xd800 && cp <= 0xdbff && i + 1 < s.size() && s[i + 1] >= 0xdc00 && s[i + 1] <= 0xdfff) {
      cp = 0x10000 + ((cp - 0xd800) << 10) + (s[i + 1] - 0xdc00);
      ++i;
    } else if (cp >= 0xd800 && cp <= 0xdfff) {
      cp = 0xfffd;
    }
    text::append_utf8(out, cp);
  }
  return out;
}

}  // namespace korvelan::crdt
