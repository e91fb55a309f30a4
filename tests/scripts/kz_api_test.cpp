// The script API as scripts see it: every case runs through the real engine.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "scripts/support.hpp"

namespace korvelan::scripts {
namespace {

using testing::response;
using testing::run;

// One script statement and the error text that kz.test should record for it when run as a test
// body.
struct MatcherCase {
  const char* statement;
  std::optional<std::string> error;  // nullopt: the test passes
};

// Each matcher's pass and its failure message, run as one test apiece in one script.
const std::vector<MatcherCase> kMatcherCases = {
    {"kz.expect(1).toBe(1)", std::nullopt},
    {"kz.expect(1).toBe(2)", "Error: Expected 2, got 1"},
    {"kz.expect('a').toBe('b')", "Error: Expected \"b\", got \"a\""},
    {"kz.expect(NaN).toBe(NaN)", "Error: Expected null, got null"},
    {"kz.expect(undefined).toBe(null)", "Error: Expected null, got undefined"},
    {"kz.expect({a: 1, b: [1, 2]}).toEqual({b: [1, 2], a: 1})", std::nullopt},
    {"kz.expect(new Date(1)).toEqual(new Date(2))", std::nullopt},
    {"kz.expect([1]).toEqual({0: 1})", "Error: Expected {\"0\":1}, got [1]"},
    {"kz.expect(NaN).toEqual(NaN)", "Error: Expected null, got null"},
    {"kz.expect({a: 1}).toEqual({a: 2})", "Error: Expected {\"a\":2}, got {\"a\":1}"},
    {"kz.expect({a: undefined}).toEqual({b: undefined})", "Error: Expected {}, got {}"},
    {"kz.expect(() => 1).toEqual(() => 1)", "Error: Expected undefined, got undefined"},
    {"kz.expect(2).toBeGreaterThan(1)", std::nullopt},
    {"kz.expect(1).toBeGreaterThan(1)", "Error: Expected 1 > 1"},
    {"kz.expect(undefined).toBeGreaterThan(0)", std::nullopt},
    {"kz.expect(1).toBeGreaterThanOrEqual(1)", std::nullopt},
    {"kz.expect(0).toBeGreaterThanOrEqual(1)", "Error: Expected 0 >= 1"},
    {"kz.expect(1).toBeLessThan(2)", std::nullopt},
    {"kz.expect(2).toBeLessThan(2)", "Error: Expected 2 < 2"},
    {"kz.expect(NaN).toBeLessThan(0)", std::nullopt},
    {"kz.expect(2).toBeLessThanOrEqual(2)", std::nullopt},
    {"kz.expect([3]).toBeLessThanOrEqual(2)", "Error: Expected 3 <= 2"},
    {"kz.expect([1, 2]).toContain(2)", std::nullopt},
    {"kz.expect([1, 2]).toContain('1')", "Error: Expected array to contain \"1\""},
    {"kz.expect('hello').toContain('ell')", std::nullopt},
    {"kz.expect(12345).toContain(234)", std::nullopt},
    {"kz.expect('hello').toContain('x')", "Error: Expected \"hello\" to contain \"x\""},
    {"kz.expect('abc').toMatch(/b/)", std::nullopt},
    {"kz.expect('a.c').toMatch('a.c')", std::nullopt},
    {"kz.expect('abc').toMatch(/x/gi)", "Error: Expected \"abc\" to match /x/gi"},
    {"kz.expect(5).toMatch('^b')", "Error: Expected \"5\" to match /^b/"},
    {"kz.expect(0).toBeDefined()", std::nullopt},
    {"kz.expect(null).toBeDefined()", "Error: Expected defined value, got null"},
    {"kz.expect(undefined).toBeDefined()", "Error: Expected defined value, got undefined"},
    {"kz.expect(undefined).toBeUndefined()", std::nullopt},
    {"kz.expect(null).toBeUndefined()", "Error: Expected undefined, got null"},
    {"kz.expect({a: 1}).toBeUndefined()", "Error: Expected undefined, got {\"a\":1}"},
    {"kz.expect(null).toBeNull()", std::nullopt},
    {"kz.expect(undefined).toBeNull()", std::nullopt},
    {"kz.expect(0).toBeNull()", "Error: Expected null, got 0"},
    {"kz.expect(1).not.toBe(2)", std::nullopt},
    {"kz.expect(1).not.toBe(1)", "Error: Expected value NOT to be 1"},
    {"kz.expect({a: 1}).not.toEqual({a: 2})", std::nullopt},
    {"kz.expect([1]).not.toEqual([1])", "Error: Expected value NOT to equal [1]"},
    {"kz.expect('abc').not.toContain('x')", std::nullopt},
    {"kz.expect([12]).not.toContain(1)", "Error: Expected \"12\" NOT to contain \"1\""},
    {"kz.expect(undefined).not.toBeDefined()", std::nullopt},
    {"kz.expect(0).not.toBeDefined()", "Error: Expected null/undefined, got 0"},
    // What kz.test records for other thrown values and for functions that do not fail at once.
    {"throw 'plain'", "plain"},
    {"throw new TypeError('t')", "TypeError: t"},
    {"return (async () => { await 0; throw new Error('later'); })()", std::nullopt},
    {"kz.expect(1).not.toBeNull()", "TypeError: kz.expect(...).not.toBeNull is not a function"},
};

// All cases run as one script. Each case becomes a kz.test named by its index, so the results come
// back in table order and can be matched to their case by name. The table shows how messages
// render values: NaN is written as null, and keys whose value is undefined are left out. It also
// shows that a function whose promise rejects later still passes, and that a not-matcher missing
// from the not object fails with a TypeError.
TEST(KzApi, MatchersPassAndFailWithTheirMessages) {
  std::string script;
  for (std::size_t i = 0; i < kMatcherCases.size(); ++i)
    script += "kz.test('" + std::to_string(i) + "', () => { " + kMatcherCases[i].statement + " });\n";
  auto out = run(script);
  // A matcher failure inside kz.test is recorded as that test's result and does not end the run.
  ASSERT_FALSE(out.error) << *out.error;
  ASSERT_EQ(out.test_results.size(), kMatcherCases.size());
  for (std::size_t i = 0; i < kMatcherCases.size(); ++i) {
    const auto& t = out.test_results[i];
    SCOPED_TRACE(kMatcherCases[i].statement);
    EXPECT_EQ(t.name, std::to_string(i));
    EXPECT_EQ(t.passed, !kMatcherCases[i].error.has_value());
    EXPECT_EQ(t.error, kMatcherCases[i].error);
  }
}

// A failing expect at the top level aborts the whole run. The error starts with the matcher's
// message and carries an eval_script location. The env change and the test recorded before the
// failure are both thrown away.
TEST(KzApi, FailingMatcherOutsideATestEndsTheRun) {
  auto out = run("kz.env.set('a', 1);\nkz.test('kept?', () => {});\nkz.expect(1).toBe(2);");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->rfind("Error: Expected 2, got 1\n", 0), 0u) << *out.error;
  EXPECT_NE(out.error->find("eval_script:170"), std::string::npos) << *out.error;
  EXPECT_TRUE(out.env_changes.empty());
  EXPECT_TRUE(out.test_results.empty());
}

TEST(KzApi, SameNamedTestsAreAllRecordedInOrder) {
  // Tests that share a name are kept apart in order. A thrown 1 is recorded as the text "1", and
  // the numeric name 7 becomes the text "7".
  auto out = run("kz.test('t', () => {}); kz.test('t', () => { throw 1; }); kz.test(7, () => {});");
  ASSERT_EQ(out.test_results.size(), 3u);
  EXPECT_TRUE(out.test_results[0].passed);
  EXPECT_EQ(out.test_results[1].error, "1");
  EXPECT_EQ(out.test_results[2].name, "7");
}

TEST(KzApi, EnvSetWinsOverInputAndIsText) {
  ScriptInput in;
  in.variables = {{"a", "input"}, {"b", "input"}};
  // Values set by the script are turned into text. The last set of a key wins, so u ends as "2". A
  // number key becomes "5", and __proto__ is stored as an ordinary own key. get reads the script's
  // own value for a ('' rather than "input"), falls back to the input for b, and gives null for a
  // key nobody set.
  auto out = run(
      "kz.env.set('a', '');\n"
      "kz.env.set('u', undefined); kz.env.set('u', 2);\n"
      "kz.env.set(5, true);\n"
      "kz.env.set('__proto__', 'own');\n"
      "kz.env.set('seen', [kz.env.get('a'), kz.env.get('b'), kz.env.get('missing') === null].join('|'));",
      in);
  ASSERT_FALSE(out.error) << *out.error;
  // Only keys the script set appear here. b came only from the input, so it is absent.
  VariableMap expected = {
      {"a", ""}, {"u", "2"}, {"5", "true"}, {"__proto__", "own"}, {"seen", "|input|true"}};
  EXPECT_EQ(out.env_changes, expected);
}

TEST(KzApi, UndefinedBecomesTheTextUndefined) {
  // undefined is stored as the text "undefined", not dropped.
  auto out = run("kz.env.set('x', undefined);");
  EXPECT_EQ(out.env_changes, (VariableMap{{"x", "undefined"}}));
}

TEST(KzApi, CookieChangesAndTheRunJar) {
  ScriptInput in;
  in.cookies = {{"s", "1"}};
  // Cookie defaults follow from the expected changes below: a domain that is missing, 0 or empty
  // becomes "", and a path that is missing or empty becomes "/". A delete is recorded with an
  // empty value and del set. jar() returns a copy, so j.extra never reaches the later jar.
  auto out = run(
      "kz.cookies.set('a', '1');\n"
      "kz.cookies.set('b', 2, 'example.com', '');\n"
      "kz.cookies.set('c', 3, 0, '/p');\n"
      "kz.cookies.delete('a');\n"
      "kz.cookies.delete('s', 'x.org');\n"
      "const j = kz.cookies.jar(); j.extra = 'no';\n"
      "kz.env.set('a', String(kz.cookies.get('a')));\n"
      "kz.env.set('b', kz.cookies.get('b'));\n"
      "kz.env.set('all', JSON.stringify(kz.cookies.all()));\n"
      "kz.env.set('jar', JSON.stringify(kz.cookies.jar()));",
      in);
  ASSERT_FALSE(out.error) << *out.error;
  ASSERT_EQ(out.cookie_changes.size(), 5u);
  auto expect_change = [&](std::size_t i, const char* name, const char* value, const char* domain,
                           const char* path, bool del) {
    SCOPED_TRACE(i);
    const auto& c = out.cookie_changes[i];
    EXPECT_EQ(c.name, name);
    EXPECT_EQ(c.value, value);
    EXPECT_EQ(c.domain, domain);
    EXPECT_EQ(c.path, path);
    EXPECT_EQ(c.del, del);
  };
  expect_change(0, "a", "1", "", "/", false);
  expect_change(1, "b", "2", "example.com", "/", false);
  expect_change(2, "c", "3", "", "/p", false);
  expect_change(3, "a", "", "", "/", true);
  expect_change(4, "s", "", "x.org", "/", true);
  // a was set and then deleted, so get returns null and String turns it into "null".
  EXPECT_EQ(out.env_changes.at("a"), "null");
  EXPECT_EQ(out.env_changes.at("b"), "2");
  // s came from the input and was deleted with the domain x.org, yet it is gone from all() too.
  // all() and jar() show the same pairs.
  EXPECT_EQ(out.env_changes.at("all"), R"({"b":"2","c":"3"})");
  EXPECT_EQ(out.env_changes.at("jar"), R"({"b":"2","c":"3"})");
}

TEST(KzApi, ResponseCookiesFromSetCookieLines) {
  ScriptInput in;
  // The header is split into lines. Each line yields a name and a value taken before the first
  // ';'. Names and values are trimmed, so " b = 2 " becomes b:2. A line with an empty name or with
  // no '=' is skipped. A value keeps any later '=', so c=x=y gives c "x=y". When a name appears
  // twice, the later line wins, so b ends as 3.
  in.response = response("", {{"set-cookie", "a=1; Path=/\n  b = 2  \n=skip\nnoequals\nc=x=y; HttpOnly\nb=3"}});
  auto out = run("kz.env.set('c', JSON.stringify(kz.response.cookies));", in);
  ASSERT_FALSE(out.error) << *out.error;
  EXPECT_EQ(out.env_changes.at("c"), R"({"a":"1","b":"3","c":"x=y"})");

  in.response = response("", {{"Set-Cookie", "a=1"}});  // only the lower-case name counts
  out = run("kz.env.set('c', JSON.stringify(kz.response.cookies));", in);
  EXPECT_EQ(out.env_changes.at("c"), "{}");
}

TEST(KzApi, ResponseMembersAndJson) {
  ScriptInput in;
  in.response = response(R"({"id": 7})", {{"content-type", "application/json"}});
  auto out = run(
      "const r = kz.response;\n"
      "kz.env.set('v', [r.status, r.statusText, r.status_text, r.duration_ms, r.streamData, r.headers['content-type']].join('|'));\n"
      "r.body = 'changed';\n"
      "kz.env.set('id', kz.response.json().id);",
      in);
  ASSERT_FALSE(out.error) << *out.error;
  // The 200, OK and 12 are what response() fills in when given only a body and headers. streamData
  // joins as empty, and statusText and status_text both read OK.
  EXPECT_EQ(out.env_changes.at("v"), "200|OK|OK|12||application/json");
  // json() still parses the original body after r.body was reassigned.
  EXPECT_EQ(out.env_changes.at("id"), "7");

  in.response = response("not json");
  out = run("kz.test('j', () => kz.response.json());", in);
  ASSERT_EQ(out.test_results.size(), 1u);
  EXPECT_EQ(out.test_results[0].error, "Error: Response body is not valid JSON");

  // Without a response or a request in the input, both kz.response and kz.request are null.
  out = run("kz.env.set('r', String(kz.response) + String(kz.request));");
  EXPECT_EQ(out.env_changes.at("r"), "nullnull");
}

TEST(KzApi, RequestUrlAndHeadersComeBack) {
  ScriptInput in;
  in.request = RequestCtx{"GET", "https://a.test/x", {{"accept", "*/*"}, {"x-one", "1"}}, std::nullopt};
  // Only the URL and headers are handed back and checked. The method edit does not appear in these
  // fields, and a request with no body shows it as null.
  auto out = run("kz.request.headers['x-two'] = '2'; kz.request.method = 'POST'; kz.env.set('body', String(kz.request.body));", in);
  ASSERT_FALSE(out.error) << *out.error;
  EXPECT_EQ(out.request_url, "https://a.test/x");
  StringMap headers = {{"accept", "*/*"}, {"x-one", "1"}, {"x-two", "2"}};
  EXPECT_EQ(out.request_headers, headers);
  EXPECT_EQ(out.env_changes.at("body"), "null");

  // Reassigning the url or the whole headers object is picked up in full, so the header map
  // becomes just h:v.
  out = run("kz.request.url = 'https://b.test/'; kz.request.headers = {h: 'v'};", in);
  EXPECT_EQ(out.request_url, "https://b.test/");
  EXPECT_EQ(out.request_headers, (StringMap{{"h", "v"}}));

  // Replacing kz.request itself does not change what comes back.
  out = run("kz.request = {url: 'x', headers: {}};", in);
  EXPECT_EQ(out.request_url, "https://a.test/x");

  // A url or header that is no longer text refuses the whole result.
  for (const char* script : {"kz.request.url = 5; kz.env.set('a', 1);", "kz.request.headers.accept = 1;"}) {
    out = run(script, in);
    ASSERT_TRUE(out.error) << script;
    EXPECT_EQ(out.error->rfind("Failed to parse script result: invalid type: integer `", 0), 0u) << *out.error;
    EXPECT_TRUE(out.env_changes.empty());
    EXPECT_FALSE(out.request_url);
  }
}

TEST(KzApi, StrictModeAndConstants) {
  // Scripts run in strict mode: this is undefined, assigning to an undeclared name throws, and kz
  // is a constant, so both tests fail.
  auto out = run(
      "kz.env.set('this', String(this));\n"
      "kz.test('undeclared', () => { undeclaredName = 1; });\n"
      "kz.test('const kz', () => { kz = 1; });\n"
      "kz.env.set('not', Object.keys(kz.expect(1).not).join());");
  ASSERT_FALSE(out.error) << *out.error;
  EXPECT_EQ(out.env_changes.at("this"), "undefined");
  // The not object offers only these four matchers.
  EXPECT_EQ(out.env_changes.at("not"), "toBe,toEqual,toContain,toBeDefined");
  ASSERT_EQ(out.test_results.size(), 2u);
  EXPECT_FALSE(out.test_results[0].passed);
  EXPECT_FALSE(out.test_results[1].passed);

  out = run("const kz = 1;");  // redeclaring a prelude name refuses the whole source
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->rfind("Error: redeclaration of const kz\n", 0), 0u) << *out.error;
}

}  // namespace
}  // namespace korvelan::scripts
