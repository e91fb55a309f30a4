#pragma once
// Row readers and small helpers shared by the request and folder commands (internal to the family).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/requests/requests.hpp"
#include "db/connection.hpp"
#include "db/sync_target.hpp"
#include "platform/crdt/doc.hpp"

namespace korvelan::commands::requests::rows {

inline constexpr std::string_view kRequestColumns =
    "SELECT id, slug, name, method, url, body, folder_id, position, pre_script, post_script, auth, body_type, "
    "ssl_verify, workspace_id, timeout_ms, COALESCE(auth_locked, 0), protocol, COALESCE(subprotocols, '[]') FROM "
    "requests";
inline constexpr std::string_view kFolderColumns =
    "SELECT id, slug, name, parent_folder_id, position, COALESCE(pre_script, ''), COALESCE(post_script, ''), "
    "workspace_id FROM folders";

// "Some(7)" or "None".
std::string some(std::optional<std::int64_t> v);

Result<std::int64_t> read_i64(const db::Row& r);
Result<std::optional<std::string>> read_opt_text(const db::Row& r);
// A request row of kRequestColumns, with empty headers and params.
Result<RequestRow> read_request_row(const db::Row& r);
// A folder row of kFolderColumns.
Result<FolderRow> read_folder_row(const db::Row& r);
// One header or parameter row: key, value (texts), enabled (integer; "0" only for 0).
Result<KvRow> read_kv_row(const db::Row& r);

// The requests matching `where` (?1 = p) in list order, with their header and parameter rows
// (one query per table for all of them).
Result<std::vector<RequestRow>> load_requests(db::Connection& conn, std::string_view where, db::Param p);
// One request by `where`; "Query returned no rows" when none.
Result<RequestRow> read_request(db::Connection& conn, std::string_view where, db::Param p);

// "{command} synced: {text}" around a failure of the synced road.
Result<void> prefixed(Result<void> r, std::string_view command);
// resolve_entity_sync_target, failing with "{kind} {id} in synced workspace has no uuid" for a
// synced item without uuid.
Result<db::EntitySyncTarget> entity_target(db::Connection& conn, std::string_view table, std::int64_t id);
// The nested map under `uuid` in the root map `root`: "doc missing ..." or
// "{kind} {uuid} not found in synced doc".
Result<crdt::MapRef> doc_entry(const crdt::Doc& doc, std::string_view root, std::string_view kind,
                               const std::string& uuid);
// The uuid of a folder; none when the folder is missing, has no uuid or the read fails.
std::optional<std::string> folder_uuid(db::Connection& conn, std::optional<std::int64_t> folder_id);
// The workspace of a row of `table` ("folders" or "requests").
Result<std::int64_t> workspace_of(db::Connection& conn, std::string_view table, std::int64_t id);

// Writes one nested map per row under a fresh uuid into `list`: key, value, position, enabled.
void put_kv_rows_in_doc(crdt::MapRef list, crdt::Transaction& tx, const std::vector<KvRow>& rows);

// A parent folder for items of `workspace_id`: it must lie in that workspace. A missing folder is
// refused with "Query returned no rows" when `must_exist` (a local workspace), else allowed (the
// synced road puts the items at the root).
Result<void> check_parent(db::Connection& conn, std::optional<std::int64_t> parent, std::int64_t workspace_id,
                          bool must_exist);
// Refuses a parent that is the folder itself or lies below it.
Result<void> check_not_below(db::Connection& conn, std::int64_t folder_id, std::optional<std::int64_t> parent);

}  // namespace korvelan::commands::requests::rows
