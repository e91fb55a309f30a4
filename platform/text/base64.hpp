#pragma once
// Strict base64: the standard alphabet with canonical "=" padding, and the URL-safe alphabet
// without padding. Decoding refuses anything but the canonical encoding (no white space, no
// missing or extra padding, no set bits past the end of the data) with these texts:
//   "Invalid symbol {byte}, offset {index}."     a byte outside the alphabet, or a misplaced "="
//   "Invalid input length: {n}"                  one symbol left over after the last full group
//   "Invalid last symbol {byte}, offset {index}." the last symbol carries bits past the data
//   "Invalid padding"                            padding missing, extra, or present where none is allowed
// {byte} is the byte value in decimal. Bytes travel as std::string.
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace korvelan::text {

std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

std::string base64url_encode(std::string_view bytes);
Result<std::string> base64url_decode(std::string_view text);

}  // namespace korvelan::text
