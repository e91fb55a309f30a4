// The Postman and Insomnia readers and conversions, from small texts and from real exports.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "importers/form_encoding.hpp"
#include "importers/insomnia.hpp"
#include "importers/postman.hpp"
#include "platform/yaml/reader.hpp"

namespace imp = korvelan::importers;
namespace ra = korvelan::request_auth;
using Json = nlohmann::ordered_json;

namespace {

// Reads in binary mode so bytes such as a leading BOM or CRLF line ends reach the parsers as
// stored; nothing here checks that the file opened, so an unreadable path yields whatever the
// parser says about empty text.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// KORVELAN_FIXTURES is the fixture root; the RealExports test walks the postman, postman-env,
// insomnia-v4 and insomnia-v5 folders below this "import" directory.
std::filesystem::path fixtures() { return std::filesystem::path(KORVELAN_FIXTURES) / "import"; }

// A collection holding one request item with the given request object.
std::string pm_request(const std::string& request, const std::string& extra = "") {
  // Both arguments are spliced in raw, so `extra` must start with a comma to add sibling keys to
  // the same item, e.g. pm_request("{}", R"(,"event":[])") gives
  // {"info":{"name":"C"},"item":[{"name":"R","request":{},"event":[]}]}.
  return R"({"info":{"name":"C"},"item":[{"name":"R","request":)" + request + extra + "}]}";
}

// Returns the only top-level request of the one-item collection; on a parse failure or any other
// request count it records a failed expectation and returns a default ImportRequest, so the
// caller's own checks fail instead of indexing an empty list.
imp::ImportRequest pm_one(const std::string& request, const std::string& extra = "") {
  auto t = imp::parse_postman_collection(pm_request(request, extra));
  // The ternary keeps error() from being called on a successful result.
  EXPECT_TRUE(t) << (t ? "" : t.error());
  if (!t || t->requests.size() != 1) return {};
  return t->requests[0];
}

using Pairs = std::vector<imp::KeyValue>;

}  // namespace

// Each malformed collection must fail with "Invalid Postman collection: " followed by the reader's
// message, and the message must also carry a " at line " position, so only its start is compared.
TEST(PostmanReader, StrictRecordsFailWithTheReadersMessage) {
  struct Case {
    std::string text;
    std::string error;  // expected start of the message after the prefix
  };
  // Records are strict about types and duplicate keys, while url and exec accept only some shapes,
  // so a wrong shape reports that no variant matched; a leading BOM is not skipped ("expected
  // value"), and empty text fails with "EOF while parsing a value".
  const Case cases[] = {
      {"{}", "missing field `info`"},
      {R"({"info":{"schema":"x"}})", "missing field `name`"},
      {R"({"info":{"name":"a"},"item":null})", "invalid type: null, expected a sequence"},
      {R"({"info":{"name":"a"},"item":[{"request":{}}]})", "missing field `name`"},
      {R"({"info":{"name":"a"},"item":[{"name":"x","name":"y"}]})", "duplicate field `name`"},
      {R"({"info":{"name":"a"},"item":["x"]})", "invalid type: string \"x\", expected struct PostmanItem"},
      {pm_request(R"({"method":null})"), "invalid type: null, expected a string"},
      {pm_request(R"({"header":[{"key":"a","value":5}]})"), "invalid type: integer `5`, expected a string"},
      {pm_request(R"({"header":[{"key":"a","disabled":"yes"}]})"), "invalid type: string \"yes\", expected a boolean"},
      {pm_request(R"("https://x")"), "invalid type: string \"https://x\", expected struct PostmanRequest"},
      {pm_request(R"({"url":5})"), "data did not match any variant of untagged enum PostmanUrl"},
      {pm_request(R"({"url":[]})"), "data did not match any variant of untagged enum PostmanUrl"},
      {pm_request(R"({"url":{"raw":"x","query":[{"key":"a","value":1}]}})"),
       "data did not match any variant of untagged enum PostmanUrl"},
      {pm_request(R"({"url":{"raw":"x","raw":"y"}})"), "data did not match any variant of untagged enum PostmanUrl"},
      {pm_request("{}", R"(,"event":[{"listen":"test","script":{"exec":null}}])"),
       "data did not match any variant of untagged enum PostmanExec"},
      {pm_request("{}", R"(,"event":[{"listen":"test","script":{"exec":["a",1]}}])"),
       "data did not match any variant of untagged enum PostmanExec"},
      {pm_request("{}", R"(,"event":[{"listen":"test"}])"), "missing field `script`"},
      {pm_request("{}", R"(,"event":[{"listen":"test","script":{}}])"), "missing field `exec`"},
      {pm_request(R"({"auth":{"type":"basic","basic":5}})"), "invalid type: integer `5`, expected a sequence"},
      {R"({"info":{"name":"a"}} {})", "trailing characters"},
      {"\xEF\xBB\xBF{\"info\":{\"name\":\"a\"}}", "expected value"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto t = imp::parse_postman_collection(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_TRUE(t.error().starts_with("Invalid Postman collection: " + c.error)) << c.text << "\n -> " << t.error();
    EXPECT_NE(t.error().find(" at line "), std::string::npos) << t.error();
  }
}

// Unlike the strict cases, unknown keys (even repeated ones, with differing types) are ignored,
// and several null or unusable parts fall back to empty values instead of failing.
TEST(PostmanReader, LenientWhereTheFormatAllows) {
  // Unknown keys (also twice), null header parts, a missing method, null item children, null url.
  auto t = imp::parse_postman_collection(R"({"info":{"name":"N","_postman_id":1},"x":1,"x":[{}],"item":[
    {"name":"F","item":null,"event":[]},
    {"name":"R","request":{"header":[{"key":null,"value":null}],"url":null,"body":{"mode":"file"},
      "auth":{"type":"oauth2","oauth2":[{"key":"a","value":{}}]}}}]})");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->name, "N");
  // An item with "item":null still counts as a folder, just one with no requests.
  ASSERT_EQ(t->folders.size(), 1u);
  EXPECT_TRUE(t->folders[0].requests.empty());
  ASSERT_EQ(t->requests.size(), 1u);
  // A request without "method" defaults to GET, null header key and value become empty strings, a
  // null url becomes "", and body mode "file" and auth type "oauth2" both convert to nothing.
  EXPECT_EQ(t->requests[0].method, "GET");
  EXPECT_EQ(t->requests[0].headers, (Pairs{{"", ""}}));
  EXPECT_EQ(t->requests[0].url, "");
  EXPECT_FALSE(t->requests[0].body);
  EXPECT_FALSE(t->requests[0].auth);
}

// Counting every object and array, 60 folders nest 127 deep and 61 nest 129 deep, so the reader's
// recursion limit falls between the two; each folder adds an object plus its item array.
TEST(PostmanReader, NestingLimitCountsTwoLevelsPerFolder) {
  auto nested = [](int folders) {
    std::string open, close;
    for (int i = 0; i < folders; ++i) {
      open += R"({"name":"f","item":[)";
      close += "]}";
    }
    return R"({"info":{"name":"a"},"item":[)" + open +
           R"({"name":"r","request":{"url":{"host":"h","query":[{"key":"q"}]}}})" + close + "]}";
  };
  EXPECT_TRUE(imp::parse_postman_collection(nested(60)));
  auto deep = imp::parse_postman_collection(nested(61));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("recursion limit exceeded"), std::string::npos) << deep.error();
}

// Each case wraps a url value in a one-request collection and checks the split into url and
// params.
TEST(PostmanConversion, UrlForms) {
  struct Case {
    std::string url;  // JSON value of `url`
    std::string want_url;
    Pairs want_params;
  };
  // A raw string is cut at the first '?': empty pairs and pairs with an empty key are dropped,
  // values stay undecoded ("%20+"). In object form, a present query array replaces raw's query,
  // and disabled entries are dropped, even down to none; empty keys are kept there. Without raw,
  // protocol (default https), host parts joined by dots with non-strings skipped, and path joined
  // by '/' build the url; a present but empty raw, or a non-string host, gives "".
  const Case cases[] = {
      {R"("https://x/a?page=2&&sort=&=x")", "https://x/a", {{"page", "2"}, {"sort", ""}}},
      {R"("?a=1")", "", {{"a", "1"}}},
      {R"("https://x/a?")", "https://x/a", {}},
      {R"("{{base}}/u/:id?x=%20+")", "{{base}}/u/:id", {{"x", "%20+"}}},
      {R"({"raw":"https://x/a?z=9","protocol":"ftp","host":["h"],"query":[{"key":"q","value":"1"},
          {"key":"off","value":"0","disabled":true},{"key":"","value":"e"}]})",
       "https://x/a", {{"q", "1"}, {"", "e"}}},
      {R"({"raw":"https://x/a?z=9","query":[{"key":"off","disabled":true}]})", "https://x/a", {}},
      {R"({"raw":"https://x/a?z=9"})", "https://x/a", {{"z", "9"}}},
      {R"({"host":["api"],"path":["api","users"]})", "https://api/api/users", {}},
      {R"({"host":"api","path":"api/users"})", "https://api/api/users", {}},
      {R"({"host":["a","b",3,"c"],"path":""})", "https://a.b.c/", {}},
      {R"({"host":"api","path":[]})", "https://api", {}},
      {R"({"protocol":"http","host":"api","path":"/v1","query":[{"key":"k","value":"v"}]})", "http://api/v1", {{"k", "v"}}},
      {R"({"raw":"","path":"/v1"})", "", {}},
      {R"({"host":5,"path":"/v1"})", "", {}},
  };
  for (const auto& c : cases) {
    auto r = pm_one(R"({"url":)" + c.url + "}");
    EXPECT_EQ(r.url, c.want_url) << c.url;
    EXPECT_EQ(r.params, c.want_params) << c.url;
  }
}

// The method is upper-cased, so "post" becomes "POST" in every body case below.
TEST(PostmanConversion, BodiesHeadersAndMethod) {
  struct Case {
    std::string body;
    std::optional<std::string> want_body, want_type;
  };
  // Raw text becomes the body with no body_type; empty raw or a missing mode gives none.
  // urlencoded is form-encoded (space to '+', '&' to %26, é to its UTF-8 bytes %C3%A9), keeps
  // empty keys and leaves {{token}} as written. formdata becomes a JSON array of enabled/key/value
  // objects, file fields get an empty value and empty keys are dropped. graphql keeps only the
  // query; disabled-only lists, an empty query and file mode give none.
  const Case cases[] = {
      {R"({"mode":"raw","raw":"{\"a\":1}"})", R"({"a":1})", std::nullopt},
      {R"({"mode":"raw","raw":""})", std::nullopt, std::nullopt},
      {R"({"raw":"x"})", std::nullopt, std::nullopt},
      {R"({"mode":"urlencoded","urlencoded":[{"key":"a b","value":"1&2"},{"key":"x","value":"é"},
          {"key":"off","value":"1","disabled":true},{"key":"","value":"v"},{"key":"t","value":"{{token}}"}]})",
       "a+b=1%262&x=%C3%A9&=v&t={{token}}", "urlencoded"},
      {R"({"mode":"urlencoded","urlencoded":[{"key":"a","disabled":true}]})", std::nullopt, std::nullopt},
      {R"({"mode":"formdata","formdata":[{"key":"f","type":"file","src":"/x"},{"key":"","value":"v"},
          {"key":"n","value":"\"q\""},{"key":"d","value":"1","disabled":true}]})",
       R"([{"enabled":true,"key":"f","value":""},{"enabled":true,"key":"n","value":"\"q\""}])", "form-data"},
      {R"({"mode":"formdata","formdata":[{"key":""}]})", std::nullopt, std::nullopt},
      {R"({"mode":"graphql","graphql":{"query":"{ me }","variables":"{}"}})", "{ me }", std::nullopt},
      {R"({"mode":"graphql","graphql":{"query":""}})", std::nullopt, std::nullopt},
      {R"({"mode":"file","file":{"src":"x"}})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = pm_one(R"({"method":"post","body":)" + c.body + "}");
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, c.want_body) << c.body;
    EXPECT_EQ(r.body_type, c.want_type) << c.body;
  }
  // Upper-casing follows full Unicode rules, so ß expands to SS; headers keep file order, empty
  // keys and duplicates, and only disabled ones are dropped.
  auto h = pm_one(R"({"method":"straße","header":[{"key":"A","value":"1"},{"key":"B","value":"2","disabled":true},
                     {"key":"","value":"3"},{"key":"A","value":"4"}]})");
  EXPECT_EQ(h.method, "STRASSE");
  EXPECT_EQ(h.headers, (Pairs{{"A", "1"}, {"", "3"}, {"A", "4"}}));
}

// Auth parameters may come as a key/value list or as an object; both forms are expected to give
// the same AuthConfig.
TEST(PostmanConversion, AuthInListAndObjectForm) {
  struct Case {
    std::string auth;
    std::optional<ra::AuthConfig> want;
  };
  // List values are stringified (1234 to "1234", true to "true") and their order does not matter;
  // a null value or a missing list gives an empty token. For apikey the third field is true by
  // default and with "in":"header", false with "in":"query". "noauth" and the capitalised "Bearer"
  // give no auth, so type matching is case-sensitive.
  const Case cases[] = {
      {R"({"type":"bearer","bearer":[{"key":"token","value":"t","type":"string"}]})", ra::AuthBearer{"t"}},
      {R"({"type":"bearer","bearer":[{"key":"token","value":null}]})", ra::AuthBearer{""}},
      {R"({"type":"bearer"})", ra::AuthBearer{""}},
      {R"({"type":"bearer","bearer":{"token":"obj"}})", ra::AuthBearer{"obj"}},
      {R"({"type":"basic","basic":[{"key":"password","value":1234},{"key":"username","value":true}]})",
       ra::AuthBasic{"true", "1234"}},
      {R"({"type":"basic","basic":{"username":"u","password":"p"}})", ra::AuthBasic{"u", "p"}},
      {R"({"type":"apikey","apikey":[{"key":"key","value":"X-K"},{"key":"value","value":"v"}]})",
       ra::AuthApiKey{"X-K", "v", true}},
      {R"({"type":"apikey","apikey":[{"key":"key","value":"k"},{"key":"in","value":"query"}]})",
       ra::AuthApiKey{"k", "", false}},
      {R"({"type":"apikey","apikey":{"key":"k","value":"v","in":"header"}})", ra::AuthApiKey{"k", "v", true}},
      {R"({"type":"noauth"})", std::nullopt},
      {R"({"type":"Bearer","bearer":[{"key":"token","value":"t"}]})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pm_one(R"({"auth":)" + c.auth + "}").auth, c.want) << c.auth;
}

TEST(PostmanConversion, ItemsFoldersAndScripts) {
  // The compatibility layer is the fixed prefix that stored_script puts before every imported
  // script; only its first line and ending are pinned here.
  const std::string layer(imp::postman_compat_layer());
  ASSERT_TRUE(layer.starts_with("/* Postman compatibility layer — auto-injected by Korvelan importer */\n"));
  ASSERT_TRUE(layer.ends_with("}());"));
  // "Empty" and "Bare" become folders even with no requests; "Both" has item and request, and the
  // child items win while its own request is dropped. "Top" is the only top-level request; an
  // empty collection name is allowed.
  auto t = imp::parse_postman_collection(R"({"info":{"name":""},"item":[
    {"name":"Empty","item":[],"event":[{"listen":"prerequest","script":{"exec":["  pre();",""]}}]},
    {"name":"Both","item":[{"name":"in","request":{}}],"request":{"url":"lost"}},
    {"name":"Top","request":{},"event":[
      {"listen":"test","script":{"exec":"first();"}},
      {"listen":"test","script":{"exec":["  second();","x();  "]}},
      {"listen":"test","script":{"exec":["   "]}},
      {"listen":"Test","script":{"exec":"dropped();"}}]},
    {"name":"Bare","event":[{"listen":"test","script":{"exec":"ignored();"}}]}]})");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->name, "");
  ASSERT_EQ(t->folders.size(), 3u);
  EXPECT_EQ(t->folders[0].name, "Empty");
  const auto stored = [](const auto& node, const std::optional<std::string>& script) {
    return imp::stored_script(node.script_prefix, script);
  };
  // Script lines are trimmed at both ends, blank lines are dropped, and the result follows the
  // layer after one newline.
  EXPECT_EQ(stored(t->folders[0], t->folders[0].pre_script), layer + "\npre();");
  EXPECT_FALSE(t->folders[0].post_script);
  EXPECT_EQ(t->folders[1].name, "Both");
  ASSERT_EQ(t->folders[1].requests.size(), 1u);
  EXPECT_EQ(t->folders[1].requests[0].name, "in");
  EXPECT_EQ(t->folders[2].name, "Bare");
  EXPECT_FALSE(t->folders[2].pre_script);
  EXPECT_FALSE(t->folders[2].post_script);
  ASSERT_EQ(t->requests.size(), 1u);
  // Of the test events, the later non-blank one replaces "first();", the whitespace-only one does
  // not, and listen "Test" is ignored because the match is case-sensitive.
  EXPECT_EQ(stored(t->requests[0], t->requests[0].post_script), layer + "\nsecond();\nx();");
  EXPECT_FALSE(t->requests[0].pre_script);
}

// Entries with enabled:false or an empty key are dropped, duplicates stay, and is_secret is set
// only for type exactly "secret"; a null or missing value becomes "". Of eight entries, six
// remain.
TEST(PostmanEnvironment, EntriesAndErrors) {
  auto env = imp::parse_postman_environment(R"({"name":" Dev","_postman_variable_scope":"environment","values":[
    {"key":"a","value":"1"},{"key":"off","value":"x","enabled":false},{"key":"","value":"y"},
    {"key":"s","value":"{{z}}","type":"secret"},{"key":"S","value":"v","type":"Secret"},
    {"key":"n","value":null},{"key":"m"},{"key":"a","value":"2","enabled":true}]}
  )");
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(env->name, " Dev");
  ASSERT_EQ(env->vars.size(), 6u);
  const std::pair<std::string, bool> want[] = {{"a", false}, {"s", true}, {"S", false},
                                               {"n", false}, {"m", false}, {"a", false}};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(env->vars[i].key, want[i].first);
    EXPECT_EQ(env->vars[i].is_secret, want[i].second) << i;
  }
  EXPECT_EQ(env->vars[1].value, "{{z}}");
  EXPECT_EQ(env->vars[3].value, "");
  // An environment without "values" parses to an empty variable list.
  EXPECT_TRUE(imp::parse_postman_environment(R"({"name":"E"})")->vars.empty());

  // Environment errors use their own "Invalid Postman environment: " prefix, and values must be
  // strings, so numbers and booleans are rejected rather than stringified.
  const std::pair<std::string, std::string> bad[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"values":[]})", "missing field `name`"},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {R"({"name":"e","values":null})", "invalid type: null, expected a sequence"},
      {R"({"name":"e","values":[{"key":"a","value":42}]})", "invalid type: integer `42`, expected a string"},
      {R"({"name":"e","values":[{"key":"a","value":true}]})", "invalid type: boolean `true`, expected a string"},
      {R"({"name":"e","values":[{"key":"a","enabled":null}]})", "invalid type: null, expected a boolean"},
      {R"({"name":"e","values":[{"key":"a","type":null}]})", "invalid type: null, expected a string"},
      {R"({"name":"e","values":["a"]})", "invalid type: string \"a\", expected struct PostmanEnvValue"},
      {R"({"name":"e"} {"name":"f"})", "trailing characters"},
  };
  for (const auto& [text, msg] : bad) {
    auto r = imp::parse_postman_environment(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().starts_with("Invalid Postman environment: " + msg)) << r.error();
  }
}

namespace {

// Counts requests straight from the JSON as the expected value: an item with an array "item" is a
// folder and is recursed into even if it also has a request, otherwise it counts when "request" is
// present and not null.
std::size_t count_postman_requests(const Json& items) {
  std::size_t n = 0;
  for (const auto& it : items) {
    if (it.contains("item") && it["item"].is_array()) n += count_postman_requests(it["item"]);
    else if (it.contains("request") && !it["request"].is_null()) ++n;
  }
  return n;
}

// Map nodes keep keys and values alternately in items, so the scan steps by two looking for a
// "children" key; any entry with one is treated as a folder, every other entry as a request.
std::size_t count_v5_requests(const korvelan::yaml::Node& list) {
  std::size_t n = 0;
  for (const auto& item : list.items) {
    const korvelan::yaml::Node* children = nullptr;
    for (std::size_t i = 0; i + 1 < item->items.size(); i += 2)
      if (item->items[i]->text == "children") children = item->items[i + 1].get();
    if (children) n += count_v5_requests(*children);
    else ++n;
  }
  return n;
}

// The requests of an export whose parent chain ends at a workspace, or at the top when the export
// has no workspace (the importer's own outputs name a workspace id they leave out).
std::size_t placed_v4_requests(const Json& doc) {
  // Duplicate ids overwrite earlier ones in by_id, so a parent lookup finds the last resource with
  // that id.
  std::map<std::string, const Json*> by_id;
  bool has_workspace = false;
  for (const auto& r : doc["resources"]) {
    by_id[r["_id"].get<std::string>()] = &r;
    has_workspace |= r["_type"] == "workspace";
  }
  std::size_t n = 0;
  for (const auto& r : doc["resources"]) {
    if (r["_type"] != "request") continue;
    const Json* at = &r;
    // The 200-hop cap ends the walk on parent cycles; a request whose chain is longer than that,
    // or whose parent id is unknown, is not counted.
    for (int hops = 0; hops < 200; ++hops) {
      if (!at->contains("parentId") || (*at)["parentId"].is_null()) {
        // A top-level request counts only when the export has no workspace, matching the importer
        // placing parentless requests at the root in that case.
        n += !has_workspace;
        break;
      }
      auto it = by_id.find((*at)["parentId"].get<std::string>());
      if (it == by_id.end()) break;
      at = it->second;
      if ((*at)["_type"] == "workspace") {
        ++n;
        break;
      }
    }
  }
  return n;
}

}  // namespace

// Every fixture must convert, and the converted request count must match an independent count
// taken from the same text.
TEST(RealExports, EveryFileImportsWithItsRequestCount) {
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(fixtures() / "postman")) {
    const std::string text = slurp(e.path());
    auto tree = imp::parse_postman_collection(text);
    // Files starting with "minimal-" must be rejected with the missing name message instead of
    // imported.
    if (e.path().filename().string().starts_with("minimal-")) {
      // These two hand-made inputs hold an item without a name, which the format requires.
      ASSERT_FALSE(tree) << e.path();
      EXPECT_NE(tree.error().find("missing field `name`"), std::string::npos) << tree.error();
      continue;
    }
    ASSERT_TRUE(tree) << e.path() << ": " << tree.error();
    auto j = Json::parse(text);
    // count_requests on the tree must agree with the raw JSON count, so no request is lost or
    // duplicated during conversion.
    EXPECT_EQ(imp::count_requests(*tree), count_postman_requests(j["item"])) << e.path();
    EXPECT_EQ(tree->name, j["info"]["name"].get<std::string>());
    ++files;
  }
  // Only the Postman collection fixtures have been counted at this point; 18 guards against a
  // folder that silently lost files.
  EXPECT_EQ(files, 18u);
  for (const auto& e : std::filesystem::directory_iterator(fixtures() / "postman-env")) {
    auto env = imp::parse_postman_environment(slurp(e.path()));
    // This environment fixture has no "name" and must fail; every other environment must yield at
    // least one variable.
    if (e.path().filename() == "no-name-input.json") {
      EXPECT_TRUE(env.error().starts_with("Invalid Postman environment: missing field `name`")) << env.error();
      continue;
    }
    ASSERT_TRUE(env) << e.path() << ": " << env.error();
    EXPECT_FALSE(env->vars.empty());
  }
  for (const auto& e : std::filesystem::directory_iterator(fixtures() / "insomnia-v4")) {
    const std::string text = slurp(e.path());
    auto tree = imp::convert_insomnia_export(text);
    ASSERT_TRUE(tree) << e.path() << ": " << tree.error();
    EXPECT_EQ(imp::count_requests(*tree), placed_v4_requests(Json::parse(text))) << e.path();
    // The same v4 file must also be accepted by the environment reader.
    EXPECT_TRUE(imp::parse_insomnia_environment(text)) << e.path();
    ++files;
  }
  for (const auto& e : std::filesystem::directory_iterator(fixtures() / "insomnia-v5")) {
    // Files with other extensions in this folder are skipped.
    if (e.path().extension() != ".yaml" && e.path().extension() != ".json") continue;
    const std::string text = slurp(e.path());
    auto tree = imp::convert_insomnia_export(text);
    ASSERT_TRUE(tree) << e.path() << ": " << tree.error();
    auto envs = imp::parse_insomnia_environment(text);
    ASSERT_TRUE(envs) << e.path() << ": " << envs.error();
    // JSON files here are counted with the v4 parent-chain walk; YAML files are counted from their
    // top-level "collection" sequence.
    if (e.path().extension() == ".json") {
      EXPECT_EQ(imp::count_requests(*tree), placed_v4_requests(Json::parse(text))) << e.path();
      continue;
    }
    auto doc = korvelan::yaml::parse_document(text);
    ASSERT_TRUE(doc);
    std::size_t want = 0;
    // The document root is a map stored as alternating keys and values, so the scan steps by two
    // to find "collection"; when absent, the expected count stays 0.
    for (std::size_t i = 0; i + 1 < (*doc)->items.size(); i += 2)
      if ((*doc)->items[i]->text == "collection") want = count_v5_requests(*(*doc)->items[i + 1]);
    EXPECT_EQ(imp::count_requests(*tree), want) << e.path();
  }
}
