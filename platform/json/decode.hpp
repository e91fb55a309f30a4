#pragma once
// Typed decoding of JSON values with the strict decoder's messages.
//
// Every decoder returns Result<T>; the error is the bare message without a position, one of
//   "invalid type: {found}, expected {what}"     (a value of the wrong kind)
//   "invalid value: {found}, expected {what}"    (right kind, out of range)
//   "invalid length {n}, expected {what}"        (a record given as a too short / long array)
//   "missing field `{}`", "duplicate field `{}`", "unknown variant `{}`, expected {}"
// The found value is described as `describe_found` does: string "abc", integer `5`,
// floating point `2.5`, boolean `true`, null, map, sequence.
//
// Built-in decoders (specialise json::Decoder<T> for your own types):
//   std::int64_t "i64", std::uint64_t "u64", std::uint32_t "u32", std::uint16_t "u16",
//   std::int32_t "i32", double "f64", bool "a boolean", std::string "a string",
//   std::vector<T> "a sequence", std::map<std::string, T> "a map",
//   std::optional<T> (null gives no value), nlohmann::ordered_json (any value).
//
// Records: an object whose keys are the field names (keys the record does not define are ignored)
// or an array of the field values in field order:
//
//   Result<CookieInput> decode_cookie(const nlohmann::ordered_json& v) {
//     CookieInput c;
//     auto r = json::Record("CookieInput")
//                  .field("workspaceId", c.workspace_id)   // required
//                  .field("expires", c.expires)            // std::optional: absent or null = none
//                  .decode(v);
//     TRY(r);
//     return c;
//   }
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"

namespace korvelan::json {

using Value = nlohmann::ordered_json;

// The found value as the messages write it: string "a\"b", integer `5`, floating point `2.5`,
// boolean `true`, null, map, sequence.
std::string describe_found(const Value& v);

// Message builders.
std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_value(const Value& found, std::string_view expected);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
// "unknown variant `x`, expected `a` or `b`" (one name: "`a`", three or more: "one of `a`, `b`, `c`").
std::string unknown_variant(std::string_view found, std::span<const std::string_view> expected);
// The expected part for a list of names, as unknown_variant writes it.
std::string one_of(std::span<const std::string_view> names);

template <class T, class Enable = void>
struct Decoder;  // specialise: static Result<T> decode(const Value&);

template <class T>
Result<T> decode(const Value& v) {
  return Decoder<T>::decode(v);
}

// Decodes a value its owner gives up: a text is moved out instead of copied (the value is left
// an empty text), which keeps a large argument from being held twice. Other types decode as
// decode() does.
template <class T>
Result<T> take(Value& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) return std::move(v.get_ref<std::string&>());
  }
  return Decoder<T>::decode(v);
}

namespace detail {
Result<std::int64_t> signed_in_range(const Value& v, std::int64_t lo, std::int64_t hi,
                                     std::string_view expected);
Result<std::uint64_t> unsigned_in_range(const Value& v, std::uint64_t hi, std::string_view expected);
}  // namespace detail

template <>
struct Decoder<std::int64_t> {
  static Result<std::int64_t> decode(const Value& v) {
    return detail::signed_in_range(v, std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::max(), "i64");
  }
};
template <>
struct Decoder<std::int32_t> {
  static Result<std::int32_t> decode(const Value& v) {
    auto r = detail::signed_in_range(v, std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max(), "i32");
    TRY(r);
    return static_cast<std::int32_t>(*r);
  }
};
template <>
struct Decoder<std::uint64_t> {
  static Result<std::uint64_t> decode(const Value& v) {
    return detail::unsigned_in_range(v, std::numeric_limits<std::uint64_t>::max(), "u64");
  }
};
template <>
struct Decoder<std::uint32_t> {
  static Result<std::uint32_t> decode(const Value& v) {
    auto r = detail::unsigned_in_range(v, std::numeric_limits<std::uint32_t>::max(), "u32");
    TRY(r);
    return static_cast<std::uint32_t>(*r);
  }
};
template <>
struct Decoder<std::uint16_t> {
  static Result<std::uint16_t> decode(const Value& v) {
    auto r = detail::unsigned_in_range(v, std::numeric_limits<std::uint16_t>::max(), "u16");
    TRY(r);
    return static_cast<std::uint16_t>(*r);
  }
};
template <>
struct Decoder<std::uint8_t> {
  static Result<std::uint8_t> decode(const Value& v) {
    auto r = detail::unsigned_in_range(v, std::numeric_limits<std::uint8_t>::max(), "u8");
    TRY(r);
    return static_cast<std::uint8_t>(*r);
  }
};
template <>
struct Decoder<double> {
  static Result<double> decode(const Value& v);
};
template <>
struct Decoder<bool> {
  static Result<bool> decode(const Value& v);
};
template <>
struct Decoder<std::string> {
  static Result<std::string> decode(const Value& v);
};
template <>
struct Decoder<Value> {
  static Result<Value> decode(const Value& v) { return v; }
};

template <class T>
struct Decoder<std::optional<T>> {
  static Result<std::optional<T>> decode(const Value& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = Decoder<T>::decode(v);
    TRY(r);
    return std::optional<T>(std::move(*r));
  }
};

template <class T>
struct Decoder<std::vector<T>> {
  static Result<std::vector<T>> decode(const Value& v) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      auto r = Decoder<T>::decode(e);
      TRY(r);
      out.push_back(std::move(*r));
    }
    return out;
  }
};

template <class T>
struct Decoder<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> decode(const Value& v) {
    if (!v.is_object()) return fail(invalid_type(v, "a map"));
    std::map<std::string, T> out;
    for (const auto& [k, e] : v.items()) {
      auto r = Decoder<T>::decode(e);
      TRY(r);
      out.insert_or_assign(k, std::move(*r));  // a repeated key keeps its last value
    }
    return out;
  }
};

// The decoder of a record that has a reader function of its own, in one line:
//   template <> struct json::Decoder<EnvVarInput> : json::DecodeWith<decode_env_var_input> {};
template <auto Fn>
struct DecodeWith {
  static auto decode(const Value& v) { return Fn(v); }
};

// A unit-only enumeration given by its variant name: the text "name" or an object whose only key
// is the name with a null value. Returns the index of the name in `names`.
Result<std::size_t> decode_variant(const Value& v, std::span<const std::string_view> names);

// Decoder of a record from an object or an array of its field values (see the top of this file).
class Record {
 public:
  using FieldFn = std::function<Result<void>(const Value&)>;

  explicit Record(std::string_view name) : name_(name) {}

  // A required field: absence fails with "missing field `key`"; null is decoded like any value.
  template <class T>
  Record& field(std::string_view key, T& out) {
    return field_with(key, false, [&out](const Value& v) -> Result<void> {
      auto r = Decoder<T>::decode(v);
      TRY(r);
      out = std::move(*r);
      return {};
    });
  }
  // An optional field: absent or null gives no value.
  template <class T>
  Record& field(std::string_view key, std::optional<T>& out) {
    return field_with(key, true, [&out](const Value& v) -> Result<void> {
      auto r = Decoder<std::optional<T>>::decode(v);
      TRY(r);
      out = std::move(*r);
      return {};
    });
  }
  // A field with its own decoding; `optional` fields may be absent (fn is then not called).
  Record& field_with(std::string_view key, bool optional, FieldFn fn);

  // Decodes `v`. An object is read in its own key order (the first bad value fails), then missing
  // required fields fail in field order. An array must hold exactly one value per field.
  Result<void> decode(const Value& v) const;

  // "struct Name", the expected part of an invalid-type message for this record.
  std::string expected() const;

 private:
  struct Field {
    std::string_view key;
    bool optional;
    FieldFn fn;
  };
  std::string_view name_;
  std::vector<Field> fields_;
};

}  // namespace korvelan::json
