/*
 * Tests the YAML writers and readers for request, folder and environment records. Writers must
 * give byte-exact text, checked against fixture files or inline strings. Readers must return the
 * same record that was written, and broken input must give one exact error text, usually with a
 * field path and a line and column. `fixture` loads the expected texts, and `full_request` builds
 * the one rich record used in both directions. The tests share no state apart from the fixture
 * files.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "services/collection_files/collection_files.hpp"

namespace io = korvelan::services::collection_files;
namespace ra = korvelan::request_auth;

namespace {

// Reads the fixture as raw bytes from the `io` directory under `KORVELAN_FIXTURES`. If the file
// cannot be opened the result is an empty string, so the comparison fails instead of the test
// crashing.
std::string fixture(const char* name) {
  std::ifstream in(std::string(KORVELAN_FIXTURES) + "/io/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sets nearly every field, so the single fixture `request_full.yaml` covers most keys of the
// layout. `RecordsReadBackUnchanged` parses that same fixture back into this record, so changing a
// field here means changing the fixture too.
io::RequestFile full_request() {
  io::RequestFile r;
  r.slug = "get-user";
  r.name = "Get user";
  r.method = "POST";
  r.url = "https://api.example.com/users/{{id}}?q=1";
  r.headers = {{"Accept", "application/json", true}, {"X-Off", "123", false}};
  r.body = "{\n  \"name\": \"Zoë\"\n}";
  r.pre_script = "pm.environment.set(\"a\", 1);\n";
  r.post_script = "";
  ra::AuthOauth2 o;
  o.grant_type = ra::GrantType::ClientCredentials;
  o.token_url = "https://auth.example.com/token";
  o.client_id = "cli";
  // The scope is the four-letter text "null". It must come back as a string and not as a YAML
  // null, which the parse comparison in the next test checks.
  o.scope = "null";
  r.auth = o;
  r.auth_has_secrets = true;
  r.body_type = "json";
  r.ssl_verify = false;
  r.timeout_ms = 3000;
  r.protocol = "websocket";
  r.subprotocols = {"graphql-ws", "1.5"};
  r.position = 4;
  return r;
}

}  // namespace

TEST(CollectionFiles, WritersGiveTheExactLayout) {
  auto full = io::write_request_file(full_request());
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, fixture("request_full.yaml"));

  io::FolderFile folder;
  folder.name = "Users";
  EXPECT_EQ(io::write_folder_file(folder).value(), fixture("folder_min.yaml"));

  // The thirteen-line request: slug, name, method, url, one header, a two-line body, a time-out.
  io::RequestFile r;
  r.slug = "s";
  r.name = "n";
  r.method = "GET";
  r.url = "http://x";
  r.headers = {{"A", "b", true}};
  r.body = "l1\nl2";
  r.timeout_ms = 5;
  r.position = 2;
  // Unset optional fields (auth, scripts, ssl_verify, protocol, subprotocols, body_type) are left
  // out, yet `params` is written as an empty list. The body has no final line feed, so it uses the
  // strip block form `|-`.
  EXPECT_EQ(io::write_request_file(r).value(),
            "slug: s\nname: n\nmethod: GET\nurl: http://x\nheaders:\n- key: A\n  value: b\nparams: []\n"
            "body: |-\n  l1\n  l2\ntimeout_ms: 5\nposition: 2\n");

  io::FolderFile vars;
  vars.slug = "f";
  vars.name = "F";
  vars.vars = {{"k", "REDACTED", true}, {"p", "v", false}};
  // Unlike a request, a folder writes position, doc and both scripts even at their defaults, with
  // empty texts as `''`. Each var gets an explicit secret flag, and its value is written as given.
  EXPECT_EQ(io::write_folder_file(vars).value(),
            "slug: f\nname: F\nposition: 0\ndoc: ''\npre_script: ''\npost_script: ''\nvars:\n- key: k\n"
            "  value: REDACTED\n  secret: true\n- key: p\n  value: v\n  secret: false\n");

  io::EnvironmentFile env{"Prod", std::nullopt, {}};
  // A color of nullopt is omitted entirely. Further down, '#ff0000' must be quoted, because an
  // unquoted # would start a YAML comment.
  EXPECT_EQ(io::write_environment_file(env).value(), "name: Prod\nvars: []\n");
  env.color = "#ff0000";
  env.vars = {{"t", "x", true}};
  EXPECT_EQ(io::write_environment_file(env).value(),
            "name: Prod\ncolor: '#ff0000'\nvars:\n- key: t\n  value: x\n  secret: true\n");
}

TEST(CollectionFiles, RecordsReadBackUnchanged) {
  io::RequestFile full = full_request();
  // The writer's fixture must parse to exactly the record `full_request` builds, which ties the
  // writer and the reader to one text.
  EXPECT_EQ(io::parse_request_file(fixture("request_full.yaml")).value(), full);

  // Each auth variant, texts that need quoting and bodies with 0, 1 and 3 final line feeds.
  const ra::AuthConfig auths[] = {
      ra::AuthNone{}, ra::AuthBearer{"007"}, ra::AuthApiKey{"X-Key", "true", true}, ra::AuthBasic{"u", ""}};
  // The bodies cover zero, one and three final line feeds, empty text, and "~", which plain YAML
  // would read as null. The auths carry "007", "true" and an empty password, which must all stay
  // texts. The 4000-character url, empty name and negative position must also come back whole.
  const char* bodies[] = {"a\nb", "a\nb\n", "a\nb\n\n\n", "", "~"};
  for (const auto& auth : auths) {
    for (const char* body : bodies) {
      io::RequestFile r;
      r.name = "";
      r.method = "GET";
      r.url = std::string(4000, 'u');
      r.body = body;
      r.auth = auth;
      r.subprotocols = {"a"};
      r.ssl_verify = true;
      r.position = -7;
      auto text = io::write_request_file(r);
      ASSERT_TRUE(text) << text.error();
      auto back = io::parse_request_file(*text);
      ASSERT_TRUE(back) << *text << back.error();
      // Compares the whole record with `operator==`. The written text is printed on failure so the
      // layout can be inspected.
      EXPECT_EQ(*back, r) << *text;
    }
  }
  // A name of "null", a color of "Null" and empty or redacted vars must all survive as strings.
  io::EnvironmentFile env{"null", std::string("Null"), {{"", "REDACTED", true}, {"", "", false}}};
  EXPECT_EQ(io::parse_environment_file(io::write_environment_file(env).value()).value(), env);
}

TEST(CollectionFiles, ReadingRules) {
  // Any key order, unknown keys with nested values, comments.
  auto r = io::parse_request_file(
      "# c\nposition: 0x10\nextra: {a: [1, {b: 2}]}\nurl: u\nmethod: GET\nname: ~\nbody:\nheaders:\n"
      "pre_script: ''\nssl_verify: TRUE\ntimeout_ms: +5\n");
  ASSERT_TRUE(r) << r.error();
  // Because name is a string field, a plain ~ gives the text "~" here. An empty `body:` gives no
  // body, and an empty `headers:` gives an empty list.
  EXPECT_EQ(r->name, "~");
  // The hex form 0x10 is read as 16, TRUE as true and +5 as 5. The broken cases below show that
  // 007, '3' and 1.0 are still refused.
  EXPECT_EQ(r->position, 16);
  EXPECT_FALSE(r->body);
  EXPECT_TRUE(r->headers.empty());
  EXPECT_EQ(r->pre_script, std::optional<std::string>(""));
  EXPECT_EQ(r->ssl_verify, std::optional<bool>(true));
  EXPECT_EQ(r->timeout_ms, std::optional<std::uint64_t>(5));

  auto kv = io::parse_request_file("name: n\nmethod: M\nurl: u\nparams:\n- key: k\n  value: 1\n");
  ASSERT_TRUE(kv);
  // `enabled` is left out and defaults to true. The value 1 is read as the text "1".
  EXPECT_EQ(kv->params, (std::vector<io::KvPair>{{"k", "1", true}}));

  auto f = io::parse_folder_file("name:\n");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->name, "");
  // An empty `name:` gives an empty name, and a missing position defaults to 0.
  EXPECT_EQ(f->position, 0);

  auto env = io::parse_environment_file("name: E\ncolor: null\nvars:\n");
  ASSERT_TRUE(env);
  EXPECT_FALSE(env->color);
  // An unquoted null color means no color, while a quoted 'null' is the four-letter text.
  EXPECT_EQ(io::parse_environment_file("name: E\ncolor: 'null'\n")->color, std::optional<std::string>("null"));
  auto dup_keys = io::parse_environment_file("name: E\nvars:\n- key: a\n  value: 1\n- key: a\n  value: 2\n");
  ASSERT_TRUE(dup_keys);
  // Duplicate var keys are both kept as separate entries, with no merging.
  EXPECT_EQ(dup_keys->vars.size(), 2u);

  // auth null forms are absent; a quoted empty text is read as a record (and fails).
  EXPECT_FALSE(io::parse_request_file("name: n\nmethod: M\nurl: u\nauth: ~\n")->auth);
  // `auth: ''` is a string and not a null, so the reader tries it as a tagged auth record and the
  // parse fails.
  EXPECT_FALSE(io::parse_request_file("name: n\nmethod: M\nurl: u\nauth: ''\n"));
  // oauth2 defaults, an empty header prefix kept, the tag anywhere, extra members skipped.
  auto o = io::parse_request_file(
      "name: n\nmethod: M\nurl: u\nauth:\n  token_url: t\n  extra: 1\n  grant_type: authorization_code\n"
      "  type: oauth2\n");
  ASSERT_TRUE(o) << o.error();
  // `std::get` throws if auth holds another variant, which fails the test. The missing
  // header_prefix takes "Bearer", the `type` tag works even when it comes last, and the unknown
  // `extra` member is skipped.
  const auto& oa = std::get<ra::AuthOauth2>(*o->auth);
  EXPECT_EQ(oa.header_prefix, "Bearer");
  EXPECT_EQ(oa.grant_type, ra::GrantType::AuthorizationCode);
  auto empty_prefix = io::parse_request_file(
      "name: n\nmethod: M\nurl: u\nauth:\n  type: oauth2\n  grant_type: client_credentials\n  token_url: t\n"
      "  header_prefix: ''\n");
  // An explicitly empty prefix is kept empty and is not replaced by the "Bearer" default.
  EXPECT_EQ(std::get<ra::AuthOauth2>(*empty_prefix->auth).header_prefix, "");
}

TEST(CollectionFiles, BrokenFilesGiveTheReaderErrors) {
  constexpr const char* kReq = "name: n\nmethod: M\nurl: u\n";
  struct Case {
    enum Kind { Request, Folder, Environment } kind;
    std::string text;
    std::string error;
  };
  // Each case names its reader and the full expected message. Typing is strict: 'true', yes and 1
  // are not booleans; '3', 1.0 and 007 are not i64; -1 is not u64. When kReq already has a name, a
  // second `name` fails as a duplicate before its type is looked at.
  const Case cases[] = {
      {Case::Request, "", "EOF while parsing a value"},
      {Case::Request, "# nothing\n", "EOF while parsing a value"},
      {Case::Request, "---\n", "missing field `name` at line 2 column 1"},
      {Case::Request, "method: M\n", "missing field `name`"},
      {Case::Request, "name: n\nurl: u\n", "missing field `method`"},
      {Case::Request, "method: M\nfoo: 1\n", "missing field `name`"},
      {Case::Request, "name: n\nmethod: M\nurl: u\nurl: v\n", "duplicate field `url` at line 4 column 1"},
      {Case::Request, "- a\n", "invalid type: sequence, expected struct RequestFile"},
      {Case::Folder, "- a\n", "invalid type: sequence, expected struct FolderFile"},
      {Case::Environment, "~\n", "invalid type: unit value, expected struct EnvironmentFile"},
      {Case::Request, "a: 1\n---\nb: 2\n",
       "deserializing from YAML containing more than one document is not supported at line 2 column 1"},
      {Case::Request, std::string(kReq) + "headers: ~\n",
       "headers: invalid type: unit value, expected a sequence at line 4 column 10"},
      {Case::Request, std::string(kReq) + "headers:\n- key: a\n",
       "headers[0]: missing field `value` at line 5 column 3"},
      {Case::Request, std::string(kReq) + "headers:\n- key: a\n  value: b\n  enabled: 'true'\n",
       "headers[0].enabled: invalid type: string, expected a boolean at line 7 column 12"},
      {Case::Request, std::string(kReq) + "params:\n- key: a\n  value: b\n  enabled: yes\n",
       "params[0].enabled: invalid type: string, expected a boolean at line 7 column 12"},
      {Case::Request, std::string(kReq) + "params:\n- key: a\n  value: b\n  enabled: 1\n",
       "params[0].enabled: invalid type: integer, expected a boolean at line 7 column 12"},
      {Case::Request, std::string(kReq) + "headers:\n- key: a\n  key: b\n",
       "headers[0]: duplicate field `key` at line 6 column 3"},
      {Case::Request, std::string(kReq) + "headers:\n- x\n",
       "headers[0]: invalid type: string, expected struct KvPair at line 5 column 3"},
      {Case::Request, std::string(kReq) + "position: '3'\n",
       "position: invalid type: string, expected i64 at line 4 column 11"},
      {Case::Request, std::string(kReq) + "position: 1.0\n",
       "position: invalid type: floating point, expected i64 at line 4 column 11"},
      {Case::Request, std::string(kReq) + "position: 007\n",
       "position: invalid type: integer, expected i64 at line 4 column 11"},
      {Case::Request, std::string(kReq) + "timeout_ms: -1\n",
       "timeout_ms: invalid type: integer, expected u64 at line 4 column 13"},
      {Case::Request, std::string(kReq) + "name: [a]\n", "duplicate field `name` at line 4 column 1"},
      {Case::Request, "name: [a]\n", "name: invalid type: sequence, expected a string at line 1 column 7"},
      {Case::Request, std::string(kReq) + "auth: [bearer]\n",
       "auth: invalid type: sequence, expected internally tagged enum AuthConfig at line 4 column 7"},
      {Case::Request, std::string(kReq) + "auth:\n  token: x\n", "auth: missing field `type` at line 5 column 3"},
      {Case::Request, std::string(kReq) + "auth:\n  type: bearer\n  type: bearer\n",
       "auth: duplicate field `type` at line 6 column 3"},
      {Case::Request, std::string(kReq) + "auth:\n  type: Bearer\n",
       "auth.type: unknown variant `Bearer`, expected one of `none`, `bearer`, `api_key`, `basic`, `oauth2` at line "
       "5 column 9"},
      {Case::Request, std::string(kReq) + "auth:\n  type: bearer\n", "auth: missing field `token` at line 5 column 3"},
      {Case::Request, std::string(kReq) + "auth:\n  type: bearer\n  token: 123\n",
       "auth.token: invalid type: integer, expected a string at line 6 column 10"},
      {Case::Request, std::string(kReq) + "auth:\n  type: bearer\n  token: a\n  token: b\n",
       "auth: duplicate field `token` at line 7 column 10"},
      {Case::Request, std::string(kReq) + "auth:\n  type: api_key\n  key: k\n  value: v\n",
       "auth: missing field `in_header` at line 5 column 3"},
      {Case::Request, std::string(kReq) + "auth:\n  type: api_key\n  key: k\n  value: v\n  in_header: 'true'\n",
       "auth.in_header: invalid type: string, expected a boolean at line 8 column 14"},
      {Case::Request, std::string(kReq) + "auth:\n  type: oauth2\n  grant_type: password\n  token_url: t\n",
       "auth.grant_type: unknown variant `password`, expected `authorization_code` or `client_credentials` at line "
       "6 column 15"},
      {Case::Request, std::string(kReq) + "auth:\n  type: oauth2\n  grant_type: client_credentials\n",
       "auth: missing field `token_url` at line 5 column 3"},
      {Case::Folder, "name: F\nvars:\n- key: k\n  value: v\n  secret: 'x'\n",
       "vars[0].secret: invalid type: string, expected a boolean at line 5 column 11"},
      {Case::Folder, "name: F\nvars:\n- value: v\n", "vars[0]: missing field `key` at line 3 column 3"},
      {Case::Environment, "color: red\n", "missing field `name`"},
      {Case::Environment, "name: E\nvars: null\n",
       "vars: invalid type: unit value, expected a sequence at line 2 column 7"},
      {Case::Environment, "name: E\nvars:\n- [a]\n",
       "vars[0]: invalid type: sequence, expected struct EnvVarFile at line 3 column 3"},
      {Case::Environment, "name: E\ncolor: a\ncolor: b\n", "duplicate field `color` at line 3 column 1"},
      {Case::Environment, "name: E\nvars:\n- key: a\n  value: b\n  secret: yes\n",
       "vars[0].secret: invalid type: string, expected a boolean at line 5 column 11"},
  };
  for (const auto& c : cases) {
    std::string got;
    switch (c.kind) {
      case Case::Request:
        got = io::parse_request_file(c.text).error();
        break;
      case Case::Folder:
        got = io::parse_folder_file(c.text).error();
        break;
      case Case::Environment:
        got = io::parse_environment_file(c.text).error();
        break;
    }
    // The input text is printed on failure so a mismatched message can be traced to its case.
    EXPECT_EQ(got, c.error) << c.text;
  }
  // A syntax error gives the parser's message and its position.
  auto syntax = io::parse_request_file("name: n\nurl: [a, b\n");
  ASSERT_FALSE(syntax);
  // The wording of a syntax error comes from the YAML parser, so only the " at line " position
  // marker is checked.
  EXPECT_NE(syntax.error().find(" at line "), std::string::npos) << syntax.error();
}
