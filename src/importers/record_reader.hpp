#pragma once
// The field walk of a JSON record read straight from the text: known keys by index, duplicates
// and missing required keys with the reader's messages, unknown keys skipped with their values.
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/json/decode.hpp"
#include "platform/json/reader.hpp"

namespace korvelan::importers {

// Reads one object named `expected` ("struct X" in the invalid-type message). `on_field(index)`
// reads the value of a known key from `r`. Returns the bit set of the keys met.
template <class F>
Result<std::uint32_t> read_record(json::Reader& r, std::string_view expected,
                                  std::initializer_list<std::string_view> keys, F&& on_field) {
  TRY(r.begin_object(expected));
  std::uint32_t seen = 0;
  while (true) {
    auto key = r.next_key();
    TRY(key);
    if (!*key) break;
    int index = 0;
    for (auto k : keys) {
      if (k == **key) break;
      ++index;
    }
    if (index == static_cast<int>(keys.size())) {
      TRY(r.skip_value());
      continue;
    }
    if (seen & (1u << index)) return fail(r.error_here(json::duplicate_field(**key)));
    seen |= 1u << index;
    TRY(on_field(index));
  }
  return seen;
}

// The first required key (indices into `keys`) that `seen` lacks fails with "missing field `k`".
inline Result<void> require(const json::Reader& r, std::uint32_t seen, std::initializer_list<std::string_view> keys,
                            std::initializer_list<int> required) {
  for (int i : required)
    if (!(seen & (1u << i))) return fail(r.error_here(json::missing_field(*(keys.begin() + i))));
  return {};
}

// A value that may be null: null is consumed and leaves `field` as it is; anything else is read by
// `reader()` (returning a Result) into `field`.
template <class T, class F>
Result<void> read_unless_null(json::Reader& r, T& field, F&& reader) {
  auto null = r.take_null();
  TRY(null);
  if (*null) return {};
  auto value = reader();
  TRY(value);
  field = std::move(*value);
  return {};
}

// A {"key": text, "value": any JSON} record named `expected`: the key is required, the value stays
// null when missing.
template <class Kv>
Result<Kv> read_key_value(json::Reader& r, std::string_view expected) {
  Kv kv;
  auto seen = read_record(r, expected, {"key", "value"}, [&](int field) -> Result<void> {
    if (field == 0) {
      auto s = r.read_string();
      TRY(s);
      kv.key = std::move(*s);
      return {};
    }
    auto v = r.read_value();
    TRY(v);
    kv.value = std::move(*v);
    return {};
  });
  TRY(seen);
  TRY(require(r, *seen, {"key", "value"}, {0}));
  return kv;
}

// A JSON array, each element read by `element()`; null or another kind fails ("a sequence").
template <class T, class F>
Result<std::vector<T>> read_list(json::Reader& r, F&& element) {
  TRY(r.begin_array("a sequence"));
  std::vector<T> out;
  while (true) {
    auto more = r.next_element();
    TRY(more);
    if (!*more) break;
    auto e = element();
    TRY(e);
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace korvelan::importers
