// Insomnia v4 and v5 files: placeholders, trees, requests, bodies, authentication, environments.
#include <gtest/gtest.h>

#include <string>

#include "importers/insomnia.hpp"

namespace imp = korvelan::importers;
namespace ra = korvelan::request_auth;

namespace {

using Pairs = std::vector<imp::KeyValue>;

// Both overloads reduce a list to its names so ordering can be compared as a plain vector.
std::vector<std::string> names(const std::vector<imp::ImportFolder>& v) {
  std::vector<std::string> out;
  for (const auto& f : v) out.push_back(f.name);
  return out;
}
std::vector<std::string> names(const std::vector<imp::ImportRequest>& v) {
  std::vector<std::string> out;
  for (const auto& r : v) out.push_back(r.name);
  return out;
}
using Names = std::vector<std::string>;

// One v4 request resource below a workspace, given its extra members.
imp::ImportRequest v4_request(const std::string& members) {
  // `members` is spliced after the parentId and so must start with a comma or be empty, e.g.
  // v4_request(R"(,"method":"put")").
  auto t = imp::convert_insomnia_export(R"({"resources":[{"_id":"w","_type":"workspace","name":"W"},
    {"_id":"r","_type":"request","parentId":"w")" + members + "}]}");
  EXPECT_TRUE(t) << (t ? "" : t.error());
  if (!t || t->requests.size() != 1) return {};
  return t->requests[0];
}

imp::ImportRequest v5_request(const std::string& body) {
  // Lines in `body` must be indented four spaces so they sit under the "- name: R" entry of the
  // collection list.
  auto t = imp::convert_insomnia_export("collection:\n  - name: R\n" + body);
  EXPECT_TRUE(t) << (t ? "" : t.error());
  if (!t || t->requests.size() != 1) return {};
  return t->requests[0];
}

}  // namespace

TEST(InsomniaText, Placeholders) {
  // The "_." prefix is stripped once and the spaces inside the braces are trimmed, so "{{ _._.x
  // }}" keeps one "_.". Unclosed openers, a stray "}}" and "{% %}" tags pass through; "{{ a {{ b
  // }}" pairs the first opener with the first closer.
  const std::pair<std::string, std::string> cases[] = {
      {"{{ _.base_url }}/users", "{{base_url}}/users"}, {"{{foo}}", "{{foo}}"},
      {"{{  foo  }}", "{{foo}}"},                       {"{{ _._.x }}", "{{_.x}}"},
      {"{{ _ }}", "{{_}}"},                              {"{{ _. }}", "{{}}"},
      {"a {{ b", "a {{ b"},                              {"{{ a {{ b }}", "{{a {{ b}}"},
      {"}} {{x}}", "}} {{x}}"},                          {"{% uuid %}", "{% uuid %}"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(imp::convert_insomnia_template(in), out) << in;
}

TEST(InsomniaV4, TreeOrderOrphansAndRootNames) {
  // Leading spaces and a tab before the JSON are accepted.
  auto t = imp::convert_insomnia_export(R"(  
	{"resources":[
    {"_id":"wrk_1","_type":"workspace","name":"Payments API"},
    {"_id":"fld_1","_type":"request_group","parentId":"wrk_1","name":"Alpha","metaSortKey":10},
    {"_id":"fld_2","_type":"request_group","parentId":"wrk_1","name":"Beta","metaSortKey":-5},
    {"_id":"fld_3","_type":"request_group","parentId":"wrk_1","metaSortKey":null},
    {"_id":"fld_4","_type":"request_group","parentId":"wrk_1","name":""},
    {"_id":"r1","_type":"request","parentId":"fld_1","name":"List"},
    {"_id":"r2","_type":"request","parentId":"fld_9","name":"Lost"},
    {"_id":"r3","_type":"request","parentId":"wrk_1","metaSortKey":5,"name":"Five"},
    {"_id":"r4","_type":"request","parentId":"wrk_1","metaSortKey":-1.5e3,"name":"Neg"},
    {"_id":"r5","_type":"request","parentId":"wrk_1"},
    {"_id":"e","_type":"environment","parentId":"wrk_1","data":{"a":1}},
    {"_id":"x","_type":"Request","parentId":"wrk_1"}]})");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->name, "Payments API");
  // Folders sort by metaSortKey: Beta (-5), null key, missing key, Alpha (10), so here keys that
  // are null or missing land between -5 and 10 in input order. A null name falls back to "Folder"
  // but an empty name stays "".
  EXPECT_EQ(names(t->folders), (Names{"Beta", "Folder", "", "Alpha"}));
  EXPECT_EQ(names(t->folders[3].requests), (Names{"List"}));
  // "Lost" has an unknown parent and is dropped, as are the environment and the "Request" type;
  // the unnamed request is called "Request" and sorts between -1500 and 5.
  EXPECT_EQ(names(t->requests), (Names{"Neg", "Request", "Five"}));

  auto none = imp::convert_insomnia_export(R"({"resources":[
    {"_id":"g","_type":"request_group","name":"G"},{"_id":"a","_type":"request","parentId":"g","name":"In"},
    {"_id":"b","_type":"request","name":"Top"}]})");
  ASSERT_TRUE(none);
  // With no workspace, the root is named "Collection" and parentless resources sit at the top
  // level.
  EXPECT_EQ(none->name, "Collection");
  EXPECT_EQ(names(none->requests), (Names{"Top"}));
  EXPECT_EQ(names(none->folders[0].requests), (Names{"In"}));

  auto two = imp::convert_insomnia_export(R"({"resources":[{"_id":"b","_type":"workspace","name":"B"},
    {"_id":"a","_type":"workspace"},{"_id":"r","_type":"request","parentId":"a"}]})");
  ASSERT_TRUE(two);
  // With two workspaces the root becomes "Insomnia Import" and each workspace becomes a folder in
  // input order, the unnamed one called "Workspace".
  EXPECT_EQ(two->name, "Insomnia Import");
  EXPECT_EQ(names(two->folders), (Names{"B", "Workspace"}));
  EXPECT_EQ(two->folders[1].requests.size(), 1u);
  EXPECT_TRUE(two->requests.empty());

  auto empty = imp::convert_insomnia_export(R"({"resources":[]})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->name, "Collection");
}

// The export must convert in bounded time despite the g1/g2 cycle; fewer than 100 requests shows
// the cycle is not expanded without end.
TEST(InsomniaV4, CyclesAndSharedIdsEndInBoundedTime) {
  // g1 -> g2 -> g1 through repeated ids; two groups share the id "s".
  auto t = imp::convert_insomnia_export(R"({"resources":[{"_id":"w","_type":"workspace"},
    {"_id":"g1","_type":"request_group","parentId":"w"},{"_id":"g2","_type":"request_group","parentId":"g1"},
    {"_id":"g1","_type":"request_group","parentId":"g2"},
    {"_id":"s","_type":"request_group","parentId":"w","name":"S1"},{"_id":"s","_type":"request_group","parentId":"w","name":"S2"},
    {"_id":"q","_type":"request","parentId":"s"}]})");
  ASSERT_TRUE(t) << t.error();
  EXPECT_LT(imp::count_requests(*t), 100u);
  // Both groups that share the id "s" are expected to receive request q.
  for (const auto& f : t->folders) {
    if (f.name == "S1" || f.name == "S2") {
      EXPECT_EQ(f.requests.size(), 1u);
    }
  }
}

TEST(InsomniaV4, RequestFields) {
  auto r = v4_request(R"(,"method":"patch","url":"{{ _.base }}/items?limit={{ _.limit }}",
    "headers":[{"name":"X-Token","value":"{{ _.token }}"},{"name":"Off","value":"1","disabled":true},
               {"name":"{{ _.h }}"}],
    "parameters":[{"name":"p","value":"{{ _.v }}"}],
    "preRequestScript":"\n  go();\n","afterResponseScript":" \n ")");
  // The name defaults to "Request", and the url's query moves into params after the explicit
  // parameters, so "p" comes before "limit".
  EXPECT_EQ(r.name, "Request");
  EXPECT_EQ(r.method, "PATCH");
  EXPECT_EQ(r.url, "{{base}}/items");
  // Placeholders are converted in header values but not in header names; a missing value becomes
  // "" and a disabled v4 header is dropped.
  EXPECT_EQ(r.headers, (Pairs{{"X-Token", "{{token}}"}, {"{{ _.h }}", ""}}));
  EXPECT_EQ(r.params, (Pairs{{"p", "{{v}}"}, {"limit", "{{limit}}"}}));
  // Scripts are trimmed, and a whitespace-only script gives none.
  EXPECT_EQ(r.pre_script, "go();");
  EXPECT_FALSE(r.post_script);
  EXPECT_EQ(v4_request(R"(,"url":"/x?")").url, "/x");
  EXPECT_EQ(v4_request("").method, "GET");
}

TEST(InsomniaV4, Authentication) {
  struct Case {
    std::string auth;
    std::optional<ra::AuthConfig> want;
  };
  // Bearer tokens get placeholder conversion and disabled auth gives none. apikey addTo
  // "queryParams" gives false, "header" or nothing gives true; a list entry "in":"query" overrides
  // addTo. For basic, top-level username wins over list entries and a numeric password is
  // stringified. Types are case-sensitive.
  const Case cases[] = {
      {R"({"type":"bearer","token":"{{ _.jwt }}"})", ra::AuthBearer{"{{jwt}}"}},
      {R"({"type":"bearer","token":"t","disabled":true})", std::nullopt},
      {R"({"type":"apikey","key":"X-Api-Key","value":"k","addTo":"queryParams"})", ra::AuthApiKey{"X-Api-Key", "k", false}},
      {R"({"type":"apikey","key":"K","value":"k","addTo":"header"})", ra::AuthApiKey{"K", "k", true}},
      {R"({"type":"apikey","key":"K"})", ra::AuthApiKey{"K", "", true}},
      {R"({"type":"apikey","apikey":[{"key":"in","value":"query"}],"addTo":"header"})", ra::AuthApiKey{"", "", false}},
      {R"({"type":"basic","basic":[{"key":"username","value":null},{"key":"username","value":"later"}],"username":"u"})",
       ra::AuthBasic{"u", ""}},
      {R"({"type":"basic","basic":[{"key":"password","value":1234}]})", ra::AuthBasic{"", "1234"}},
      {R"({"type":"Basic","username":"u"})", std::nullopt},
      {R"({"type":"oauth2"})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(v4_request(R"(,"authentication":)" + c.auth).auth, c.want) << c.auth;
}

TEST(InsomniaBodies, MimeTypesInBothFormats) {
  struct Case {
    std::string body;
    std::optional<std::string> want_body, want_type;
  };
  // json and "+json" mime types set body_type "json" even without text, text/plain keeps the text
  // with no type. The urlencoded match is case-sensitive, an empty name and value give "=", and
  // the v4 token parameter is percent-encoded exactly as written, braces and spaces included. A
  // multipart mime with a boundary parameter still counts as form-data.
  const Case v4[] = {
      {R"({"mimeType":"application/json","text":"{}"})", "{}", "json"},
      {R"({"mimeType":"text/plain","text":"{}"})", "{}", std::nullopt},
      {R"({"mimeType":"application/json"})", std::nullopt, "json"},
      {R"({"mimeType":"application/vnd.x+json","text":"{{ _.a }}"})", "{{a}}", "json"},
      {R"({"mimeType":"application/octet-stream"})", std::nullopt, std::nullopt},
      {R"({})", std::nullopt, std::nullopt},
      {R"({"mimeType":"Application/x-www-form-urlencoded","params":[{"name":"a","value":"1"}]})", std::nullopt, std::nullopt},
      {R"({"mimeType":"application/x-www-form-urlencoded","params":[{"name":"a b","value":"1&2"},{"name":"x","value":"é"}]})",
       "a+b=1%262&x=%C3%A9", "urlencoded"},
      {R"({"mimeType":"application/x-www-form-urlencoded","params":[{"name":"","value":""}]})", "=", "urlencoded"},
      {R"({"mimeType":"application/x-www-form-urlencoded","params":[{"name":"a","disabled":true}]})", std::nullopt, std::nullopt},
      {R"({"mimeType":"application/x-www-form-urlencoded","params":[{"name":"t","value":"{{ _.token }}"}]})",
       "t=%7B%7B+_.token+%7D%7D", "urlencoded"},
      {R"({"mimeType":"multipart/form-data; boundary=x","params":[{"name":"file","value":"a{{ _.x }}"},{"name":"","value":"v"},
          {"name":"d","disabled":true}]})",
       R"([{"enabled":true,"key":"file","value":"a{{x}}"}])", "form-data"},
  };
  for (const auto& c : v4) {
    auto r = v4_request(R"(,"body":)" + c.body);
    EXPECT_EQ(r.body, c.want_body) << c.body;
    EXPECT_EQ(r.body_type, c.want_type) << c.body;
  }
  // In v5 the urlencoded value goes through placeholder conversion and its braces stay unencoded.
  auto q = v5_request(
      "    body:\n      mimeType: application/x-www-form-urlencoded\n      params:\n        - name: q\n          value: \"{{ _.term }}\"\n");
  EXPECT_EQ(q.body, "q={{term}}");
  EXPECT_EQ(q.body_type, "urlencoded");
}

TEST(InsomniaV5, ItemsSortKeysAndFallbacks) {
  // A leading YAML comment is fine, and the "environments" key next to "collection" does not
  // disturb conversion.
  auto t = imp::convert_insomnia_export(R"(# comment first: the v5 road
type: collection.insomnia.rest/5.0
name: Demo
collection:
  - name: Later
    meta: {sortKey: 5}
  - name: Earlier
    meta: {sortKey: 1}
  - name: Folder
    children:
      - name: R3
        meta: {sortKey: 3}
      - name: Sub
        meta: {sortKey: 1}
        children: []
      - name: R0
      - name: Broken
        children:
          - name: H
            headers:
              - name: Port
                value: 8080
      - name: NoChildren
        children:
  - name: "42"
environments:
  name: Base
  data: {a: 1}
)");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->name, "Demo");
  // Top-level requests keep file order despite their sortKeys, while inside the folder entries
  // without a key sort before R3 (3).
  EXPECT_EQ(names(t->requests), (Names{"Later", "Earlier", "42"}));
  ASSERT_EQ(t->folders.size(), 1u);
  const auto& f = t->folders[0];
  EXPECT_EQ(names(f.folders), (Names{"Sub"}));
  // "Broken" has children that fail to convert (a numeric header value), so it falls back to being
  // a request, as does "NoChildren" with null children; "Sub" with an empty list stays a folder.
  EXPECT_EQ(names(f.requests), (Names{"R0", "Broken", "NoChildren", "R3"}));

  // An unquoted 42 is a YAML number, not a name, so the item matches no V5Item variant.
  auto bad = imp::convert_insomnia_export("collection:\n  - name: 42\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Invalid Insomnia v5 YAML: ")) << bad.error();
  EXPECT_NE(bad.error().find("data did not match any variant of untagged enum V5Item"), std::string::npos);

  // Empty text, several documents, a null or map collection, a top-level sequence and a list of
  // environments all fail with the v5 YAML prefix.
  const std::string failing[] = {"", "a: 1\n---\nb: 2\n", "collection: ~\n", "collection: {a: 1}\n", "- a\n",
                                 "environments:\n  - name: x\n"};
  for (const auto& text : failing) {
    auto r = imp::convert_insomnia_export(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().starts_with("Invalid Insomnia v5 YAML: ")) << r.error();
  }
  // A lone document marker converts to an empty collection named "Insomnia Collection".
  EXPECT_EQ(imp::convert_insomnia_export("---\n")->name, "Insomnia Collection");
  // Text whose first non-blank character opens JSON takes the v4 route and its error prefix.
  auto json_first = imp::convert_insomnia_export("\n [1]");
  ASSERT_FALSE(json_first);
  EXPECT_TRUE(json_first.error().starts_with("Invalid Insomnia export: invalid type")) << json_first.error();
  EXPECT_TRUE(imp::convert_insomnia_export("{\"x\":1}").error().starts_with("Invalid Insomnia export: missing field `resources`"));
}

TEST(InsomniaV5, RequestFields) {
  auto r = v5_request(R"(    url: "{{ _.host }}/v1/users?page=2"
    method: delete
    headers:
      - name: Authorization
        value: Bearer {{ _.token }}
      - name: X-Off
        value: "1"
        disabled: true
    parameters:
      - name: q
    authentication:
      type: apikey
      key: X-Key
      value: "{{ _.k }}"
      addTo: query
)");
  EXPECT_EQ(r.url, "{{host}}/v1/users");
  EXPECT_EQ(r.method, "DELETE");
  // Unlike v4, a disabled v5 header is kept, with its third field false.
  EXPECT_EQ(r.headers, (Pairs{{"Authorization", "Bearer {{token}}"}, {"X-Off", "1", false}}));
  // A parameter without a value gets "", and the url's page query follows the explicit parameters.
  EXPECT_EQ(r.params, (Pairs{{"q", ""}, {"page", "2"}}));
  // v5 spells addTo "query" where v4 uses "queryParams"; both give false.
  EXPECT_EQ(r.auth, ra::AuthConfig(ra::AuthApiKey{"X-Key", "{{k}}", false}));
  EXPECT_EQ(v5_request("    authentication: {type: bearer}\n").auth, ra::AuthConfig(ra::AuthBearer{""}));
  EXPECT_FALSE(v5_request("    authentication: {type: oauth2}\n").auth);
}

TEST(InsomniaEnvironments, BothFormats) {
  // Only "environment" resources count (case-sensitive), and a parentId is not required. The
  // empty-data environment is dropped, while one holding only an object is kept with no vars and
  // named "Environment".
  auto v4 = imp::parse_insomnia_environment(R"({"resources":[{"_id":"w","_type":"workspace"},
    {"_id":"r","_type":"request","parentId":"w"},
    {"_id":"e1","_type":"environment","name":"Base Environment","data":{"b":"x","a":10,"B":10.0,"ab":true,"n":null,"l":[1]}},
    {"_id":"e2","_type":"environment","name":"Staging","parentId":"zzz","data":{"k":"v"}},
    {"_id":"e3","_type":"environment","data":{"only":{"x":1}}},
    {"_id":"e4","_type":"environment","name":"Empty","data":{}},
    {"_id":"e5","_type":"Environment","data":{"k":"v"}}]})");
  ASSERT_TRUE(v4) << v4.error();
  ASSERT_EQ(v4->size(), 3u);
  EXPECT_EQ((*v4)[0].name, "Base Environment");
  std::vector<std::pair<std::string, std::string>> vars;
  for (const auto& v : (*v4)[0].vars) vars.emplace_back(v.key, v.value);
  // Vars sort by key in byte order, so "B" comes first; numbers keep their written form ("10.0"),
  // booleans become "true", and null, list and object values are skipped.
  EXPECT_EQ(vars, (std::vector<std::pair<std::string, std::string>>{{"B", "10.0"}, {"a", "10"}, {"ab", "true"}, {"b", "x"}}));
  EXPECT_EQ((*v4)[1].name, "Staging");
  EXPECT_EQ((*v4)[2].name, "Environment");
  EXPECT_TRUE((*v4)[2].vars.empty());

  // The v5 base environment is named "Environment"; its sub-environments follow.
  auto v5 = imp::parse_insomnia_environment(R"(type: environment.insomnia.rest/5.0
environments:
  data:
    base: https://x
    t: true
    n: 3
    f: 2.50
    z: '007'
    nil: ~
    list: [1]
  subEnvironments:
    - name: Dev
      color: ~
      data: {k: v}
    - name: 2024
      data: {m: {a: 1}}
    - name: Prod
      data: {p: 1}
)");
  ASSERT_TRUE(v5) << v5.error();
  ASSERT_EQ(v5->size(), 3u);
  EXPECT_EQ((*v5)[0].name, "Environment");
  vars.clear();
  for (const auto& v : (*v5)[0].vars) vars.emplace_back(v.key, v.value);
  // YAML scalars are normalised, so 2.50 becomes "2.5" while the quoted '007' keeps its zeros;
  // null and list values are skipped.
  EXPECT_EQ(vars, (std::vector<std::pair<std::string, std::string>>{
                      {"base", "https://x"}, {"f", "2.5"}, {"n", "3"}, {"t", "true"}, {"z", "007"}}));
  EXPECT_EQ((*v5)[1].name, "Dev");
  // The sub-environment named 2024 is not expected in the result.
  EXPECT_EQ((*v5)[2].name, "Prod");
  // A file without environments yields an empty list instead of an error.
  EXPECT_TRUE(imp::parse_insomnia_environment("collection: []\n")->empty());
  // A sub-environment without a name is rejected.
  auto bad = imp::parse_insomnia_environment("environments:\n  subEnvironments:\n    - color: red\n");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("missing field `name`"), std::string::npos) << bad.error();
}
