#pragma once
// The plain values a document stores (lib0 "Any"): undefined, null, booleans, numbers (f64),
// 64-bit big integers, strings, byte arrays, arrays and objects.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvelan::crdt {

class Reader;
class Writer;

struct Any;
using AnyArray = std::vector<Any>;
using AnyObject = std::vector<std::pair<std::string, Any>>;  // in wire order; a repeated key: last wins

struct Undefined {
  bool operator==(const Undefined&) const = default;
};
struct Null {
  bool operator==(const Null&) const = default;
};
using Bytes = std::vector<std::uint8_t>;

struct Any {
  std::variant<Undefined, Null, bool, double, std::int64_t, std::string, Bytes,
               std::shared_ptr<const AnyArray>, std::shared_ptr<const AnyObject>>
      v;

  Any() = default;
  static Any undefined() { return Any{}; }
  static Any null() { Any a; a.v = Null{}; return a; }
  static Any boolean(bool b) { Any a; a.v = b; return a; }
  static Any number(double d) { Any a; a.v = d; return a; }
  static Any bigint(std::int64_t i) { Any a; a.v = i; return a; }
  static Any string(std::string s) { Any a; a.v = std::move(s); return a; }
  static Any binary(Bytes b) { Any a; a.v = std::move(b); return a; }
  static Any array(AnyArray items) { Any a; a.v = std::make_shared<const AnyArray>(std::move(items)); return a; }
  static Any object(AnyObject items) { Any a; a.v = std::make_shared<const AnyObject>(std::move(items)); return a; }

  bool is_undefined() const { return std::holds_alternative<Undefined>(v); }
  bool is_null() const { return std::holds_alternative<Null>(v); }
  bool is_bool() const { return std::holds_alternative<bool>(v); }
  bool is_number() const { return std::holds_alternative<double>(v); }
  bool is_bigint() const { return std::holds_alternative<std::int64_t>(v); }
  bool is_string() const { return std::holds_alternative<std::string>(v); }
  bool is_binary() const { return std::holds_alternative<Bytes>(v); }
  bool is_array() const { return std::holds_alternative<std::shared_ptr<const AnyArray>>(v); }
  bool is_object() const { return std::holds_alternative<std::shared_ptr<const AnyObject>>(v); }

  const std::string* as_string() const { return std::get_if<std::string>(&v); }
  const double* as_number() const { return std::get_if<double>(&v); }
  const std::int64_t* as_bigint() const { return std::get_if<std::int64_t>(&v); }
  const bool* as_bool() const { return std::get_if<bool>(&v); }
  const Bytes* as_binary() const { return std::get_if<Bytes>(&v); }
  const AnyArray* as_array() const {
    auto p = std::get_if<std::shared_ptr<const AnyArray>>(&v);
    return p ? p->get() : nullptr;
  }
  const AnyObject* as_object() const {
    auto p = std::get_if<std::shared_ptr<const AnyObject>>(&v);
    return p ? p->get() : nullptr;
  }
};

bool operator==(const Any& a, const Any& b);

// A 64-bit integer as documents hold it: a number (f64) when |v| <= 2^53-1, else a big integer.
Any integer_value(std::int64_t v);
// An integer read back from a number or big integer: a big integer unchanged, a float truncated
// toward zero, NaN as 0, out-of-range floats saturated. Other kinds give no value.
std::optional<std::int64_t> integer_of(const Any& a);

// Wire form. Numbers use lib0's compact rule: an integer of magnitude up to 2^31-1 as a varInt,
// a value a float32 holds exactly as float32, anything else as float64.
void write_any(Writer& w, const Any& a);
// Throws DecodeError on malformed input; nesting deeper than kMaxAnyDepth is refused.
Any read_any(Reader& r);
inline constexpr int kMaxAnyDepth = 256;

// JSON rendering as a peer's JSON.stringify gives it: undefined members are left out (null in
// arrays), non-finite numbers become null, big integers are numbers, bytes an array of numbers.
nlohmann::ordered_json any_to_json(const Any& a);
// Adds a member at the end of a JSON object without looking for an equal key (operator[] on an
// ordered object searches it linearly). Only for keys known to be new to the object.
inline void append_member(nlohmann::ordered_json& obj, std::string key, nlohmann::ordered_json value) {
  using Members = nlohmann::ordered_json::object_t::Container;
  static_cast<Members&>(obj.get_ref<nlohmann::ordered_json::object_t&>()).emplace_back(std::move(key), std::move(value));
}

// The reverse for JSON texts stored in documents (numbers become f64).
Any json_to_any(const nlohmann::ordered_json& j);

}  // namespace korvelan::crdt
