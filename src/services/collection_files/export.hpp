#pragma once
// Writing a workspace, a folder or environments as collection files.
//
// Exports only read the database (under the caller's lock, without a transaction), never delete
// anything on disk, create directories with every missing parent and create or truncate every
// file they write. Within one export a directory or file name that was already written is never
// written over: it takes the "_2", "_3", ... suffix, so two items whose names sanitise alike
// stay two items.
#include <cstdint>
#include <filesystem>
#include <string>

#include "db/connection.hpp"
#include "platform/base/result.hpp"

namespace korvelan::services::collection_files {

// R/collections of the workspace's folders and requests (the export_collections layout: files of
// requests with a slug are named by the slug).
Result<void> export_collections_tree(db::Connection& conn, std::int64_t workspace_id, const std::filesystem::path& root);
// R/collections and R/environments of the whole workspace, request files named by request name
// (the layout of a git working copy). The caller holds the lock.
Result<void> export_workspace_tree(db::Connection& conn, std::int64_t workspace_id, const std::filesystem::path& root);

// Commands.
Result<void> export_collections(db::DbMutex& db, const std::string& dir, std::int64_t workspace_id);
Result<void> export_folder(db::DbMutex& db, std::int64_t folder_id, const std::string& dir);
Result<void> export_environments(db::DbMutex& db, const std::string& dir, std::int64_t workspace_id);
Result<void> export_environment(db::DbMutex& db, std::int64_t id, const std::string& dir);

}  // namespace korvelan::services::collection_files
