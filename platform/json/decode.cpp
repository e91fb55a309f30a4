/*
 * Builds the error texts of typed JSON decoding and the decoders that are not templates:
 * range-checked integers, double, bool, string, unit variants and records. Each failure goes
 * through fail() with a text from these builders, so every message is describe_found's view of the
 * value plus an invalid-type, invalid-value, length or field message. Record gathers field
 * callbacks through field_with and runs them in decode(). Each callback writes into the caller's
 * variable, and the first failing callback's Result is returned as it is.
 */
#include "platform/json/decode.hpp"

#include <fmt/format.h>

#include "platform/json/writer.hpp"
#include "platform/text/quote.hpp"

namespace korvelan::json {

// The discarded kind falls through to "null". Floats are written by format_float, and strings are
// quoted with C0 and C1 control characters escaped.
std::string describe_found(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Value::value_t::number_float: return fmt::format("floating point `{}`", format_float(v.get<double>()));
    case Value::value_t::string:
      return "string " + text::debug_quoted(v.get_ref<const std::string&>(), text::QuoteControls::c0_and_c1);
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    case Value::value_t::binary: return "byte array";
    case Value::value_t::discarded: break;
  }
  return "null";
}

std::string invalid_type(const Value& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_found(found), expected);
}

std::string invalid_value(const Value& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_found(found), expected);
}

std::string missing_field(std::string_view field) { return fmt::format("missing field `{}`", field); }

std::string duplicate_field(std::string_view field) { return fmt::format("duplicate field `{}`", field); }

// For one name, "`a`"; for two, "`a` or `b`"; for three or more, "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_variant(std::string_view found, std::span<const std::string_view> expected) {
  return fmt::format("unknown variant `{}`, expected {}", found, one_of(expected));
}

namespace detail {

// Parsed non-negative integers may be stored as unsigned, so both kinds are checked. hi < 0
// rejects every unsigned value. For example, 3000000000 as i32 gives "invalid value: integer
// `3000000000`, expected i32", and a float gives an invalid-type message.
Result<std::int64_t> signed_in_range(const Value& v, std::int64_t lo, std::int64_t hi,
                                     std::string_view expected) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (hi < 0 || u > static_cast<std::uint64_t>(hi)) return fail(invalid_value(v, expected));
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < lo || i > hi) return fail(invalid_value(v, expected));
    return i;
  }
  return fail(invalid_type(v, expected));
}

// Negative integers are out of range, so -1 as u16 gives "invalid value: integer `-1`, expected
// u16"; non-integers give an invalid-type message.
Result<std::uint64_t> unsigned_in_range(const Value& v, std::uint64_t hi, std::string_view expected) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > hi) return fail(invalid_value(v, expected));
    return u;
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0 || static_cast<std::uint64_t>(i) > hi) return fail(invalid_value(v, expected));
    return static_cast<std::uint64_t>(i);
  }
  return fail(invalid_type(v, expected));
}

}  // namespace detail

Result<double> Decoder<double>::decode(const Value& v) {
  // Integers are accepted too and are converted to double.
  if (v.is_number()) return v.get<double>();
  return fail(invalid_type(v, "f64"));
}

Result<bool> Decoder<bool>::decode(const Value& v) {
  if (v.is_boolean()) return v.get<bool>();
  return fail(invalid_type(v, "a boolean"));
}

Result<std::string> Decoder<std::string>::decode(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  return fail(invalid_type(v, "a string"));
}

// With names {"a", "b"}, both "b" and {"b": null} give 1, while {"b": 0} fails as "unit variant".
// The name is checked before the value.
Result<std::size_t> decode_variant(const Value& v, std::span<const std::string_view> names) {
  auto index_of = [&](std::string_view name) -> Result<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return fail(unknown_variant(name, names));
  };
  if (v.is_string()) return index_of(v.get_ref<const std::string&>());
  if (v.is_object()) {
    if (v.size() != 1) return fail(invalid_value(v, "map with a single key"));
    auto it = v.begin();
    auto idx = index_of(it.key());
    if (!idx) return idx;
    if (!it.value().is_null()) return fail(invalid_type(it.value(), "unit variant"));
    return idx;
  }
  return fail(invalid_type(v, "string or map"));
}

// Keys are kept as string_views, so the key text must outlive the Record. The call order sets the
// order of array elements and of missing-field checks.
Record& Record::field_with(std::string_view key, bool optional, FieldFn fn) {
  fields_.push_back(Field{key, optional, std::move(fn)});
  return *this;
}

std::string Record::expected() const { return fmt::format("struct {}", name_); }

Result<void> Record::decode(const Value& v) const {
  if (v.is_array()) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      // For a three-field struct X, [1, 2] decodes the first two fields and then fails with
      // "invalid length 2, expected struct X with 3 elements".
      if (i >= v.size())
        return fail(fmt::format("invalid length {}, expected struct {} with {} elements", i, name_,
                                fields_.size()));
      // An optional field given null is skipped, and its output is left untouched.
      if (fields_[i].optional && v[i].is_null()) continue;
      auto r = fields_[i].fn(v[i]);
      if (!r) return r;
    }
    // Extra elements are reported only after every field has decoded.
    if (v.size() > fields_.size())
      return fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    return {};
  }
  if (!v.is_object()) return fail(invalid_type(v, expected()));
  std::vector<bool> seen(fields_.size(), false);
  // Keys that match no field are skipped, and the first field with a matching key takes the value.
  for (const auto& [key, value] : v.items()) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].key != key) continue;
      if (seen[i]) return fail(duplicate_field(key));
      seen[i] = true;
      // An optional field given null counts as seen, but its callback is not called.
      if (fields_[i].optional && value.is_null()) break;
      auto r = fields_[i].fn(value);
      if (!r) return r;
      break;
    }
  }
  // Required fields still unseen after all keys fail here, the first one in field order.
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (!seen[i] && !fields_[i].optional) return fail(missing_field(fields_[i].key));
  return {};
}

}  // namespace korvelan::json
