#pragma once
// The quoted debug form of a string, as shown in logs and error messages.
#include <string>
#include <string_view>

namespace korvelan::text {

// Which control characters other than \n \r \t \0 become "\u{xx}".
enum class QuoteControls {
  c0,         // U+0000..U+001F and U+007F
  c0_and_c1,  // those, and U+0080..U+009F given as UTF-8
};

// `s` between double quotes, with \" \\ \n \r \t \0 escaped and the other control characters
// chosen by `controls` written as "\u{xx}" (lowercase hex). Every other byte is copied.
std::string debug_quoted(std::string_view s, QuoteControls controls);

}  // namespace korvelan::text
