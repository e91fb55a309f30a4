#pragma once
// Hexadecimal text and percent-decoding.
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace korvelan::text {

// Lower-case hexadecimal of the bytes.
std::string hex_encode(std::string_view bytes);
// Decodes hexadecimal text (either case); odd length or a non-hex character fails.
Result<std::string> hex_decode(std::string_view text);
// The value of one hexadecimal digit (either case), -1 for any other character.
int hex_value(char c);

// "%" followed by two hexadecimal digits becomes that byte; everything else stays as it is.
std::string percent_decode(std::string_view bytes);

}  // namespace korvelan::text
