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
