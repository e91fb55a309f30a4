#pragma once
// Writing JSON text.
#include <string>

#include <nlohmann/json.hpp>

namespace korvelan::json {

// Compact JSON text (no white space, keys in the value's own order, characters outside ASCII
// written unescaped). Invalid UTF-8 in strings is replaced by U+FFFD instead of failing.
std::string dump(const nlohmann::ordered_json& v);
std::string dump(const nlohmann::json& v);

// The shortest decimal text that reads back to the same double, in the strict decoder's style:
// "2.5", "100.0", "1e21", "1.5e-7", "-0.0", "0.00001"; "NaN", "inf" and "-inf" for non-finite values.
std::string format_float(double d);

}  // namespace korvelan::json
