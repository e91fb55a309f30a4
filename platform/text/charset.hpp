#pragma once
// Decoding text received in a named character set.
#include <string>
#include <string_view>

namespace korvelan::text {

// The bytes as UTF-8, decoded from the charset named by `label` (any label ICU knows, compared
// without regard to case). An empty or unknown label means UTF-8. Bytes that cannot be decoded
// become U+FFFD.
std::string decode_charset_lossy(std::string_view bytes, std::string_view label);

}  // namespace korvelan::text
