#pragma once
// What a foreign collection or environment file becomes before it is stored: a tree of folders and
// requests under one root name, and environments with their variables. No ids, uuids, slugs or
// positions: the store assigns all identity.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/request_auth/auth_config.hpp"

namespace korvelan::importers {

// One header or query parameter; rows disabled in the source are dropped by the converters,
// except where a format keeps them as disabled rows (Insomnia v5).
struct KeyValue {
  std::string key;
  std::string value;
  bool enabled = true;
  bool operator==(const KeyValue&) const = default;
};

struct ImportRequest {
  std::string name;
  std::string method;
  std::string url;
  std::vector<KeyValue> headers;  // in order
  std::vector<KeyValue> params;
  std::optional<std::string> body;
  std::optional<std::string> body_type;  // absent: the store decides ("json" with a body, else "none")
  std::optional<std::string> pre_script;  // as written by the user; see script_prefix
  std::optional<std::string> post_script;
  std::optional<request_auth::AuthConfig> auth;
  // Text stored in front of each present script (a view of a constant, so that thousands of
  // scripts do not each carry a copy of it in memory); empty for none.
  std::string_view script_prefix;
};

struct ImportFolder {
  std::string name;
  std::vector<ImportRequest> requests;
  std::vector<ImportFolder> folders;
  std::optional<std::string> pre_script;  // as written by the user; see script_prefix
  std::optional<std::string> post_script;
  std::string_view script_prefix;  // as for ImportRequest
};

struct ImportTree {
  std::string name;
  std::vector<ImportFolder> folders;
  std::vector<ImportRequest> requests;
};

struct ImportEnvVar {
  std::string key;
  std::string value;
  bool is_secret = false;
};

struct ImportEnvironment {
  std::string name;
  std::vector<ImportEnvVar> vars;
};

// A script as it is stored: `prefix` followed by the script; an absent script stays absent.
std::optional<std::string> stored_script(std::string_view prefix, const std::optional<std::string>& script);

// The number of requests of a tree, at every depth.
std::size_t count_requests(const ImportTree& tree);

// `text` upper-cased by the full Unicode mapping ("post" gives "POST", "ß" gives "SS").
std::string to_upper_full(std::string_view text);

}  // namespace korvelan::importers
