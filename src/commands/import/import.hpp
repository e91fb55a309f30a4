#pragma once
// Postman and Insomnia imports: the four commands, and the steps that store an imported tree or
// imported environments in a workspace (local: one transaction; synced: synced edits piece by
// piece) and that remove what a replace-mode import replaces.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "importers/import_tree.hpp"
#include "platform/base/result.hpp"
#include "services/collection_files/import.hpp"
#include "sync/doc_registry.hpp"

namespace korvelan::dispatch {
class Dispatcher;
}

namespace korvelan::commands::import {

using services::collection_files::ImportMode;

// ---- rows (on the caller's connection and transaction)

// The folder at the counter's position (the counter advances by one), its requests at 0, 1, ...
// and its sub-folders after them.
Result<void> insert_imported_folder(db::Connection& conn, const importers::ImportFolder& folder, std::int64_t parent_id,
                                    std::int64_t& position, std::int64_t workspace_id);
Result<std::int64_t> insert_imported_request(db::Connection& conn, const importers::ImportRequest& request,
                                             std::int64_t folder_id, std::int64_t position, std::int64_t workspace_id);

// ---- store steps (each takes the database lock itself)

// A new root folder (free name, end of the top level) holding the tree. Local: one transaction;
// synced: the root folder, then every top-level item, each in a synced edit of its own, with the
// root folder deleted again when a later piece fails. `command` names the edits' errors.
Result<void> persist_import_tree_split(db::DbMutex& db, sync::DocRegistry& registry, std::string_view command,
                                       std::int64_t workspace_id, const importers::ImportTree& tree);

// Deletes every root folder of the workspace named `name`, with its subtree.
Result<void> replace_existing_root_folder(db::DbMutex& db, sync::DocRegistry& registry, std::string_view command,
                                          std::int64_t workspace_id, const std::string& name);

// Deletes every environment of the workspace named `name`, with its variables.
Result<void> delete_same_named_environments(db::DbMutex& db, sync::DocRegistry& registry, std::string_view command,
                                            std::int64_t workspace_id, const std::string& name);

// Stores the environments (those with variables) in one transaction or one synced edit.
Result<void> upsert_environment_rows_to_open_doc(db::DbMutex& db, sync::DocRegistry& registry,
                                                 std::string_view command, std::int64_t workspace_id,
                                                 const std::vector<importers::ImportEnvironment>& envs);

// ---- commands (null on success, else the first failing step's text)

Result<void> import_postman(db::DbMutex& db, sync::DocRegistry& registry, const std::string& path,
                            std::optional<std::int64_t> workspace_id, std::optional<ImportMode> mode);
Result<void> import_postman_environment(db::DbMutex& db, sync::DocRegistry& registry, const std::string& path,
                                        std::optional<std::int64_t> workspace_id, std::optional<ImportMode> mode);
Result<void> import_insomnia(db::DbMutex& db, sync::DocRegistry& registry, const std::string& path,
                             std::optional<std::int64_t> workspace_id, std::optional<ImportMode> mode);
Result<void> import_insomnia_environment(db::DbMutex& db, sync::DocRegistry& registry, const std::string& path,
                                         std::optional<std::int64_t> workspace_id, std::optional<ImportMode> mode);

void register_import_commands(dispatch::Dispatcher& dispatcher);

}  // namespace korvelan::commands::import
