#pragma once
// How a plain (unquoted) YAML scalar resolves: null, boolean, integer, float or text. The writer
// quotes every text that would resolve to something else, and the readers use the same rules, so
// what one writes the other reads back unchanged.
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvelan::yaml {

enum class PlainKind { Null, Bool, Int, Float, Text };

// "", "~", "null", "Null", "NULL".
bool is_null_word(std::string_view s);
// true/True/TRUE and false/False/FALSE; none for anything else.
std::optional<bool> bool_word(std::string_view s);
// An optional sign, then decimal digits (a leading 0 only in 0 itself) or 0x/0o/0b with digits of
// that base; none when the text is not of that form or the value leaves the i64 range.
std::optional<std::int64_t> parse_int(std::string_view s);
// As parse_int with an optional "+" only and the u64 range.
std::optional<std::uint64_t> parse_uint(std::string_view s);

// The kind a plain scalar with this text resolves to. Integer forms out of range and digit runs
// with a leading zero (007) count as Int: they are not texts when written plain.
PlainKind classify_plain(std::string_view s);

}  // namespace korvelan::yaml
