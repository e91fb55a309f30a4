#pragma once
// The pass every sign-in runs over the synced workspaces of this machine: each workspace's data
// key into the in-memory keychain (fetched and unwrapped, or created, wrapped for the user and
// posted), then the secret values its document still carries moved into the local rows.
#include <memory>
#include <optional>
#include <string>

#include "db/connection.hpp"
#include "keychain/keychain.hpp"
#include "platform/base/result.hpp"
#include "sync/api_client.hpp"
#include "sync/doc_registry.hpp"

namespace korvelan::auth {

// An error text only when the pass cannot start; a failing workspace is logged and skipped.
Result<void> run_first_login_migration(const sync::SyncApiClient& client, const std::string& access_token,
                                       keychain::Keychain& keychain, db::DbMutex& db, sync::DocRegistry& registry,
                                       const std::string& user_uuid);

Result<void> migrate_synced_workspace(const sync::SyncApiClient& client, const std::string& access_token,
                                      keychain::Keychain& keychain, db::DbMutex& db, sync::DocRegistry& registry,
                                      const std::string& user_uuid, const keychain::Key32& private_key,
                                      const keychain::Key32& public_key, const keychain::Uuid128& workspace);

// Moves the secret values of the document's env_vars and folder_vars into the local rows and
// removes them from the document, as one synced edit (all or nothing).
Result<void> purge_doc_secrets(db::DbMutex& db, sync::DocRegistry& registry, const std::string& workspace_uuid,
                               const keychain::Key32& data_key);

}  // namespace korvelan::auth
