#pragma once
// Errors are values across module boundaries: Result<T> holds either the value or the error text.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace korvelan {

template <class T>
using Result = std::expected<T, std::string>;

// Shorthand for returning an error text: `return fail("no such thing");`
inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

namespace detail {
// "{context}: {error}" for TRY_CTX.
inline std::string with_context(std::string_view context, std::string_view error) {
  std::string out;
  out.reserve(context.size() + 2 + error.size());
  out.append(context).append(": ").append(error);
  return out;
}
}  // namespace detail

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

// TRY inside a coroutine (a function that co_returns an std::expected).
#define CO_TRY(...)                                                   \
  if (auto&& korvelan_try_ = (__VA_ARGS__); !korvelan_try_)           \
    co_return std::unexpected(std::move(korvelan_try_.error()));       \
  else                                                                \
    (void)0

// TRY that puts a context before the error text: TRY_CTX("load state", r) returns
// "load state: {error}". The enclosing function returns a Result (the error is a text).
#define TRY_CTX(context, ...)                                                              \
  if (auto&& korvelan_try_ = (__VA_ARGS__); !korvelan_try_)                                \
    return ::korvelan::fail(::korvelan::detail::with_context((context), korvelan_try_.error())); \
  else                                                                                     \
    (void)0

// TRY_CTX inside a coroutine.
#define CO_TRY_CTX(context, ...)                                                             \
  if (auto&& korvelan_try_ = (__VA_ARGS__); !korvelan_try_)                                  \
    co_return ::korvelan::fail(::korvelan::detail::with_context((context), korvelan_try_.error())); \
  else                                                                                       \
    (void)0
