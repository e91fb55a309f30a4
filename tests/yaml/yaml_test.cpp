/*
 * Checks the YAML layer in parts: how plain scalars are classified and parsed as integers, how the
 * emitter lays out blocks and styles text, and how the reader handles empty and multi-document
 * input, error marks, aliases and its limits. Text styling is checked by writing each value under
 * one key with one_text and reading the document back, so every style must return the original
 * string exactly.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/yaml/emitter.hpp"
#include "platform/yaml/reader.hpp"
#include "platform/yaml/scalars.hpp"

namespace y = korvelan::yaml;

namespace {

// Writes value as the only entry under key "k", giving "k: " followed by the styled text.
std::string one_text(std::string_view value) {
  y::Emitter e;
  e.begin_map();
  e.key("k");
  e.text(value);
  e.end_map();
  return e.finish().value();
}

}  // namespace

TEST(YamlScalars, PlainResolution) {
  struct Case {
    const char* text;
    y::PlainKind kind;
  };
  // Literal names match only in all-lower, capitalised or all-upper form, so "nULL" and "tRUE"
  // stay text. "yes" and "off" are text as well. "0b102" fails on its digit 2, and "+.nan" fails
  // on its sign. A number too large for 64 bits still classifies as Int.
  const Case cases[] = {
      {"", y::PlainKind::Null},       {"~", y::PlainKind::Null},        {"NULL", y::PlainKind::Null},
      {"nULL", y::PlainKind::Text},   {"True", y::PlainKind::Bool},     {"tRUE", y::PlainKind::Text},
      {"yes", y::PlainKind::Text},    {"off", y::PlainKind::Text},      {"-5", y::PlainKind::Int},
      {"+0x1F", y::PlainKind::Int},   {"0o17", y::PlainKind::Int},      {"0b102", y::PlainKind::Text},
      {"007", y::PlainKind::Int},     {"0x", y::PlainKind::Text},       {"1.5", y::PlainKind::Float},
      {".5", y::PlainKind::Float},    {"1e3", y::PlainKind::Float},     {"-.INF", y::PlainKind::Float},
      {".NaN", y::PlainKind::Float},  {"+.nan", y::PlainKind::Text},    {"1e", y::PlainKind::Text},
      {"1_000", y::PlainKind::Text},  {"99999999999999999999", y::PlainKind::Int},
  };
  for (const auto& c : cases) EXPECT_EQ(y::classify_plain(c.text), c.kind) << c.text;

  // Classification does not promise a value: "007" classifies as Int yet parse_int refuses it, and
  // one past INT64_MAX gives nullopt while INT64_MIN itself parses.
  EXPECT_EQ(y::parse_int("0x10"), 16);
  EXPECT_EQ(y::parse_int("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(y::parse_int("9223372036854775808"), std::nullopt);
  EXPECT_EQ(y::parse_int("007"), std::nullopt);
  EXPECT_EQ(y::parse_int("1.0"), std::nullopt);
  EXPECT_EQ(y::parse_uint("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(y::parse_uint("-1"), std::nullopt);
  EXPECT_EQ(y::parse_uint("+4"), 4u);
}

// Sequence items under a key start at the key's own column, nested maps indent two spaces, and an
// empty sequence is written as [].
TEST(YamlEmitter, BlockLayout) {
  y::Emitter e;
  e.begin_map();
  e.key("name");
  e.text("Get");
  e.key("list");
  e.begin_seq();
  e.begin_map();
  e.key("key");
  e.text("a");
  e.key("value");
  e.text("b");
  e.end_map();
  e.end_seq();
  e.key("empty");
  e.empty_seq();
  e.key("auth");
  e.begin_map();
  e.key("type");
  e.plain("bearer");
  e.end_map();
  e.key("n");
  e.integer(-3);
  e.end_map();
  EXPECT_EQ(e.finish().value(),
            "name: Get\nlist:\n- key: a\n  value: b\nempty: []\nauth:\n  type: bearer\nn: -3\n");
}

TEST(YamlEmitter, TextStylesReadBack) {
  struct Case {
    std::string text;
    std::string written;  // empty: only the read-back is checked
  };
  const std::string long_url = "https://example.com/" + std::string(5000, 'a');
  // Texts that would read back as null, bool, int or float are single-quoted. "yes" and "no" stay
  // plain because they classify as text. A single line stays unwrapped even past 5000 characters.
  // Multi-line text uses a literal block: |- when it has no final newline, | when it has exactly
  // one.
  const Case cases[] = {
      {"", "k: ''\n"},
      {"null", "k: 'null'\n"},
      {"~", "k: '~'\n"},
      {"true", "k: 'true'\n"},
      {"False", "k: 'False'\n"},
      {"123", "k: '123'\n"},
      {"-5", "k: '-5'\n"},
      {"0x1f", "k: '0x1f'\n"},
      {"1.5", "k: '1.5'\n"},
      {"1e3", "k: '1e3'\n"},
      {".inf", "k: '.inf'\n"},
      {"007", "k: '007'\n"},
      {"yes", "k: yes\n"},
      {"no", "k: no\n"},
      {"héllo wörld", "k: héllo wörld\n"},
      {long_url, "k: " + long_url + "\n"},
      {"a\nb", "k: |-\n  a\n  b\n"},
      {"a\nb\n", "k: |\n  a\n  b\n"},
      {"a\nb\n\n\n", ""},
      {"\n", ""},
      {"\n\nx", ""},
      {"  lead\nx", ""},
      {"trailing \nspace", ""},
      {"tab\there", ""},
      {"- item", ""},
      {"key: value", ""},
      {"#hash", ""},
      {" padded ", ""},
      {"it's", ""},
      {"\"quoted\"", ""},
      {"ctrl\x01", ""},
      {"cr\r\nlf", ""},
  };
  for (const auto& c : cases) {
    std::string out = one_text(c.text);
    if (!c.written.empty()) {
      EXPECT_EQ(out, c.written) << c.text;
    }
    EXPECT_EQ(out.find("\n..."), std::string::npos) << out;
    auto back = y::parse_document(out);
    ASSERT_TRUE(back) << out << ": " << back.error().message;
    ASSERT_EQ((*back)->items.size(), 2u);
    EXPECT_EQ((*back)->items[1]->text, c.text) << out;
    if ((*back)->items[1]->plain) {
      EXPECT_EQ(y::describe_kind(*(*back)->items[1]), "string") << out;
    }
  }
}

TEST(YamlReader, DocumentsAndErrors) {
  // Empty and comment-only input are errors, not a null document, unlike "---" alone below.
  EXPECT_EQ(y::parse_document("").error().message, "EOF while parsing a value");
  EXPECT_EQ(y::parse_document("# only\n\n").error().message, "EOF while parsing a value");
  auto two = y::parse_document("a: 1\n---\nb: 2\n");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message, "deserializing from YAML containing more than one document is not supported");
  EXPECT_EQ(two.error().mark.line, 2u);

  auto bad = y::parse_document("a: 1\nb: [1, 2\n");
  ASSERT_FALSE(bad);
  EXPECT_GT(bad.error().mark.line, 1u);
  // With an empty path, format_error returns the message alone and drops the mark.
  EXPECT_EQ(y::format_error("", bad.error().message, {1, 1}), bad.error().message);
  EXPECT_EQ(y::format_error("headers[0]", "missing field `value`", {6, 3}),
            "headers[0]: missing field `value` at line 6 column 3");

  auto lone = y::parse_document("---\n");
  ASSERT_TRUE(lone);
  EXPECT_EQ((*lone)->kind, y::NodeKind::Scalar);
  EXPECT_TRUE((*lone)->plain);
  EXPECT_EQ((*lone)->text, "");
}

TEST(YamlReader, StylesPositionsAndAliases) {
  auto doc = y::parse_document("a: &x\n  - 1\n  - 'q'\nb: *x\n");
  ASSERT_TRUE(doc);
  const auto& m = **doc;
  // A mapping's items alternate key and value, so items[1] and items[3] are the values of a and b.
  ASSERT_EQ(m.items.size(), 4u);
  EXPECT_EQ(m.items[3].get(), m.items[1].get());  // the alias shares its node
  EXPECT_TRUE(m.items[1]->items[0]->plain);
  EXPECT_FALSE(m.items[1]->items[1]->plain);
  EXPECT_EQ(m.items[1]->items[1]->mark.line, 3u);
  // Columns count from 1 as well and point at the opening quote of 'q', which comes after two
  // spaces, the dash and a space.
  EXPECT_EQ(m.items[1]->items[1]->mark.column, 5u);
  EXPECT_EQ(y::parse_document("a: *nope\n").error().message, "unknown anchor");
}

TEST(YamlReader, LimitsDepthAndAliasExpansion) {
  std::string deep(y::kMaxDepth, '[');
  deep += std::string(y::kMaxDepth, ']');
  EXPECT_TRUE(y::parse_document(deep));
  std::string deeper = "[" + deep + "]";
  EXPECT_EQ(y::parse_document(deeper).error().message, "recursion limit exceeded");

  // An alias placed deep counts with the height of its node.
  std::string half(70, '[');
  // The alias has 70 levels above it and a node 70 deep, while no bracket run in the text itself
  // goes past 70.
  std::string aliased = "- &a " + half + std::string(70, ']') + "\n- " + std::string(70, '[') + "*a" +
                        std::string(70, ']') + "\n";
  EXPECT_EQ(y::parse_document(aliased).error().message, "recursion limit exceeded");

  // Nine levels of ten aliases each stand for 10^9 nodes.
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) laughs += (j ? ", *a" : "*a") + std::to_string(i - 1);
    laughs += "]\n";
  }
  // With each anchor nested only one list inside the next, the refusal names the repetition limit
  // rather than the depth.
  EXPECT_EQ(y::parse_document(laughs).error().message, "repetition limit exceeded");
}
