#pragma once
// ASCII case rules: protocol tokens (header names, schemes, cookie attributes) ignore the case of
// A-Z only; every other byte compares and copies as it is.
#include <string>
#include <string_view>

namespace korvelan::text {

// True when `a` and `b` are equal once A-Z are taken as a-z.
bool ascii_iequal(std::string_view a, std::string_view b);

// `s` with A-Z made a-z.
std::string ascii_lower(std::string_view s);

}  // namespace korvelan::text
