/*
 * Writes a request's auth record as a YAML mapping and reads one back. Writing emits the type
 * name, then the variant's fields in a fixed order. Reading splits the mapping into its `type` tag
 * and the remaining key/value pairs, then read_variant picks the variant by tag and pulls each
 * field through Fields, which rejects repeated keys, reports missing required ones and ignores
 * keys the variant never asks for.
 */
#include "services/collection_files/auth_text.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "platform/yaml/scalars.hpp"

namespace korvelan::services::collection_files {

namespace ra = request_auth;

namespace {

// Shown in unknown-variant errors; keep it in step with the tags read_variant accepts.
constexpr std::string_view kTags = "one of `none`, `bearer`, `api_key`, `basic`, `oauth2`";

// A text field: a quoted scalar, or a plain one that resolves to a text.
Result<std::string> auth_text(const yaml::Node& node, std::string_view path) {
  // A plain scalar is accepted only when classify_plain calls it text; a quoted scalar passes
  // whatever it contains.
  if (node.kind != yaml::NodeKind::Scalar || (node.plain && yaml::classify_plain(node.text) != yaml::PlainKind::Text))
    return fail(type_error(node, path, "a string"));
  return node.text;
}

struct Field {
  std::string_view key;
  const yaml::Node* value = nullptr;
  std::string path;
};

// The fields of a variant: each known key once, unknown keys skipped.
class Fields {
 public:
  // map_ is held by reference, so the YAML node must outlive this object.
  Fields(std::vector<Field> members, const yaml::Node& map, std::string path)
      : members_(std::move(members)), map_(map), path_(std::move(path)) {}

  // The value of `key`, none when missing; a repeated key fails.
  Result<const Field*> find(std::string_view key) const {
    // Scans every member instead of stopping at the first match so that a second copy of the key
    // is reported, at that copy's position.
    const Field* found = nullptr;
    for (const auto& m : members_) {
      if (m.key != key) continue;
      if (found) return fail(yaml::format_error(path_, fmt::format("duplicate field `{}`", key), m.value->mark));
      found = &m;
    }
    return found;
  }

  Result<std::string> text(std::string_view key, std::optional<std::string_view> fallback = std::nullopt) const {
    auto f = find(key);
    TRY(f);
    if (!*f) {
      // A fallback turns a missing key into that default; without one the key is required.
      if (fallback) return std::string(*fallback);
      return fail(missing(key));
    }
    return auth_text(*(*f)->value, (*f)->path);
  }

  Result<bool> boolean(std::string_view key) const {
    auto f = find(key);
    TRY(f);
    if (!*f) return fail(missing(key));
    return read_bool(*(*f)->value, (*f)->path);
  }

  std::string missing(std::string_view key) const {
    return yaml::format_error(path_, fmt::format("missing field `{}`", key), map_.mark);
  }

 private:
  std::vector<Field> members_;
  const yaml::Node& map_;
  std::string path_;
};

// Each variant reads its fields in a fixed order, so the first missing or bad field is the one
// reported; fields belonging to other variants are ignored.
Result<ra::AuthConfig> read_variant(std::string_view tag, const Fields& f, const yaml::Node& tag_node,
                                    std::string_view path) {
  if (tag == "none") return ra::AuthConfig(ra::AuthNone{});
  if (tag == "bearer") {
    auto token = f.text("token");
    TRY(token);
    return ra::AuthConfig(ra::AuthBearer{std::move(*token)});
  }
  if (tag == "api_key") {
    ra::AuthApiKey a;
    auto key = f.text("key");
    TRY(key);
    auto value = f.text("value");
    TRY(value);
    auto in_header = f.boolean("in_header");
    TRY(in_header);
    a.key = std::move(*key);
    a.value = std::move(*value);
    a.in_header = *in_header;
    return ra::AuthConfig(std::move(a));
  }
  if (tag == "basic") {
    auto user = f.text("username");
    TRY(user);
    auto pass = f.text("password");
    TRY(pass);
    return ra::AuthConfig(ra::AuthBasic{std::move(*user), std::move(*pass)});
  }
  if (tag == "oauth2") {
    ra::AuthOauth2 o;
    auto grant_field = f.find("grant_type");
    TRY(grant_field);
    // grant_type is read by hand rather than through text() because its value must then be matched
    // to an enum with its own error.
    if (!*grant_field) return fail(f.missing("grant_type"));
    auto grant = auth_text(*(*grant_field)->value, (*grant_field)->path);
    TRY(grant);
    if (*grant == "authorization_code") {
      o.grant_type = ra::GrantType::AuthorizationCode;
    } else if (*grant == "client_credentials") {
      o.grant_type = ra::GrantType::ClientCredentials;
    } else {
      return fail(yaml::format_error((*grant_field)->path,
                                     fmt::format("unknown variant `{}`, expected `authorization_code` or "
                                                 "`client_credentials`",
                                                 *grant),
                                     (*grant_field)->value->mark));
    }
    struct Slot {
      std::string_view key;
      std::string* out;
      std::optional<std::string_view> fallback;
    };
    // Only token_url is required: a map with type oauth2, grant_type client_credentials and
    // token_url alone gives empty client_id, scope and the others, and header_prefix set to
    // default_header_prefix().
    const Slot slots[] = {
        {"auth_url", &o.auth_url, ""},         {"redirect_uri", &o.redirect_uri, ""},
        {"token_url", &o.token_url, std::nullopt}, {"client_id", &o.client_id, ""},
        {"client_secret", &o.client_secret, ""}, {"scope", &o.scope, ""},
        {"header_prefix", &o.header_prefix, ra::default_header_prefix()},
    };
    for (const auto& s : slots) {
      auto v = f.text(s.key, s.fallback);
      TRY(v);
      *s.out = std::move(*v);
    }
    return ra::AuthConfig(std::move(o));
  }
  // The error's path ends in `type` and its position is the tag value's.
  return fail(yaml::format_error(child_path(path, "type"), fmt::format("unknown variant `{}`, expected {}", tag, kTags),
                                 tag_node.mark));
}

}  // namespace

void auth_config_to_yaml(yaml::Emitter& e, const ra::AuthConfig& auth) {
  e.key("auth");
  e.begin_map();
  e.key("type");
  // The tag is written first so it tops the mapping; the reader accepts it at any position.
  e.plain(ra::auth_type_name(auth));
  // AuthNone adds no fields, so a none auth is a mapping holding only its type.
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, ra::AuthBearer>) {
          e.key("token");
          e.text(a.token);
        } else if constexpr (std::is_same_v<T, ra::AuthApiKey>) {
          e.key("key");
          e.text(a.key);
          e.key("value");
          e.text(a.value);
          e.key("in_header");
          e.boolean(a.in_header);
        } else if constexpr (std::is_same_v<T, ra::AuthBasic>) {
          e.key("username");
          e.text(a.username);
          e.key("password");
          e.text(a.password);
        } else if constexpr (std::is_same_v<T, ra::AuthOauth2>) {
          e.key("grant_type");
          e.plain(ra::grant_type_name(a.grant_type));
          // Every oauth2 text is written, even when empty, in the same order the reader lists its
          // slots.
          const std::pair<std::string_view, const std::string*> texts[] = {
              {"auth_url", &a.auth_url},       {"redirect_uri", &a.redirect_uri}, {"token_url", &a.token_url},
              {"client_id", &a.client_id},     {"client_secret", &a.client_secret}, {"scope", &a.scope},
              {"header_prefix", &a.header_prefix},
          };
          for (const auto& [k, v] : texts) {
            e.key(k);
            e.text(*v);
          }
        }
      },
      auth);
  e.end_map();
}

Result<ra::AuthConfig> auth_config_from_yaml(const yaml::Node& node, std::string_view path) {
  if (node.kind != yaml::NodeKind::Mapping)
    return fail(type_error(node, path, "internally tagged enum AuthConfig"));
  const yaml::Node* tag = nullptr;
  std::vector<Field> members;
  // Mapping items alternate key then value, so i steps by two and items[i + 1] is the value.
  for (std::size_t i = 0; i + 1 < node.items.size(); i += 2) {
    const yaml::Node& key = *node.items[i];
    if (key.kind != yaml::NodeKind::Scalar) return fail(type_error(key, path, "a field identifier"));
    // The tag is pulled out here so Fields sees only the variant's own keys; a second `type` fails
    // at that key.
    if (key.text == "type") {
      if (tag) return fail(yaml::format_error(path, "duplicate field `type`", key.mark));
      tag = node.items[i + 1].get();
      continue;
    }
    members.push_back(Field{key.text, node.items[i + 1].get(), child_path(path, key.text)});
  }
  // A missing tag is reported at the mapping's own position.
  if (!tag) return fail(yaml::format_error(path, "missing field `type`", node.mark));
  if (tag->kind != yaml::NodeKind::Scalar) return fail(type_error(*tag, child_path(path, "type"), "variant identifier"));
  Fields fields(std::move(members), node, std::string(path));
  return read_variant(tag->text, fields, *tag, path);
}

}  // namespace korvelan::services::collection_files
