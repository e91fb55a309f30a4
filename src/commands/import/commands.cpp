// The four import commands: read the chosen file, convert it, remove what replace mode replaces,
// store, and answer null or the first failing step's text.
#include "commands/import/import.hpp"

#include "db/sync_target.hpp"
#include "importers/insomnia.hpp"
#include "importers/postman.hpp"
#include "platform/log/log.hpp"
#include "services/collection_files/files.hpp"

namespace korvelan::commands::import {

namespace {

// The log targets of the Postman and of the Insomnia commands; each environment command reuses its
// family's target, so its log lines fall under the same target as the collection import.
constexpr std::string_view kPostmanCmdTarget = "korvelan_lib::commands::import_postman";
constexpr std::string_view kInsomniaCmdTarget = "korvelan_lib::commands::import_insomnia";

// What tells the two collection imports apart: the command name used in log lines and handed to
// the store steps as the edits' command, the log target, and the converter that turns the file's
// bytes into an import tree.
struct CollectionCommand {
  std::string_view name;
  std::string_view target;
  Result<importers::ImportTree> (*convert)(std::string_view);
};

// The order is read, convert, look up the sync target, replace-delete, store, so a file that
// cannot be read or converted, or a failed sync target lookup, ends the import before anything is
// deleted.
Result<void> import_collection(const CollectionCommand& cmd, db::DbMutex& db, sync::DocRegistry& registry,
                               const std::string& path, std::optional<std::int64_t> workspace_id,
                               std::optional<ImportMode> mode) {
  // With no workspace id given, the import goes to workspace 1.
  const std::int64_t ws = workspace_id.value_or(1);
  auto bytes = services::collection_files::read_import_file(path);
  TRY(bytes);
  log::info(cmd.target, "{} started file_size_bytes={}", cmd.name, bytes->size());
  auto tree = cmd.convert(*bytes);
  TRY(tree);
  {
    auto conn = db.lock();
    TRY(conn);
    // Only the lookup's success matters here: its failure ends the import before any delete.
    TRY(db::lookup_sync_target(**conn, ws));
  }
  // Replace is the default, so only an explicit Copy keeps same-named root folders; the new root
  // folder then gets a free name beside them.
  if (mode.value_or(ImportMode::Replace) != ImportMode::Copy) {
    // The delete runs before the store, so when storing then fails, the replaced folders are
    // already gone.
    if (auto r = replace_existing_root_folder(db, registry, cmd.name, ws, tree->name); !r) {
      log::error(cmd.target, "{} replace-delete failed: {}", cmd.name, r.error());
      return r;
    }
  }
  if (auto r = persist_import_tree_split(db, registry, cmd.name, ws, *tree); !r) {
    log::error(cmd.target, "{} failed: {}", cmd.name, r.error());
    return r;
  }
  log::info(cmd.target, "{} completed", cmd.name);
  return {};
}

// The fields that differ between the two environment imports; store_failed is the word that the
// failed-store log line carries.
struct EnvironmentCommand {
  std::string_view name;
  std::string_view target;
  bool log_parse_failure;
  std::string_view store_failed;  // "failed" or "persist failed"
};

// Same check, delete and store order as the collection import; in replace mode each environment's
// name is deleted in list order, stopping at the first failure, and all environments are then
// stored in one step.
Result<void> store_environments(const EnvironmentCommand& cmd, db::DbMutex& db, sync::DocRegistry& registry,
                                std::int64_t ws, std::optional<ImportMode> mode,
                                const std::vector<importers::ImportEnvironment>& envs) {
  {
    auto conn = db.lock();
    TRY(conn);
    TRY(db::lookup_sync_target(**conn, ws));
  }
  if (mode.value_or(ImportMode::Replace) != ImportMode::Copy) {
    for (const auto& env : envs) {
      if (auto r = delete_same_named_environments(db, registry, cmd.name, ws, env.name); !r) {
        log::error(cmd.target, "{} replace-delete failed: {}", cmd.name, r.error());
        return r;
      }
    }
  }
  if (auto r = upsert_environment_rows_to_open_doc(db, registry, cmd.name, ws, envs); !r) {
    log::error(cmd.target, "{} {}: {}", cmd.name, cmd.store_failed, r.error());
    return r;
  }
  log::info(cmd.target, "{} completed", cmd.name);
  return {};
}

}  // namespace

Result<void> import_postman(db::DbMutex& db, sync::DocRegistry& registry, const std::string& path,
                            std::optional<std::int64_t> workspace_id, std::optional<ImportMode> mode) {
  return import_collection({"import_postman", kPostmanCmdTarget, importers::parse_postman_collection}, db, registry,
                           path, workspace_id, mode);
}

Result<void> import_insomnia(db::DbMutex& db, sync::DocRegistry& registry, const std::string& path,
                             std::optional<std::int64_t> workspace_id, std::optional<ImportMode> mode) {
  return import_collection({"import_insomnia", kInsomniaCmdTarget, importers::convert_insomnia_export}, db, registry,
                           path, workspace_id, mode);
}

Result<void> import_postman_environment(db::DbMutex& db, sync::DocRegistry& registry, const std::string& path,
                                        std::optional<std::int64_t> workspace_id, std::optional<ImportMode> mode) {
  // A Postman environment file yields a single environment, passed on as a one-element list.
  const EnvironmentCommand cmd{"import_postman_environment", kPostmanCmdTarget, false, "failed"};
  auto bytes = services::collection_files::read_import_file(path);
  TRY(bytes);
  log::info(cmd.target, "import_postman_environment started");
  auto env = importers::parse_postman_environment(*bytes);
  // A parse failure here is returned without a log line of its own, unlike the Insomnia path.
  TRY(env);
  return store_environments(cmd, db, registry, workspace_id.value_or(1), mode, {std::move(*env)});
}

Result<void> import_insomnia_environment(db::DbMutex& db, sync::DocRegistry& registry, const std::string& path,
                                         std::optional<std::int64_t> workspace_id, std::optional<ImportMode> mode) {
  const EnvironmentCommand cmd{"import_insomnia_environment", kInsomniaCmdTarget, true, "persist failed"};
  auto bytes = services::collection_files::read_import_file(path);
  TRY(bytes);
  log::info(cmd.target, "import_insomnia_environment started");
  auto envs = importers::parse_insomnia_environment(*bytes);
  // The Insomnia parse error is logged and then returned as the command's text unchanged.
  if (!envs) {
    log::error(cmd.target, "import_insomnia_environment parse failed: {}", envs.error());
    return fail(envs.error());
  }
  // An Insomnia export may yield several environments; all go through one store step.
  return store_environments(cmd, db, registry, workspace_id.value_or(1), mode, *envs);
}

}  // namespace korvelan::commands::import
