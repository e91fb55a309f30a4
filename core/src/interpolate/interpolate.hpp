#pragma once
// Substitution of variable references written between "{{" and "}}", with the dynamic "$" values.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvelan::interpolate {

using VariableMap = std::unordered_map<std::string, std::string>;

// Replaces every reference "{{name}}" in `text` in one left-to-right pass. The name is the inner
// text trimmed of Unicode white space. A map entry wins over a dynamic name ($uuid, $guid,
// $timestamp, $isoTimestamp, $randomInt, $randomString, $randomAlphaNumeric); an unknown reference
// stays exactly as written. Substituted values are never scanned again. Never fails.
std::string interpolate_str(std::string_view text, const VariableMap& variables);

// 16 characters drawn uniformly from A-Z, a-z and 0-9.
std::string random_alphanumeric();

// A uniformly drawn integer from 0 to 999999.
std::uint32_t random_int();

// The time as "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC (milliseconds cut, not rounded).
std::string iso_timestamp(std::chrono::system_clock::time_point when);

// Whole seconds since the Unix epoch in decimal; "0" for a time before the epoch.
std::string unix_timestamp(std::chrono::system_clock::time_point when);

}  // namespace korvelan::interpolate
