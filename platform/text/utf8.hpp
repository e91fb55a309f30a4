#pragma once
// UTF-8 checks and conversions, plus trimming by the Unicode White_Space property.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvelan::text {

// What decoding one sequence found.
enum class Utf8Fault : std::uint8_t {
  none,       // a well-formed scalar
  invalid,    // a byte that cannot start a sequence, or one that cannot continue it
  truncated,  // the input ends inside a sequence that was well-formed so far
};

struct Utf8Step {
  char32_t scalar = 0;     // the scalar (fault none)
  std::size_t length = 0;  // its bytes, or those of the maximal ill-formed subpart (at least 1)
  Utf8Fault fault = Utf8Fault::none;
};

// Decodes the sequence that starts at `pos` (< bytes.size()). Overlong forms, surrogates and
// values above U+10FFFF are ill-formed.
Utf8Step decode_utf8_at(std::string_view bytes, std::size_t pos);

// Checks UTF-8 that arrives in pieces; a sequence may be split between pieces.
class Utf8Validator {
 public:
  // The number of leading bytes of the piece that are well-formed so far: `n` when all are,
  // else the index of the first ill-formed byte (the validator is then left in no useful state).
  std::size_t feed(const unsigned char* bytes, std::size_t n);
  // True when no sequence is left open.
  bool complete() const { return need_ == 0; }

 private:
  std::uint8_t need_ = 0;  // continuation bytes still expected
  std::uint8_t lo_ = 0x80, hi_ = 0xBF;  // the range of the next one
};

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of the code point `cp` (one to four bytes).
void append_utf8(std::string& out, char32_t cp);

// Converts bytes to valid UTF-8: every maximal ill-formed subpart becomes one U+FFFD (the
// "substitution of maximal subparts" practice, as WHATWG decoders do). Valid input is unchanged.
std::string to_utf8_lossy(std::string_view bytes);

// The scalars of the bytes, every maximal ill-formed subpart becoming one U+FFFD (as in
// to_utf8_lossy).
std::u32string to_utf32_lossy(std::string_view bytes);

// Removes leading and trailing characters with the Unicode White_Space property. The input is
// expected to be UTF-8; ill-formed bytes count as non-space and stop the trim.
std::string_view trim(std::string_view text);

}  // namespace korvelan::text
