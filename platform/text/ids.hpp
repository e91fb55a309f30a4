#pragma once
// Random bytes and identifiers.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/text/hex.hpp"

namespace korvelan::text {

// A random version-4 UUID (RFC 9562) as 36 lower-case characters, 8-4-4-4-12, from OpenSSL's
// random generator.
std::string uuid_v4();

// Formats 16 bytes as 8-4-4-4-12 lower-case hexadecimal.
std::string uuid_to_string(const std::array<std::uint8_t, 16>& bytes);

// The 16 bytes of a uuid text: 8-4-4-4-12 hyphenated or 32 hex digits, either letter case
// (uuid_to_string is the reverse); none for any other text.
std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view text);

// True when `text` has the 8-4-4-4-12 lower-case hexadecimal form.
bool is_uuid_text(std::string_view text);

// Fills `out` from OpenSSL's random generator (seeded by the operating system); ends the process
// when the generator fails, as nothing random could be trusted then.
void random_bytes(std::span<std::uint8_t> out);
// `n` random bytes from the same generator.
std::string random_bytes(std::size_t n);

}  // namespace korvelan::text
