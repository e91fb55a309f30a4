// The pieces of a collection run that need no network: the run cookie jar, the folder chain, the
// form-data rows and the loading of a workspace tree from a real database file.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "commands/collection/load.hpp"
#include "core/src/cookies/run_jar.hpp"
#include "db/db_fixture.hpp"
#include "db/schema.hpp"

namespace cl = korvelan::commands::collection;
namespace ck = korvelan::cookies;
using korvelan::scripts::CookieChange;

namespace {

// Feeds `lines` to `store_set_cookies` as the value of a single set-cookie header for a response
// from `url`, and returns the resulting jar. The jar starts empty unless a caller passes one.
std::vector<ck::JarCookie> after_set_cookie(const std::string& lines, const std::string& url,
                                            std::vector<ck::JarCookie> jar = {}) {
  // The predicate treats only "com" as a public suffix. That is why `Domain=com` in the last case
  // is refused while `Domain=.Example.COM` is accepted. One header value may carry several cookies
  // separated by newlines, as the cases below rely on.
  ck::store_set_cookies(jar, {{"set-cookie", lines}}, url, [](std::string_view d) { return d == "com"; });
  return jar;
}

// Worked paths: with no `Path`, the cookie takes the request path up to its last slash. So
// "/docs/guide/page" gives "/docs/guide/", while "/login" and an empty path both give "/". The
// `Domain` attribute is stored lowercased without its leading dot and marks the cookie as not
// host-only. A value splits at the first '=' only. The same name, domain and path replaces an
// earlier cookie, while differing paths keep both. A line with no '=' or an empty name is dropped.
TEST(RunJar, SetCookieLines) {
  struct Case {
    std::string lines, url;
    std::vector<ck::JarCookie> want;
  };
  // Without Domain a cookie is host-only; one that has expired already is not kept.
  const std::vector<Case> cases = {
      {"sid=abc; Path=/; Domain=.Example.COM; Secure; HttpOnly", "https://api.example.com/x",
       {{.name = "sid", .value = "abc", .domain = "example.com", .path = "/",
         .secure = true, .host_only = false, .expires = {}}}},
      {"sid=abc", "http://example.com/docs/guide/page",
       {{.name = "sid", .value = "abc", .domain = "example.com", .path = "/docs/guide/",
         .secure = false, .host_only = true, .expires = {}}}},
      {"sid=abc", "http://example.com/login",
       {{.name = "sid", .value = "abc", .domain = "example.com", .path = "/",
         .secure = false, .host_only = true, .expires = {}}}},
      {"sid=abc", "http://example.com",
       {{.name = "sid", .value = "abc", .domain = "example.com", .path = "/",
         .secure = false, .host_only = true, .expires = {}}}},
      {"flag; Path=/\n=x\n\n", "http://example.com/", {}},
      {"a=1=2", "http://example.com/",
       {{.name = "a", .value = "1=2", .domain = "example.com", .path = "/",
         .secure = false, .host_only = true, .expires = {}}}},
      {"sid=1\nsid=2", "http://example.com/",
       {{.name = "sid", .value = "2", .domain = "example.com", .path = "/",
         .secure = false, .host_only = true, .expires = {}}}},
      {"sid=1; Path=/a\nsid=2; Path=/b", "http://example.com/",
       {{.name = "sid", .value = "1", .domain = "example.com", .path = "/a",
         .secure = false, .host_only = true, .expires = {}},
        {.name = "sid", .value = "2", .domain = "example.com", .path = "/b",
         .secure = false, .host_only = true, .expires = {}}}},
      {"sid=; Max-Age=0", "http://example.com/", {}},
      {"sid=1\nsid=; Max-Age=0", "http://example.com/", {}},
      {"sid=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT", "http://example.com/", {}},
      // Refused: a domain the host does not domain-match, a public suffix, Secure over http.
      {"a=1; Domain=other.com\nb=1; Domain=com\nc=1; Secure", "http://example.com/", {}},
  };
  // The streamed lines and URL identify which case failed.
  for (const auto& c : cases) EXPECT_EQ(after_set_cookie(c.lines, c.url), c.want) << c.lines << " @ " << c.url;
  std::vector<ck::JarCookie> untouched{{.name = "k", .value = "v", .domain = "x.test", .path = "/",
                                        .secure = false, .host_only = false, .expires = {}}};
  // A response with no set-cookie header leaves the jar as it was. This call omits the suffix
  // predicate, so the declaration must give it a default.
  ck::store_set_cookies(untouched, {{"content-type", "text/plain"}}, "http://x.test/");
  EXPECT_EQ(untouched.size(), 1u);
}

// Judging by these cases, a change whose last field is true only removes cookies, and one whose
// last field is false adds its own cookie.
TEST(RunJar, ScriptCookieChanges) {
  // Session cookies that are not host-only.
  auto cookie = [](std::string name, std::string value, std::string domain, std::string path, bool secure) {
    return ck::JarCookie{.name = std::move(name), .value = std::move(value), .domain = std::move(domain),
                         .path = std::move(path), .secure = secure, .host_only = false, .expires = {}};
  };
  // Two "sid" cookies sit on different domains, "other" shares the first one's domain and path,
  // and the last "sid" has an empty domain and path.
  const std::vector<ck::JarCookie> jar{cookie("sid", "1", "a.test", "/app", false),
                                       cookie("sid", "2", "b.test", "/", true),
                                       cookie("other", "3", "a.test", "/app", false),
                                       cookie("sid", "4", "", "", false)};
  // Each call works on a copy, so every expectation starts from the same four cookies.
  auto apply = [&](std::vector<CookieChange> ch) {
    auto j = jar;
    ck::apply_cookie_changes(j, ch);
    return j;
  };
  // A removal with empty domain and path drops every "sid" cookie, whatever its domain or path;
  // only "other" survives.
  EXPECT_EQ(apply({{"sid", "", "", "", true}}), (std::vector<ck::JarCookie>{jar[2]}));
  // Naming path "/app" narrows the removal to the "sid" cookie on that path. The one on "/" and
  // the one with an empty path stay.
  EXPECT_EQ(apply({{"sid", "", "", "/app", true}}), (std::vector<ck::JarCookie>{jar[1], jar[2], jar[3]}));
  // A set with the empty domain replaces only the cookie of empty domain and equal path.
  EXPECT_EQ(apply({{"sid", "new", "", "", false}}),
            (std::vector<ck::JarCookie>{jar[0], jar[1], jar[2], cookie("sid", "new", "", "", false)}));
  // The replaced cookie leaves its place and the new one is appended at the end. The new cookie is
  // not secure even though the replaced cookie was.
  EXPECT_EQ(apply({{"sid", "x", "b.test", "/", false}}),
            (std::vector<ck::JarCookie>{jar[0], jar[2], jar[3], cookie("sid", "x", "b.test", "/", false)}));
}

// Each `FolderInfo` starts with the parent id. The chain lists folders from the outermost down to
// the one asked for, so 3 gives {1, 2, 3}.
TEST(CollectionLoad, FolderChainAndFormRows) {
  std::map<std::int64_t, cl::FolderInfo> f{{1, {std::nullopt, "", ""}}, {2, {1, "", ""}}, {3, {2, "", ""}},
                                          {10, {11, "", ""}}, {11, {10, "", ""}}};
  EXPECT_EQ(cl::folder_chain(f, std::nullopt), std::vector<std::int64_t>{});
  EXPECT_EQ(cl::folder_chain(f, 1), std::vector<std::int64_t>{1});
  EXPECT_EQ(cl::folder_chain(f, 3), (std::vector<std::int64_t>{1, 2, 3}));
  // An id missing from the map still appears as its own chain; the walk stops when no entry is
  // found.
  EXPECT_EQ(cl::folder_chain(f, 99), std::vector<std::int64_t>{99});
  // Folders 10 and 11 name each other as parent. The chain is cut at `kMaxFolderChain` entries and
  // still ends with the folder asked for.
  const auto cycle = cl::folder_chain(f, 10);
  ASSERT_EQ(cycle.size(), cl::kMaxFolderChain);
  EXPECT_EQ(cycle.back(), 10);

  using P = korvelan::runner::Pairs;
  // An absent value, an empty array and text that is not JSON all give an empty list rather than
  // an error.
  EXPECT_EQ(cl::parse_legacy_kv_json(std::nullopt), P{});
  EXPECT_EQ(cl::parse_legacy_kv_json("[]"), P{});
  EXPECT_EQ(cl::parse_legacy_kv_json("not json"), P{});
  // Rows with `enabled` false or an empty key are skipped. A row without `enabled` counts as
  // enabled, and unknown fields such as "x" are ignored.
  EXPECT_EQ(cl::parse_legacy_kv_json(R"([{"key":"a","value":"1"},{"key":"b","value":"2","enabled":false},)"
                                     R"({"key":"","value":"3"},{"key":"c","value":"4","enabled":true,"x":1}])"),
            (P{{"a", "1"}, {"c", "4"}}));
  // A row may also be a [key, value, enabled] array.
  EXPECT_EQ(cl::parse_legacy_kv_json(R"([["a","1",true]])"), (P{{"a", "1"}}));
  // A faulty row spoils the whole list.
  EXPECT_EQ(cl::parse_legacy_kv_json(R"([{"key":"a","value":"1"},{"key":"b"}])"), P{});
  // An object naming "key" twice counts as a faulty row, so the whole list comes back empty.
  EXPECT_EQ(cl::parse_legacy_kv_json(R"([{"key":"a","value":"1","key":"b"}])"), P{});
}

// Each test gets a connection to a database file from `DbDir::open`, with the schema created in
// `SetUp`. `conn_` stays empty until then.
class CollectionTree : public DbDir {
 protected:
  void SetUp() override {
    conn_.emplace(open());
    ASSERT_TRUE(korvelan::db::init_schema(*conn_));
  }
  // Runs one SQL statement, reporting the statement and error text on failure. It returns the last
  // inserted rowid, so an INSERT hands back the new row's id.
  std::int64_t run(const std::string& sql) {
    auto r = conn_->execute(sql);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error());
    return conn_->last_insert_rowid();
  }
  std::optional<korvelan::db::Connection> conn_;
};

// Leaf sits under Mid, which sits under Top. Mid's pre-script is only whitespace, while its
// post-script keeps its surrounding spaces.
TEST_F(CollectionTree, FolderContextOfEachRequest) {
  const auto top = run("INSERT INTO folders (name, pre_script, post_script, workspace_id) VALUES ('Top', 'T1', 'T2', 1)");
  const auto mid = run("INSERT INTO folders (name, parent_folder_id, pre_script, post_script, workspace_id) VALUES ('Mid', " +
                       std::to_string(top) + ", ' \n ', ' M2 ', 1)");
  const auto leaf = run("INSERT INTO folders (name, parent_folder_id, pre_script, post_script, workspace_id) VALUES ('Leaf', " +
                        std::to_string(mid) + ", 'L1', 'L2', 1)");
  run("INSERT INTO folder_vars (folder_id, key, value, position) VALUES (" + std::to_string(top) + ", 'base', 'top', 0), (" +
      std::to_string(leaf) + ", 'base', 'leaf', 0), (" + std::to_string(leaf) + ", '', 'x', 1)");
  // A body of "not json" with body type form-data checks what a form body that fails to parse
  // becomes.
  const auto in_leaf = run(
      "INSERT INTO requests (name, method, url, folder_id, body, body_type, auth, timeout_ms, ssl_verify, workspace_id) "
      "VALUES ('r', 'GET', 'u', " + std::to_string(leaf) + ", 'not json', 'form-data', '{\"type\":\"bearer\",\"token\":\"t\"}', 500, 0, 1)");
  const auto in_top = run("INSERT INTO requests (name, method, url, folder_id, body, auth, workspace_id) VALUES ('t', 'POST', 'u', " +
                          std::to_string(top) + ", 'b', 'garbage', 1)");
  // One request has no folder, and another belongs to workspace 2 while the load asks for
  // workspace 1.
  const auto root = run("INSERT INTO requests (name, method, url, workspace_id) VALUES ('root', 'GET', 'u', 1)");
  const auto elsewhere = run("INSERT INTO requests (name, method, url, workspace_id) VALUES ('w2', 'GET', 'u', 2)");
  run("INSERT INTO request_headers (request_id, key, value, enabled, position) VALUES (" + std::to_string(in_leaf) +
      ", 'B', '2', 1, 1), (" + std::to_string(in_leaf) + ", 'A', '1', 1, 0), (" + std::to_string(in_leaf) + ", 'off', 'x', 0, 2), (" +
      std::to_string(in_leaf) + ", '', 'x', 1, 3)");

  // Worked result: of the six ids asked for, 424242 does not exist and `elsewhere` is in another
  // workspace. That leaves 4 entries in the order asked, with `in_leaf` both first and last.
  auto loaded = cl::load_collection_tree(*conn_, 1, {in_leaf, 424242, in_top, elsewhere, root, in_leaf});
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->size(), 4u);
  EXPECT_EQ((*loaded)[0].first, in_leaf);
  EXPECT_EQ((*loaded)[3].first, in_leaf);
  const auto& r = (*loaded)[0].second;
  // Pre-scripts run from the outermost folder inward, and post-scripts run from the innermost
  // outward. Mid's blank pre-script is left out, but its spaced post-script is kept as written.
  EXPECT_EQ(r.folder_pre_scripts, (std::vector<std::string>{"T1", "L1"}));
  EXPECT_EQ(r.folder_post_scripts, (std::vector<std::string>{"L2", " M2 ", "T2"}));
  // The nearest folder's value wins for a repeated key, and the row with an empty key is dropped.
  EXPECT_EQ(r.folder_vars, (korvelan::runner::VariableMap{{"base", "leaf"}}));
  // Headers come back in position order, without the disabled row or the row with an empty key.
  EXPECT_EQ(r.headers, (korvelan::runner::Pairs{{"A", "1"}, {"B", "2"}}));
  // The unparsable form body yields an empty row list and no raw body.
  EXPECT_EQ(r.form_data, korvelan::runner::Pairs{});
  EXPECT_EQ(r.body, std::nullopt);
  EXPECT_FALSE(r.ssl_verify);
  EXPECT_EQ(r.timeout_ms, 500);
  ASSERT_TRUE(r.auth);
  EXPECT_EQ(std::get<korvelan::request_auth::AuthBearer>(*r.auth).token, "t");

  const auto& t = (*loaded)[1].second;
  EXPECT_EQ(t.folder_vars, (korvelan::runner::VariableMap{{"base", "top"}}));
  // With no body type, the body stays raw text and `form_data` is absent. Unparsable auth JSON
  // leaves `auth` absent rather than failing the load.
  EXPECT_EQ(t.body, "b");
  EXPECT_EQ(t.form_data, std::nullopt);
  EXPECT_EQ(t.auth, std::nullopt);

  const auto& root_req = (*loaded)[2].second;
  EXPECT_TRUE(root_req.folder_vars.empty());
  EXPECT_TRUE(root_req.folder_pre_scripts.empty());
  EXPECT_TRUE(root_req.folder_post_scripts.empty());
}

// A single bad value fails the whole load instead of dropping one request. The error names the
// column type, index and column name.
TEST_F(CollectionTree, AWrongColumnTypeFailsTheLoad) {
  run("INSERT INTO requests (name, method, url, workspace_id) VALUES ('r', 'GET', 'u', 1)");
  run("UPDATE requests SET ssl_verify = 'yes'");
  // In a fresh table the first inserted row gets id 1.
  auto loaded = cl::load_collection_tree(*conn_, 1, {1});
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find("Invalid column type Text at index: 10, name: ssl_verify"), std::string::npos)
      << loaded.error();
}

}  // namespace
