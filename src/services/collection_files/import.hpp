#pragma once
// Storing collection files in a workspace: collections (a folder tree per directory holding a
// "_folder.yaml"), single request files and environment files. Stored items are matched by slug
// (folders, requests) or name (environments) and overwritten in replace mode; copy mode adds
// everything anew. A local workspace imports in one transaction; a synced one piece by piece,
// each piece one synced edit that also writes the sync document.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "services/collection_files/collection_files.hpp"
#include "db/connection.hpp"
#include "platform/base/result.hpp"
#include "platform/json/decode.hpp"
#include "sync/doc_registry.hpp"

namespace korvelan::services::collection_files {

enum class ImportMode { Replace, Copy };

// Steps that run on the caller's connection, lock and transaction.
std::int64_t read_entry_position(const std::filesystem::path& path);
Result<std::int64_t> next_sibling_position(db::Connection& conn, std::optional<std::int64_t> parent,
                                           std::int64_t workspace_id);
Result<std::vector<std::filesystem::path>> list_collection_dirs(const std::filesystem::path& dir);
FolderFile read_folder_file(const std::filesystem::path& dir);
Result<void> process_yaml_entry(db::Connection& conn, const std::filesystem::path& path,
                                std::optional<std::int64_t> folder_id, std::int64_t position, std::int64_t workspace_id,
                                ImportMode mode);
Result<std::int64_t> upsert_root_folder(db::Connection& conn, const FolderFile& folder,
                                        const std::optional<std::string>& slug, std::int64_t workspace_id);
Result<void> import_dir(db::Connection& conn, const std::filesystem::path& dir, std::optional<std::int64_t> parent,
                        std::int64_t workspace_id, ImportMode mode);
Result<void> import_collections_dir(db::Connection& conn, const std::filesystem::path& dir, std::int64_t workspace_id,
                                    ImportMode mode);
Result<std::vector<std::filesystem::path>> collect_environment_files(const std::filesystem::path& path);
Result<void> import_environment_file(db::Connection& conn, const EnvironmentFile& file, std::int64_t workspace_id,
                                     ImportMode mode);
Result<void> import_environments_dir(db::Connection& conn, const std::filesystem::path& path,
                                     std::int64_t workspace_id, ImportMode mode);

// The secret values of a workspace, taken before a git import wipes its tree and written back
// onto the re-imported rows (matched by environment name, folder slug and request slug).
struct CapturedLocalSecrets {
  struct Var {
    std::string owner;  // environment name or folder slug
    std::string key;
    std::string value;
  };
  std::vector<Var> env_secrets;
  std::vector<Var> folder_secrets;
  std::vector<std::pair<std::string, std::string>> request_auths;  // slug, auth column text
};
Result<CapturedLocalSecrets> capture_local_secrets(db::Connection& conn, std::int64_t workspace_id);
// Inside the caller's transaction. A request gets back only the secret field of its captured
// authentication, and only where the imported one has the same type and an empty secret field.
Result<void> restore_local_secrets(db::Connection& conn, std::int64_t workspace_id, const CapturedLocalSecrets& captured);

// Commands.
Result<void> import_collections(db::DbMutex& db, sync::DocRegistry& registry, const std::string& dir,
                                std::optional<std::int64_t> workspace_id, std::optional<ImportMode> mode);
Result<void> import_request_file(db::DbMutex& db, sync::DocRegistry& registry, const std::string& path,
                                 std::optional<std::int64_t> workspace_id, std::optional<ImportMode> mode);
Result<void> import_environments(db::DbMutex& db, sync::DocRegistry& registry, const std::string& path,
                                 std::optional<std::int64_t> workspace_id, std::optional<ImportMode> mode);
Result<void> import_korvelan_environment(db::DbMutex& db, sync::DocRegistry& registry, const std::string& path,
                                         std::optional<std::int64_t> workspace_id, std::optional<ImportMode> mode);

}  // namespace korvelan::services::collection_files

namespace korvelan::json {
// "replace" or "copy"; anything else is the unknown-variant error naming both.
template <>
struct Decoder<services::collection_files::ImportMode> {
  static Result<services::collection_files::ImportMode> decode(const Value& v);
};
}  // namespace korvelan::json
