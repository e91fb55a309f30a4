#pragma once
// UTF-8 checks and conversions, plus trimming by the Unicode White_Space property.
#include <string>
#include <string_view>

namespace korvelan::text {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of the code point `cp` (one to four bytes).
void append_utf8(std::string& out, char32_t cp);

// Converts bytes to valid UTF-8: every maximal ill-formed subpart becomes one U+FFFD (the
// "substitution of maximal subparts" practice, as WHATWG decoders do). Valid input is unchanged.
std::string to_utf8_lossy(std::string_view bytes);

// Removes leading and trailing characters with the Unicode White_Space property. The input is
// expected to be UTF-8; ill-formed bytes count as non-space and stop the trim.
std::string_view trim(std::string_view text);

}  // namespace korvelan::text
