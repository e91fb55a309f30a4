/*
 * Tests template substitution. interpolate_str replaces "{{name}}" placeholders from a
 * VariableMap, trims whitespace around the name, and fills $-prefixed dynamic values when the map
 * lacks them. The random and timestamp helpers behind those values are also called directly, with
 * their ranges and formats checked. A JSON fixture shared with the web UI's module keeps both
 * implementations on one case table.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "core/src/interpolate/interpolate.hpp"

namespace ip = korvelan::interpolate;
using namespace std::chrono;

namespace {

// Pairs a template with its expected output for the table-driven test.
struct Case {
  const char* input;
  const char* expected;
};

// Lookups are case-sensitive, so "{{Host}}" and "{{$UUID}}" stay verbatim, as do unknown names and
// unclosed or stray braces. A map entry outranks the dynamic value of the same name ("$uuid" gives
// "fixed"). Substituted text is not expanded again ("{{v}}" gives "{{host}}"). A blank name looks
// up the "" key.
TEST(Interpolate, SubstitutionTable) {
  const ip::VariableMap vars{{"host", "example"}, {"a", "A"}, {"", "EMPTY"}, {"$uuid", "fixed"},
                             {"v", "{{host}}"}, {"blank", ""}, {"x y", "XY"}};
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"{{ host }}", "example"},
      {"{{host}}:{{host}}", "example:example"},
      {"{{Host}}", "{{Host}}"},
      {"{{$UUID}}", "{{$UUID}}"},
      {"{{$uuid}}", "fixed"},
      {"{{unknown}}", "{{unknown}}"},
      {"{{ unknown }}", "{{ unknown }}"},
      {"{{}}", "EMPTY"},
      {"{{   }}", "EMPTY"},
      {"{{a", "{{a"},
      {"{{a}} {{b", "A {{b"},
      {"{{a {{b}}", "{{a {{b}}"},
      {"{{{x}}}", "{{{x}}}"},
      {"{{{a}}}", "{{{a}}}"},
      {"}} a }}", "}} a }}"},
      {"{{v}}", "{{host}}"},
      {"[{{blank}}]", "[]"},
      {"{{\t\n a \u00a0}}", "A"},
      {"{{ x y }}", "XY"},
      {"{{a}}{{a}}}}", "AA}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(ip::interpolate_str(c.input, vars), c.expected) << c.input;
}

// The table the web UI's own module is held to as well (tests/peers/ui_interpolate.test.mjs).
TEST(Interpolate, SharedCaseTable) {
  // KORVELAN_FIXTURES is a path macro. json::at throws if "variables" or "cases" is absent, which
  // fails the test.
  std::ifstream in(std::string(KORVELAN_FIXTURES) + "/interpolate/cases.json");
  ASSERT_TRUE(in) << "missing interpolate fixture";
  const auto table = nlohmann::json::parse(in);
  ip::VariableMap vars;
  for (const auto& [k, v] : table.at("variables").items()) vars.emplace(k, v.get<std::string>());
  ASSERT_FALSE(table.at("cases").empty());
  for (const auto& c : table.at("cases")) {
    const auto input = c.at("input").get<std::string>();
    EXPECT_EQ(ip::interpolate_str(input, vars), c.at("expected").get<std::string>()) << input;
  }
}

// The opener is the first "{{" and the closer is the first "}}" after it. So "{{{x}}}" reads the
// name "{x" and leaves one "}" behind. The main table has no such key, so that same input stays
// unchanged there.
TEST(Interpolate, InnerBraceOpensAtFirstPair) {
  const ip::VariableMap vars{{"{x", "B"}};
  EXPECT_EQ(ip::interpolate_str("{{{x}}}", vars), "B}");
}

TEST(Interpolate, DynamicValuesHaveTheirFormats) {
  const ip::VariableMap none;
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  // Each placeholder draws its own UUID, and $guid is another name for it. The result is 36 + 1 +
  // 36 = 73 characters, and both halves must show the version 4 and variant digits.
  const std::string two = ip::interpolate_str("{{$uuid}}-{{ $guid }}", none);
  ASSERT_EQ(two.size(), 73u);
  EXPECT_TRUE(std::regex_match(two.substr(0, 36), uuid));
  EXPECT_TRUE(std::regex_match(two.substr(37), uuid));
  EXPECT_NE(two.substr(0, 36), two.substr(37));

  const std::string iso = ip::interpolate_str("{{$isoTimestamp}}", none);
  EXPECT_TRUE(std::regex_match(iso, std::regex(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$)"))) << iso;

  // Seconds are taken before and after, bracketing the timestamp so the check cannot race the
  // clock.
  const auto before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  const long long ts = std::stoll(ip::interpolate_str("{{$timestamp}}", none));
  const auto after = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);

  for (const char* name : {"{{$randomString}}", "{{$randomAlphaNumeric}}"}) {
    const std::string s = ip::interpolate_str(name, none);
    EXPECT_TRUE(std::regex_match(s, std::regex("^[A-Za-z0-9]{16}$"))) << s;
  }
  const std::string n = ip::interpolate_str("{{$randomInt}}", none);
  // Expected range is 0..999999 with no leading zeros.
  EXPECT_TRUE(std::regex_match(n, std::regex("^(0|[1-9][0-9]{0,5})$"))) << n;
}

// 20000 draws must all stay at or below 999999 and reach both ends of the range. The first 2000
// alphanumeric strings, 32000 characters in all, must cover all 62 letters and digits.
TEST(Interpolate, RandomDrawsStayInRangeAndCoverTheAlphabet) {
  std::set<char> seen;
  std::uint32_t max = 0, min = 1000000;
  for (int i = 0; i < 20000; ++i) {
    const auto v = ip::random_int();
    ASSERT_LE(v, 999999u);
    max = std::max(max, v);
    min = std::min(min, v);
    if (i < 2000)
      for (char c : ip::random_alphanumeric()) seen.insert(c);
  }
  EXPECT_GT(max, 900000u);
  EXPECT_LT(min, 100000u);
  EXPECT_EQ(seen.size(), 62u);
}

TEST(Interpolate, TimestampRendering) {
  const auto t = sys_days{year{2024} / 3 / 5} + hours{7} + minutes{8} + seconds{9} + milliseconds{12} + microseconds{999};
  // Sub-millisecond parts are truncated: 12 ms 999 µs prints ".012". 2024-03-05T07:08:09Z is
  // 1709596800 + 25689 = 1709622489 seconds.
  EXPECT_EQ(ip::iso_timestamp(t), "2024-03-05T07:08:09.012Z");
  EXPECT_EQ(ip::unix_timestamp(t), "1709622489");
  EXPECT_EQ(ip::iso_timestamp(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
  const auto before_epoch = system_clock::time_point{} - milliseconds{1};
  // One millisecond before the epoch, the Unix form clamps to "0" while the ISO form floors to
  // 1969-12-31T23:59:59.999.
  EXPECT_EQ(ip::unix_timestamp(before_epoch), "0");
  EXPECT_EQ(ip::iso_timestamp(before_epoch), "1969-12-31T23:59:59.999Z");
}

}  // namespace
