/*
 * Decides what a plain YAML scalar resolves to: null words, three spellings each of true and
 * false, signed decimal, 0x, 0o and 0b integers, decimal floats, and the .inf and .nan words.
 * int_form splits an integer text into sign, base and digits, and magnitude accumulates the digits
 * against an overflow bound. parse_int and parse_uint combine the two and also reject leading
 * zeros. classify_plain tests the forms in a fixed order; both the emitter's quoting and
 * describe_kind rely on it.
 */
#include "platform/yaml/scalars.hpp"

#include <array>
#include <limits>

namespace korvelan::yaml {

namespace {

// Any base other than 2, 8 and 10 is treated as hexadecimal.
bool is_digit_of(char c, int base) {
  if (base == 2) return c == '0' || c == '1';
  if (base == 8) return c >= '0' && c <= '7';
  if (base == 10) return c >= '0' && c <= '9';
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Called only on characters that is_digit_of has accepted, so anything that is not 0-9 or a-f is
// taken as A-F.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

struct IntForm {
  bool negative = false;
  bool sign = false;
  int base = 10;
  std::string_view digits;
};

// Splits sign, base prefix and digits; none when the text is not an integer form. A leading zero
// is accepted here (007); the callers decide.
std::optional<IntForm> int_form(std::string_view s) {
  IntForm f;
  // The sign comes before the prefix, so "-0x1F" is negative hexadecimal.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    f.negative = s[0] == '-';
    f.sign = true;
    s.remove_prefix(1);
  }
  // The prefix needs a character after it, so "0x" alone stays base 10 and then fails on 'x'. Only
  // lower-case x, o and b count as prefixes, so "0X1F" is not an integer.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    f.base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (!is_digit_of(c, f.base)) return std::nullopt;
  f.digits = s;
  return f;
}

// The magnitude of the digits, none past `limit`.
std::optional<std::uint64_t> magnitude(const IntForm& f, std::uint64_t limit) {
  std::uint64_t v = 0;
  for (char c : f.digits) {
    auto d = static_cast<std::uint64_t>(digit_value(c));
    // Ensures v * base + d <= limit before computing it, so no step wraps. Example: with limit
    // 255, base 10, v 25 and d 6, (255 - 6) / 10 = 24 < 25, so 256 is refused.
    if (v > (limit - d) / static_cast<std::uint64_t>(f.base)) return std::nullopt;
    v = v * static_cast<std::uint64_t>(f.base) + d;
  }
  return v;
}

// "0" and "-0" pass, while "00" and "007" fail. "0x0F" passes because the rule applies only to
// decimal.
bool leading_zero(const IntForm& f) { return f.base == 10 && f.digits.size() > 1 && f.digits[0] == '0'; }

// A finite decimal float: [sign] (digits [. digits*] | . digits) [(e|E) [sign] digits], with a
// dot or an exponent present (a bare integer is not a float).
bool is_decimal_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit_of(s[i], 10)) ++i, ++int_digits;
  bool dot = false;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    while (i < s.size() && is_digit_of(s[i], 10)) ++i, ++frac_digits;
  }
  // A dot needs a digit on at least one side: "1." and ".5" pass, "." fails.
  if (int_digits + frac_digits == 0) return false;
  bool exp = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    exp = true;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t e = 0;
    while (i < s.size() && is_digit_of(s[i], 10)) ++i, ++e;
    // An exponent needs digits, so "1e" and "1e+" fail.
    if (e == 0) return false;
  }
  // "12" fails here because it has neither a dot nor an exponent; "1e3" passes.
  return i == s.size() && (dot || exp);
}

bool is_special_float(std::string_view s) {
  static constexpr std::array<std::string_view, 6> words = {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"};
  std::string_view body = s;
  // A sign is allowed only before the three infinity words, so "-.inf" passes and "-.nan" does
  // not.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    body.remove_prefix(1);
    for (std::size_t k = 0; k < 3; ++k)
      if (body == words[k]) return true;
    return false;
  }
  for (auto w : words)
    if (body == w) return true;
  return false;
}

}  // namespace

// The empty text counts as null, so the emitter quotes an empty text and describe_kind names an
// empty plain scalar a unit value.
bool is_null_word(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> bool_word(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

std::optional<std::int64_t> parse_int(std::string_view s) {
  auto f = int_form(s);
  if (!f || leading_zero(*f)) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // A negative value may reach 2^63, one more than the positive maximum.
  auto m = magnitude(*f, f->negative ? max + 1 : max);
  if (!m) return std::nullopt;
  // 2^63 cannot be cast to int64 before negating, so it maps straight to the minimum:
  // "-9223372036854775808" gives INT64_MIN.
  if (f->negative) return *m == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(*m);
  return static_cast<std::int64_t>(*m);
}

std::optional<std::uint64_t> parse_uint(std::string_view s) {
  auto f = int_form(s);
  // Any '-' is refused, "-0" included. "+5" gives 5.
  if (!f || f->negative || leading_zero(*f)) return std::nullopt;
  return magnitude(*f, std::numeric_limits<std::uint64_t>::max());
}

// Int is judged by form alone, so "007" and integers too large for 64 bits are Int here, although
// parse_int returns none for them. The empty text is caught as Null before any other test.
PlainKind classify_plain(std::string_view s) {
  if (is_null_word(s)) return PlainKind::Null;
  if (bool_word(s)) return PlainKind::Bool;
  if (int_form(s)) return PlainKind::Int;
  if (is_decimal_float(s) || is_special_float(s)) return PlainKind::Float;
  return PlainKind::Text;
}

}  // namespace korvelan::yaml
