/*
 * Describes how each table of a workspace's tree and environments is read for the rebuild from a
 * sync document. It also runs the statements around that rebuild: a check for locked auth, a
 * delete of the whole tree and a read of the workspace row. Each CellTable is a function-local
 * static built on the first call and returned by reference, so all callers share one instance.
 * Child tables without a workspace_id column are scoped by joining their parent, all through the
 * same ?1 binding.
 */
#include "db/synced_tables.hpp"

namespace korvelan::db {

const CellTable& folders_table() {
  // Only folders and requests pass "slug" as the third argument; the other tables pass an empty
  // text.
  static const CellTable t = make_cell_table(
      "folders", {"uuid", "workspace_id", "name", "position", "slug", "doc", "pre_script", "post_script"}, "slug",
      "FROM folders t WHERE t.workspace_id = ?1");
  return t;
}
const CellTable& requests_table() {
  static const CellTable t = make_cell_table("requests",
                                    {"uuid", "name", "method", "url", "body", "body_type", "folder_id", "position",
                                     "pre_script", "post_script", "auth", "ssl_verify", "timeout_ms", "slug",
                                     "workspace_id", "auth_locked", "protocol", "subprotocols", "headers"},
                                    "slug", "FROM requests t WHERE t.workspace_id = ?1");
  return t;
}
const CellTable& kv_table(bool headers) {
  // Both statics are built on the first call whatever `headers` is, because control passes both
  // declarations before the return.
  static const CellTable h = make_cell_table(
      "request_headers", {"uuid", "request_id", "key", "value", "position", "enabled"}, "",
      "FROM request_headers t JOIN requests r ON r.id = t.request_id WHERE r.workspace_id = ?1");
  static const CellTable p = make_cell_table(
      "request_params", {"uuid", "request_id", "key", "value", "position", "enabled"}, "",
      "FROM request_params t JOIN requests r ON r.id = t.request_id WHERE r.workspace_id = ?1");
  return headers ? h : p;
}
const CellTable& environments_table() {
  static const CellTable t = make_cell_table("environments", {"uuid", "name", "position", "workspace_id", "color"}, "",
                                    "FROM environments t WHERE t.workspace_id = ?1");
  return t;
}
const CellTable& env_vars_table() {
  static const CellTable t = make_cell_table(
      "env_vars", {"uuid", "env_id", "key", "value", "is_secret", "position", "is_locked"}, "",
      "FROM env_vars t JOIN environments e ON e.id = t.env_id WHERE e.workspace_id = ?1");
  return t;
}
const CellTable& folder_vars_table() {
  static const CellTable t = make_cell_table(
      "folder_vars", {"uuid", "folder_id", "key", "value", "position", "is_secret", "is_locked"}, "",
      "FROM folder_vars t JOIN folders f ON f.id = t.folder_id WHERE f.workspace_id = ?1");
  return t;
}

Result<bool> has_locked_auth(Connection& conn, std::int64_t workspace_id) {
  // EXISTS always yields one row holding 0 or 1, even for a workspace with no requests.
  auto locked = conn.query_row<std::int64_t>(
      "SELECT EXISTS (SELECT 1 FROM requests WHERE workspace_id = ?1 AND auth_locked = 1)", {workspace_id},
      [](const Row& r) { return r.get<std::int64_t>(0); });
  TRY(locked);
  return *locked != 0;
}

Result<void> delete_workspace_rows(Connection& conn, std::int64_t workspace_id) {
  // Children are deleted before parents: each child delete finds its rows through a subquery on
  // the parent table, so deleting requests, environments or folders first would leave their
  // headers, params or variables behind. The first failure stops the loop, and earlier deletes
  // stay unless the caller's transaction rolls back. The workspace row itself is kept.
  for (const char* sql :
       {"DELETE FROM request_headers WHERE request_id IN (SELECT id FROM requests WHERE workspace_id = ?1)",
        "DELETE FROM request_params  WHERE request_id IN (SELECT id FROM requests WHERE workspace_id = ?1)",
        "DELETE FROM requests WHERE workspace_id = ?1",
        "DELETE FROM env_vars WHERE env_id IN (SELECT id FROM environments WHERE workspace_id = ?1)",
        "DELETE FROM environments WHERE workspace_id = ?1",
        "DELETE FROM folder_vars WHERE folder_id IN (SELECT id FROM folders WHERE workspace_id = ?1)",
        "DELETE FROM folders WHERE workspace_id = ?1"}) {
    TRY(conn.execute(sql, {workspace_id}));
  }
  return {};
}

Result<std::optional<std::pair<Cell, Cell>>> workspace_name_position(Connection& conn, std::int64_t workspace_id) {
  // Steps a prepared statement instead of calling query_row, so a missing row becomes an empty
  // optional rather than an error.
  auto st = conn.prepare("SELECT name, position FROM workspaces WHERE id = ?1");
  TRY(st);
  TRY(st->bind({workspace_id}));
  auto found = st->step();
  TRY(found);
  if (!*found) return std::optional<std::pair<Cell, Cell>>();
  return std::optional(std::pair{read_cell(*st, 0), read_cell(*st, 1)});
}

}  // namespace korvelan::db
