#pragma once
// Deletes that change only a synced workspace's document; the rows follow through the rebuild of
// the same synced edit.
#include <string_view>

#include "platform/base/result.hpp"
#include "sync/edit.hpp"

namespace korvelan::sync {

// Removes the environment's `env_vars` entries and then its `environments` entry, in the synced
// change of `edit` (errors come as "{command} synced: {}").
Result<void> delete_environment_synced(const Edit& edit, std::string_view env_uuid);

// Removes a folder with its whole subtree from the document: every folder below it (found by
// `parent_folder_uuid`, one level per scan, each folder once), the requests and folder variables
// whose `folder_uuid` is one of them, then the folders, in the synced change of `edit` (errors
// come as "{command} synced: {}").
Result<void> delete_folder_synced(const Edit& edit, std::string_view folder_uuid);

}  // namespace korvelan::sync
