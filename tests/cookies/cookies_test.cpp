// The workspace cookie jar on a real database file: store rules, the selection for a request URL,
// Set-Cookie parsing, the run jar of collection runs, and the log form of URLs.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "commands/cookies/cookies.hpp"
#include "core/src/cookies/rules.hpp"
#include "core/src/cookies/run_jar.hpp"
#include "db/schema.hpp"
#include "services/cookies.hpp"
#include "services/url_credentials.hpp"
#include "support/files.hpp"

namespace ck = korvelan::commands::cookies;
namespace svc = korvelan::services;
using ck::CookieInput;
using Json = nlohmann::ordered_json;

namespace {

// Fixture for the tests that need a database: each test gets its own directory holding a fresh
// database file with the schema applied, shared through a DbMutex so every query runs under its
// lock.
class Jar : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = korvelan::test_support::per_test_dir("korvelan-cookies-");
    // Removing first means a directory that already exists cannot bring an old database into this
    // test.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto conn = korvelan::db::open_database(dir_ / "korvelan.db");
    ASSERT_TRUE(conn) << conn.error();
    // The schema must exist before the connection is handed to the mutex, because every helper
    // below reads or writes the cookies table.
    ASSERT_TRUE(korvelan::db::init_schema(*conn));
    db_ = std::make_unique<ck::DbMutex>(std::move(*conn));
  }
  void TearDown() override {
    // The DbMutex, and the connection moved into it, is dropped before the directory holding the
    // database file is removed.
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  korvelan::db::Connection& conn() { return **db_->lock(); }
  // Runs a one-value query under the lock and returns the first column of its row; -1 stands for a
  // query that produced no value.
  std::int64_t one(const std::string& sql) {
    auto guard = db_->lock();
    return (*guard)
        ->query_row<std::int64_t>(sql, {}, [](const korvelan::db::Row& r) { return r.get<std::int64_t>(0); })
        .value_or(-1);
  }
  // Stores a cookie whose value is always "v", with http_only false, no SameSite and host_only
  // left unset; ws defaults to workspace 1. The ASSERT returns only from this helper, not from the
  // calling test.
  void put(std::string domain, std::string path, std::string name, std::optional<std::int64_t> expires = {},
           bool secure = false, std::int64_t ws = 1) {
    CookieInput c{.workspace_id = ws, .domain = std::move(domain), .path = std::move(path), .name = std::move(name),
                  .value = "v", .expires = expires, .secure = secure, .http_only = false, .same_site = {},
                  .host_only = {}};
    ASSERT_TRUE(ck::upsert_cookie(*db_, c));
  }
  // Reduces rows to their names, sorted so tests can compare against a sorted expectation.
  std::vector<std::string> names(const std::vector<ck::CookieRecord>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.name);
    std::sort(out.begin(), out.end());  // the query fixes no order
    return out;
  }
  std::filesystem::path dir_;
  std::unique_ptr<ck::DbMutex> db_;
};

}  // namespace

TEST_F(Jar, UpsertListDeleteAndClear) {
  CookieInput a{.workspace_id = 1, .domain = "example.com", .path = "/", .name = "sid", .value = "one",
                .expires = 100, .secure = false, .http_only = true, .same_site = "Lax", .host_only = {}};
  ASSERT_TRUE(ck::upsert_cookie(*db_, a));
  { auto g = db_->lock(); (*g)->execute("UPDATE cookies SET created_at = 5, updated_at = 5"); }
  a.value = "two";
  a.expires.reset();
  a.secure = true;
  a.same_site.reset();
  // The same workspace, domain, path and name make this an update of row 1, not a new row: value,
  // expiry, Secure and SameSite are replaced, and http_only stays true.
  ASSERT_TRUE(ck::upsert_cookie(*db_, a));
  auto rows = ck::list_cookies(*db_, 1).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(ck::to_json(rows[0]).dump(),
            R"({"id":1,"workspace_id":1,"domain":"example.com","path":"/","name":"sid","value":"two","expires":null,)"
            R"("secure":true,"http_only":true,"same_site":null})");
  EXPECT_EQ(one("SELECT created_at FROM cookies WHERE id = 1"), 5);
  EXPECT_GT(one("SELECT updated_at FROM cookies WHERE id = 1"), 5);

  // Another path or domain is another cookie; nothing is normalised; expired ones are listed.
  put("example.com", "/app", "sid");
  // An expiry of 1 is long past, yet the row is still listed below.
  put(".Example.com", "/", "sid", 1);
  put("b.org", "/", "a");
  put("", "/", "z");
  // Same domain, path and name as the first cookie, but in workspace 2, so it is a separate row
  // that never shows up in workspace 1's list.
  put("example.com", "/", "sid", {}, false, 2);
  std::vector<std::string> order;
  const auto listed = ck::list_cookies(*db_, 1).value();
  for (const auto& r : listed) order.push_back(r.domain + r.path + r.name);
  // The list is ordered by domain and then path, by byte value: "" before ".Example.com" before
  // "b.org" before "example.com", and "/" before "/app".
  EXPECT_EQ(order, (std::vector<std::string>{"/z", ".Example.com/sid", "b.org/a", "example.com/sid", "example.com/appsid"}));

  // Deleting by name takes every path for that name in workspace 1, both "/" and "/app", which
  // leaves one example.com row: workspace 2's.
  ASSERT_TRUE(ck::delete_cookie_by_name(*db_, 1, "example.com", "sid"));
  EXPECT_EQ(one("SELECT COUNT(*) FROM cookies WHERE domain = 'example.com'"), 1);  // workspace 2 keeps its own
  // An empty domain clears only the row stored with an empty domain, taking workspace 1 from three
  // rows to two.
  ASSERT_TRUE(ck::clear_cookies(*db_, 1, std::string("")));
  EXPECT_EQ(one("SELECT COUNT(*) FROM cookies WHERE workspace_id = 1"), 2);
  // Deleting an id that has no row still reports success.
  ASSERT_TRUE(ck::delete_cookie(*db_, 999));
  // No domain clears every cookie in workspace 1; only workspace 2's row survives.
  ASSERT_TRUE(ck::clear_cookies(*db_, 1, std::nullopt));
  EXPECT_EQ(one("SELECT COUNT(*) FROM cookies"), 1);
}

// Object input uses camelCase keys and ignores unknown keys; missing expires and sameSite decode
// to nullopt. Array input is positional: workspace, domain, path, name, value, expires, secure,
// httpOnly, sameSite.
TEST_F(Jar, InputDecodesFromObjectOrNineValueArray) {
  auto obj = ck::decode_cookie_input(Json::parse(
      R"({"workspaceId":3,"domain":"d","path":"/","name":"n","value":"v","secure":false,"httpOnly":true,"extra":1})"));
  ASSERT_TRUE(obj) << obj.error();
  EXPECT_EQ(*obj, (CookieInput{.workspace_id = 3, .domain = "d", .path = "/", .name = "n", .value = "v",
                               .expires = std::nullopt, .secure = false, .http_only = true, .same_site = std::nullopt,
                               .host_only = {}}));
  auto arr = ck::decode_cookie_input(Json::parse(R"([3,"d","/","n","v",9,true,false,"Strict"])"));
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(*arr, (CookieInput{.workspace_id = 3, .domain = "d", .path = "/", .name = "n", .value = "v",
                               .expires = 9, .secure = true, .http_only = false, .same_site = "Strict",
                               .host_only = {}}));
  EXPECT_EQ(ck::decode_cookie_input(Json::parse(R"({"workspaceId":3,"domain":"d","path":"/","name":"n","value":"v","secure":false})"))
                .error(),
            "missing field `httpOnly`");
  // Eight values are one short, so the array form is refused with the length in the message.
  EXPECT_NE(ck::decode_cookie_input(Json::parse(R"([3,"d","/","n","v",9,true,false])")).error().find("invalid length 8"),
            std::string::npos);
  // A fractional workspace id is refused, not truncated.
  EXPECT_EQ(ck::decode_cookie_input(
                Json::parse(R"({"workspaceId":1.5,"domain":"d","path":"/","name":"n","value":"v","secure":false,"httpOnly":true})"))
                .error(),
            "invalid type: floating point `1.5`, expected i64");
}

// Reads the workspace jar for one URL at a fixed time. Cookies from put leave host_only unset and,
// as the cases show, still reach subdomains. The caps cookie ("Example.com") is never sent because
// hosts are lowercased but stored domains are not.
TEST_F(Jar, SelectionForARequestUrl) {
  const std::int64_t now = 1'700'000'000;
  put("example.com", "/", "root");
  put("example.com", "/api", "api");
  put("example.com", "/api/", "apislash");
  put("api.example.com", "/", "sub");
  put("Example.com", "/", "caps");
  put("example.com", "/", "secure", {}, true);
  // Expiring exactly at now counts as expired, so expired_now is never sent. Only later, which
  // expires one second after now, stays.
  put("example.com", "/", "expired_now", now);
  put("example.com", "/", "expired", now - 1);
  put("example.com", "/", "later", now + 1);
  put("[::1]", "/", "v6");
  put("127.0.0.1", "/", "v4");
  put("example.com", "/", "otherws", {}, false, 2);
  struct Case {
    std::string url;
    std::vector<std::string> sent;
  };
  const std::vector<std::string> base = {"root", "later"};
  // Builds an expected list of root, the given names and later; the order does not matter because
  // both sides are sorted before comparing.
  auto plus = [&](std::vector<std::string> more) {
    std::vector<std::string> v = {"root"};
    v.insert(v.end(), more.begin(), more.end());
    v.push_back("later");
    return v;
  };
  const Case cases[] = {
      {"http://example.com/", base},
      {"http://badexample.com/", {}},
      {"http://api.example.com/x", {"root", "sub", "later"}},
      {"http://example.com/api", plus({"api"})},
      {"http://example.com/api/users", {"root", "api", "apislash", "later"}},
      {"http://example.com/apiv2", base},
      {"https://example.com/", {"root", "secure", "later"}},
      {"HTTPS://EXAMPLE.com/", {"root", "secure", "later"}},  // one parse: the scheme is https
      {"http://Example.COM:8443/api?x=1", plus({"api"})},
      {"http://example.com?x=/api", base},  // the query is no path
      {"http://user@evil.com@example.com/", base},
      {"http://example.com@evil.com/", {}},  // user information is never the host
      {"http://[::1]:8080/", {"v6"}},
      {"http://127.0.0.1/", {"v4"}},
      {"http://0x7f.0.0.1/", {"v4"}},
      {"example.com/a", {}},
      {"not a url", {}},
  };
  for (const auto& c : cases) {
    auto g = db_->lock();
    auto want = c.sent;
    std::sort(want.begin(), want.end());
    // The lock is held for each select, and the wanted names are sorted to match names().
    EXPECT_EQ(names(svc::select_jar_cookies(**g, 1, c.url, now)), want) << c.url;
  }
  // Two cookies of one name both match: both are sent.
  put("example.com", "/app", "root");
  auto g = db_->lock();
  std::vector<std::string> paths;
  for (const auto& r : svc::select_jar_cookies(**g, 1, "http://example.com/app/x", now))
    if (r.name == "root") paths.push_back(r.path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/", "/app"}));
}

// Parses one Set-Cookie header against the URL it came from, for workspace 7 at time now. It
// returns nullopt when the cookie is refused.
TEST(SetCookie, AttributesDefaultsAndRefusals) {
  const std::int64_t now = 1'000'000;
  struct Case {
    std::string header;
    std::string url;
    std::optional<CookieInput> want;
  };
  // Builds the expected cookie positionally; the last field is host_only, true because the header
  // has no Domain attribute.
  auto c = [](std::string domain, std::string path, std::string name, std::string value, std::optional<std::int64_t> exp = {},
              bool secure = false, bool http_only = false, std::optional<std::string> ss = {}) {
    return std::optional<CookieInput>(CookieInput{7, std::move(domain), std::move(path), std::move(name), std::move(value), exp,
                                                  secure, http_only, std::move(ss), true});
  };
  // The same cookie set with a Domain attribute: not host-only.
  auto with_domain = [](std::optional<CookieInput> in) {
    in->host_only = false;
    return in;
  };
  const std::string https = "https://api.example.com:8443/x";
  // Domain is lowercased with its leading dots cut, and SameSite is normalised: an unknown or
  // empty value becomes Lax, and a later bare SameSite clears it. Max-Age counts from now: -5
  // gives now - 5, a huge value stops at INT64_MAX, and text is ignored. Max-Age wins over an
  // Expires set before it, but an unreadable Expires after it leaves no expiry. Names over 256
  // bytes and values over 8192 bytes are refused.
  const Case cases[] = {
      {"sid=abc; Path=/app; Domain=.Example.com; Secure; HttpOnly; SameSite=strict", "https://www.example.com/",
       with_domain(c("example.com", "/app", "sid", "abc", {}, true, true, "Strict"))},
      {"a=b", https, c("api.example.com", "/", "a", "b")},
      {" a = b c ; ", https, c("api.example.com", "/", "a", "b c")},
      {"a=b; SameSite=Lax", https, c("api.example.com", "/", "a", "b", {}, false, false, "Lax")},
      {"a=b; SameSite=bogus", https, c("api.example.com", "/", "a", "b", {}, false, false, "Lax")},
      {"a=b; SameSite=", https, c("api.example.com", "/", "a", "b", {}, false, false, "Lax")},
      {"a=b; SameSite=NONE", https, c("api.example.com", "/", "a", "b", {}, false, false, "None")},
      {"a=b; SameSite=None; SameSite", https, c("api.example.com", "/", "a", "b")},
      {"a=b; Max-Age=60", https, c("api.example.com", "/", "a", "b", now + 60)},
      {"a=b; Max-Age=0", https, c("api.example.com", "/", "a", "b", now)},
      {"a=b; Max-Age=-5", https, c("api.example.com", "/", "a", "b", now - 5)},
      {"a=b; Max-Age=abc", https, c("api.example.com", "/", "a", "b")},
      {"a=b; Max-Age=9223372036854775807", https, c("api.example.com", "/", "a", "b", INT64_MAX)},
      {"a=b; Expires=Wed, 21 Oct 2015 07:28:00 GMT; Max-Age=10", https, c("api.example.com", "/", "a", "b", now + 10)},
      {"a=b; Max-Age=10; Expires=garbage", https, c("api.example.com", "/", "a", "b")},
      {"a=b; Expires=Wed, 21 Oct 2015 07:28:00 GMT", https, c("api.example.com", "/", "a", "b", 1445412480)},
      {"a=b; Domain=...", https, c("api.example.com", "/", "a", "b")},
      {"a=b; Path=", https, c("api.example.com", "", "a", "b")},
      {"a=b; Domain=api.example.com", "http://127.0.0.1:9/", std::nullopt},  // not the host's domain
      {"a=b; Domain=other.com", https, std::nullopt},
      {"a=b; Domain=com", https, std::nullopt},  // a public suffix
      {"a=b; Domain=co.uk", "https://shop.co.uk/", std::nullopt},
      {"a=b; Domain=127.0.0.1", "http://127.0.0.1:9/", with_domain(c("127.0.0.1", "/", "a", "b"))},
      {"a=b; Domain=0.0.1", "http://127.0.0.1:9/", std::nullopt},
      {"a=b; Secure", "http://example.com/", std::nullopt},  // Secure over plain http
      {"a=b", "http://user@example.com/", c("example.com", "/", "a", "b")},
      {"justtext", https, std::nullopt},
      {"=v", https, std::nullopt},
      {"a=b", "not a url", std::nullopt},
      {std::string(256, 'n') + "=v", https, c("api.example.com", "/", std::string(256, 'n'), "v")},
      {std::string(257, 'n') + "=v", https, std::nullopt},
      {"n=" + std::string(8192, 'v'), https, c("api.example.com", "/", "n", std::string(8192, 'v'))},
      {"n=" + std::string(8193, 'v'), https, std::nullopt},
  };
  // Each header is parsed on its own, so the cases do not affect each other.
  for (const auto& k : cases) {
    auto got = svc::parse_set_cookie(k.header, k.url, 7, now);
    EXPECT_EQ(got, k.want) << k.header.substr(0, 80) << " from " << k.url;
  }
}

// Expires text to Unix seconds. Two-digit years 69 and 15 read as 2069 and 2015. Out-of-range days
// roll over: 40 Feb 2015 is 12 Mar 2015, and day 0 of March 2016 is 29 Feb 2016. Dates before 1970
// are negative.
TEST(SetCookie, ExpiresDates) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> at;
  };
  const Case cases[] = {
      {"Wed, 21 Oct 2015 07:28:00 GMT", 1445412480},
      {"21 Oct 15 07:28:00 GMT", 1445412480},
      {"Thu, 01-Jan-70 00:00:00 GMT", std::nullopt},  // three words after the comma
      {"Thu, 01- Jan 1970 00:00:01 GMT", 1},
      {"Sat, 01 Jan 69 00:00:00 GMT", 3124224000},  // 69 -> 2069
      {"Wednesday, 21-Oct-15 07:28:00 GMT", std::nullopt},
      {"Wed Oct 21 07:28:00 2015", std::nullopt},
      {"Wed, 21 Foo 2015 07:28:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 07:28 GMT", std::nullopt},
      {"Wed, 40 Feb 2015 00:00:00 GMT", 1426118400},  // the day just adds up
      {"Wed, 0 Mar 2016 00:00:00:99 GMT", 1456704000},             // day 0 is the last of February
      {"Wed, 1 Jan 1969 00:00:00 GMT", -31536000},
      {"Wed, 1 Jan 99999999999999 00:00:00 GMT", std::nullopt},  // overflow does not parse
      {"Wed, 1 Jan 2000 99999999999999999:00:00 GMT", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(korvelan::cookies::parse_cookie_expires(c.text), c.at) << c.text;
}

// The headers are applied in order. "bad" has no "=" and is skipped; a=2 replaces a=1 and carries
// a Max-Age expiry; b is refused because other.org does not cover example.com. That leaves a at
// the default "/" and c at "/p", listed in path order.
TEST_F(Jar, ResponseCookiesAreStoredInOrderAndLaterOnesWin) {
  svc::store_response_cookies(*db_, 1, "https://example.com/a",
                             {"a=1", "bad", "a=2; Max-Age=100", "b=x; Domain=other.org", "c=3; Path=/p"});
  auto rows = ck::list_cookies(*db_, 1).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name + "=" + rows[0].value, "a=2");
  EXPECT_TRUE(rows[0].expires.has_value());
  EXPECT_EQ(rows[1].name + rows[1].path, "c/p");
}

// The run jar works on an in-memory vector and returns a map from name to value, so only one value
// per name reaches the request. With sid at both "/" and "/app", the cases show the "/app" value
// sent for /app/x and the "/" value elsewhere.
TEST(RunJar, SelectionRules) {
  using korvelan::cookies::JarCookie;
  // Session cookies that are not host-only.
  auto cookie = [](std::string name, std::string value, std::string domain, std::string path, bool secure) {
    return JarCookie{.name = std::move(name), .value = std::move(value), .domain = std::move(domain),
                     .path = std::move(path), .secure = secure, .host_only = false, .expires = {}};
  };
  const std::vector<JarCookie> jar = {
      cookie("root", "1", "example.com", "/", false),      cookie("api", "2", "example.com", "/api", false),
      cookie("sec", "3", "example.com", "/", true),        cookie("sid", "early", "example.com", "/", false),
      cookie("sid", "late", "example.com", "/app", false), cookie("caps", "4", "Example.com", "/", false),
  };
  struct Case {
    std::string url;
    std::map<std::string, std::string> sent;
  };
  const Case cases[] = {
      {"http://example.com/apiv2", {{"root", "1"}, {"sid", "early"}}},  // not on a "/" boundary
      {"https://example.com/app/x", {{"root", "1"}, {"sec", "3"}, {"sid", "late"}}},
      {"HTTPS://example.com/", {{"root", "1"}, {"sec", "3"}, {"sid", "early"}}},
      {"http://badexample.com/", {}},
      {"example.com/api", {{"root", "1"}, {"api", "2"}, {"sid", "early"}}},  // no scheme: read by splitting
  };
  for (const auto& c : cases) EXPECT_EQ(korvelan::cookies::select_request_cookies(jar, c.url), c.sent) << c.url;
  // The host is lowercased and the port dropped.
  EXPECT_EQ(korvelan::cookies::cookie_host_of_url("http://Host.Example.com:8443/a/b?x=1"), "host.example.com");
  // The path stops before the query; a URL with no path gives "/".
  EXPECT_EQ(korvelan::cookies::cookie_path_of_url("http://Host.Example.com:8443/a/b?x=1"), "/a/b");
  EXPECT_EQ(korvelan::cookies::cookie_path_of_url("http://h?x=1"), "/");
  EXPECT_EQ(korvelan::cookies::cookie_host_of_url("example.com/a"), "example.com");
}

// Makes a URL fit for logs: user information up to the last "@" before the host is removed, and
// everything from "?" on is cut. An "@" in the path or query is not user information, and text
// that is not an http URL only loses its query.
TEST(LogUrl, CredentialsAndQueryAreCut) {
  using korvelan::services::strip_url_credentials;
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:pw@host.com/p?token=1", "https://host.com/p"},
      {"https://host.com/p?q", "https://host.com/p"},
      {"https://host.com/a@b", "https://host.com/a@b"},
      {"git@github.com:org/repo.git?x", "git@github.com:org/repo.git"},
      {"https://us@er:p@ss@host.com/", "https://host.com/"},  // the last "@" ends the user information
      {"https://user:pw@host.com", "https://host.com"},
      {"https://host.com?u=a@b", "https://host.com"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_url_credentials(in), out) << in;
}

// The shared rules of both jars, one table each: domain and path rules, the two URL readings, the
// Set-Cookie split, and the one Cookie header form.
TEST(CookieRules, DomainAndPathMatching) {
  namespace rules = korvelan::cookies;
  // A host matches a domain when it is equal to it or ends with "." plus the domain. Both are
  // compared byte for byte, so a stored leading dot or capital never matches.
  const std::tuple<std::string, std::string, bool> domains[] = {
      {"example.com", "example.com", true},      {"api.example.com", "example.com", true},
      {"badexample.com", "example.com", false},  {"example.com", "Example.com", false},  // compared as stored
      {"example.com", "api.example.com", false}, {"", "", true},
      {"example.com", "", false},                {"a.example.com", ".example.com", false},
  };
  for (const auto& [host, domain, want] : domains) EXPECT_EQ(rules::domain_matches(host, domain), want) << host << " / " << domain;
  // A host-only cookie goes to its own host only.
  EXPECT_TRUE(rules::cookie_domain_matches("example.com", "example.com", true));
  EXPECT_FALSE(rules::cookie_domain_matches("sub.example.com", "example.com", true));
  EXPECT_TRUE(rules::cookie_domain_matches("sub.example.com", "example.com", false));
  // A request path matches when it equals the cookie path, or extends it and either the cookie
  // path ends in "/" or the next character is "/". So /apiv2 fails against /api and /api fails
  // against /api/.
  const std::tuple<std::string, std::string, bool> paths[] = {
      {"/api", "/api", true},        {"/api/users", "/api", true}, {"/apiv2", "/api", false},
      {"/api/users", "/api/", true}, {"/api", "/api/", false},     {"/anything", "/", true},
      {"/", "", true},               {"/x", "/y", false},          {"/API", "/api", false},
  };
  for (const auto& [request, cookie, want] : paths)
    EXPECT_EQ(rules::path_matches(request, cookie), want) << request << " vs " << cookie;
  // The default cookie path is the request path up to and including its last "/", or "/" when
  // there is no directory beyond the root.
  const std::pair<std::string, std::string> defaults[] = {
      {"/docs/guide/page", "/docs/guide/"}, {"/login", "/"}, {"/", "/"}, {"", "/"}, {"/a/", "/a/"}};
  for (const auto& [in, out] : defaults) EXPECT_EQ(rules::default_cookie_path(in), out) << in;
}

// Both readings give host, path and whether the scheme is https. The workspace reading refuses
// anything it cannot parse as a URL, while the run reading falls back to splitting the text, even
// with a bad port such as ":x".
TEST(CookieRules, TheTwoUrlReadings) {
  namespace rules = korvelan::cookies;
  using U = rules::CookieUrl;
  struct Case {
    std::string url;
    std::optional<U> workspace;
    U run;
  };
  const Case cases[] = {
      {"http://Host.Example.com:8443/a/b?x=1", U{"host.example.com", "/a/b", false}, U{"host.example.com", "/a/b", false}},
      {"HTTPS://EXAMPLE.com", U{"example.com", "/", true}, U{"example.com", "/", true}},
      {"http://user@evil.com@example.com/p", U{"example.com", "/p", false}, U{"example.com", "/p", false}},
      {"http://[::1]:8080/x", U{"[::1]", "/x", false}, U{"[::1]", "/x", false}},
      {"http://h?x=/api", U{"h", "/", false}, U{"h", "/", false}},
      // No URL: the workspace jar reads nothing, the run jar splits the text.
      {"example.com/a?q", std::nullopt, U{"example.com", "/a", false}},
      {"Https://Example.com:x/a", std::nullopt, U{"example.com", "/a", true}},
      {"", std::nullopt, U{"", "/", false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rules::cookie_url_of(c.url), c.workspace) << c.url;
    EXPECT_EQ(rules::run_cookie_url_of(c.url), c.run) << c.url;
  }
}

TEST(CookieRules, OneSetCookieSplitTwoReadings) {
  namespace rules = korvelan::cookies;
  using A = rules::CookieAttribute;
  struct Case {
    std::string text;
    std::optional<rules::SetCookie> want;
  };
  // Name and value are trimmed and the value keeps any later "="; attribute names are lowercased
  // and their values trimmed. A bare attribute has no value, while "HttpOnly=" has an empty one,
  // and empty segments are skipped. A first segment without "=", or with an empty or blank name,
  // refuses the whole header.
  const Case cases[] = {
      {"sid=abc", rules::SetCookie{"sid", "abc", {}}},
      {" a = 1=2 ;", rules::SetCookie{"a", "1=2", {}}},
      {"a=; Path = /x ;; Secure; HttpOnly=; Domain=.Ex.com",
       rules::SetCookie{"a", "", {A{"path", "/x"}, A{"secure", std::nullopt}, A{"httponly", ""}, A{"domain", ".Ex.com"}}}},
      {"a=b; SAMESITE", rules::SetCookie{"a", "b", {A{"samesite", std::nullopt}}}},
      {"justtext", std::nullopt},
      {"flag; a=b", std::nullopt},
      {"=v", std::nullopt},
      {" \t=v", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rules::parse_set_cookie_value(c.text), c.want) << c.text;
  // Leading dots are cut and the rest lowercased; only dots leave an empty domain.
  EXPECT_EQ(rules::cookie_domain_value("...Ex.COM"), "ex.com");
  EXPECT_EQ(rules::cookie_domain_value("..."), "");

  // The same split, read by each jar: an empty Domain keeps the workspace default but drops the
  // run-jar cookie; only a bare Secure counts in a run.
  const std::string url = "https://api.example.com/v1/items";
  struct Reading {
    std::string text;
    std::optional<std::pair<std::string, bool>> workspace, run;  // domain, secure
  };
  const Reading readings[] = {
      {"a=1", std::pair{"api.example.com", false}, std::pair{"api.example.com", false}},
      {"a=1; Domain=", std::pair{"api.example.com", false}, std::nullopt},
      {"a=1; Domain=...", std::pair{"api.example.com", false}, std::nullopt},
      {"a=1; Secure=yes", std::pair{"api.example.com", true}, std::pair{"api.example.com", false}},
      {"a=1; Domain=EXAMPLE.com; Secure", std::pair{"example.com", true}, std::pair{"example.com", true}},
      {"a=1; Domain=com", std::nullopt, std::nullopt},
      {"a=1; Domain=other.org", std::nullopt, std::nullopt},
  };
  const auto request = rules::run_cookie_url_of(url);
  // The run jar takes the public-suffix check as a predicate instead of calling the service
  // itself.
  auto suffix = [](std::string_view d) { return svc::is_public_suffix(d); };
  for (const auto& r : readings) {
    const auto set = rules::parse_set_cookie_value(r.text);
    ASSERT_TRUE(set) << r.text;
    // The workspace parse runs for workspace 1 at time 0, since only domain and Secure are
    // compared.
    const auto ws = svc::parse_set_cookie(r.text, url, 1, 0);
    EXPECT_EQ(ws ? std::optional(std::pair{ws->domain, ws->secure}) : std::nullopt, r.workspace) << r.text;
    // The run cookie is built from the same split and the request reading of the same URL.
    const auto run = korvelan::cookies::run_jar_cookie(*set, request, suffix);
    EXPECT_EQ(run ? std::optional(std::pair{run->domain, run->secure}) : std::nullopt, r.run) << r.text;
  }
  // Their default paths differ too: "/" in the workspace jar, the request's directory in a run.
  EXPECT_EQ(svc::parse_set_cookie("a=1", url, 1, 0)->path, "/");
  EXPECT_EQ(korvelan::cookies::run_jar_cookie(*rules::parse_set_cookie_value("a=1"), request, suffix)->path, "/v1/");
}

TEST(CookieRules, OneCookieHeaderForASendAndARun) {
  using P = korvelan::cookies::HeaderPairs;
  struct Case {
    P headers, cookies, want;
  };
  // Pairs are joined with "; " onto the first header whose name is "cookie" in any case, and later
  // ones are left alone. With no such header, a "Cookie" header is appended, and the call returns
  // how many pairs were added. With no pairs, an existing header stays as it is.
  const Case cases[] = {
      {{{"Accept", "*/*"}}, {{"b", "2"}, {"c", "3"}}, {{"Accept", "*/*"}, {"Cookie", "b=2; c=3"}}},
      {{{"COOKIE", "a=1"}, {"cookie", "z=9"}}, {{"b", "2"}}, {{"COOKIE", "a=1; b=2"}, {"cookie", "z=9"}}},
      {{{"Cookie", "a=1"}}, {}, {{"Cookie", "a=1"}}},
      {{}, {{"b", ""}}, {{"Cookie", "b="}}},
  };
  for (auto c : cases) {
    EXPECT_EQ(korvelan::cookies::add_cookie_header(c.headers, c.cookies), c.cookies.size());
    EXPECT_EQ(c.headers, c.want);
  }
}

TEST(CookieRules, CookieHeaderStaysWithin64KiB) {
  using P = korvelan::cookies::HeaderPairs;
  // Ten pairs of 10,002 bytes ("cN=" and 9,999 bytes, with "; " between them): six fit.
  P cookies;
  for (int i = 0; i < 10; ++i) cookies.emplace_back("c" + std::to_string(i), std::string(9999, 'v'));
  P headers;
  // Six pairs make 6 × 10,002 + 5 × 2 = 60,022 bytes; a seventh would need 60,022 + 2 + 10,002 =
  // 70,026, which is over 65,536.
  EXPECT_EQ(korvelan::cookies::add_cookie_header(headers, cookies), 6u);
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].second.size(), 6u * 10002 + 5 * 2);
  EXPECT_TRUE(headers[0].second.ends_with(std::string(9999, 'v')));
  // The user's own value counts, and is never cut: when it fills the header, no pair is added.
  P own{{"cookie", std::string(60000, 'u')}};
  // 60,000 + 2 + 10,002 would pass 65,536, so not even the first pair fits.
  EXPECT_EQ(korvelan::cookies::add_cookie_header(own, cookies), 0u);
  EXPECT_EQ(own, (P{{"cookie", std::string(60000, 'u')}}));
  P near{{"Cookie", std::string(65536 - 6, 'u')}};
  EXPECT_EQ(korvelan::cookies::add_cookie_header(near, {{"a", "1"}, {"b", "2"}}), 1u);
  EXPECT_EQ(near[0].second.size(), 65536u - 6 + 5);  // "; a=1"; "; b=2" would pass the bound
  // 65,531 + 5 lands exactly on 65,536, which is still allowed.
  P exact{{"Cookie", std::string(65536 - 5, 'u')}};
  EXPECT_EQ(korvelan::cookies::add_cookie_header(exact, {{"a", "1"}}), 1u);
  EXPECT_EQ(exact[0].second.size(), 65536u);
}

// ---- the rules both jars keep, one table run against each

namespace {

// One response in a table case: the URL it came from and its Set-Cookie lines, in order.
struct JarStep {
  std::string url;
  std::vector<std::string> set_cookies;
};
struct JarSend {
  // The constructor lets a case be written in braces with only a URL and names, while count and
  // lacks stay optional.
  JarSend(std::string u, std::vector<std::string> s, std::optional<std::size_t> c = {}, std::vector<std::string> l = {})
      : url(std::move(u)), sent(std::move(s)), count(c), lacks(std::move(l)) {}
  std::string url;
  std::vector<std::string> sent;  // all the names sent, or (with `count`) some of them
  std::optional<std::size_t> count;
  std::vector<std::string> lacks;
};
struct JarCase {
  std::string what;
  std::vector<JarStep> steps;  // step k happens at base + k seconds
  std::int64_t later = 0;      // the sends happen at base + steps + later
  std::vector<JarSend> sends;
};

// Makes Set-Cookie lines prefix+i "=1"+attrs for i from `from` up to, but not including, `to`.
std::vector<std::string> numbered(const std::string& prefix, int from, int to, const std::string& attrs = "") {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i) + "=1" + attrs);
  return out;
}

// The shared table for both jars: host-only versus Domain cookies, path boundaries, removal by
// Max-Age=0 or a past Expires, expiry, size limits, and the per-domain and per-jar caps.
std::vector<JarCase> jar_cases() {
  std::vector<JarCase> cases = {
      {"host-only: the exact host",
       {{"http://example.com/", {"h=1"}}},
       0,
       {{"http://example.com/x", {"h"}}, {"http://sub.example.com/", {}}, {"http://EXAMPLE.com/", {"h"}}}},
      {"host-only on a public suffix host",
       {{"http://co.uk/", {"h=1"}}},
       0,
       {{"http://co.uk/", {"h"}}, {"http://shop.co.uk/", {}}}},
      {"Domain: the domain and its subdomains",
       {{"http://www.example.com/", {"d=1; Domain=example.com"}}},
       0,
       {{"http://example.com/", {"d"}}, {"http://a.b.example.com/", {"d"}}, {"http://badexample.com/", {}}}},
      {"host-only and Domain side by side",
       {{"http://example.com/", {"h=1", "d=1; Domain=.Example.com"}}},
       0,
       {{"http://example.com/", {"d", "h"}}, {"http://api.example.com/", {"d"}}}},
      {"path-match on a slash boundary",
       {{"http://example.com/", {"p=1; Path=/app", "q=1; Path=/app/"}}},
       0,
       {{"http://example.com/app", {"p"}},
        {"http://example.com/app/x", {"p", "q"}},
        {"http://example.com/application", {}},
        {"http://example.com/", {}}}},
      {"Max-Age=0 and a past Expires remove",
       {{"http://example.com/", {"a=1", "b=1", "c=1"}},
        {"http://example.com/", {"a=; Max-Age=0", "b=; Expires=Thu, 01 Jan 1970 00:00:00 GMT", "n=1; Max-Age=-1"}}},
       0,
       {{"http://example.com/", {"c"}}}},
      {"within one response the last word on a cookie counts",
       {{"http://example.com/", {"x=1", "x=; Max-Age=0", "y=; Max-Age=0", "y=2"}}},
       0,
       {{"http://example.com/", {"y"}}}},
      {"Max-Age in the future: sent until it passes",
       {{"http://example.com/", {"m=1; Max-Age=60", "s=1"}}},
       0,
       {{"http://example.com/", {"m", "s"}}}},
      {"Max-Age in the future: not after it",
       {{"http://example.com/", {"m=1; Max-Age=60", "s=1"}}},
       60,
       {{"http://example.com/", {"s"}}}},
      {"a name or value over its limit is skipped",
       {{"http://example.com/", {"big=" + std::string(8193, 'v'), "fits=" + std::string(8192, 'v')}}},
       0,
       {{"http://example.com/", {"fits"}}}},
      {"180 per domain: the least recently set go",
       {{"http://example.com/", numbered("k", 0, 180)},
        {"http://example.com/", {"k0=2"}},
        {"http://example.com/", {"k180=1", "k181=1; Domain=example.com"}}},
       0,
       {{"http://example.com/", {"k0", "k3", "k180", "k181"}, 180, {"k1", "k2"}},
        {"http://sub.example.com/", {"k181"}}}},
  };
  // 17 domains of 180: the jar keeps 3,000, the 60 set first go.
  JarCase whole{"3,000 per jar: the least recently set go", {}, 0, {}};
  // 17 × 180 = 3,060 cookies, 60 over the cap. d0 was set first, so it loses k0 to k59 and keeps
  // 120, while d16, set last, keeps all 180.
  for (int d = 0; d < 17; ++d)
    whole.steps.push_back({"http://d" + std::to_string(d) + ".test/", numbered("d" + std::to_string(d) + "k", 0, 180)});
  whole.sends = {{"http://d0.test/", {"d0k60", "d0k179"}, 120, {"d0k0", "d0k59"}},
                 {"http://d16.test/", {"d16k0"}, 180, {}}};
  cases.push_back(std::move(whole));
  return cases;
}

// One jar behind the table: `set` stores a response's cookies at a time, `sent` the names a
// request carries at a time, sorted.
struct JarUnderTest {
  std::function<void()> clear;
  std::function<void(const JarStep&, std::int64_t now)> set;
  std::function<std::vector<std::string>(const std::string& url, std::int64_t now)> sent;
};

// Runs every table case on one jar: clear it, apply step k at base + k, then check each send at
// base + steps + later. A send with a count checks the size and membership by binary_search, which
// needs sent to return names sorted.
void check_jar(const JarUnderTest& jar, const std::string& which) {
  const std::int64_t base = 1'700'000'000;
  for (const auto& c : jar_cases()) {
    jar.clear();
    std::int64_t now = base;
    for (const auto& step : c.steps) jar.set(step, now++);
    for (const auto& s : c.sends) {
      const auto got = jar.sent(s.url, now + c.later);
      const std::string where = which + ": " + c.what + " -> " + s.url;
      if (!s.count) {
        auto want = s.sent;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << where;
        continue;
      }
      EXPECT_EQ(got.size(), *s.count) << where;
      for (const auto& n : s.sent) EXPECT_TRUE(std::binary_search(got.begin(), got.end(), n)) << where << " sends " << n;
      for (const auto& n : s.lacks) EXPECT_FALSE(std::binary_search(got.begin(), got.end(), n)) << where << " lacks " << n;
    }
  }
}

}  // namespace

TEST_F(Jar, TheRulesOfBothJars) {
  // Workspace jar: clear workspace 1, store each step's headers at the step's time, and select
  // names at the send's time.
  check_jar({[&] { ASSERT_TRUE(ck::clear_cookies(*db_, 1, std::nullopt)); },
             [&](const JarStep& s, std::int64_t now) { svc::store_response_cookies(*db_, 1, s.url, s.set_cookies, now); },
             [&](const std::string& url, std::int64_t now) {
               auto g = db_->lock();
               return names(svc::select_jar_cookies(**g, 1, url, now));
             }},
            "workspace jar");

  // Run jar: a vector cleared per case, with the public-suffix check passed in as for the single
  // readings.
  std::vector<korvelan::cookies::JarCookie> run;
  auto suffix = [](std::string_view d) { return svc::is_public_suffix(d); };
  check_jar({[&] { run.clear(); },
             [&](const JarStep& s, std::int64_t now) {
               std::string lines;
               // All of a step's Set-Cookie lines go into one set-cookie header value, one per
               // line, so the run jar has to split them itself.
               for (const auto& l : s.set_cookies) lines += l + "\n";
               korvelan::cookies::store_set_cookies(run, {{"set-cookie", lines}}, s.url, suffix, now);
             },
             [&](const std::string& url, std::int64_t now) {
               std::vector<std::string> out;
               for (const auto& [name, value] : korvelan::cookies::select_request_cookies(run, url, now)) out.push_back(name);
               return out;
             }},
            "run jar");
}

// Opens a database whose cookies table was created without host_only and checks how its row
// behaves after init_schema, under edits, and under a response cookie.
TEST_F(Jar, RowsFromBeforeHostOnlyStayReadableAsDomainCookies) {
  // A file whose cookies table predates the host_only column, with one row in it.
  const auto dir = korvelan::test_support::per_test_dir("korvelan-cookies-old-");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    auto conn = korvelan::db::open_database(dir / "korvelan.db");
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(conn->execute_batch(
        "CREATE TABLE cookies (id INTEGER PRIMARY KEY AUTOINCREMENT, workspace_id INTEGER NOT NULL, domain TEXT NOT NULL,"
        " path TEXT NOT NULL DEFAULT '/', name TEXT NOT NULL, value TEXT NOT NULL, expires INTEGER,"
        " secure INTEGER NOT NULL DEFAULT 0, http_only INTEGER NOT NULL DEFAULT 0, same_site TEXT,"
        " created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')), updated_at INTEGER NOT NULL DEFAULT"
        " (strftime('%s','now')), UNIQUE(workspace_id, domain, path, name));"
        "INSERT INTO cookies (workspace_id, domain, path, name, value) VALUES (1, 'example.com', '/', 'old', 'v');"));
    // init_schema runs on a file that already has the older cookies table and its row.
    ASSERT_TRUE(korvelan::db::init_schema(*conn));
  }
  auto conn = korvelan::db::open_database(dir / "korvelan.db");
  ASSERT_TRUE(conn);
  ck::DbMutex db(std::move(*conn));
  auto sent_to = [&](const std::string& url) {
    auto g = db.lock();
    return names(svc::select_jar_cookies(**g, 1, url));
  };
  // The old row reaches a subdomain, as a Domain cookie would.
  EXPECT_EQ(sent_to("http://sub.example.com/"), std::vector<std::string>{"old"});
  EXPECT_EQ(ck::list_cookies(db, 1).value().size(), 1u);
  // The cookie manager's edit keeps what the row says; a response's Set-Cookie without Domain
  // makes it host-only.
  const CookieInput edited{.workspace_id = 1, .domain = "example.com", .path = "/", .name = "old", .value = "edited",
                           .expires = {}, .secure = false, .http_only = false, .same_site = {}, .host_only = {}};
  // An edit with host_only unset leaves the row still reaching the subdomain.
  ASSERT_TRUE(ck::upsert_cookie(db, edited));
  EXPECT_EQ(sent_to("http://sub.example.com/"), std::vector<std::string>{"old"});
  // A Set-Cookie without Domain for the same key turns the row host-only, so the subdomain no
  // longer gets it.
  svc::store_response_cookies(db, 1, "http://example.com/", {"old=new"});
  EXPECT_TRUE(sent_to("http://sub.example.com/").empty());
  EXPECT_EQ(sent_to("http://example.com/"), std::vector<std::string>{"old"});
  // A later edit with host_only unset keeps the host-only state the response set.
  ASSERT_TRUE(ck::upsert_cookie(db, edited));
  EXPECT_TRUE(sent_to("http://sub.example.com/").empty());
  std::filesystem::remove_all(dir);
}
