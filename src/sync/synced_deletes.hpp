#pragma once
// Deletes that change only a synced workspace's document; the rows follow through the rebuild of
// the same synced edit.
#include <string_view>

#include "db/connection.hpp"
#include "platform/base/result.hpp"
#include "sync/doc_registry.hpp"

namespace korvelan::sync {

// Removes the environment's `env_vars` entries and then its `environments` entry, in one synced
// edit. Errors come as "delete_environment synced: {}". The caller holds the database lock.
Result<void> delete_environment_synced(db::Connection& conn, DocRegistry& registry, std::string_view workspace_uuid,
                                       std::string_view env_uuid);

// Removes a folder with its whole subtree from the document: every folder below it (found by
// `parent_folder_uuid`, one level per scan, each folder once), the requests and folder variables
// whose `folder_uuid` is one of them, then the folders. Errors come as "delete_folder synced: {}".
// The caller holds the database lock.
Result<void> delete_folder_synced(db::Connection& conn, DocRegistry& registry, std::string_view workspace_uuid,
                                  std::string_view folder_uuid);

}  // namespace korvelan::sync
