/*
 * Parses JSON text strictly, either whole through `parse` into a `Value` or step by step through
 * the `Reader` pull methods that typed decoders call. Every path advances the one byte cursor
 * `index_` over `text_`. `enter` lowers `remaining_depth_` at each opening bracket, and closing
 * that container raises it again. A key read by `next_key` (or inside `value`) sets
 * `pending_colon_`, and the colon is consumed only when the following value is read. `first_`
 * holds one flag per container opened through `begin_object`/`begin_array`. Errors get their line
 * and column by rescanning the text from its start.
 */
#include "platform/json/reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/json/decode.hpp"
#include "platform/text/hex.hpp"
#include "platform/text/utf8.hpp"

namespace korvelan::json {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Objects with at least this many keys get a hash index for the repeated-key check.
constexpr std::size_t kIndexFrom = 16;

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a number text whose conversion fell out of range is too large (else too small).
bool overflows(std::string_view num) {
  // Computes `magnitude` as the decimal exponent of the leading non-zero digit plus one, so a
  // positive result means the value is at least 1. `from_chars` reports out of range both for huge
  // and for tiny values, and this decides which of the two it was.
  std::size_t i = 0;
  if (i < num.size() && num[i] == '-') ++i;
  long long magnitude = 0;  // decimal exponent of the leading significant digit, roughly
  std::size_t int_start = i;
  while (i < num.size() && is_digit(num[i])) ++i;
  std::string_view int_part = num.substr(int_start, i - int_start);
  std::size_t nz = int_part.find_first_not_of('0');
  bool found = false;
  if (nz != std::string_view::npos) {
    // Example: integer part "00123" has `nz` = 2 and size 5, so `magnitude` = 3, since 123 is
    // 1.23e2.
    magnitude = static_cast<long long>(int_part.size() - nz);
    found = true;
  }
  if (i < num.size() && num[i] == '.') {
    ++i;
    long long zeros = 0;
    while (i < num.size() && is_digit(num[i])) {
      if (!found) {
        if (num[i] == '0') {
          ++zeros;
        } else {
          // Example: "0.001" skips two zeros before '1', giving `magnitude` = -2, since 0.001 is
          // 1e-3.
          magnitude = -zeros;
          found = true;
        }
      }
      ++i;
    }
  }
  // A text with no non-zero digit before the exponent is reported as too small.
  if (!found) return false;  // zero never overflows
  if (i < num.size() && (num[i] == 'e' || num[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < num.size() && (num[i] == '+' || num[i] == '-')) neg = num[i++] == '-';
    long long e = 0;
    while (i < num.size() && is_digit(num[i])) {
      // Exponent digits stop accumulating once `e` reaches 1e9, which keeps `e` from overflowing
      // on very long exponents while staying far beyond any double range.
      if (e < 1000000000LL) e = e * 10 + (num[i] - '0');
      ++i;
    }
    magnitude += neg ? -e : e;
  }
  // Example: "1e400" gives 1 + 400 = 401 > 0, which is too large. "1e-400" gives 1 - 400 = -399,
  // which is too small and later becomes zero.
  return magnitude > 0;
}

}  // namespace

Reader::Reader(std::string_view text) : text_(text) {}

// Rescans from the start of the text on every call, so the cost grows with `index`. This is paid
// only when an error is built or `position` is asked for.
Position Reader::position_of(std::size_t index) const {
  Position p;
  for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

Position Reader::position() const { return position_of(index_); }

std::string Reader::error_here(std::string_view message) const {
  auto p = position_of(index_);
  return fmt::format("{} at line {} column {}", message, p.line, p.column);
}

std::string Reader::err(std::string_view msg) const { return error_here(msg); }

std::string Reader::peek_err(std::string_view msg) const {
  // Reports the position one byte past the cursor, clamped to the text's end. For "x" at index 0
  // the error names column 1.
  auto p = position_of(std::min(text_.size(), index_ + 1));
  return fmt::format("{} at line {} column {}", msg, p.line, p.column);
}

std::optional<char> Reader::peek_byte() const {
  if (index_ < text_.size()) return text_[index_];
  return std::nullopt;
}

std::optional<char> Reader::skip_ws() {
  while (index_ < text_.size() && is_ws(text_[index_])) ++index_;
  return peek_byte();
}

Result<void> Reader::ident(std::string_view rest) {
  for (char expected : rest) {
    // The cursor moves past each matching byte and also past the first mismatching one, so "nul!"
    // reports its error after the '!'.
    if (index_ >= text_.size()) return fail(err(kEofValue));
    char c = text_[index_++];
    if (c != expected) return fail(err(kExpectedIdent));
  }
  return {};
}

Result<void> Reader::enter() {
  // The depth starts at 128 and drops before each container is opened, so the 128th nested opening
  // bracket reaches 0 and fails.
  if (--remaining_depth_ == 0) return fail(peek_err(kRecursionLimit));
  return {};
}

Result<Value> Reader::number(bool positive) {
  // The sign (if any) is consumed; the number text starts one byte back for negatives.
  std::size_t start = positive ? index_ : index_ - 1;
  // A lone "-" with nothing after it fails here as EOF.
  if (index_ >= text_.size()) return fail(err(kEofValue));
  char first = text_[index_++];
  bool integral = true;
  if (first == '0') {
    // A leading zero may not be followed by another digit, so "01" fails. "0", "0.5" and "0e3"
    // pass.
    if (auto c = peek_byte(); c && is_digit(*c)) return fail(peek_err(kInvalidNumber));
  } else if (first >= '1' && first <= '9') {
    while (auto c = peek_byte()) {
      if (!is_digit(*c)) break;
      ++index_;
    }
  } else {
    return fail(err(kInvalidNumber));
  }
  if (auto c = peek_byte(); c && *c == '.') {
    integral = false;
    ++index_;
    std::size_t digits = 0;
    while (auto d = peek_byte()) {
      if (!is_digit(*d)) break;
      ++index_;
      ++digits;
    }
    // "1." at the end of the text is an EOF error. "1.x" is an invalid number.
    if (digits == 0) return fail(peek_byte() ? peek_err(kInvalidNumber) : peek_err(kEofValue));
  }
  if (auto c = peek_byte(); c && (*c == 'e' || *c == 'E')) {
    integral = false;
    ++index_;
    if (auto s = peek_byte(); s && (*s == '+' || *s == '-')) ++index_;
    // "1e" and "1e+" at the end of the text are EOF errors. "1ex" is an invalid number.
    if (index_ >= text_.size()) return fail(err(kEofValue));
    char d = text_[index_++];
    if (!is_digit(d)) return fail(err(kInvalidNumber));
    while (auto e = peek_byte()) {
      if (!is_digit(*e)) break;
      ++index_;
    }
  }
  std::string_view num = text_.substr(start, index_ - start);
  if (integral) {
    std::string_view digits = positive ? num : num.substr(1);
    std::uint64_t magnitude = 0;
    // Integers too large for u64 leave `ec` set and fall through to the double conversion below.
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    (void)p;
    if (ec == std::errc()) {
      if (positive) return Value(magnitude);
      // The bound is 2^63, so "-9223372036854775808" maps through the unsigned negation to the i64
      // minimum, while "-9223372036854775809" becomes a double.
      if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63))
        return Value(static_cast<std::int64_t>(0 - magnitude));
      // "-0" and negatives beyond i64 are floats.
    }
  }
  double d = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), d);
  (void)p;
  // A tiny value such as "1e-400" becomes a zero that keeps the sign. A huge one such as "1e400"
  // fails.
  if (ec == std::errc::result_out_of_range) {
    if (overflows(num)) return fail(err(kNumberOutOfRange));
    d = positive ? 0.0 : -0.0;
  } else if (ec != std::errc() || std::isinf(d)) {
    return fail(err(kNumberOutOfRange));
  }
  return Value(d);
}

Result<std::uint16_t> Reader::hex4() {
  // Moving the cursor to the end first makes the EOF error name the text's end rather than the
  // escape's start.
  if (text_.size() < index_ + 4) {
    index_ = text_.size();
    return fail(err(kEofString));
  }
  std::uint16_t n = 0;
  for (int i = 0; i < 4; ++i) {
    int v = text::hex_value(text_[index_++]);
    if (v < 0) return fail(err(kInvalidEscape));
    n = static_cast<std::uint16_t>((n << 4) | v);
  }
  return n;
}

Result<void> Reader::escape(std::string& out) {
  if (index_ >= text_.size()) return fail(err(kEofString));
  char c = text_[index_++];
  switch (c) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return fail(err(kInvalidEscape));
  }
  auto n = hex4();
  TRY(n);
  // A trailing surrogate arriving first has no leading partner and fails. Any value outside the
  // surrogate range is emitted directly as one code point.
  if (*n >= 0xdc00 && *n <= 0xdfff) return fail(err(kLoneSurrogate));
  if (*n < 0xd800 || *n > 0xdbff) {
    text::append_utf8(out, *n);
    return {};
  }
  // A leading surrogate must be followed by \u and a trailing one.
  for (char want : {'\\', 'u'}) {
    if (index_ >= text_.size()) return fail(err(kEofString));
    // The cursor moves past the byte before the check, so a wrong byte is reported just after
    // itself.
    bool ok = text_[index_] == want;
    ++index_;
    if (!ok) return fail(err(kUnexpectedEndOfHex));
  }
  auto n2 = hex4();
  TRY(n2);
  if (*n2 < 0xdc00 || *n2 > 0xdfff) return fail(err(kLoneSurrogate));
  std::uint32_t cp = ((static_cast<std::uint32_t>(*n - 0xd800) << 10) | (*n2 - 0xdc00u)) + 0x10000u;
  text::append_utf8(out, cp);
  return {};
}

Result<std::string> Reader::string_body() {
  // The opening quote is consumed.
  std::string out;
  while (true) {
    std::size_t start = index_;
    // Copies runs of plain bytes in one append. The scan stops at a quote, a backslash or any byte
    // below 0x20.
    while (index_ < text_.size()) {
      auto c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    out.append(text_.substr(start, index_ - start));
    if (index_ >= text_.size()) return fail(err(kEofString));
    char c = text_[index_];
    if (c == '"') {
      ++index_;
      // Escapes always append valid UTF-8, so only raw bytes can fail this check. The error
      // position lies after the closing quote.
      if (!text::is_valid_utf8(out)) return fail(err(kInvalidCodePoint));
      return out;
    }
    if (c == '\\') {
      ++index_;
      TRY(escape(out));
      continue;
    }
    ++index_;
    // The cursor passes the control byte before the error is built, so the reported column is just
    // after it.
    return fail(err(kControlChar));
  }
}

Result<void> Reader::value_colon() {
  // No effect unless a key was just read. Clearing the flag before the checks means a missing
  // colon is reported only once.
  if (!pending_colon_) return {};
  pending_colon_ = false;
  auto c = skip_ws();
  if (!c) return fail(peek_err(kEofObject));
  if (*c != ':') return fail(peek_err(kExpectedColon));
  ++index_;
  return {};
}

Result<Value> Reader::value(const ParseOptions& options) {
  auto c = skip_ws();
  // Each branch dispatches on the first non-white byte alone, and the called reader validates the
  // rest.
  if (!c) return fail(peek_err(kEofValue));
  switch (*c) {
    case 'n': {
      ++index_;
      TRY(ident("ull"));
      return Value(nullptr);
    }
    case 't': {
      ++index_;
      TRY(ident("rue"));
      return Value(true);
    }
    case 'f': {
      ++index_;
      TRY(ident("alse"));
      return Value(false);
    }
    case '-': ++index_; return number(false);
    case '"': {
      ++index_;
      auto s = string_body();
      TRY(s);
      return Value(std::move(*s));
    }
    case '[': {
      // The depth is checked before the bracket is consumed. The error still names the column
      // after the bracket, since `peek_err` looks one byte ahead.
      TRY(enter());
      ++index_;
      Value arr = Value::array();
      bool first = true;
      while (true) {
        auto p = skip_ws();
        if (!p) return fail(peek_err(kEofList));
        if (*p == ']') {
          ++index_;
          break;
        }
        if (!first) {
          if (*p != ',') return fail(peek_err(kExpectedListCommaOrEnd));
          ++index_;
          p = skip_ws();
          if (!p) return fail(peek_err(kEofValue));
          // After a comma a value must follow, so "[1,]" fails as a trailing comma, and "[" or
          // "[1," at the end fails as EOF.
          if (*p == ']') return fail(peek_err(kTrailingComma));
        }
        first = false;
        auto v = value(options);
        if (!v) return v;
        arr.push_back(std::move(*v));
      }
      // Restores the depth taken by `enter`, so sibling containers do not add up toward the limit.
      ++remaining_depth_;
      return arr;
    }
    case '{': {
      TRY(enter());
      ++index_;
      Value obj = Value::object();
      // Works on the ordered map's underlying sequence of key/value pairs, which keeps insertion
      // order and allows indexed replacement.
      auto& entries = static_cast<Value::object_t::Container&>(obj.get_ref<Value::object_t&>());
      // Index of each key, so large objects build in linear time (ordered_map looks up linearly).
      std::unordered_map<std::string, std::size_t> index;
      bool first = true;
      while (true) {
        auto p = skip_ws();
        if (!p) return fail(peek_err(kEofObject));
        if (*p == '}') {
          ++index_;
          break;
        }
        if (!first) {
          if (*p != ',') return fail(peek_err(kExpectedObjectCommaOrEnd));
          ++index_;
          p = skip_ws();
          if (!p) return fail(peek_err(kEofValue));
          if (*p == '}') return fail(peek_err(kTrailingComma));
        }
        first = false;
        if (*p != '"') return fail(peek_err(kKeyMustBeString));
        ++index_;
        auto key = string_body();
        TRY(key);
        // Small objects are searched directly; larger ones through the index.
        std::optional<std::size_t> found;
        // Keys stored in `entries` are unique, so the linear scan finds at most one match.
        if (entries.size() < kIndexFrom) {
          for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries[i].first == *key) found = i;
        } else {
          // The hash index is built once, when the object first holds 16 keys. From then on it is
          // kept current as keys are added.
          if (index.empty())
            for (std::size_t i = 0; i < entries.size(); ++i) index.emplace(entries[i].first, i);
          if (auto it = index.find(*key); it != index.end()) found = it->second;
        }
        // With rejection on, the error position is just after the repeated key's closing quote,
        // before its value is read.
        if (found && options.reject_duplicate_keys) return fail(err(duplicate_field(*key)));
        pending_colon_ = true;
        TRY(value_colon());
        auto v = value(options);
        if (!v) return v;
        if (found) {
          // Replacing in place keeps the key where it first appeared in the order.
          entries[*found].second = std::move(*v);  // the last of repeated keys wins
        } else {
          // Keys added before the object reaches 16 entries are covered by the one-time build
          // above.
          if (entries.size() >= kIndexFrom) index.emplace(*key, entries.size());
          entries.emplace_back(std::move(*key), std::move(*v));
        }
      }
      ++remaining_depth_;
      return obj;
    }
    default:
      if (is_digit(*c)) return number(true);
      return fail(peek_err(kExpectedValue));
  }
}

Result<Value> parse(std::string_view text, ParseOptions options) {
  Reader r(text);
  // `parse` is a friend so that it can call the private `value` directly, which skips the
  // pending-colon step used by the pull methods.
  auto v = r.value(options);
  if (!v) return v;
  TRY(r.finish());
  return v;
}

Result<void> Reader::finish() {
  // Any remaining byte that is not white space fails. Reaching the end succeeds.
  if (skip_ws()) return fail(peek_err(kTrailingCharacters));
  return {};
}

std::string Reader::type_error(std::string_view expected) {
  auto c = skip_ws();
  if (!c) return peek_err(kEofValue);
  // Containers are named by an empty array or object without being read, so the cursor stays on
  // the bracket.
  if (*c == '[') return err(invalid_type(Value::array(), expected));
  if (*c == '{') return err(invalid_type(Value::object(), expected));
  // A scalar is read whole so that the message can show it, leaving the cursor after it. If that
  // read fails, its own error is returned instead.
  auto v = value(ParseOptions{});
  if (!v) return v.error();
  return err(invalid_type(*v, expected));
}

Result<Reader::Kind> Reader::peek_kind() {
  // Consumes the colon owed after a key, so every typed read that starts here works both right
  // after `next_key` and at top level.
  TRY(value_colon());
  auto c = skip_ws();
  if (!c) return fail(peek_err(kEofValue));
  switch (*c) {
    // The kind comes from the first byte only: 't' is taken as boolean before "rue" is checked,
    // and the read that follows does that check.
    case 'n': return Kind::null;
    case 't':
    case 'f': return Kind::boolean;
    case '"': return Kind::string;
    case '[': return Kind::array;
    case '{': return Kind::object;
    default:
      if (*c == '-' || is_digit(*c)) return Kind::number;
      return fail(peek_err(kExpectedValue));
  }
}

Result<bool> Reader::take_null() {
  auto k = peek_kind();
  TRY(k);
  if (*k != Kind::null) return false;
  // Only reached when the next byte is 'n'. That byte is skipped here, and the rest must spell
  // "ull".
  ++index_;
  TRY(ident("ull"));
  return true;
}

Result<std::string> Reader::read_string(std::string_view expected) {
  auto k = peek_kind();
  TRY(k);
  if (*k != Kind::string) return fail(type_error(expected));
  ++index_;
  return string_body();
}

Result<bool> Reader::read_bool(std::string_view expected) {
  auto k = peek_kind();
  TRY(k);
  if (*k != Kind::boolean) return fail(type_error(expected));
  // The boolean is read through the general value path, so a malformed "tru" still fails with the
  // ident error.
  auto v = value(ParseOptions{});
  TRY(v);
  return v->get<bool>();
}

Result<double> Reader::read_f64(std::string_view expected) {
  auto k = peek_kind();
  TRY(k);
  if (*k != Kind::number) return fail(type_error(expected));
  auto v = value(ParseOptions{});
  TRY(v);
  return v->get<double>();
}

Result<std::int64_t> Reader::read_i64(std::string_view expected) {
  auto k = peek_kind();
  TRY(k);
  if (*k != Kind::number) return fail(type_error(expected));
  auto v = value(ParseOptions{});
  TRY(v);
  // The range check and its message come from `detail::signed_in_range`. Only the position suffix
  // is added here, at the point after the number.
  auto r = detail::signed_in_range(*v, std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::max(), expected);
  if (!r) return fail(err(r.error()));
  return *r;
}

Result<std::uint64_t> Reader::read_u64(std::string_view expected) {
  auto k = peek_kind();
  TRY(k);
  if (*k != Kind::number) return fail(type_error(expected));
  auto v = value(ParseOptions{});
  TRY(v);
  auto r = detail::unsigned_in_range(*v, std::numeric_limits<std::uint64_t>::max(), expected);
  if (!r) return fail(err(r.error()));
  return *r;
}

Result<Value> Reader::read_value(ParseOptions options) {
  // The colon step comes first, so this serves both as a field value after `next_key` and as a
  // top-level read.
  TRY(value_colon());
  return value(options);
}

Result<void> Reader::skip_value() {
  // The value is fully built and validated even though it is then dropped.
  auto v = read_value();
  TRY(v);
  return {};
}

Result<void> Reader::begin_object(std::string_view expected) {
  auto k = peek_kind();
  TRY(k);
  if (*k != Kind::object) return fail(type_error(expected));
  // The depth check comes before the brace is consumed, matching the order used inside `value`.
  TRY(enter());
  ++index_;
  first_.push_back(true);
  return {};
}

Result<std::optional<std::string>> Reader::next_key() {
  // Guards against a call with no container opened by `begin_object` or `begin_array`.
  if (first_.empty()) return fail(err("next_key outside an object"));
  auto p = skip_ws();
  if (!p) return fail(peek_err(kEofObject));
  if (*p == '}') {
    ++index_;
    first_.pop_back();
    // Closing the brace undoes the `enter` from `begin_object` and removes this object's
    // first-element flag.
    ++remaining_depth_;
    return std::optional<std::string>{};
  }
  if (!first_.back()) {
    if (*p != ',') return fail(peek_err(kExpectedObjectCommaOrEnd));
    ++index_;
    p = skip_ws();
    if (!p) return fail(peek_err(kEofValue));
    if (*p == '}') return fail(peek_err(kTrailingComma));
  }
  first_.back() = false;
  if (*p != '"') return fail(peek_err(kKeyMustBeString));
  ++index_;
  auto key = string_body();
  TRY(key);
  // The colon is left unread here. The caller's next read or skip consumes it through
  // `value_colon`.
  pending_colon_ = true;
  return std::optional<std::string>(std::move(*key));
}

Result<void> Reader::begin_array(std::string_view expected) {
  auto k = peek_kind();
  TRY(k);
  if (*k != Kind::array) return fail(type_error(expected));
  TRY(enter());
  ++index_;
  first_.push_back(true);
  return {};
}

Result<bool> Reader::next_element() {
  // Guards against a call with no container opened by `begin_object` or `begin_array`.
  if (first_.empty()) return fail(err("next_element outside an array"));
  auto p = skip_ws();
  if (!p) return fail(peek_err(kEofList));
  if (*p == ']') {
    ++index_;
    first_.pop_back();
    ++remaining_depth_;
    return false;
  }
  if (!first_.back()) {
    if (*p != ',') return fail(peek_err(kExpectedListCommaOrEnd));
    ++index_;
    p = skip_ws();
    if (!p) return fail(peek_err(kEofValue));
    if (*p == ']') return fail(peek_err(kTrailingComma));
  }
  first_.back() = false;
  // True means the caller must now read or skip exactly one value before calling again.
  return true;
}

}  // namespace korvelan::json
