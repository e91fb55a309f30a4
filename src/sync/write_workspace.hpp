#pragma once
// Writes a whole workspace's rows into its open document, setting only what differs, so the
// update an import leaves behind carries the imported changes and not a rewrite of everything.
#include <cstdint>
#include <string_view>

#include "db/connection.hpp"
#include "keychain/keychain.hpp"
#include "platform/base/result.hpp"
#include "platform/crdt/doc.hpp"

namespace korvelan::sync {

// Inside the caller's synced edit (open SQL transaction, open write transaction on `doc`). A
// workspace uuid without a row, or a document lacking a root map, fails with "Query returned no
// rows" before anything is written; other database errors are returned unchanged. Entries are
// never removed; a request's header or parameter map is replaced whole when any of its rows
// differ; secret variables lose `value` and `encrypted_value`. Request authentication is sealed
// with the workspace's data key (`keychain`, else the process keychain); without one, a request
// whose authentication differs fails with "no data_key for ws {}".
Result<void> write_workspace_to_doc(db::Connection& conn, crdt::Doc& doc, crdt::Transaction& tx,
                                    std::string_view workspace_uuid, keychain::Keychain* keychain = nullptr);

// "SELECT 1 FROM environments WHERE name = ?1 AND workspace_id = ?2": succeeds when a row comes
// back, else the no-row error (or another database error).
Result<void> environment_name_exists(db::Connection& conn, std::string_view name, std::int64_t workspace_id);

}  // namespace korvelan::sync
