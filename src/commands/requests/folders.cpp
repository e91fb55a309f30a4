// Folder commands: records, create, list, rename, delete with the subtree, details and folder
// variables, and the copy of a whole subtree.
#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "commands/requests/requests.hpp"
#include "db/access.hpp"
#include "db/identity.hpp"
#include "db/sync_target.hpp"
#include "keychain/keychain.hpp"
#include "platform/log/log.hpp"
#include "platform/text/ids.hpp"
#include "services/folder_tree.hpp"
#include "sync/document.hpp"
#include "sync/edit.hpp"
#include "sync/entries.hpp"
#include "sync/synced_deletes.hpp"

namespace korvelan::commands::requests {

using db::folder_uuid;
using db::folder_subtree;
using db::kFolderColumns;
using db::load_requests;
using db::read_folder_row;
using db::read_i64;
using db::some;
using db::workspace_of;
using sync::doc_entry;
using sync::put_kv_rows_in_doc;
using Json = nlohmann::ordered_json;

namespace {
// Context strings handed to sync::edit along with each command name; duplication uses its own.
constexpr std::string_view kFolders = "korvelan_lib::commands::folders::crud";
constexpr std::string_view kFolderDup = "korvelan_lib::commands::folders::duplicate";
}  // namespace

Json to_json(const FolderVar& v) {
  Json j = Json::object();
  j["key"] = v.key;
  j["value"] = v.value;
  j["is_secret"] = v.is_secret;
  j["is_locked"] = v.is_locked;
  return j;
}

Json to_json(const FolderDetail& d) {
  Json j = Json::object();
  j["doc"] = d.doc;
  j["pre_script"] = d.pre_script;
  j["post_script"] = d.post_script;
  Json vars = Json::array();
  for (const auto& v : d.vars) vars.push_back(to_json(v));
  j["vars"] = std::move(vars);
  return j;
}

Json to_json(const DuplicateFolderResult& r) {
  Json j = Json::object();
  Json f = Json::array();
  for (const auto& x : r.folders) f.push_back(db::to_json(x));
  Json q = Json::array();
  for (const auto& x : r.requests) q.push_back(db::to_json(x));
  j["folders"] = std::move(f);
  j["requests"] = std::move(q);
  return j;
}

// Decodes key, value and an optional is_secret through one record that serves both the object and
// the array form.
Result<FolderVarInput> decode_folder_var_input(const Json& v) {
  FolderVarInput in;
  std::optional<bool> secret;
  auto rec = json::Record("FolderVarInput").field("key", in.key).field("value", in.value).field("is_secret", secret);
  // The array form may leave the flag out.
  if (v.is_array() && v.size() == 2) {
    Json full = v;
    full.push_back(false);
    TRY(rec.decode(full));
  } else {
    TRY(rec.decode(v));
  }
  // A missing flag in the object form also reads as not secret. The input carries no lock flag.
  in.is_secret = secret.value_or(false);
  return in;
}

// ---- create, list, rename

Result<std::vector<FolderRow>> list_folders(DbMutex& db, std::optional<std::int64_t> workspace_id) {
  // Folders are sorted by position, with creation time breaking ties. Without a workspace, the
  // folders of every workspace are listed.
  auto conn = db.lock();
  TRY(conn);
  if (workspace_id)
    return (*conn)->query_map<FolderRow>(
        fmt::format("{} WHERE workspace_id = ?1 ORDER BY position ASC, created_at ASC", kFolderColumns), {*workspace_id},
        read_folder_row);
  return (*conn)->query_map<FolderRow>(fmt::format("{} ORDER BY position ASC, created_at ASC", kFolderColumns), {},
                                       read_folder_row);
}

Result<FolderRow> create_folder(DbMutex& db, Registry& registry, const std::string& name,
                                std::optional<std::int64_t> parent, std::optional<std::int64_t> workspace_id) {
  // sync::edit is given two bodies. The first writes the folders row directly; the second, logged
  // as synced, records the folder in the shared document. A missing workspace id becomes 1 in the
  // target.
  return sync::edit(
      db, registry, {"create_folder", kFolders}, sync::EditTarget::folder_or_workspace(parent, workspace_id.value_or(1)),
      [&](const sync::Edit& e) -> Result<FolderRow> {
        // A parent that names no folder would leave the folder outside every tree.
        if (parent) {
          TRY(workspace_of(e.conn, "folders", *parent));
        }
        // The direct path checks only that the parent exists and takes the workspace from the edit
        // target.
        return db::create_folder_row(e.conn, name, parent, e.workspace_id());
      },
      [&](const sync::Edit& e) -> Result<FolderRow> {
        // The uuid is chosen up front because it keys the document entry and is how the resulting
        // row is found afterwards.
        const std::string uuid = db::new_uuid();
        TRY(e.change([&](db::Connection& c, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
          // The slug is made unique against the stored folder slugs and travels in the document
          // entry.
          auto slug = db::unique_slug(c, "folders", name);
          TRY(slug);
          const std::int64_t pos = db::next_level_position(c, parent, e.workspace_id(), false);
          // A top-level folder gets an empty parent uuid text.
          const std::string parent_text = folder_uuid(c, parent).value_or("");
          auto folders = sync::doc_root(doc, "folders");
          TRY(folders);
          auto entry = folders->insert_map(tx, uuid);
          entry.set_string(tx, "name", name);
          entry.set_string(tx, "parent_folder_uuid", parent_text);
          sync::set_doc_number(tx, entry, "position", pos);
          entry.set_string(tx, "slug", *slug);
          return {};
        }));
        // The row is read back by uuid, so this relies on the change having produced a folders row
        // for the new entry.
        auto row = e.conn.query_row<FolderRow>(fmt::format("{} WHERE uuid = ?1", kFolderColumns), {uuid}, read_folder_row);
        TRY(row);
        e.info("folder created (synced) id={} parent_id={}", row->id, some(parent));
        return row;
      });
}

Result<void> rename_folder(DbMutex& db, Registry& registry, std::int64_t id, const std::string& name) {
  return sync::edit(
      db, registry, {"rename_folder", kFolders}, sync::EditTarget::entity("folders", id),
      [&](const sync::Edit& e) -> Result<void> {
        TRY(e.conn.execute("UPDATE folders SET name = ?1 WHERE id = ?2", {name, id}));
        e.info("folder renamed id={}", id);
        return {};
      },
      [&](const sync::Edit& e) -> Result<void> {
        TRY(e.change([&](db::Connection&, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
          // Only the name changes; the slug set at creation stays.
          auto entry = doc_entry(doc, "folders", "folder", e.entity_uuid());
          TRY(entry);
          entry->set_string(tx, "name", name);
          return {};
        }));
        e.info("folder renamed (synced) id={}", id);
        return {};
      });
}

// ---- delete

using services::delete_folder_tree;
using services::subtree_items;

Result<void> delete_folder(DbMutex& db, Registry& registry, std::int64_t id) {
  return sync::edit(
      db, registry, {"delete_folder", kFolders}, sync::EditTarget::entity("folders", id),
      [&](const sync::Edit& e) { return delete_folder_tree(e.conn, id); },
      [&](const sync::Edit& e) -> Result<void> {
        // The subtree's items are read before the synced delete, while their ids still resolve.
        // The second member holds the request ids.
        auto items = subtree_items(e.conn, id);
        TRY(items);
        TRY(sync::delete_folder_synced(e, e.entity_uuid()));
        // The NOT IN guard spares the tokens of any request that still exists. A failure of this
        // delete is discarded, so the folder delete still succeeds.
        if (const auto& reqs = items->second; !reqs.empty()) {
          // The tokens of the requests the rebuild removed.
          (void)db::execute_with_ids(e.conn,
                                     fmt::format("DELETE FROM oauth_tokens WHERE request_id IN ({}) AND request_id NOT IN "
                                                 "(SELECT id FROM requests)",
                                                 db::id_placeholder_list(reqs.size())),
                                     reqs);
        }
        e.info("folder deleted (synced cascade) id={}", id);
        return {};
      });
}

// ---- details and variables

Result<FolderDetail> get_folder_detail(DbMutex& db, std::int64_t id) {
  // NULL texts read as empty strings. is_locked is not read here, so every var comes back
  // unlocked, unlike in list_folder_vars.
  auto conn = db.lock();
  TRY(conn);
  auto texts = (*conn)->query_row<std::tuple<std::string, std::string, std::string>>(
      "SELECT COALESCE(doc, ''), COALESCE(pre_script, ''), COALESCE(post_script, '') FROM folders WHERE id = ?1", {id},
      [](const db::Row& r) { return r.get_all<std::string, std::string, std::string>(); });
  TRY(texts);
  auto vars = (*conn)->query_map<FolderVar>(
      "SELECT key, value, COALESCE(is_secret, 0) FROM folder_vars WHERE folder_id = ?1 ORDER BY position ASC", {id},
      [](const db::Row& r) -> Result<FolderVar> {
        auto c = r.get_all<std::string, std::string, std::int64_t>();
        TRY(c);
        return FolderVar{std::move(std::get<0>(*c)), std::move(std::get<1>(*c)), std::get<2>(*c) != 0, false};
      });
  TRY(vars);
  auto& [doc, pre, post] = *texts;
  return FolderDetail{std::move(doc), std::move(pre), std::move(post), std::move(*vars)};
}

// This reads is_locked as well, treating NULL flags as 0.
Result<std::vector<FolderVar>> list_folder_vars(DbMutex& db, std::int64_t folder_id) {
  auto conn = db.lock();
  TRY(conn);
  return (*conn)->query_map<FolderVar>(
      "SELECT key, value, COALESCE(is_secret, 0), COALESCE(is_locked, 0) FROM folder_vars WHERE folder_id = ?1 ORDER "
      "BY position ASC",
      {folder_id}, [](const db::Row& r) -> Result<FolderVar> {
        auto c = r.get_all<std::string, std::string, std::int64_t, std::int64_t>();
        TRY(c);
        return FolderVar{std::move(std::get<0>(*c)), std::move(std::get<1>(*c)), std::get<2>(*c) != 0,
                         std::get<3>(*c) != 0};
      });
}

// Vars with an empty key are dropped first, and the rest are renumbered from 0. For example, keys
// "a", "", "b" store a at 0 and b at 1.
Result<void> save_folder_detail(DbMutex& db, Registry& registry, std::int64_t id, const std::string& doc,
                                const std::string& pre_script, const std::string& post_script,
                                const std::vector<FolderVarInput>& input) {
  std::vector<FolderVarInput> vars;
  for (const auto& v : input)
    if (!v.key.empty()) vars.push_back(v);
  return sync::edit(
      db, registry, {"save_folder_detail", kFolders}, sync::EditTarget::entity("folders", id),
      [&](const sync::Edit& e) {
        // Update, delete and reinsert share one transaction, so a failed insert leaves the old
        // vars in place. Each save gives every var a new uuid.
        return db::with_transaction(e.conn, [&](db::Connection& c) -> Result<void> {
          TRY(c.execute("UPDATE folders SET doc = ?1, pre_script = ?2, post_script = ?3 WHERE id = ?4",
                        {doc, pre_script, post_script, id}));
          TRY(c.execute("DELETE FROM folder_vars WHERE folder_id = ?1", {id}));
          for (std::size_t i = 0; i < vars.size(); ++i)
            TRY(c.execute(
                "INSERT INTO folder_vars (folder_id, key, value, is_secret, position, uuid) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                {id, vars[i].key, vars[i].value, vars[i].is_secret ? 1 : 0, static_cast<std::int64_t>(i), db::new_uuid()}));
          e.info("folder detail saved id={} vars_count={}", id, vars.size());
          return {};
        });
      },
      [&](const sync::Edit& e) -> Result<void> {
        // The folder's uuid from the edit target keys both its document entry and its vars.
        const std::string& fuuid = e.entity_uuid();
        std::vector<std::string> keys;
        for (const auto& v : vars) keys.push_back(v.key);
        // saved_var_uuids is given the kept keys in order. Its uuids and reused lists line up with
        // vars by index.
        auto ids = db::saved_var_uuids(e.conn, "folder_vars", id, keys);
        TRY_CTX(e.context(), ids);
        TRY(e.change([&](db::Connection& c, crdt::Doc& d, crdt::Transaction& tx) -> Result<void> {
          auto entry = doc_entry(d, "folders", "folder", fuuid);
          TRY(entry);
          entry->set_string(tx, "doc", doc);
          entry->set_string(tx, "pre_script", pre_script);
          entry->set_string(tx, "post_script", post_script);
          auto fv = sync::doc_root(d, "folder_vars");
          TRY(fv);
          std::vector<std::string> old;
          // Every document var of this folder is removed and the list is rebuilt, so vars dropped
          // in the UI vanish from the document too.
          for (const auto& [key, value] : fv->entries()) {
            auto m = value.as_map();
            if (m && sync::doc_field_text(*m, "folder_uuid") == fuuid) old.push_back(key);
          }
          for (const auto& k : old) fv->remove(tx, k);
          // The local folder id is looked up by uuid for the secret rows written below.
          auto fid = c.query_row<std::int64_t>("SELECT id FROM folders WHERE uuid = ?1", {fuuid}, read_i64);
          TRY_CTX("folder id lookup", fid);
          for (std::size_t i = 0; i < vars.size(); ++i) {
            const auto& v = vars[i];
            const auto pos = static_cast<std::int64_t>(i);
            auto x = fv->insert_map(tx, ids->uuids[i]);
            x.set_string(tx, "folder_uuid", fuuid);
            x.set_string(tx, "key", v.key);
            sync::set_doc_number(tx, x, "position", pos);
            sync::put_var_entry_in_doc(x, tx, v.value, v.is_secret);
            // Plain vars go into the document entry only.
            if (!v.is_secret) continue;
            // The local row carries the secret value the rebuild keeps.
            Result<std::size_t> w = std::size_t{0};
            if (ids->reused[i])
              w = c.execute("UPDATE folder_vars SET folder_id = ?1, key = ?2, value = ?3, is_secret = 1, position = ?4 "
                            "WHERE uuid = ?5",
                            {*fid, v.key, v.value, pos, ids->uuids[i]});
            // A fresh uuid leaves w at 0, and an UPDATE that matched no row also gives 0; either
            // way the row is inserted. An UPDATE error skips the insert and is reported by
            // TRY_CTX.
            if (w && *w == 0)
              w = c.execute(
                  "INSERT INTO folder_vars (uuid, folder_id, key, value, is_secret, position) VALUES (?1, ?2, ?3, ?4, 1, ?5)",
                  {ids->uuids[i], *fid, v.key, v.value, pos});
            TRY_CTX("persist secret", w);
          }
          return {};
        }));
        e.info("folder detail saved (synced) id={} vars_count={}", id, vars.size());
        return {};
      });
}

// ---- duplicate

namespace {

// Copies folder `src` under `parent` and then its subtree; `visited` ends a walk through stored
// parent cycles.
Result<void> copy_folder_tree(db::Connection& conn, std::int64_t src, std::optional<std::int64_t> parent,
                              std::int64_t ws, bool root, DuplicateFolderResult& out,
                              std::unordered_set<std::int64_t>& visited) {
  // A folder seen before ends this branch without error.
  if (!visited.insert(src).second) return {};
  auto f = conn.query_row<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>>(
      "SELECT name, pre_script, post_script FROM folders WHERE id = ?1", {src},
      [](const db::Row& r) { return r.get_all<std::string, std::optional<std::string>, std::optional<std::string>>(); });
  TRY(f);
  auto& [name, pre, post] = *f;
  std::string new_name = name;
  // Only the copied root takes a copy name; its descendants keep their names.
  if (root) {
    auto n = db::next_copy_name(conn, "folders", name);
    TRY(n);
    new_name = std::move(*n);
  }
  auto folder = db::create_folder_row(conn, new_name, parent, ws);
  TRY(folder);
  // Scripts are written only when either is set, and NULLs pass through as NULL.
  if (pre || post) {
    TRY(conn.execute("UPDATE folders SET pre_script = ?1, post_script = ?2 WHERE id = ?3", {pre, post, folder->id}));
  }
  auto vars = conn.query_map<std::tuple<std::string, std::string, std::int64_t>>(
      "SELECT key, value, COALESCE(is_secret, 0) FROM folder_vars WHERE folder_id = ?1 ORDER BY position", {src},
      [](const db::Row& r) { return r.get_all<std::string, std::string, std::int64_t>(); });
  TRY(vars);
  // Vars are renumbered from 0 in source order, and the secret flag is normalised to 0 or 1.
  for (std::size_t i = 0; i < vars->size(); ++i) {
    const auto& [k, v, s] = (*vars)[i];
    TRY(conn.execute(
        "INSERT INTO folder_vars (folder_id, key, value, is_secret, position, uuid) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        {folder->id, k, v, s != 0 ? 1 : 0, static_cast<std::int64_t>(i), db::new_uuid()}));
  }
  // Only the source folder's own requests are loaded here; the subtree's requests come with each
  // recursive call.
  auto reqs = load_requests(conn, "folder_id = ?1", src);
  TRY(reqs);
  // Requests are inserted in source position order, so the new rows follow it.
  std::sort(reqs->begin(), reqs->end(), [](const RequestRow& a, const RequestRow& b) { return a.position < b.position; });
  for (auto& r : *reqs) {
    db::NewRequest n;
    n.name = std::move(r.name);
    n.method = std::move(r.method);
    n.url = std::move(r.url);
    n.headers = std::move(r.headers);
    n.params = std::move(r.params);
    n.body = std::move(r.body);
    n.folder_id = folder->id;
    n.pre_script = std::move(r.pre_script);
    n.post_script = std::move(r.post_script);
    n.auth = std::move(r.auth);
    // An empty body type leaves NewRequest's own default.
    if (!r.body_type.empty()) n.body_type = std::move(r.body_type);
    n.ssl_verify = r.ssl_verify;
    n.timeout_ms = r.timeout_ms;
    n.workspace_id = ws;
    n.protocol = std::move(r.protocol);
    n.subprotocols = std::move(r.subprotocols);
    auto row = db::insert_request_row(conn, std::move(n));
    TRY(row);
    out.requests.push_back(std::move(*row));
  }
  // Children are read by the source id and copied under new_id, in position order.
  auto subs = conn.query_map<std::int64_t>("SELECT id FROM folders WHERE parent_folder_id = ?1 ORDER BY position ASC",
                                           {src}, read_i64);
  TRY(subs);
  const std::int64_t new_id = folder->id;
  // Each folder is appended before its children, so out.folders is in pre-order with the copied
  // root first.
  out.folders.push_back(std::move(*folder));
  // Recursion depth follows the tree's depth, and a failure in any child aborts the whole copy.
  for (auto sub : *subs) TRY(copy_folder_tree(conn, sub, new_id, ws, false, out, visited));
  return {};
}

// One folder of the source subtree as read for the synced copy, with its parent given by uuid.
struct SubtreeFolder {
  std::string uuid, name;
  std::optional<std::string> parent_uuid;
  std::int64_t position = 0;
  std::string doc, pre_script, post_script;
};
// A folder var of the subtree, tied to its folder by uuid.
struct SubtreeFolderVar {
  std::string folder_uuid, key, value;
  std::int64_t is_secret = 0;
  std::int64_t position = 0;
};

// A recursive query for ?1 and all its descendants. UNION drops repeated ids, so a stored parent
// cycle ends the recursion.
constexpr std::string_view kTree =
    "WITH RECURSIVE tree(fid) AS (SELECT ?1 UNION SELECT f.id FROM folders f INNER JOIN tree t ON f.parent_folder_id = "
    "t.fid) SELECT fid FROM tree";

// A slug unique over the stored rows and the slugs this copy already chose.
Result<std::string> reserved_slug(db::Connection& conn, std::string_view table, std::string_view name,
                                  std::set<std::string>& chosen) {
  // Only the two known table names reach the SQL text; any other table probes requests.
  const std::string probe = fmt::format("SELECT COUNT(*) FROM {} WHERE slug = ?1", table == "folders" ? "folders" : "requests");
  const std::string base = db::slugify(name);
  // Candidates run base, base-2, base-3 and so on up to 10000. With "login" stored and "login-2"
  // already chosen, the result is "login-3".
  for (int n = 1; n <= 10000; ++n) {
    std::string candidate = n == 1 ? base : fmt::format("{}-{}", base, n);
    // The chosen set covers slugs picked earlier in this same copy, which the stored-row probe
    // need not see yet.
    if (chosen.contains(candidate)) continue;
    auto t = db::slug_exists(conn, probe, candidate);
    TRY(t);
    if (*t) continue;
    chosen.insert(candidate);
    return candidate;
  }
  return fail(fmt::format("unique_slug: exhausted 10000 candidates for base {}", base));
}

Result<DuplicateFolderResult> duplicate_folder_synced_path(const sync::Edit& edit, std::int64_t id,
                                                           const std::string& source_uuid, const std::string& name,
                                                           std::optional<std::int64_t> parent_id) {
  db::Connection& cn = edit.conn;
  const std::string& ws_uuid = edit.target.workspace_uuid;
  // Folders come in position order rather than tree order. Parents are linked through the uuid
  // map, so the order does not matter for linking.
  auto folders = cn.query_map<SubtreeFolder>(
      fmt::format("SELECT f.uuid, f.name, p.uuid, f.position, COALESCE(f.doc,''), COALESCE(f.pre_script,''), "
                  "COALESCE(f.post_script,'') FROM folders f LEFT JOIN folders p ON p.id = f.parent_folder_id WHERE "
                  "f.id IN ({}) ORDER BY f.position ASC",
                  kTree),
      {id}, [](const db::Row& r) -> Result<SubtreeFolder> {
        auto c = r.get_all<std::string, std::string, std::optional<std::string>, std::int64_t, std::string, std::string,
                           std::string>();
        TRY(c);
        auto& [u, n, p, pos, d, pre, post] = *c;
        return SubtreeFolder{std::move(u), std::move(n), std::move(p), pos, std::move(d), std::move(pre), std::move(post)};
      });
  TRY(folders);
  // These are the requests of every folder in the subtree, in position order.
  auto reqs = db::select_requests(cn, fmt::format("folder_id IN ({})", kTree), {id}, "ORDER BY position ASC", true);
  TRY(reqs);
  // Each request's folder lies in the subtree, whose folders the copy maps by uuid.
  std::vector<std::string> request_folders;
  for (const auto& q : *reqs) {
    // A request without a uuid fails the copy, since request_map and the document entries are
    // keyed by it.
    if (!q.uuid) return fail(db::missing_uuid_text("requests", q.id));
    auto fu = cn.query_row<std::string>("SELECT uuid FROM folders WHERE id = ?1", {*q.folder_id},
                                        [](const db::Row& r) { return r.get<std::string>(0); });
    TRY(fu);
    request_folders.push_back(std::move(*fu));
  }
  auto fvars = cn.query_map<SubtreeFolderVar>(
      fmt::format("SELECT f.uuid, COALESCE(fv.key,''), COALESCE(fv.value,''), COALESCE(fv.is_secret, 0), fv.position "
                  "FROM folder_vars fv JOIN folders f ON f.id = fv.folder_id WHERE fv.folder_id IN ({}) ORDER BY "
                  "fv.position ASC",
                  kTree),
      {id}, [](const db::Row& r) -> Result<SubtreeFolderVar> {
        auto c = r.get_all<std::string, std::string, std::string, std::int64_t, std::int64_t>();
        TRY(c);
        auto& [fu, k, v, s, pos] = *c;
        return SubtreeFolderVar{std::move(fu), std::move(k), std::move(v), s, pos};
      });
  TRY(fvars);
  // The copy name is reserved for the root.
  auto new_name = db::next_copy_name(cn, "folders", name);
  TRY(new_name);
  // The copy sits beside the source, under the same parent; a top-level source gives an empty
  // parent text.
  const std::string parent_text = folder_uuid(cn, parent_id).value_or("");

  // Fresh identities.
  std::unordered_map<std::string, std::string> folder_map, request_map;
  for (const auto& f : *folders) folder_map.emplace(f.uuid, db::new_uuid());
  for (const auto& r : *reqs) request_map.emplace(*r.uuid, db::new_uuid());
  std::vector<std::string> var_uuids;
  std::vector<std::pair<std::string, std::string>> restore;
  for (const auto& v : *fvars) {
    var_uuids.push_back(db::new_uuid());
    // Each secret var's plain value is kept with its new uuid. After the change, the local row
    // receives that value and is unlocked.
    if (v.is_secret != 0) restore.emplace_back(var_uuids.back(), v.value);
  }
  // An absent key, or a uuid outside the subtree, maps to empty text.
  auto mapped = [](const std::unordered_map<std::string, std::string>& m, const std::optional<std::string>& k) {
    if (!k) return std::string();
    auto it = m.find(*k);
    return it == m.end() ? std::string() : it->second;
  };
  // The parsed workspace uuid is the key protect_request_auth works with for each request's auth.
  auto key = text::parse_uuid(ws_uuid);
  if (!key) return fail(fmt::format("invalid workspace uuid {}", ws_uuid));

  TRY(edit.change([&](db::Connection& c, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
    auto fm = sync::doc_root(doc, "folders");
    TRY(fm);
    auto rm = sync::doc_root(doc, "requests");
    TRY(rm);
    auto vm = sync::doc_root(doc, "folder_vars");
    TRY(vm);
    std::set<std::string> folder_slugs, request_slugs;
    for (const auto& f : *folders) {
      // The root is found by uuid and gets the copy name and the source's parent. Every other
      // folder keeps its name and takes its mapped parent.
      const bool is_root = f.uuid == source_uuid;
      const std::string& n = is_root ? *new_name : f.name;
      auto slug = reserved_slug(c, "folders", n, folder_slugs);
      TRY(slug);
      // Each entry is keyed by the folder's new uuid.
      auto e = fm->insert_map(tx, folder_map.at(f.uuid));
      e.set_string(tx, "name", n);
      e.set_string(tx, "parent_folder_uuid", is_root ? parent_text : mapped(folder_map, f.parent_uuid));
      sync::set_doc_number(tx, e, "position", f.position);
      e.set_string(tx, "slug", *slug);
      e.set_string(tx, "doc", f.doc);
      e.set_string(tx, "pre_script", f.pre_script);
      e.set_string(tx, "post_script", f.post_script);
    }
    auto kc = keychain::global_keychain();
    for (std::size_t i = 0; i < reqs->size(); ++i) {
      const auto& q = (*reqs)[i];
      auto slug = reserved_slug(c, "requests", q.name, request_slugs);
      TRY(slug);
      auto e = rm->insert_map(tx, request_map.at(*q.uuid));
      e.set_string(tx, "name", q.name);
      e.set_string(tx, "method", q.method);
      e.set_string(tx, "url", q.url);
      e.set_string(tx, "body", q.body.value_or(""));
      // Missing values fall back to body type json, ssl_verify 1 and empty texts. timeout_ms is
      // written only when set.
      e.set_string(tx, "body_type", q.body_type.value_or("json"));
      e.set_string(tx, "folder_uuid", mapped(folder_map, request_folders[i]));
      sync::set_doc_number(tx, e, "position", q.position);
      e.set_string(tx, "pre_script", q.pre_script.value_or(""));
      e.set_string(tx, "post_script", q.post_script.value_or(""));
      // The auth text passes through protect_request_auth, with the workspace key and the global
      // keychain, before it goes into the document.
      TRY(sync::protect_request_auth(e, tx, *key, kc.get(), q.auth.value_or("")));
      sync::set_doc_number(tx, e, "ssl_verify", q.ssl_verify.value_or(1));
      if (q.timeout_ms) sync::set_doc_number(tx, e, "timeout_ms", *q.timeout_ms);
      e.set_string(tx, "slug", *slug);
      e.set_string(tx, "protocol", q.protocol);
      e.set_string(tx, "subprotocols", q.subprotocols);
      // Headers and params become nested maps in the request entry.
      put_kv_rows_in_doc(e.insert_map(tx, "headers"), tx, q.headers);
      put_kv_rows_in_doc(e.insert_map(tx, "params"), tx, q.params);
    }
    for (std::size_t i = 0; i < fvars->size(); ++i) {
      const auto& v = (*fvars)[i];
      auto e = vm->insert_map(tx, var_uuids[i]);
      e.set_string(tx, "folder_uuid", mapped(folder_map, v.folder_uuid));
      e.set_string(tx, "key", v.key);
      sync::set_doc_number(tx, e, "position", v.position);
      sync::put_var_entry_in_doc(e, tx, v.value, v.is_secret != 0);
    }
    return {};
  }));
  // This runs after the change, so the values written here are the ones the local secret rows
  // keep.
  for (const auto& [uuid, value] : restore)
    TRY(cn.execute("UPDATE folder_vars SET value = ?1, is_locked = 0 WHERE uuid = ?2", {value, uuid}));

  // The new rows, read back by their uuids.
  auto fresh = [](const std::unordered_map<std::string, std::string>& m) {
    std::vector<std::string> uuids;
    for (const auto& [src, uuid] : m) uuids.push_back(uuid);
    return uuids;
  };
  DuplicateFolderResult result;
  // Each read-back is skipped when its map is empty, so no query with an empty IN list is built.
  if (!folder_map.empty()) {
    const auto uuids = fresh(folder_map);
    auto st = cn.prepare(fmt::format("{} WHERE uuid IN ({}) ORDER BY position ASC", kFolderColumns,
                                     db::id_placeholder_list(uuids.size())));
    TRY(st);
    std::vector<db::Param> params(uuids.begin(), uuids.end());
    TRY(st->bind(std::span<const db::Param>(params)));
    while (true) {
      auto has = st->step();
      TRY(has);
      if (!*has) break;
      auto row = read_folder_row(st->row());
      TRY(row);
      result.folders.push_back(std::move(*row));
    }
  }
  if (!request_map.empty()) {
    const auto uuids = fresh(request_map);
    std::vector<db::Param> params(uuids.begin(), uuids.end());
    auto rows = db::select_requests(cn, fmt::format("uuid IN ({})", db::id_placeholder_list(uuids.size())),
                                    std::span<const db::Param>(params), "ORDER BY position ASC");
    TRY(rows);
    for (auto& q : *rows) {
      auto row = db::to_request_row(std::move(q));
      // Returned rows are reported unlocked.
      row.auth_locked = false;
      result.requests.push_back(std::move(row));
    }
  }
  edit.info("folder duplicated (synced) source_id={} new_count={}", id, result.folders.size());
  return result;
}

}  // namespace

// Both bodies read the source's workspace, uuid, name and parent. The edit targets the workspace
// the folder belongs to.
Result<DuplicateFolderResult> duplicate_folder(DbMutex& db, Registry& registry, std::int64_t id) {
  using Source = std::tuple<std::int64_t, std::optional<std::string>, std::string, std::optional<std::int64_t>>;
  auto read_source = [&](db::Connection& cn) {
    return cn.query_row<Source>(
        "SELECT workspace_id, uuid, name, parent_folder_id FROM folders WHERE id = ?1", {id}, [](const db::Row& r) {
          return r.get_all<std::int64_t, std::optional<std::string>, std::string, std::optional<std::int64_t>>();
        });
  };
  return sync::edit(
      db, registry, {"duplicate_folder", kFolderDup}, sync::EditTarget::workspace_of("folders", id),
      [&](const sync::Edit& e) -> Result<DuplicateFolderResult> {
        auto src = read_source(e.conn);
        TRY(src);
        const auto& [ws, uuid, name, parent] = *src;
        DuplicateFolderResult out;
        std::unordered_set<std::int64_t> visited;
        // The whole local copy runs in one transaction, so a failure anywhere leaves no partial
        // subtree.
        TRY(db::with_transaction(e.conn, [&](db::Connection& c) -> Result<void> {
          TRY(copy_folder_tree(c, id, parent, ws, true, out, visited));
          e.info("folder duplicated source_id={} new_root_id={}", id,
                 some(out.folders.empty() ? std::nullopt : std::optional(out.folders.front().id)));
          return {};
        }));
        return out;
      },
      [&](const sync::Edit& e) -> Result<DuplicateFolderResult> {
        auto src = read_source(e.conn);
        TRY(src);
        const auto& [ws, uuid, name, parent] = *src;
        // The synced copy needs the source uuid to tell the root apart among the subtree rows.
        if (!uuid) return fail(db::missing_uuid_text("folders", id));
        return duplicate_folder_synced_path(e, id, *uuid, name, parent);
      });
}

}  // namespace korvelan::commands::requests
