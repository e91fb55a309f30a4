#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "platform/json/decode.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

namespace json = korvelan::json;

namespace {

struct SyntaxCase {
  std::string text;
  std::string error;
};

TEST(JsonReader, SyntaxErrorsCarryTheirPosition) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"{\n\"a\" : tru }", "expected ident at line 2 column 10"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e99999999999]", "number out of range at line 1 column 15"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
      {"[1]\n\n x", "trailing characters at line 3 column 2"},
      {"[1\n", "EOF while parsing a list at line 2 column 0"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error(), c.error) << c.text;
  }
}

TEST(JsonReader, NestingStopsAtTheLimit) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(json::parse(ok).has_value());
  std::string deep = std::string(128, '[') + std::string(128, ']');
  auto v = json::parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), "recursion limit exceeded at line 1 column 128");
  // Objects count too, and closing a level gives it back.
  std::string mixed;
  for (int i = 0; i < 64; ++i) mixed += "{\"a\":[";
  EXPECT_FALSE(json::parse(mixed).has_value());
  EXPECT_NE(json::parse(mixed).error().find("recursion limit exceeded"), std::string::npos);
  std::string siblings = "[" + std::string(126, '[') + std::string(126, ']') + "," +
                         std::string(126, '[') + std::string(126, ']') + "]";
  EXPECT_TRUE(json::parse(siblings).has_value());
  // Far deeper input fails cleanly rather than exhausting the stack.
  EXPECT_FALSE(json::parse(std::string(1000000, '[')).has_value());
}

TEST(JsonReader, NumbersKeepTheirKind) {
  auto v = json::parse(
      "[0, -1, 18446744073709551615, 18446744073709551616, -9223372036854775808,"
      " -9223372036854775809, -0, 1.0, 1e2, 1e-400, 2.5E+1]");
  ASSERT_TRUE(v.has_value()) << v.error();
  const auto& a = *v;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[1].get<std::int64_t>(), -1);
  EXPECT_TRUE(a[1].is_number_integer() && !a[1].is_number_unsigned());
  EXPECT_EQ(a[2].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE(a[3].is_number_float());
  EXPECT_EQ(a[3].get<double>(), 18446744073709551616.0);
  EXPECT_EQ(a[4].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(a[5].is_number_float());
  EXPECT_TRUE(a[6].is_number_float());
  EXPECT_TRUE(std::signbit(a[6].get<double>()));
  EXPECT_TRUE(a[7].is_number_float());
  EXPECT_EQ(a[8].get<double>(), 100.0);
  EXPECT_TRUE(a[8].is_number_float());
  EXPECT_EQ(a[9].get<double>(), 0.0);
  EXPECT_EQ(a[10].get<double>(), 25.0);
}

TEST(JsonReader, StringsAndEscapes) {
  auto v = json::parse(R"(["\ud83d\ude00", "\u0000x", "\"\\\/\b\f\n\r\t", "é"])");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ((*v)[0].get<std::string>(), "\xF0\x9F\x98\x80");
  EXPECT_EQ((*v)[1].get<std::string>(), std::string("\0x", 2));
  EXPECT_EQ((*v)[2].get<std::string>(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ((*v)[3].get<std::string>(), "\xC3\xA9");
}

TEST(JsonReader, ObjectsKeepKeyOrderAndTheLastRepeatedKey) {
  auto v = json::parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(json::dump(*v), R"({"b":3,"a":2})");
  auto strict = json::parse(R"({"b":1,"a":2,"b":3})", {.reject_duplicate_keys = true});
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error(), "duplicate field `b` at line 1 column 16");
  // Past the size where keys get an index, a repeated key still behaves the same.
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  wide += "\"k3\":\"again\",\"k39\":\"last\"}";
  auto w = json::parse(wide);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->size(), 40u);
  EXPECT_EQ((*w)["k3"], "again");
  EXPECT_EQ(w->begin().key(), "k0");
  EXPECT_EQ(w->items().begin().value(), 0);
  EXPECT_EQ((*w)["k39"], "last");
  auto ws = json::parse(wide, {.reject_duplicate_keys = true});
  ASSERT_FALSE(ws.has_value());
  EXPECT_NE(ws.error().find("duplicate field `k3` at line 1 column "), std::string::npos);
  // A large object builds quickly (no quadratic key search).
  std::string big = "{";
  for (int i = 0; i < 200000; ++i) big += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  big += "}";
  auto b = json::parse(big);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->size(), 200000u);
}

TEST(JsonWriter, CompactAndReplacesInvalidUtf8) {
  json::Value v = json::Value::object();
  v["z"] = "a\xff";
  v["a"] = json::Value::array({1, -2, 2.5, nullptr, true, "\xC3\xA9\x01"});
  EXPECT_EQ(json::dump(v), "{\"z\":\"a\xEF\xBF\xBD\",\"a\":[1,-2,2.5,null,true,\"\xC3\xA9\\u0001\"]}");
}

TEST(JsonWriter, FloatTextIsShortestRoundTrip) {
  const std::pair<double, const char*> cases[] = {
      {2.5, "2.5"},         {100.0, "100.0"},       {1e21, "1e21"},
      {1e15, "1000000000000000.0"}, {1e16, "1e16"},  {1.5e-7, "1.5e-7"},
      {0.00001, "0.00001"}, {1e-6, "1e-6"},          {-0.0, "-0.0"},
      {123.456, "123.456"}, {18446744073709551616.0, "1.8446744073709552e19"},
      {0.1, "0.1"},         {-3.0, "-3.0"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(json::format_float(d), text);
}

// A typed decoder written against the pull reader, as importers do.
struct Item {
  std::string name;
  std::vector<std::int64_t> ids;
};

korvelan::Result<Item> read_item(std::string_view text) {
  json::Reader r(text);
  Item item;
  bool have_name = false, have_ids = false;
  if (auto ok = r.begin_object("struct Item"); !ok) return korvelan::fail(ok.error());
  while (true) {
    auto key = r.next_key();
    if (!key) return korvelan::fail(key.error());
    if (!*key) break;
    if (**key == "name") {
      if (have_name) return korvelan::fail(r.error_here(json::duplicate_field("name")));
      auto s = r.read_string();
      if (!s) return korvelan::fail(s.error());
      item.name = *s;
      have_name = true;
    } else if (**key == "ids") {
      if (have_ids) return korvelan::fail(r.error_here(json::duplicate_field("ids")));
      if (auto ok = r.begin_array(); !ok) return korvelan::fail(ok.error());
      while (true) {
        auto more = r.next_element();
        if (!more) return korvelan::fail(more.error());
        if (!*more) break;
        auto n = r.read_i64();
        if (!n) return korvelan::fail(n.error());
        item.ids.push_back(*n);
      }
      have_ids = true;
    } else if (auto sk = r.skip_value(); !sk) {
      return korvelan::fail(sk.error());
    }
  }
  if (!have_name) return korvelan::fail(r.error_here(json::missing_field("name")));
  if (auto end = r.finish(); !end) return korvelan::fail(end.error());
  return item;
}

TEST(JsonReader, PullReaderDecodesValuesWithDecoders) {
  json::Reader r(R"([{"a":"x"}, {"a":1}])");
  ASSERT_TRUE(r.begin_array().has_value());
  ASSERT_TRUE(*r.next_element());
  auto m = r.read<std::map<std::string, std::string>>();
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->at("a"), "x");
  ASSERT_TRUE(*r.next_element());
  auto bad = r.read<std::map<std::string, std::string>>();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "invalid type: integer `1`, expected a string at line 1 column 19");
}

TEST(JsonReader, PullReaderDecodesRecords) {
  auto ok = read_item(R"({"x":{"deep":[1,{}]},"name":"a","ids":[1,-2]} )");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->name, "a");
  EXPECT_EQ(ok->ids, (std::vector<std::int64_t>{1, -2}));

  const SyntaxCase cases[] = {
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"ids":[]})", "missing field `name` at line 1 column 10"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":"a","ids":[1.5]})", "invalid type: floating point `1.5`, expected i64 at line 1 column 22"},
      {R"({"name":"a","ids":[18446744073709551615]})",
       "invalid value: integer `18446744073709551615`, expected i64 at line 1 column 39"},
      {R"([1])", "invalid type: sequence, expected struct Item at line 1 column 0"},
      {R"({"name":"a",})", "trailing comma at line 1 column 13"},
      {R"({"name" "a"})", "expected `:` at line 1 column 9"},
      {R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
      {R"({"name":"a","ids":[1 2]})", "expected `,` or `]` at line 1 column 22"},
  };
  for (const auto& c : cases) {
    auto r = read_item(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

}  // namespace
