#pragma once
// The `auth` entry of a request file: the record as a block mapping, "type" first, then every
// field of its variant in declared order; and its reader, which follows the rules of the column
// reader (tag anywhere, unknown keys skipped, oauth2 defaults) over YAML nodes.
#include <string_view>

#include "services/collection_files/yaml_record.hpp"
#include "core/src/request_auth/auth_config.hpp"
#include "platform/base/result.hpp"
#include "platform/yaml/emitter.hpp"

namespace korvelan::services::collection_files {

// Emits the key `auth` and the record's mapping.
void auth_config_to_yaml(yaml::Emitter& e, const request_auth::AuthConfig& auth);

// Reads the value of `auth` (not one of the null forms); `path` is the value's path.
Result<request_auth::AuthConfig> auth_config_from_yaml(const yaml::Node& node, std::string_view path);

}  // namespace korvelan::services::collection_files
