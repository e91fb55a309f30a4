#pragma once
// lib0 binary encoding as the v1 update format uses it: variable-length unsigned and signed
// integers, length-prefixed strings and byte arrays, big-endian floats and 64-bit integers.
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvelan::crdt {

// Largest integer a peer's number type holds exactly; clocks and lengths stay below it.
inline constexpr std::uint64_t kMaxSafeInteger = (1ull << 53) - 1;

// Thrown inside the decoder only; the public entry points turn it into an error text.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Writer {
 public:
  Writer() = default;
  // Goes on writing after the bytes given.
  explicit Writer(std::vector<std::uint8_t> start) : buf_(std::move(start)) {}
  void reserve(std::size_t n) { buf_.reserve(n); }
  void u8(std::uint8_t b) { buf_.push_back(b); }
  void var_uint(std::uint64_t v) {
    if (v < 0x80) {
      buf_.push_back(static_cast<std::uint8_t>(v));
      return;
    }
    var_uint_long(v);
  }
  // Sign and magnitude in lib0's form; `negative` also covers -0.
  void var_int(std::uint64_t magnitude, bool negative);
  void var_string(std::string_view s);
  void var_bytes(std::span<const std::uint8_t> b);
  void f32(float v);
  void f64(double v);
  void i64(std::int64_t v);
  void raw(std::span<const std::uint8_t> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }

  const std::vector<std::uint8_t>& bytes() const { return buf_; }
  std::vector<std::uint8_t> take() { return std::move(buf_); }

 private:
  void var_uint_long(std::uint64_t v);
  std::vector<std::uint8_t> buf_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  std::uint8_t u8();
  std::uint64_t var_uint();
  // Returns the magnitude and sets `negative`.
  std::uint64_t var_int(bool& negative);
  std::string var_string();
  std::vector<std::uint8_t> var_bytes();
  float f32();
  double f64();
  std::int64_t i64();

  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }
  bool at_end() const { return pos_ >= data_.size(); }
  // A count of elements that each take at least one byte cannot exceed what is left.
  std::uint64_t bounded_count();

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// UTF-16 <-> UTF-8; unpaired surrogates become U+FFFD, as a peer's text encoder writes them.
std::u16string utf8_to_utf16(std::string_view s);
std::string utf16_to_utf8(std::u16string_view s);

}  // namespace korvelan::crdt
