#pragma once
// The authentication record of one request (none, bearer, API key, basic, OAuth2 settings), its
// readers, its compact JSON text and the export copy without secrets.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/result.hpp"

namespace korvelan::request_auth {

enum class GrantType { AuthorizationCode, ClientCredentials };

// "authorization_code" or "client_credentials".
std::string_view grant_type_name(GrantType grant);

struct AuthNone {
  bool operator==(const AuthNone&) const = default;
};
struct AuthBearer {
  std::string token;
  bool operator==(const AuthBearer&) const = default;
};
struct AuthApiKey {
  std::string key;
  std::string value;
  bool in_header = false;
  bool operator==(const AuthApiKey&) const = default;
};
struct AuthBasic {
  std::string username;
  std::string password;
  bool operator==(const AuthBasic&) const = default;
};
struct AuthOauth2 {
  GrantType grant_type = GrantType::ClientCredentials;
  std::string auth_url;
  std::string redirect_uri;
  std::string token_url;
  std::string client_id;
  std::string client_secret;
  std::string scope;
  std::string header_prefix = "Bearer";
  // Run-time only: the token obtained for the request just before sending. No reader reads it and
  // no writer writes it.
  std::string access_token;
  bool operator==(const AuthOauth2&) const = default;
};

// The member "type" selects the alternative: "none", "bearer", "api_key", "basic", "oauth2".
using AuthConfig = std::variant<AuthNone, AuthBearer, AuthApiKey, AuthBasic, AuthOauth2>;

// "Bearer", the header prefix of an oauth2 record that names none.
std::string_view default_header_prefix();

// The tag text of the record's alternative.
std::string_view auth_type_name(const AuthConfig& auth);

// The record as a JSON object: "type" first, then every field in declared order (in_header as a
// boolean, grant_type as its text, access_token never).
nlohmann::ordered_json auth_config_to_value(const AuthConfig& auth);

// The compact JSON text stored in requests.auth (no white space outside strings).
std::string auth_config_to_json(const AuthConfig& auth);

// Reads a record from a command argument value: an object (tag in "type") or an array (tag first,
// then the fields in declared order). Errors are the JSON reader's standard messages.
Result<AuthConfig> auth_config_from_value(const nlohmann::ordered_json& value);

// As above for an optional argument: JSON null gives no record.
Result<std::optional<AuthConfig>> deserialize_auth_config(const nlohmann::ordered_json& value);

// Reads the text of requests.auth: one JSON object (a repeated member is a duplicate-field error,
// anything but white space after it is an error). Callers treat a failure as "no authentication".
Result<AuthConfig> auth_config_from_json(std::string_view text);

struct StrippedAuth {
  AuthConfig auth;
  bool auth_has_secrets = false;
};

// The export copy: the variant's secret field (bearer token, api_key value, basic password, oauth2
// client_secret) is kept when it contains "{{", otherwise emptied with the flag set.
StrippedAuth strip_auth_secrets(const AuthConfig& auth);

}  // namespace korvelan::request_auth
