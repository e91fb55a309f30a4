/*
 * Implements the workspace commands over the database. List, create and reorder work directly on
 * the workspaces table under the DbMutex lock. Rename goes through sync::edit, with one closure
 * that updates the row and one that writes the name into the workspace_metadata root of the synced
 * document. Duplicate copies folders breadth first, then root requests and environments, inside
 * one transaction, numbering every position afresh. Delete first removes a synced workspace on the
 * server, along with its open document and queued updates, without holding the lock, then deletes
 * all local rows in one transaction after checking the sync state again.
 */
#include "commands/workspaces/workspaces.hpp"

#include <deque>
#include <fmt/format.h>
#include <unordered_map>

#include "db/kv_rows.hpp"
#include "core/src/request_auth/auth_config.hpp"
#include "db/access.hpp"
#include "db/identity.hpp"
#include "db/inserters.hpp"
#include "db/rows.hpp"
#include "db/sync_target.hpp"
#include "platform/json/reader.hpp"
#include "platform/log/log.hpp"
#include "sync/edit.hpp"

namespace korvelan::commands::workspaces {
namespace {

// The log target of every log line here and of the edit descriptor in rename_workspace.
constexpr std::string_view kTarget = "korvelan_lib::commands::workspaces";

using Json = nlohmann::ordered_json;
using db::KvRow;

// The column order must match the SELECT in list_workspaces; sync_locked is stored as an integer,
// and any nonzero value counts as true.
Result<WorkspaceRow> read_workspace_row(const db::Row& r) {
  auto c = r.get_all<std::int64_t, std::string, std::int64_t, std::optional<std::string>, std::string,
                     std::optional<std::string>, std::int64_t>();
  TRY(c);
  auto& [id, name, pos, git, uuid, org, locked] = *c;
  return WorkspaceRow{id, std::move(name), pos, std::move(git), std::move(uuid), std::move(org), locked != 0};
}

Result<std::int64_t> read_i64(const db::Row& r) { return r.get<std::int64_t>(0); }

// Every header or parameter row of the database, grouped by request id in position order.
using KvMap = std::unordered_map<std::int64_t, std::vector<KvRow>>;

}  // namespace

// Copies the row and hands it to the rvalue overload, so both overloads give the same JSON.
Json to_json(const WorkspaceRow& w) { return to_json(WorkspaceRow(w)); }

Json to_json(WorkspaceRow&& w) {
  Json j = Json::object();
  j["id"] = w.id;
  j["name"] = std::move(w.name);
  j["position"] = w.position;
  // An absent path becomes JSON null rather than a missing key, so every answer carries all seven
  // keys.
  j["git_repo_path"] = w.git_repo_path ? Json(std::move(*w.git_repo_path)) : Json(nullptr);
  j["uuid"] = std::move(w.uuid);
  j["org_uuid"] = w.org_uuid ? Json(std::move(*w.org_uuid)) : Json(nullptr);
  j["sync_locked"] = w.sync_locked;
  return j;
}

// Ties in position fall back to id order, so the list order is stable.
Result<std::vector<WorkspaceRow>> list_workspaces(DbMutex& db) {
  auto conn = db.lock();
  TRY(conn);
  return (*conn)->query_map<WorkspaceRow>(
      "SELECT id, name, position, git_repo_path, uuid, org_uuid, sync_locked FROM workspaces ORDER BY position ASC, id ASC",
      {}, read_workspace_row);
}

Result<WorkspaceRow> create_workspace(DbMutex& db, std::string name) {
  auto conn = db.lock();
  TRY(conn);
  // The new workspace goes after the last one: MAX + 1, or 0 on an empty table because NULL
  // becomes -1. Positions 0, 1 and 4 give 5.
  auto pos = (*conn)->query_row<std::int64_t>("SELECT COALESCE(MAX(position), -1) + 1 FROM workspaces", {}, read_i64);
  TRY(pos);
  std::string uuid = db::new_uuid();
  auto ins = (*conn)->execute("INSERT INTO workspaces (name, position, uuid) VALUES (?1, ?2, ?3)", {name, *pos, uuid});
  TRY(ins);
  // The answer is built from local values rather than read back: no git path, no org, not locked.
  const std::int64_t id = (*conn)->last_insert_rowid();
  log::info(kTarget, "workspace created id={}", id);
  return WorkspaceRow{id, std::move(name), *pos, std::nullopt, std::move(uuid), std::nullopt, false};
}

Result<void> rename_workspace(DbMutex& db, sync::DocRegistry& registry, std::int64_t id, const std::string& name) {
  // sync::edit chooses between the two closures: the first updates the row directly, the second
  // changes the workspace document through e.change.
  return sync::edit(
      db, registry, {"rename_workspace", kTarget}, sync::EditTarget::workspace(id),
      [&](const sync::Edit& e) -> Result<void> {
        TRY(e.conn.execute("UPDATE workspaces SET name = ?1 WHERE id = ?2", {name, id}));
        e.info("workspace renamed id={}", id);
        return {};
      },
      [&](const sync::Edit& e) -> Result<void> {
        TRY(e.change([&](db::Connection&, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
          auto meta = sync::doc_root(doc, "workspace_metadata");
          TRY(meta);
          meta->set_string(tx, "name", name);
          return {};
        }));
        e.info("workspace renamed (synced) id={}", id);
        return {};
      });
}

// Each id gets its index as its position inside one transaction, so [7, 3] puts 7 at 0 and 3 at 1.
// An id listed twice ends with its later index, ids not listed keep their old positions, and an
// unknown id updates no row.
Result<void> reorder_workspaces(DbMutex& db, std::span<const std::int64_t> ids) {
  auto conn = db.lock();
  TRY(conn);
  return db::with_transaction(**conn, [&](db::Connection& c) -> Result<void> {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto up = c.execute("UPDATE workspaces SET position = ?1 WHERE id = ?2", {static_cast<std::int64_t>(i), ids[i]});
      TRY(up);
    }
    return {};
  });
}

// ---- duplication

namespace {

// Loads every row of the table across the whole database, not just the source workspace, keyed by
// request id in position order.
Result<KvMap> load_kv_rows_by_request(db::Connection& conn, std::string_view table) {
  // Only the two fixed table names reach the SQL text.
  std::string_view sql;
  if (table == "request_headers") {
    sql = "SELECT request_id, key, value, enabled FROM request_headers ORDER BY request_id, position";
  } else if (table == "request_params") {
    sql = "SELECT request_id, key, value, enabled FROM request_params ORDER BY request_id, position";
  } else {
    return fail(fmt::format("load_kv_rows_by_request: unknown table {}", table));
  }
  auto st = conn.prepare(sql);
  TRY(st);
  TRY(st->bind({}));
  KvMap out;
  for (;;) {
    auto has = st->step();
    TRY(has);
    if (!*has) break;
    const db::Row r = st->row();
    auto rid = r.get<std::int64_t>(0);
    TRY(rid);
    auto key = r.get<std::string>(1);
    TRY(key);
    auto value = r.get<std::string>(2);
    TRY(value);
    auto enabled = r.get<std::int64_t>(3);
    // Only an enabled value that reads as 0 turns the row off; a read error counts as on. The flag
    // is stored as the text "1" or "0".
    const bool on = !(enabled && *enabled == 0);
    out[*rid].push_back(KvRow{std::move(*key), std::move(*value), on ? "1" : "0"});
  }
  return out;
}

// Any fault gives an empty list: bad JSON, a non-array, or a single non-string element, so ["a",
// 1] yields nothing rather than ["a"].
std::vector<std::string> parse_string_list(const std::string& text) {
  auto v = json::parse(text);
  if (!v || !v->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Next position of each level of the copy. The new workspace starts empty and only this
// transaction writes to it, so counting gives what the level position query would.
using LevelPositions = std::unordered_map<std::int64_t, std::int64_t>;  // folder id (0: root) -> next
// operator[] starts an unseen level at 0, and the call returns the current value before
// incrementing it, so the first item of a level gets 0 and the next gets 1.
std::int64_t take_position(LevelPositions& levels, std::optional<std::int64_t> folder) { return levels[folder.value_or(0)]++; }

// Copies the requests of one level (`where` with ?1 = level_param) to `new_folder` of `new_ws`.
Result<void> copy_requests(db::Connection& conn, std::string_view where, std::int64_t level_param,
                           std::optional<std::int64_t> new_folder, std::int64_t new_ws, const KvMap& headers,
                           const KvMap& params, LevelPositions& levels) {
  // Requests come in source position order, so the copies keep their relative order.
  auto records = db::select_requests(conn, where, {level_param}, "ORDER BY position ASC");
  TRY(records);
  for (auto& rc : *records) {
    db::NewRequest nr;
    nr.name = std::move(rc.name);
    nr.method = std::move(rc.method);
    nr.url = std::move(rc.url);
    // The rows are copied, not moved, because the maps are shared by every level.
    if (auto it = headers.find(rc.id); it != headers.end()) nr.headers = it->second;
    if (auto it = params.find(rc.id); it != params.end()) nr.params = it->second;
    nr.body = std::move(rc.body);
    nr.folder_id = new_folder;
    nr.pre_script = std::move(rc.pre_script);
    nr.post_script = std::move(rc.post_script);
    if (rc.auth) {
      // Text that does not read as an auth record is copied as no authentication.
      if (auto a = request_auth::auth_config_from_json(*rc.auth)) nr.auth = std::move(*a);
    }
    nr.body_type = std::move(rc.body_type);
    // A missing ssl_verify is copied as on.
    nr.ssl_verify = rc.ssl_verify.value_or(1) != 0;
    nr.timeout_ms = rc.timeout_ms;
    nr.workspace_id = new_ws;
    nr.protocol = std::move(rc.protocol);
    nr.subprotocols = parse_string_list(rc.subprotocols);
    // Folders and requests of a level share one counter. Top folders are all created before any
    // root request, so a root with 2 folders and 3 requests gives the folders 0 and 1 and the
    // requests 2, 3 and 4. Inside a folder, its requests are numbered before its subfolders.
    nr.known_position = take_position(levels, new_folder);
    auto ins = db::insert_request_row(conn, std::move(nr));
    TRY(ins);
  }
  return {};
}

struct VarCopy {
  std::string key, value;
  std::int64_t is_secret = 0;
};

// Expects the three columns key, value and is_secret, in that order.
Result<VarCopy> read_var_copy(const db::Row& r) {
  auto c = r.get_all<std::string, std::string, std::int64_t>();
  TRY(c);
  auto& [key, value, secret] = *c;
  return VarCopy{std::move(key), std::move(value), secret};
}

struct EnvCopy {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> color;
};

Result<EnvCopy> read_env_copy(const db::Row& r) {
  auto c = r.get_all<std::int64_t, std::string, std::optional<std::string>>();
  TRY(c);
  auto& [id, name, color] = *c;
  return EnvCopy{id, std::move(name), std::move(color)};
}

Result<WorkspaceRow> copy_tree(db::Connection& conn, std::int64_t source_id, const std::string& copy_name) {
  auto pos = conn.query_row<std::int64_t>("SELECT COALESCE(MAX(position), -1) + 1 FROM workspaces", {}, read_i64);
  // A failed MAX query gives position 0 rather than ending the copy.
  const std::int64_t position = pos ? *pos : 0;
  std::string uuid = db::new_uuid();
  auto ins = conn.execute("INSERT INTO workspaces (name, position, uuid) VALUES (?1, ?2, ?3)", {copy_name, position, uuid});
  TRY(ins);
  // Read right after the insert, before any other insert changes the last rowid.
  const std::int64_t new_ws = conn.last_insert_rowid();

  struct Pending {
    std::int64_t source;
    std::optional<std::int64_t> parent;
  };
  std::deque<Pending> queue;
  // Only top-level folders seed the queue; deeper folders are reached through parent_folder_id as
  // each parent is copied.
  auto top = conn.query_map<std::int64_t>(
      "SELECT id FROM folders WHERE workspace_id = ?1 AND parent_folder_id IS NULL ORDER BY position ASC", {source_id},
      read_i64);
  TRY(top);
  for (auto id : *top) queue.push_back({id, std::nullopt});

  // Loaded once and shared by every copy_requests call below.
  auto headers = load_kv_rows_by_request(conn, "request_headers");
  TRY(headers);
  auto params = load_kv_rows_by_request(conn, "request_params");
  TRY(params);

  constexpr std::string_view folder_requests = "folder_id = ?1";
  constexpr std::string_view root_requests = "folder_id IS NULL AND workspace_id = ?1";

  // Breadth first; a visited set keeps a parent cycle in the source from looping.
  std::unordered_map<std::int64_t, bool> visited;
  LevelPositions levels;
  while (!queue.empty()) {
    const Pending p = queue.front();
    queue.pop_front();
    if (visited[p.source]) continue;
    visited[p.source] = true;
    // The source folder is read again by id; if the row is missing, the error ends the copy and
    // its transaction.
    auto src = conn.query_row<db::FolderRow>(fmt::format("{} WHERE id = ?1", db::kFolderColumns), {p.source},
                                             db::read_folder_row);
    TRY(src);
    auto folder = db::create_folder_row(conn, src->name, p.parent, new_ws, take_position(levels, p.parent));
    TRY(folder);
    const std::int64_t n = folder->id;
    // The scripts and the doc are copied in a second step because create_folder_row does not take
    // them.
    auto up = conn.execute("UPDATE folders SET pre_script = ?1, post_script = ?2, doc = ?3 WHERE id = ?4",
                           {src->pre_script, src->post_script, src->doc, n});
    TRY(up);
    auto vars = conn.query_map<VarCopy>(
        "SELECT key, value, COALESCE(is_secret, 0) FROM folder_vars WHERE folder_id = ?1 ORDER BY position", {p.source},
        read_var_copy);
    TRY(vars);
    // Variables are renumbered from 0 in read order and each gets a fresh uuid; a NULL is_secret
    // is read as 0 here through COALESCE.
    for (std::size_t i = 0; i < vars->size(); ++i) {
      const auto& v = (*vars)[i];
      auto vi = conn.execute(
          "INSERT INTO folder_vars (folder_id, key, value, is_secret, position, uuid) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
          {n, v.key, v.value, v.is_secret, static_cast<std::int64_t>(i), db::new_uuid()});
      TRY(vi);
    }
    // The folder's requests are copied before its children are queued, so they take the earlier
    // positions of that level.
    TRY(copy_requests(conn, folder_requests, p.source, n, new_ws, *headers, *params, levels));
    auto children = conn.query_map<std::int64_t>("SELECT id FROM folders WHERE parent_folder_id = ?1 ORDER BY position ASC",
                                                 {p.source}, read_i64);
    TRY(children);
    // Children carry the new folder id as their parent, which links the copied tree.
    for (auto c : *children) queue.push_back({c, n});
  }
  // Root requests come after every folder, so at the root they follow the top-level folders.
  TRY(copy_requests(conn, root_requests, source_id, std::nullopt, new_ws, *headers, *params, levels));

  auto envs = conn.query_map<EnvCopy>(
      "SELECT id, name, color FROM environments WHERE workspace_id = ?1 ORDER BY position ASC", {source_id}, read_env_copy);
  TRY(envs);
  // Environments are renumbered from 0 and get fresh uuids; new_env is read before the variable
  // inserts change the last rowid.
  for (std::size_t e = 0; e < envs->size(); ++e) {
    const auto& env = (*envs)[e];
    auto ei = conn.execute(
        "INSERT INTO environments (name, position, color, workspace_id, uuid) VALUES (?1, ?2, ?3, ?4, ?5)",
        {env.name, static_cast<std::int64_t>(e), env.color, new_ws, db::new_uuid()});
    TRY(ei);
    const std::int64_t new_env = conn.last_insert_rowid();
    // Unlike folder variables, is_secret is read here without COALESCE.
    auto vars = conn.query_map<VarCopy>("SELECT key, value, is_secret FROM env_vars WHERE env_id = ?1 ORDER BY position",
                                        {env.id}, read_var_copy);
    TRY(vars);
    for (std::size_t v = 0; v < vars->size(); ++v) {
      const auto& var = (*vars)[v];
      auto vi = conn.execute(
          "INSERT INTO env_vars (env_id, key, value, is_secret, position, uuid) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
          {new_env, var.key, var.value, var.is_secret, static_cast<std::int64_t>(v), db::new_uuid()});
      TRY(vi);
    }
  }
  log::info(kTarget, "workspace duplicated source_id={} new_id={} name={}", source_id, new_ws, copy_name);
  return WorkspaceRow{new_ws, copy_name, position, std::nullopt, std::move(uuid), std::nullopt, false};
}

}  // namespace

Result<WorkspaceRow> duplicate_workspace_body(db::Connection& conn, std::int64_t source_id) {
  // A missing source workspace fails here, before any transaction starts.
  auto name = conn.query_row<std::string>("SELECT name FROM workspaces WHERE id = ?1", {source_id},
                                          [](const db::Row& r) { return r.get<std::string>(0); });
  TRY(name);
  auto copy_name = db::next_copy_name(conn, "workspaces", *name);
  TRY(copy_name);
  // The copy name is chosen outside the transaction, and the whole copy runs inside one
  // transaction.
  return db::with_transaction(conn, [&](db::Connection& c) { return copy_tree(c, source_id, *copy_name); });
}

// The lock is held across the whole duplication, from the name lookup to the end of the copy.
Result<WorkspaceRow> duplicate_workspace(DbMutex& db, std::int64_t source_id) {
  auto conn = db.lock();
  TRY(conn);
  return duplicate_workspace_body(**conn, source_id);
}

// ---- deletion

namespace {

// An empty list skips the query. Otherwise the template's {} becomes one placeholder per id before
// the statement runs.
Result<void> delete_with_ids(db::Connection& conn, std::string_view sql_template, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  const std::string sql = fmt::format(fmt::runtime(sql_template), db::id_placeholder_list(ids.size()));
  auto r = db::execute_with_ids(conn, sql, ids);
  TRY(r);
  return {};
}

// The same pattern as delete_with_ids for a SELECT, returning an empty list without running a
// query.
Result<std::vector<std::int64_t>> select_with_ids(db::Connection& conn, std::string_view sql_template,
                                                  const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return std::vector<std::int64_t>{};
  const std::string sql = fmt::format(fmt::runtime(sql_template), db::id_placeholder_list(ids.size()));
  auto st = conn.prepare(sql);
  TRY(st);
  std::vector<db::Param> params(ids.begin(), ids.end());
  TRY(st->bind(params));
  return db::collect_ids(*st);
}

// The seed takes every folder whose workspace_id matches, and the recursion adds their descendants
// through parent_folder_id.
Result<void> delete_rows(db::Connection& conn, std::int64_t id) {
  // UNION (not UNION ALL): each folder once, and a parent cycle ends the recursion.
  auto folders = conn.query_map<std::int64_t>(
      "WITH RECURSIVE tree(fid) AS (\n"
      "                    SELECT id FROM folders WHERE workspace_id = ?1\n"
      "                    UNION\n"
      "                    SELECT f.id FROM folders f INNER JOIN tree t ON f.parent_folder_id = t.fid\n"
      "                 )\n"
      "                 SELECT fid FROM tree",
      {id}, read_i64);
  TRY(folders);
  std::vector<std::int64_t> all_requests;
  if (!folders->empty()) {
    // Request ids are collected before the requests are deleted, so their headers, params and
    // tokens can still be matched.
    auto reqs = select_with_ids(conn, "SELECT id FROM requests WHERE folder_id IN ({})", *folders);
    TRY(reqs);
    TRY(delete_with_ids(conn, "DELETE FROM folder_vars WHERE folder_id IN ({})", *folders));
    TRY(delete_with_ids(conn, "DELETE FROM request_headers WHERE request_id IN ({})", *reqs));
    TRY(delete_with_ids(conn, "DELETE FROM request_params WHERE request_id IN ({})", *reqs));
    TRY(delete_with_ids(conn, "DELETE FROM requests WHERE folder_id IN ({})", *folders));
    all_requests = std::move(*reqs);
  }
  // Root requests have no folder, so they are found by workspace_id and cleared separately.
  auto root = conn.query_map<std::int64_t>("SELECT id FROM requests WHERE workspace_id = ?1 AND folder_id IS NULL", {id},
                                           read_i64);
  TRY(root);
  TRY(delete_with_ids(conn, "DELETE FROM request_headers WHERE request_id IN ({})", *root));
  TRY(delete_with_ids(conn, "DELETE FROM request_params WHERE request_id IN ({})", *root));
  TRY(conn.execute("DELETE FROM requests WHERE workspace_id = ?1 AND folder_id IS NULL", {id}));
  // Combines the folder requests and the root requests for the token delete.
  all_requests.insert(all_requests.end(), root->begin(), root->end());
  // The stored tokens of the deleted requests, and the workspace's cookie jar and history, go too:
  // a later workspace with the same id must not inherit them.
  TRY(delete_with_ids(conn, "DELETE FROM oauth_tokens WHERE request_id IN ({})", all_requests));
  // env_vars goes before environments because its subquery needs the environment rows, and the
  // workspace row goes last.
  for (const char* sql : {"DELETE FROM folders WHERE workspace_id = ?1",
                          "DELETE FROM env_vars WHERE env_id IN (SELECT id FROM environments WHERE workspace_id = ?1)",
                          "DELETE FROM environments WHERE workspace_id = ?1", "DELETE FROM cookies WHERE workspace_id = ?1",
                          "DELETE FROM request_history WHERE workspace_id = ?1", "DELETE FROM workspaces WHERE id = ?1"}) {
    TRY(conn.execute(sql, {id}));
  }
  log::info(kTarget, "workspace delete completed id={}", id);
  return {};
}

}  // namespace

Result<void> delete_workspace(DbMutex& db, sync::DocRegistry& registry, const ServerAccess& server, std::int64_t id) {
  db::SyncTarget target;
  {
    auto conn = db.lock();
    TRY(conn);
    auto t = db::lookup_sync_target(**conn, id);
    TRY(t);
    target = std::move(*t);
  }
  if (target.synced) {
    // The server first, with no lock held across the request.
    auto token = server.access_token ? server.access_token() : Result<std::string>(fail(std::string("not_logged_in")));
    TRY(token);
    auto client = server.client ? server.client() : Result<sync::SyncApiClient>(fail(std::string("no sync client")));
    TRY_CTX("network", client);
    auto gone = client->delete_server_workspace(*token, target.workspace_uuid);
    // Any failure other than a server 404 aborts with the local data untouched.
    if (!gone) {
      if (gone.error().kind != sync::SyncApiError::Kind::Server || gone.error().status != 404)
        return fail(gone.error().display());
      log::info(kTarget, "workspace delete: server says already-gone uuid={} — proceeding with local cleanup",
                target.workspace_uuid);
    }
    // The open document is dropped and the queued updates deleted under a fresh lock, before the
    // row transaction starts.
    sync::doc_registry_remove(registry, target.workspace_uuid);
    auto conn = db.lock();
    TRY(conn);
    TRY((*conn)->execute("DELETE FROM pending_updates WHERE workspace_uuid = ?1", {target.workspace_uuid}));
    log::info(kTarget, "workspace delete (synced) unsubscribed registry+pending id={}", id);
  }
  // The lock is taken again, so the sync state may have changed since the first lookup; the
  // transaction checks it once more.
  auto conn = db.lock();
  TRY(conn);
  log::info(kTarget, "workspace delete started id={}", id);
  return db::with_transaction(**conn, [&](db::Connection& c) -> Result<void> {
    // A workspace that became synced after the lookup is not deleted behind the server's back.
    auto again = db::lookup_sync_target(c, id);
    TRY(again);
    // A workspace that was synced at both lookups, or at neither, goes on to deletion.
    if (again->synced && !target.synced) return fail(std::string("delete_workspace: the workspace became synced; try again"));
    return delete_rows(c, id);
  });
}

}  // namespace korvelan::commands::workspaces
