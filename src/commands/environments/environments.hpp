#pragma once
// Environments of a workspace and their variables. In a synced workspace every change goes through
// the synced edit sequence; the local-or-synced choice is made under the same database lock as the
// change (sync/edit.hpp).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/rows.hpp"
#include "platform/base/result.hpp"
#include "services/environment_rows.hpp"
#include "sync/doc_registry.hpp"
#include "platform/json/decode.hpp"

namespace korvelan::dispatch {
class Dispatcher;
}

namespace korvelan::commands::environments {

using db::DbMutex;

using db::EnvironmentRow;
using db::EnvVarRow;

// One element of save_env_vars' `vars`: key, value and is_secret, all required.
struct EnvVarInput {
  std::string key;
  std::string value;
  bool is_secret = false;
};
Result<EnvVarInput> decode_env_var_input(const nlohmann::ordered_json& value);

Result<std::vector<EnvironmentRow>> list_environments(DbMutex& db, std::optional<std::int64_t> workspace_id);
using Registry = ::korvelan::sync::DocRegistry;
Result<EnvironmentRow> create_environment(DbMutex& db, Registry& registry, const std::string& name,
                                          std::optional<std::int64_t> workspace_id);
Result<void> rename_environment(DbMutex& db, Registry& registry, std::int64_t id, const std::string& name);
Result<void> reorder_environments(DbMutex& db, Registry& registry, std::span<const std::int64_t> ids);
Result<void> delete_environment(DbMutex& db, Registry& registry, std::int64_t id);
Result<void> set_env_color(DbMutex& db, Registry& registry, std::int64_t id, const std::optional<std::string>& color);
Result<EnvironmentRow> duplicate_environment(DbMutex& db, Registry& registry, std::int64_t id);

Result<std::vector<EnvVarRow>> list_env_vars(DbMutex& db, std::int64_t env_id);
Result<std::vector<EnvVarRow>> list_all_env_vars(DbMutex& db, std::int64_t workspace_id);
Result<void> save_env_vars(DbMutex& db, Registry& registry, std::int64_t env_id, const std::vector<EnvVarInput>& vars);

// Row helpers shared with other commands; the caller holds the lock.
Result<EnvironmentRow> insert_environment(db::Connection& conn, const std::string& name, std::int64_t workspace_id);
// Shared with the imports (services/environment_rows.hpp).
using services::delete_environment_rows;
using services::ImportedEnvironment;
using services::ImportedEnvVar;
using services::insert_environment_with_vars;

// Registers the ten environment and variable commands.
void register_environment_commands(dispatch::Dispatcher& dispatcher);

}  // namespace korvelan::commands::environments

template <>
struct korvelan::json::Decoder<korvelan::commands::environments::EnvVarInput>
    : korvelan::json::DecodeWith<korvelan::commands::environments::decode_env_var_input> {};
