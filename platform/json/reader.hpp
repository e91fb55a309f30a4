#pragma once
// The program's one strict JSON reader (RFC 8259).
//
// - White space is space, tab, line feed and carriage return only; a byte-order mark is not
//   white space ("expected value"). After the top-level value only white space may follow
//   ("trailing characters").
// - Arrays and objects nest at most 127 deep, the top-level value counted as the first level;
//   opening the 128th fails with "recursion limit exceeded".
// - Strings must be valid UTF-8 ("invalid unicode code point"); control characters must be
//   escaped ("control character (\u0000-\u001F) found while parsing a string"); \u escapes must
//   pair surrogates ("lone leading surrogate in hex escape", "unexpected end of hex escape").
// - Numbers: an integer without fraction or exponent is kept exactly as u64 (non-negative) or i64
//   (negative); anything else, an integer beyond those ranges, and "-0" are f64. A value too large
//   for f64 fails with "number out of range"; one too small becomes 0.
// - Every error reads "{message} at line {L} column {C}": lines count from 1, columns count bytes
//   from the start of the line (0 before the first byte); the position is where reading stopped.
//
// Two ways to read:
//   parse(text)          the whole text as a Value (nlohmann::ordered_json, key order kept). A key
//                        repeated in one object keeps its last value, unless
//                        ParseOptions::reject_duplicate_keys, which fails with "duplicate field `k`".
//   Reader               a pull reader for typed record decoding straight from the text
//                        (duplicate and missing fields, unknown variants with the text's positions).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"
#include "platform/json/decode.hpp"

namespace korvelan::json {

using Value = nlohmann::ordered_json;

struct ParseOptions {
  bool reject_duplicate_keys = false;
};

// Reads one JSON text. Errors carry the position suffix.
Result<Value> parse(std::string_view text, ParseOptions options = {});

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

// Pull reader over one JSON text. Every method skips white space first. Errors are complete
// texts with the position suffix; after an error the reader must not be used further.
//
//   Reader r(text);
//   TRY(r.begin_object("struct Item"));
//   while (true) {
//     auto key = r.next_key();                 // nullopt after the closing brace
//     TRY(key);
//     if (!*key) break;
//     if (**key == "name") { auto s = r.read_string(); ... }
//     else TRY(r.skip_value());
//   }
//   ... missing fields: return fail(r.error_here(missing_field("name")));
//   TRY(r.finish());
class Reader {
 public:
  enum class Kind { null, boolean, number, string, array, object };

  explicit Reader(std::string_view text);

  // The kind of the next value without consuming it. Fails with "EOF while parsing a value"
  // or "expected value".
  Result<Kind> peek_kind();

  // Consumes a null if one is next; true when it did.
  Result<bool> take_null();

  // Scalars. A value of another kind fails with "invalid type: {found}, expected {expected}".
  Result<std::string> read_string(std::string_view expected = "a string");
  Result<bool> read_bool(std::string_view expected = "a boolean");
  Result<double> read_f64(std::string_view expected = "f64");
  Result<std::int64_t> read_i64(std::string_view expected = "i64");
  Result<std::uint64_t> read_u64(std::string_view expected = "u64");
  // Any value, read whole.
  Result<Value> read_value(ParseOptions options = {});
  // Any value, checked and discarded.
  Result<void> skip_value();
  // Any value, read whole and decoded with json::Decoder<T>; a decoding error gets the position
  // after the value.
  template <class T>
  Result<T> read() {
    auto v = read_value();
    TRY(v);
    auto r = Decoder<T>::decode(*v);
    if (!r) return fail(error_here(r.error()));
    return r;
  }

  // Containers. begin_* fails with an invalid-type error naming `expected` when the next value is
  // of another kind. next_key returns the next key (the colon is read with the value that
  // follows) or nullopt after consuming "}"; next_element returns false after consuming "]".
  Result<void> begin_object(std::string_view expected = "a map");
  Result<std::optional<std::string>> next_key();
  Result<void> begin_array(std::string_view expected = "a sequence");
  Result<bool> next_element();

  // After the top-level value: only white space may follow.
  Result<void> finish();

  // `message` with the position where reading stands (for record-level errors such as
  // missing_field or duplicate_field raised by the caller).
  std::string error_here(std::string_view message) const;
  Position position() const;

 private:
  friend Result<Value> parse(std::string_view, ParseOptions);
  struct Scratch;

  std::optional<char> skip_ws();
  std::optional<char> peek_byte() const;
  Position position_of(std::size_t index) const;
  std::string err(std::string_view msg) const;       // at the current index
  std::string peek_err(std::string_view msg) const;  // at the byte about to be read
  Result<void> value_colon();
  Result<void> ident(std::string_view rest);
  Result<Value> number(bool positive);
  Result<std::string> string_body();
  Result<void> escape(std::string& out);
  Result<std::uint16_t> hex4();
  Result<void> enter();  // depth check before an opening bracket
  Result<Value> value(const ParseOptions& options);
  std::string type_error(std::string_view expected);

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = 128;
  bool pending_colon_ = false;
  std::vector<bool> first_;  // per open container: no element read yet
};

}  // namespace korvelan::json
