#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/decode.hpp"
#include "platform/json/reader.hpp"

namespace json = korvelan::json;

namespace {

json::Value V(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

template <class T>
std::string error_of(std::string_view text) {
  auto r = json::decode<T>(V(text));
  return r ? std::string("<ok>") : r.error();
}

TEST(JsonDecode, ScalarMessagesDescribeTheFoundValue) {
  EXPECT_EQ(error_of<std::int64_t>("2.5"), "invalid type: floating point `2.5`, expected i64");
  EXPECT_EQ(error_of<std::int64_t>("1e21"), "invalid type: floating point `1e21`, expected i64");
  EXPECT_EQ(error_of<std::int64_t>("-0"), "invalid type: floating point `-0.0`, expected i64");
  EXPECT_EQ(error_of<std::int64_t>("null"), "invalid type: null, expected i64");
  EXPECT_EQ(error_of<std::int64_t>("true"), "invalid type: boolean `true`, expected i64");
  EXPECT_EQ(error_of<std::int64_t>("\"5\""), "invalid type: string \"5\", expected i64");
  EXPECT_EQ(error_of<std::int64_t>("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(error_of<std::int64_t>("18446744073709551616"),
            "invalid type: floating point `1.8446744073709552e19`, expected i64");
  EXPECT_EQ(error_of<std::uint64_t>("-1"), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(error_of<std::uint32_t>("4294967296"), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(error_of<std::uint16_t>("70000"), "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(error_of<std::string>("5"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(error_of<std::string>("[]"), "invalid type: sequence, expected a string");
  EXPECT_EQ(error_of<bool>("\"a\\\"b\\n\\u0001\""),
            "invalid type: string \"a\\\"b\\n\\u{1}\", expected a boolean");
  EXPECT_EQ(error_of<std::vector<std::int64_t>>("{}"), "invalid type: map, expected a sequence");
  EXPECT_EQ(error_of<std::vector<std::int64_t>>("[1,\"x\"]"), "invalid type: string \"x\", expected i64");
  EXPECT_EQ((error_of<std::map<std::string, std::string>>("[]")), "invalid type: sequence, expected a map");
  EXPECT_EQ((error_of<std::map<std::string, std::string>>("{\"a\":1}")),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(error_of<double>("\"x\""), "invalid type: string \"x\", expected f64");
}

TEST(JsonDecode, AcceptedValues) {
  EXPECT_EQ(*json::decode<std::int64_t>(V("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(*json::decode<std::uint64_t>(V("18446744073709551615")), UINT64_MAX);
  EXPECT_EQ(*json::decode<std::uint16_t>(V("65535")), 65535);
  EXPECT_EQ(*json::decode<double>(V("3")), 3.0);
  // Values built in code hold non-negative integers as signed numbers.
  EXPECT_EQ(*json::decode<std::uint32_t>(json::Value(std::int64_t{7})), 7u);
  EXPECT_EQ(*json::decode<std::optional<std::string>>(V("null")), std::nullopt);
  auto m = json::decode<std::map<std::string, std::string>>(V(R"({"a":"1","b":""})"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->at("b"), "");
}

TEST(JsonDecode, Variants) {
  const std::string_view names[] = {"replace", "copy"};
  EXPECT_EQ(*json::decode_variant(V("\"copy\""), names), 1u);
  EXPECT_EQ(*json::decode_variant(V(R"({"replace":null})"), names), 0u);
  const std::pair<const char*, const char*> bad[] = {
      {"\"move\"", "unknown variant `move`, expected `replace` or `copy`"},
      {"\"Replace\"", "unknown variant `Replace`, expected `replace` or `copy`"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {R"({"replace":1})", "invalid type: integer `1`, expected unit variant"},
      {R"({"replace":null,"copy":null})", "invalid value: map, expected map with a single key"},
  };
  for (const auto& [text, error] : bad) {
    auto r = json::decode_variant(V(text), names);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
  const std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(json::unknown_variant("x", three), "unknown variant `x`, expected one of `a`, `b`, `c`");
}

struct Pair {
  std::int64_t id = 0;
  std::optional<std::string> label;
  bool flag = false;
};

korvelan::Result<Pair> decode_pair(const json::Value& v) {
  Pair p;
  auto r = json::Record("Pair").field("id", p.id).field("label", p.label).field("flag", p.flag).decode(v);
  if (!r) return korvelan::fail(r.error());
  return p;
}

TEST(JsonDecode, RecordsFromObjectsOrArrays) {
  auto a = decode_pair(V(R"({"flag":true,"other":[1],"id":3})"));
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->id, 3);
  EXPECT_FALSE(a->label.has_value());
  EXPECT_TRUE(a->flag);
  auto b = decode_pair(V(R"([4, "x", false])"));
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(b->label, "x");
  auto c = decode_pair(V(R"([4, null, false])"));
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->label.has_value());

  const std::pair<const char*, const char*> bad[] = {
      {R"({"id":1})", "missing field `flag`"},
      {R"({"flag":true})", "missing field `id`"},
      {R"({"id":null,"flag":true})", "invalid type: null, expected i64"},
      {R"({"flag":1,"id":"x"})", "invalid type: integer `1`, expected a boolean"},
      {R"([1])", "invalid length 1, expected struct Pair with 3 elements"},
      {R"([1,null,true,4])", "invalid length 4, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct Pair"},
      {R"(null)", "invalid type: null, expected struct Pair"},
  };
  for (const auto& [text, error] : bad) {
    auto r = decode_pair(V(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

}  // namespace
