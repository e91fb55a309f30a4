#pragma once
// Rewrites a synced workspace's rows from its sync document. Each row keeps its integer id by its
// uuid, secret values this machine holds in plain text are kept, and secrets it does not hold are
// marked locked. The rebuild leaves rows whose content did not change where they are; the rows
// after it are exactly those a delete-and-rewrite of every row gives (RebuildMode::Full, kept for
// comparison), ids included.
#include <string_view>

#include "db/connection.hpp"
#include "keychain/keychain.hpp"
#include "platform/base/result.hpp"
#include "platform/crdt/doc.hpp"

namespace korvelan::sync {

enum class RebuildMode { Incremental, Full };

// The caller holds the database lock and has an SQL transaction open; no write transaction may be
// open on the document. Sealed request authentication is opened with the workspace's data key
// from `keychain` (the process-wide keychain when null; when that is unset too, sealed
// authentication stays locked). Returns the first database error unchanged.
Result<void> rebuild_rows_from_doc(db::Connection& conn, const crdt::Doc& doc, std::string_view workspace_uuid,
                                   RebuildMode mode = RebuildMode::Incremental, keychain::Keychain* keychain = nullptr);

// As the incremental rebuild, after an update that changed only the `touched` entries (see
// crdt::Doc::touched_entries): the tables no touched root feeds are not read or written. The rows
// before it must be those a rebuild of the document before the update gives, as after every
// committed synced edit; the rows after it then are those of a whole rebuild.
Result<void> rebuild_touched_rows(db::Connection& conn, const crdt::Doc& doc, std::string_view workspace_uuid,
                                  const crdt::Doc::TouchedEntries& touched, keychain::Keychain* keychain = nullptr);

}  // namespace korvelan::sync
