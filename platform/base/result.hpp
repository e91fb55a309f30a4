#pragma once
// Errors are values across module boundaries: Result<T> holds either the value or the error text.
#include <expected>
#include <string>
#include <utility>

namespace korvelan {

template <class T>
using Result = std::expected<T, std::string>;

// Shorthand for returning an error text: `return fail("no such thing");`
inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace korvelan

// The one form of error propagation: TRY(r) returns the error of the Result `r` (a variable or
// an expression) from the enclosing function, which returns an std::expected with the same error
// type (a Result of any value type, or the URL parser's own error, ...).
//
//   auto row = conn.query_row<Row>(...);
//   TRY(row);                       // then use *row
//   TRY(conn.execute("COMMIT"));    // a Result<void> expression
#define TRY(...)                                                      \
  if (auto&& korvelan_try_ = (__VA_ARGS__); !korvelan_try_)           \
    return std::unexpected(std::move(korvelan_try_.error()));          \
  else                                                                \
    (void)0
