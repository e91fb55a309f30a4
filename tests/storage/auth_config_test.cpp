/*
 * Checks how auth records are read from and written to JSON. auth_config_from_value reads a JSON
 * value in object or array form into a record or an error string, and auth_config_from_json reads
 * JSON text. auth_config_to_json writes one fixed field order whatever the input order was, and
 * the tests use that output as the normal form to compare. deserialize_auth_config accepts null as
 * "no record". strip_auth_secrets returns a copy with literal secrets blanked, plus a flag saying
 * whether anything was blanked.
 */
#include <gtest/gtest.h>

#include "core/src/request_auth/auth_config.hpp"

namespace ra = korvelan::request_auth;
using Json = nlohmann::ordered_json;

namespace {

// One row of the reader table; both sides are JSON text so the cases read as they would arrive.
struct ReadCase {
  const char* input;      // JSON text of the argument value
  const char* expected;   // compact JSON of the record read, or the error text
};

// Turns success and failure into one string, so each case needs only one expected column. Success
// is written back with the writer, so dropped fields, filled defaults and the fixed field order
// all show up in the expected text.
std::string read(const Json& v) {
  auto r = ra::auth_config_from_value(v);
  return r ? ra::auth_config_to_json(*r) : r.error();
}

// Only the exact lower-case tags are accepted, so "Bearer" and " bearer" fail. Fields that don't
// belong to the variant are dropped. oauth2 fills missing optional strings with "" and
// header_prefix with "Bearer", but keeps an explicit empty prefix. grant_type may be a string or a
// single-key map. In array form the values follow the tag by position, so the oauth2 array
// ["oauth2","client_credentials","a","r","t"] sets grant_type, auth_url, redirect_uri and
// token_url and leaves the rest at their defaults. Arrays that are too short and too long give
// differently worded errors.
TEST(AuthConfig, ValueReaderTable) {
  const ReadCase cases[] = {
      // object form
      {R"({"type":"none","token":"x"})", R"({"type":"none"})"},
      {R"({"type":"bearer","token":"t","username":"ignored"})", R"({"type":"bearer","token":"t"})"},
      {R"({"token":"t","type":"bearer"})", R"({"type":"bearer","token":"t"})"},
      {R"({"type":"api_key","key":"k","value":"v","in_header":false})",
       R"({"type":"api_key","key":"k","value":"v","in_header":false})"},
      {R"({"type":"basic","username":"u","password":""})", R"({"type":"basic","username":"u","password":""})"},
      {R"({"type":"oauth2","grant_type":"client_credentials","token_url":"https://t"})",
       R"({"type":"oauth2","grant_type":"client_credentials","auth_url":"","redirect_uri":"","token_url":"https://t","client_id":"","client_secret":"","scope":"","header_prefix":"Bearer"})"},
      {R"({"type":"oauth2","grant_type":"authorization_code","token_url":"t","header_prefix":""})",
       R"({"type":"oauth2","grant_type":"authorization_code","auth_url":"","redirect_uri":"","token_url":"t","client_id":"","client_secret":"","scope":"","header_prefix":""})"},
      {R"({"type":"oauth2","grant_type":{"client_credentials":null},"token_url":"t"})",
       R"({"type":"oauth2","grant_type":"client_credentials","auth_url":"","redirect_uri":"","token_url":"t","client_id":"","client_secret":"","scope":"","header_prefix":"Bearer"})"},
      // array form
      {R"(["bearer","tok"])", R"({"type":"bearer","token":"tok"})"},
      {R"(["none"])", R"({"type":"none"})"},
      {R"(["api_key","k","v",true])", R"({"type":"api_key","key":"k","value":"v","in_header":true})"},
      {R"(["oauth2","client_credentials","a","r","t"])",
       R"({"type":"oauth2","grant_type":"client_credentials","auth_url":"a","redirect_uri":"r","token_url":"t","client_id":"","client_secret":"","scope":"","header_prefix":"Bearer"})"},
      // errors: the whole input
      {R"("bearer")", R"(invalid type: string "bearer", expected internally tagged enum AuthConfig)"},
      {"42", "invalid type: integer `42`, expected internally tagged enum AuthConfig"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum AuthConfig"},
      // errors: the tag
      {R"({"token":"t"})", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
      {"[null]", "invalid type: null, expected variant identifier"},
      {R"({"type":"Bearer","token":"t"})",
       "unknown variant `Bearer`, expected one of `none`, `bearer`, `api_key`, `basic`, `oauth2`"},
      {R"({"type":" bearer","token":"t"})",
       "unknown variant ` bearer`, expected one of `none`, `bearer`, `api_key`, `basic`, `oauth2`"},
      // errors: fields
      {R"({"type":"bearer"})", "missing field `token`"},
      {R"({"type":"basic","password":"p"})", "missing field `username`"},
      {R"({"type":"api_key","key":"k","value":"v"})", "missing field `in_header`"},
      {R"({"type":"api_key","key":"k","value":"v","in_header":"true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {R"({"type":"bearer","token":null})", "invalid type: null, expected a string"},
      {R"({"type":"bearer","token":1.5})", "invalid type: floating point `1.5`, expected a string"},
      {R"({"type":"oauth2","grant_type":"client_credentials"})", "missing field `token_url`"},
      {R"({"type":"oauth2","token_url":"t"})", "missing field `grant_type`"},
      {R"({"type":"oauth2","grant_type":"password","token_url":"t"})",
       "unknown variant `password`, expected `authorization_code` or `client_credentials`"},
      {R"({"type":"oauth2","grant_type":7,"token_url":"t"})", "invalid type: integer `7`, expected string or map"},
      {R"({"type":"oauth2","grant_type":{},"token_url":"t"})", "invalid value: map, expected map with a single key"},
      {R"({"type":"oauth2","grant_type":{"client_credentials":null,"authorization_code":null},"token_url":"t"})",
       "invalid value: map, expected map with a single key"},
      // errors: array lengths
      {R"(["bearer"])", "invalid length 0, expected struct variant AuthConfig::Bearer with 1 element"},
      {R"(["bearer","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["none","x"])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["api_key","k"])", "invalid length 1, expected struct variant AuthConfig::ApiKey with 3 elements"},
      {R"(["basic"])", "invalid length 0, expected struct variant AuthConfig::Basic with 2 elements"},
      {R"(["oauth2","client_credentials"])",
       "invalid length 3, expected struct variant AuthConfig::Oauth2 with 8 elements"},
      {R"(["oauth2","client_credentials","","","t","","","","",""])", "invalid length 9, expected 8 elements in sequence"},
      {R"(["bearer",5])", "invalid type: integer `5`, expected a string"},
  };
  // Each input is parsed first, so the cases test the value reader and not the text parser. The
  // input is printed when a case fails.
  for (const auto& c : cases) EXPECT_EQ(read(Json::parse(c.input)), c.expected) << c.input;
}

// Null is "no record" only through deserialize_auth_config, which succeeds with an empty optional.
// The plain value reader refuses null with a type error.
TEST(AuthConfig, NullMeansNoRecordOnlyWhereOptional) {
  auto absent = ra::deserialize_auth_config(Json(nullptr));
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  EXPECT_EQ(read(Json(nullptr)), "invalid type: null, expected internally tagged enum AuthConfig");
}

TEST(AuthConfig, WriterOrderEscapingAndNoAccessToken) {
  ra::AuthOauth2 o;
  o.grant_type = ra::GrantType::AuthorizationCode;
  o.token_url = "t";
  o.access_token = "never-written";
  EXPECT_EQ(ra::auth_config_to_json(o),
            R"({"type":"oauth2","grant_type":"authorization_code","auth_url":"","redirect_uri":"","token_url":"t","client_id":"","client_secret":"","scope":"","header_prefix":"Bearer"})");
  EXPECT_EQ(ra::auth_config_to_json(ra::AuthNone{}), R"({"type":"none"})");
  EXPECT_EQ(ra::auth_config_to_json(ra::AuthBearer{"a\"\\\b\t\n\f\r\x01\x7f/é"}),
            "{\"type\":\"bearer\",\"token\":\"a\\\"\\\\\\b\\t\\n\\f\\r\\u0001\x7f/é\"}");
}

// A value holding a {{...}} placeholder is kept and leaves the flag false, even when the
// placeholder is only part of the value, as in "abc{{x}}". Literal values are blanked and set the
// flag, even an empty bearer token. Key names, usernames and client_id are always kept.
TEST(AuthConfig, StripSecretsTable) {
  struct Case {
    ra::AuthConfig in;
    const char* copy;
    bool flag;
  };
  // o holds only a placeholder secret. plain is a copy of o with a literal secret and an access
  // token.
  ra::AuthOauth2 o;
  o.client_id = "cid";
  o.client_secret = "abc{{x}}";
  o.token_url = "t";
  ra::AuthOauth2 plain = o;
  plain.client_secret = "s3cret";
  plain.access_token = "tok";
  const Case cases[] = {
      {ra::AuthNone{}, R"({"type":"none"})", false},
      {ra::AuthBearer{"{{token}}"}, R"({"type":"bearer","token":"{{token}}"})", false},
      {ra::AuthBearer{"real"}, R"({"type":"bearer","token":""})", true},
      {ra::AuthBearer{""}, R"({"type":"bearer","token":""})", true},
      {ra::AuthApiKey{"X-Key", "v", true}, R"({"type":"api_key","key":"X-Key","value":"","in_header":true})", true},
      {ra::AuthBasic{"user", "pw"}, R"({"type":"basic","username":"user","password":""})", true},
      {o, R"({"type":"oauth2","grant_type":"client_credentials","auth_url":"","redirect_uri":"","token_url":"t","client_id":"cid","client_secret":"abc{{x}}","scope":"","header_prefix":"Bearer"})", false},
      {plain, R"({"type":"oauth2","grant_type":"client_credentials","auth_url":"","redirect_uri":"","token_url":"t","client_id":"cid","client_secret":"","scope":"","header_prefix":"Bearer"})", true},
  };
  for (const auto& c : cases) {
    const auto s = ra::strip_auth_secrets(c.in);
    EXPECT_EQ(ra::auth_config_to_json(s.auth), c.copy);
    EXPECT_EQ(s.auth_has_secrets, c.flag) << c.copy;
  }
  // access_token never appears in the written JSON, so its clearing is checked on the stripped
  // record itself.
  const auto s = ra::strip_auth_secrets(plain);
  EXPECT_TRUE(std::get<ra::AuthOauth2>(s.auth).access_token.empty());
}

}  // namespace

namespace {

// The text reader is stricter than the value reader. It refuses duplicate fields, and it refuses
// trailing characters other than whitespace. It does not accept the array form. Unknown fields are
// still ignored. Only the start of each error is matched, via starts_with.
TEST(AuthConfig, ColumnTextReader) {
  struct Case {
    const char* text;
    const char* expected;  // record written back, or the start of the error
  };
  const Case cases[] = {
      {R"({"type":"none"})", R"({"type":"none"})"},
      {R"({"token":"t","type":"bearer"})", R"({"type":"bearer","token":"t"})"},
      {"{\"type\":\"bearer\",\"token\":\"t\"} \n\t", R"({"type":"bearer","token":"t"})"},
      {R"({"type":"bearer","token":"t","extra":1})", R"({"type":"bearer","token":"t"})"},
      {R"({"type":"bearer","type":"bearer","token":"t"})", "duplicate field `type`"},
      {R"({"type":"bearer","token":"a","token":"b"})", "duplicate field `token`"},
      {R"({"type":"bearer","token":"t"}x)", "trailing characters"},
      {"", "EOF while parsing a value"},
      {"null", "invalid type: null, expected internally tagged enum AuthConfig"},
      {R"(["bearer","t"])", "invalid type: sequence, expected internally tagged enum AuthConfig"},
      {R"({"type":"bearer"})", "missing field `token`"},
      {R"({"type":"oauth2","grant_type":"password","token_url":"t"})", "unknown variant `password`"},
  };
  for (const auto& c : cases) {
    auto r = ra::auth_config_from_json(c.text);
    const std::string got = r ? ra::auth_config_to_json(*r) : r.error();
    EXPECT_TRUE(got.starts_with(c.expected)) << c.text << " -> " << got;
  }
}

}  // namespace
