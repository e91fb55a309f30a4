/*
 * Inserts new folder and request rows and returns them as loaded rows. Before each INSERT it
 * settles the values the row needs: the effective workspace, the next position at the target
 * level, a slug unique in its table and a fresh uuid. It then reads the new id with
 * last_insert_rowid straight after the INSERT. Requests also store their headers and params in
 * their own tables under that id.
 */
#include "db/inserters.hpp"

#include <fmt/format.h>

#include "platform/json/writer.hpp"
#include "db/access.hpp"
#include "db/identity.hpp"
#include "platform/log/log.hpp"

namespace korvelan::db {

std::int64_t next_level_position(Connection& conn, std::optional<std::int64_t> parent_id, std::int64_t workspace_id,
                                 bool requests_first) {
  // Folders and requests share one position sequence per level. The result is one past the highest
  // position of either kind under the same parent in the workspace, or 0 when the level is empty,
  // since COALESCE turns no rows into -1. IS ?1 lets an absent parent bind NULL and match root
  // items, which = would not. Example: folders at 0 and 1 and a request at 3 give 4.
  const char* folders_first_sql =
      "SELECT COALESCE(MAX(pos), -1) + 1 FROM (SELECT position AS pos FROM folders WHERE parent_folder_id IS ?1 AND "
      "workspace_id = ?2 UNION ALL SELECT position AS pos FROM requests WHERE folder_id IS ?1 AND workspace_id = ?2)";
  // Yields the same maximum as the text above; only the order of the union's branches differs.
  const char* requests_first_sql =
      "SELECT COALESCE(MAX(pos), -1) + 1 FROM (SELECT position AS pos FROM requests WHERE folder_id IS ?1 AND "
      "workspace_id = ?2 UNION ALL SELECT position AS pos FROM folders WHERE parent_folder_id IS ?1 AND workspace_id = ?2)";
  auto pos = conn.query_row<std::int64_t>(requests_first ? requests_first_sql : folders_first_sql,
                                          {parent_id, workspace_id}, [](const Row& r) { return r.get<std::int64_t>(0); });
  // A failing query gives position 0 instead of an error.
  return pos ? *pos : 0;
}

Result<FolderRow> create_folder_row(Connection& conn, const std::string& name, std::optional<std::int64_t> parent_id,
                                    std::int64_t workspace_id, std::optional<std::int64_t> known_position) {
  std::int64_t ws = workspace_id;
  // A subfolder goes into its parent's workspace whatever workspace_id says. When the parent is
  // not found or the lookup fails, the argument is kept.
  if (parent_id) {
    auto parent_ws = conn.query_row<std::int64_t>("SELECT workspace_id FROM folders WHERE id = ?1", {*parent_id},
                                                  [](const Row& r) { return r.get<std::int64_t>(0); });
    if (parent_ws) ws = *parent_ws;
  }
  // The position is counted in the effective workspace, so it is computed only after ws is
  // settled.
  const std::int64_t position = known_position ? *known_position : next_level_position(conn, parent_id, ws, false);
  auto slug = unique_slug(conn, "folders", name);
  TRY(slug);
  const std::string uuid = new_uuid();
  auto ins = conn.execute(
      "INSERT INTO folders (slug, name, parent_folder_id, position, workspace_id, uuid) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      {*slug, name, parent_id, position, ws, uuid});
  TRY(ins);
  // Read straight after the INSERT, before another statement on the connection can change it.
  const std::int64_t id = conn.last_insert_rowid();
  log::info("korvelan_lib::commands::folders::crud", "folder created id={} parent_id={} workspace_id={}", id,
            parent_id ? fmt::format("Some({})", *parent_id) : std::string("None"), ws);
  FolderRow row;
  row.id = id;
  row.slug = std::move(*slug);
  row.name = name;
  row.parent_folder_id = parent_id;
  row.position = position;
  row.workspace_id = ws;
  row.uuid = uuid;
  return row;
}

Result<RequestRow> insert_request_row(Connection& conn, NewRequest req) {
  std::optional<std::string> auth_json;
  // Without auth the optional stays empty and the auth column gets NULL.
  if (req.auth) auth_json = request_auth::auth_config_to_json(*req.auth);
  auto slug = unique_slug(conn, "requests", req.name);
  TRY(slug);
  const std::int64_t position =
      req.known_position ? *req.known_position : next_level_position(conn, req.folder_id, req.workspace_id, true);
  // A request without a body type is stored, and returned, as "json".
  const std::string body_type = req.body_type ? *req.body_type : std::string("json");
  const std::string uuid = new_uuid();
  // Stored as JSON text, while the returned row keeps the original value.
  const std::string subprotocols =
      json::dump(nlohmann::ordered_json(req.subprotocols));
  // Empty optional fields bind as NULL, and ssl_verify is stored as 1 or 0.
  auto ins = conn.execute(
      "INSERT INTO requests (slug, name, method, url, body, folder_id, position, pre_script, post_script, auth, "
      "body_type, ssl_verify, timeout_ms, workspace_id, uuid, protocol, subprotocols) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
      "?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)",
      {*slug, req.name, req.method, req.url, req.body, req.folder_id, position, req.pre_script, req.post_script,
       auth_json, body_type, req.ssl_verify ? 1 : 0, req.timeout_ms, req.workspace_id, uuid, req.protocol,
       subprotocols});
  TRY(ins);
  const std::int64_t id = conn.last_insert_rowid();
  // Headers and params need the new request id, so they are written only after the insert. Headers
  // are saved first, and the first failure is returned as is.
  TRY(save_kv_rows(conn, "request_headers", id, req.headers));
  TRY(save_kv_rows(conn, "request_params", id, req.params));
  RequestRow row;
  row.id = id;
  row.slug = std::move(*slug);
  row.name = std::move(req.name);
  row.method = std::move(req.method);
  row.url = std::move(req.url);
  row.headers = std::move(req.headers);
  row.params = std::move(req.params);
  row.body = std::move(req.body);
  row.folder_id = req.folder_id;
  row.position = position;
  row.pre_script = std::move(req.pre_script);
  row.post_script = std::move(req.post_script);
  row.auth = std::move(req.auth);
  row.body_type = body_type;
  row.ssl_verify = req.ssl_verify;
  row.timeout_ms = req.timeout_ms;
  row.workspace_id = req.workspace_id;
  // A newly inserted request always starts unlocked.
  row.auth_locked = false;
  row.protocol = std::move(req.protocol);
  row.subprotocols = std::move(req.subprotocols);
  return row;
}

}  // namespace korvelan::db
