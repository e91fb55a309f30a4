/*
 * Converts AuthConfig, a variant of request authentication schemes, to and from JSON, and removes
 * stored secrets from it. Writing produces one object with "type" first, followed by the variant's
 * fields. Reading accepts that object form, or an array holding the tag and then the fields in
 * declared order. Both readers are driven by the variants() table, check types through read_values
 * and build the record with assemble. Errors are texts built from the json helpers.
 */
#include "core/src/request_auth/auth_config.hpp"

#include <fmt/format.h>

#include <array>

#include "platform/json/writer.hpp"
#include "platform/json/decode.hpp"
#include "platform/json/reader.hpp"

namespace korvelan::request_auth {
namespace {

using Json = nlohmann::ordered_json;


// The order must follow the alternatives of AuthConfig, because auth_type_name indexes this array
// with auth.index().
constexpr std::array<std::string_view, 5> kTags = {"none", "bearer", "api_key", "basic", "oauth2"};

using json::invalid_type;
using json::missing_field;

std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}
// in_sequence(1) gives "1 element in sequence", and in_sequence(0) gives "0 elements in sequence".
std::string in_sequence(std::size_t n) {
  return n == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", n);
}

std::string unknown_tag(std::string_view tag) { return json::unknown_variant(tag, kTags); }

// One field of a variant: its name, whether it is a boolean, and whether a missing value takes a
// default (the oauth2 texts other than grant_type and token_url).
struct FieldSpec {
  std::string_view name;
  enum Kind { Text, Boolean, Grant } kind;
  bool has_default;
};

struct VariantSpec {
  std::string_view tag;
  std::string_view struct_name;
  std::vector<FieldSpec> fields;
};

const std::vector<VariantSpec>& variants() {
  // The field order here fixes the array layout and the index from which assemble reads each text,
  // so oauth2's header_prefix must stay eighth (index 7).
  static const std::vector<VariantSpec> v = {
      {"none", "", {}},
      {"bearer", "AuthConfig::Bearer", {{"token", FieldSpec::Text, false}}},
      {"api_key",
       "AuthConfig::ApiKey",
       {{"key", FieldSpec::Text, false}, {"value", FieldSpec::Text, false}, {"in_header", FieldSpec::Boolean, false}}},
      {"basic", "AuthConfig::Basic", {{"username", FieldSpec::Text, false}, {"password", FieldSpec::Text, false}}},
      {"oauth2",
       "AuthConfig::Oauth2",
       {{"grant_type", FieldSpec::Grant, false},
        {"auth_url", FieldSpec::Text, true},
        {"redirect_uri", FieldSpec::Text, true},
        {"token_url", FieldSpec::Text, false},
        {"client_id", FieldSpec::Text, true},
        {"client_secret", FieldSpec::Text, true},
        {"scope", FieldSpec::Text, true},
        {"header_prefix", FieldSpec::Text, true}}},
  };
  return v;
}

// Accepts a unit variant written as a string, "client_credentials", or as a one-key map with a
// null value, {"client_credentials": null}. A map with more keys or a non-null value fails, and so
// does any other JSON type.
Result<GrantType> read_grant(const Json& v) {
  auto by_name = [](std::string_view name) -> Result<GrantType> {
    if (name == "authorization_code") return GrantType::AuthorizationCode;
    if (name == "client_credentials") return GrantType::ClientCredentials;
    static constexpr std::array<std::string_view, 2> kGrants = {"authorization_code", "client_credentials"};
    return fail(json::unknown_variant(name, kGrants));
  };
  if (v.is_string()) return by_name(v.get_ref<const std::string&>());
  if (v.is_object()) {
    if (v.size() != 1) return fail(json::invalid_value(v, "map with a single key"));
    const auto it = v.begin();
    auto g = by_name(it.key());
    if (!g) return g;
    if (!it.value().is_null()) return fail(invalid_type(it.value(), "unit variant"));
    return g;
  }
  return fail(invalid_type(v, "string or map"));
}

// Field values collected by name, in declared order; an absent slot is a missing member.
using Slots = std::vector<const Json*>;

// A single flag and a single grant are enough, because no variant in the table has more than one
// Boolean or Grant field.
struct Values {
  std::vector<std::string> texts;
  bool flag = false;
  GrantType grant = GrantType::ClientCredentials;
};

// Checks the given values in `order`, the order the reader met them.
Result<Values> read_values(const VariantSpec& spec, const Slots& slots, const std::vector<std::size_t>& order) {
  Values out;
  out.texts.resize(spec.fields.size());
  // Only present fields are checked, in the order they were met, so the first badly typed member
  // decides the error. Texts of absent fields stay empty.
  for (const std::size_t i : order) {
    const Json& v = *slots[i];
    switch (spec.fields[i].kind) {
      case FieldSpec::Text:
        if (!v.is_string()) return fail(invalid_type(v, "a string"));
        out.texts[i] = v.get<std::string>();
        break;
      case FieldSpec::Boolean:
        if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
        out.flag = v.get<bool>();
        break;
      case FieldSpec::Grant: {
        auto g = read_grant(v);
        TRY(g);
        out.grant = *g;
        break;
      }
    }
  }
  return out;
}

// Builds the record once every field without a default is present.
AuthConfig assemble(const VariantSpec& spec, const Slots& slots, const Values& v) {
  const auto& t = v.texts;
  if (spec.tag == "none") return AuthNone{};
  if (spec.tag == "bearer") return AuthBearer{t[0]};
  if (spec.tag == "api_key") return AuthApiKey{t[0], t[1], v.flag};
  if (spec.tag == "basic") return AuthBasic{t[0], t[1]};
  AuthOauth2 o;
  o.grant_type = v.grant;
  o.auth_url = t[1];
  o.redirect_uri = t[2];
  o.token_url = t[3];
  o.client_id = t[4];
  o.client_secret = t[5];
  o.scope = t[6];
  // A missing header_prefix becomes "Bearer", while an explicit empty string stays empty. Other
  // defaulted oauth2 texts are simply empty when missing.
  o.header_prefix = slots[7] ? t[7] : std::string(default_header_prefix());
  return o;
}

Result<const VariantSpec*> find_variant(const Json& tag) {
  if (!tag.is_string()) return fail(invalid_type(tag, "variant identifier"));
  const auto& text = tag.get_ref<const std::string&>();
  for (const auto& v : variants())
    if (v.tag == text) return &v;
  return fail(unknown_tag(text));
}

Result<AuthConfig> read_object(const Json& obj) {
  // "type" may appear anywhere in the object. Members named by no field, "type" included, are
  // ignored, so a "none" object with extra members still reads.
  const auto t = obj.find("type");
  if (t == obj.end()) return fail(missing_field("type"));
  auto spec = find_variant(*t);
  TRY(spec);
  Slots slots((*spec)->fields.size(), nullptr);
  std::vector<std::size_t> order;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    for (std::size_t i = 0; i < (*spec)->fields.size(); ++i) {
      if ((*spec)->fields[i].name == it.key()) {
        slots[i] = &it.value();
        order.push_back(i);
      }
    }
  }
  // Every present value is type-checked before any missing field is reported.
  auto values = read_values(**spec, slots, order);
  TRY(values);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i] == nullptr && !(*spec)->fields[i].has_default) return fail(missing_field((*spec)->fields[i].name));
  }
  return assemble(**spec, slots, *values);
}

Result<AuthConfig> read_array(const Json& arr) {
  if (arr.empty()) return fail(missing_field("type"));
  auto spec = find_variant(arr[0]);
  TRY(spec);
  const VariantSpec& s = **spec;
  const std::size_t given = arr.size() - 1;
  Slots slots(s.fields.size(), nullptr);
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < given && i < s.fields.size(); ++i) {
    slots[i] = &arr[i + 1];
    order.push_back(i);
  }
  // Elements are read in order: a wrong type is reported before a length problem.
  auto values = read_values(s, slots, order);
  TRY(values);
  // A short array may stop only where every remaining field has a default.
  for (std::size_t i = given; i < s.fields.size(); ++i) {
    if (!s.fields[i].has_default) {
      const std::size_t n = s.fields.size();
      return fail(invalid_length(i, fmt::format("struct variant {} with {} element{}", s.struct_name, n, n == 1 ? "" : "s")));
    }
  }
  // Extra elements are reported only after the missing-field checks: ["bearer","t","x"] gives
  // "invalid length 2, expected 1 element in sequence".
  if (given > s.fields.size()) return fail(invalid_length(given, in_sequence(s.fields.size())));
  return assemble(s, slots, *values);
}

}  // namespace

std::string_view grant_type_name(GrantType grant) {
  return grant == GrantType::AuthorizationCode ? "authorization_code" : "client_credentials";
}

std::string_view default_header_prefix() { return "Bearer"; }

std::string_view auth_type_name(const AuthConfig& auth) { return kTags[auth.index()]; }

// ordered_json keeps insertion order, so "type" is written first and the fields follow in table
// order. An oauth2 record's access_token is not written.
Json auth_config_to_value(const AuthConfig& auth) {
  Json out = Json::object();
  out["type"] = std::string(auth_type_name(auth));
  std::visit(
      [&out](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, AuthBearer>) {
          out["token"] = a.token;
        } else if constexpr (std::is_same_v<T, AuthApiKey>) {
          out["key"] = a.key;
          out["value"] = a.value;
          out["in_header"] = a.in_header;
        } else if constexpr (std::is_same_v<T, AuthBasic>) {
          out["username"] = a.username;
          out["password"] = a.password;
        } else if constexpr (std::is_same_v<T, AuthOauth2>) {
          out["grant_type"] = std::string(grant_type_name(a.grant_type));
          out["auth_url"] = a.auth_url;
          out["redirect_uri"] = a.redirect_uri;
          out["token_url"] = a.token_url;
          out["client_id"] = a.client_id;
          out["client_secret"] = a.client_secret;
          out["scope"] = a.scope;
          out["header_prefix"] = a.header_prefix;
        }
      },
      auth);
  return out;
}

std::string auth_config_to_json(const AuthConfig& auth) {
  return json::dump(auth_config_to_value(auth));
}

// Both the object form and the array form are accepted here; any other JSON type fails.
Result<AuthConfig> auth_config_from_value(const Json& value) {
  if (value.is_object()) return read_object(value);
  if (value.is_array()) return read_array(value);
  return fail(invalid_type(value, "internally tagged enum AuthConfig"));
}

Result<std::optional<AuthConfig>> deserialize_auth_config(const Json& value) {
  // null reads as an empty optional, meaning no record at all, which differs from {"type":"none"}.
  if (value.is_null()) return std::optional<AuthConfig>();
  auto a = auth_config_from_value(value);
  TRY(a);
  return std::optional<AuthConfig>(std::move(*a));
}

Result<AuthConfig> auth_config_from_json(std::string_view text) {
  // Any repeated member is a duplicate-field error; only white space may follow the object.
  auto v = json::parse(text, json::ParseOptions{.reject_duplicate_keys = true});
  TRY(v);
  // Unlike auth_config_from_value, parsed text must hold an object, so the array form is rejected
  // here.
  if (!v->is_object()) return fail(invalid_type(*v, "internally tagged enum AuthConfig"));
  return read_object(*v);
}

// Clears each variant's secret field (bearer token, api key value, password, client_secret) unless
// it contains "{{", and always clears an oauth2 access_token. auth_has_secrets is set when any
// secret is cleared, even one that was already empty; clearing access_token alone never sets it.
// Example: Basic with password "{{pw}}" comes back unchanged with the flag false.
StrippedAuth strip_auth_secrets(const AuthConfig& auth) {
  StrippedAuth out{auth, false};
  auto strip = [&out](std::string& secret) {
    if (secret.find("{{") != std::string::npos) return;
    secret.clear();
    out.auth_has_secrets = true;
  };
  std::visit(
      [&](auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, AuthBearer>) strip(a.token);
        if constexpr (std::is_same_v<T, AuthApiKey>) strip(a.value);
        if constexpr (std::is_same_v<T, AuthBasic>) strip(a.password);
        if constexpr (std::is_same_v<T, AuthOauth2>) {
          strip(a.client_secret);
          a.access_token.clear();
        }
      },
      out.auth);
  return out;
}

}  // namespace korvelan::request_auth
