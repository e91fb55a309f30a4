/*
 * Encodes, decodes, compares and converts the lib0 "Any" values. `write_any` and `read_any_at`
 * share one tag byte per kind, from 127 for undefined down to 116 for bytes, and recurse through
 * arrays and objects, with a depth limit on reading. `any_to_json` and `json_to_any` move values
 * between `Any` and nlohmann JSON. `integer_value` and `integer_of` map 64-bit integers to and
 * from the two numeric kinds.
 */
#include "platform/crdt/any.hpp"

#include <cmath>
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "platform/crdt/lib0.hpp"

namespace korvelan::crdt {

namespace {

// NaN equals NaN here, and 0 differs from -0, so equality follows bit-level identity rather than
// IEEE `==`.
bool same_number(double x, double y) {
  if (std::isnan(x) && std::isnan(y)) return true;
  return x == y && std::signbit(x) == std::signbit(y);
}

// Examples: 3 takes tag 125 as a varInt; 0.5 takes tag 124 as a float32; 0.1 takes tag 123, since
// a float32 changes it. Infinity passes the float32 test and takes tag 124, and NaN always takes
// tag 123.
void write_number(Writer& w, double d) {
  if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= 2147483647.0) {
    // -0 also takes this branch: its magnitude is 0 but the sign flag is kept, and the reader
    // turns it back into -0.0.
    bool negative = std::signbit(d);
    w.u8(125);
    w.var_int(static_cast<std::uint64_t>(std::fabs(d)), negative);
  } else if (!std::isnan(d) && static_cast<double>(static_cast<float>(d)) == d) {
    w.u8(124);
    w.f32(static_cast<float>(d));
  } else {
    w.u8(123);
    w.f64(d);
  }
}

// `depth` counts the enclosing arrays and objects, and it is checked before the tag is read, so a
// value at depth kMaxAnyDepth + 1 is refused.
Any read_any_at(Reader& r, int depth) {
  if (depth > kMaxAnyDepth) throw DecodeError("value nested too deeply");
  std::uint8_t tag = r.u8();
  switch (tag) {
    case 127: return Any::undefined();
    case 126: return Any::null();
    case 125: {
      bool negative = false;
      std::uint64_t mag = r.var_int(negative);
      double d = static_cast<double>(mag);
      // When `mag` is 0 and `negative` is set, `-d` yields -0.0, which matches how `write_number`
      // writes -0.
      return Any::number(negative ? -d : d);
    }
    case 124: return Any::number(static_cast<double>(r.f32()));
    case 123: return Any::number(r.f64());
    case 122: return Any::bigint(r.i64());
    case 121: return Any::boolean(false);
    case 120: return Any::boolean(true);
    case 119: return Any::string(r.var_string());
    case 118: {
      std::uint64_t n = r.bounded_count();
      AnyObject obj;
      obj.reserve(static_cast<std::size_t>(n));
      for (std::uint64_t i = 0; i < n; ++i) {
        std::string key = r.var_string();
        Any value = read_any_at(r, depth + 1);
        // A repeated key is kept as a second member; `any_to_json` later resolves it.
        obj.emplace_back(std::move(key), std::move(value));
      }
      return Any::object(std::move(obj));
    }
    case 117: {
      std::uint64_t n = r.bounded_count();
      AnyArray arr;
      arr.reserve(static_cast<std::size_t>(n));
      for (std::uint64_t i = 0; i < n; ++i) arr.push_back(read_any_at(r, depth + 1));
      return Any::array(std::move(arr));
    }
    case 116: return Any::binary(r.var_bytes());
    default: throw DecodeError("unknown value tag " + std::to_string(tag));
  }
}

}  // namespace

// The kinds must match first, which makes dereferencing `b`'s accessors below valid. Object
// members are compared by position, so the same members in a different order are unequal.
bool operator==(const Any& a, const Any& b) {
  if (a.v.index() != b.v.index()) return false;
  if (auto x = a.as_number()) return same_number(*x, *b.as_number());
  if (auto x = a.as_array()) {
    auto y = b.as_array();
    if (x->size() != y->size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i)
      if (!((*x)[i] == (*y)[i])) return false;
    return true;
  }
  if (auto x = a.as_object()) {
    auto y = b.as_object();
    if (x->size() != y->size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i)
      if ((*x)[i].first != (*y)[i].first || !((*x)[i].second == (*y)[i].second)) return false;
    return true;
  }
  return a.v == b.v;
}

Any integer_value(std::int64_t v) {
  // 2^53-1 is the largest integer a double holds together with all smaller ones; for example 2^53
  // itself becomes a big integer.
  constexpr std::int64_t kLimit = (std::int64_t{1} << 53) - 1;
  if (v >= -kLimit && v <= kLimit) return Any::number(static_cast<double>(v));
  return Any::bigint(v);
}

std::optional<std::int64_t> integer_of(const Any& a) {
  if (auto i = a.as_bigint()) return *i;
  auto d = a.as_number();
  if (!d) return std::nullopt;
  // The bound 9223372036854775807.0 rounds to 2^63 as a double, so any value that reaches it
  // saturates and the cast below never overflows.
  if (std::isnan(*d)) return 0;
  if (*d >= 9223372036854775807.0) return INT64_MAX;
  if (*d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(std::trunc(*d));
}

void write_any(Writer& w, const Any& a) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Undefined>) {
          w.u8(127);
        } else if constexpr (std::is_same_v<T, Null>) {
          w.u8(126);
        } else if constexpr (std::is_same_v<T, bool>) {
          w.u8(x ? 120 : 121);
        } else if constexpr (std::is_same_v<T, double>) {
          write_number(w, x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          w.u8(122);
          w.i64(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.u8(119);
          w.var_string(x);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          w.u8(116);
          w.var_bytes(x);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const AnyArray>>) {
          w.u8(117);
          w.var_uint(x->size());
          for (const auto& e : *x) write_any(w, e);
        } else {
          w.u8(118);
          w.var_uint(x->size());
          for (const auto& [k, e] : *x) {
            w.var_string(k);
            write_any(w, e);
          }
        }
      },
      a.v);
}

Any read_any(Reader& r) { return read_any_at(r, 0); }

nlohmann::ordered_json any_to_json(const Any& a) {
  using J = nlohmann::ordered_json;
  if (a.is_undefined() || a.is_null()) return nullptr;
  if (auto b = a.as_bool()) return *b;
  if (auto d = a.as_number()) {
    if (!std::isfinite(*d)) return nullptr;
    // Integral values below 2^53 in magnitude render as JSON integers, so 3.0 prints as 3 rather
    // than 3.0.
    if (std::trunc(*d) == *d && std::fabs(*d) < 9007199254740992.0) return static_cast<std::int64_t>(*d);
    return *d;
  }
  if (auto i = a.as_bigint()) return *i;
  if (auto s = a.as_string()) return *s;
  if (auto b = a.as_binary()) {
    J arr = J::array();
    for (auto byte : *b) arr.push_back(byte);
    return arr;
  }
  if (auto arr = a.as_array()) {
    J out = J::array();
    for (const auto& e : *arr) out.push_back(any_to_json(e));
    return out;
  }
  // As a peer reads the object: a repeated key keeps its first place and takes the last value;
  // a key whose value is undefined is left out.
  const AnyObject& members = *a.as_object();
  // Example: members a:1, b:2, a:3 give first {a:0, b:1}, last[0]=2, last[1]=1 and order [0, 1],
  // and render as {"a":3,"b":2}. If the last value of a key is undefined, the key is dropped even
  // when an earlier value was defined.
  std::unordered_map<std::string_view, std::size_t> first;  // key -> its first member
  std::vector<std::size_t> last(members.size());             // first member -> its last one
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < members.size(); ++i) {
    auto [it, inserted] = first.try_emplace(members[i].first, i);
    if (inserted) order.push_back(i);
    last[it->second] = i;
  }
  J out = J::object();
  for (std::size_t i : order) {
    const Any& e = members[last[i]].second;
    if (!e.is_undefined()) append_member(out, members[i].first, any_to_json(e));
  }
  return out;
}

Any json_to_any(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return Any::null();
    case nlohmann::json::value_t::boolean: return Any::boolean(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    // Every JSON number becomes a double, so integers beyond 2^53 in magnitude lose precision.
    case nlohmann::json::value_t::number_float: return Any::number(j.get<double>());
    case nlohmann::json::value_t::string: return Any::string(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      AnyArray arr;
      for (const auto& e : j) arr.push_back(json_to_any(e));
      return Any::array(std::move(arr));
    }
    case nlohmann::json::value_t::object: {
      AnyObject obj;
      for (const auto& [k, e] : j.items()) obj.emplace_back(k, json_to_any(e));
      return Any::object(std::move(obj));
    }
    // Other types, such as binary or a discarded parse result, become undefined.
    default: return Any::undefined();
  }
}

}  // namespace korvelan::crdt
