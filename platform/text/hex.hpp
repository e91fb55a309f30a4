#pragma once
// Hexadecimal text, percent-encoding and percent-decoding.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace korvelan::text {

// The letters of hexadecimal digits 10..15.
enum class HexCase : std::uint8_t { lower, upper };

// The hexadecimal digit of `value` (0..15; higher bits are ignored).
char hex_digit(unsigned value, HexCase letters = HexCase::lower);
// Hexadecimal of the bytes, two digits per byte.
std::string hex_encode(std::string_view bytes, HexCase letters = HexCase::lower);
// Decodes hexadecimal text (either case); odd length or a non-hex character fails.
Result<std::string> hex_decode(std::string_view text);
// The value of one hexadecimal digit (either case), -1 for any other character.
int hex_value(char c);

// Appends "%" and the two upper-case hexadecimal digits of `byte`.
void append_percent_encoded(std::string& out, unsigned char byte);

// ALPHA, DIGIT, "-", ".", "_" and "~": the unreserved characters of RFC 3986.
bool is_unreserved(unsigned char byte);

// How percent_encode writes a space that `keep` refuses.
enum class SpaceAs : std::uint8_t { percent, plus };

// The bytes with every byte that `keep` refuses written as "%XX" (upper-case hex), except a
// space, which becomes "+" with SpaceAs::plus.
std::string percent_encode(std::string_view bytes, bool (*keep)(unsigned char), SpaceAs space = SpaceAs::percent);

// "%" followed by two hexadecimal digits becomes that byte; everything else stays as it is.
std::string percent_decode(std::string_view bytes);

}  // namespace korvelan::text
