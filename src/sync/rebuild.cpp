/*
 * Builds one workspace's SQL rows from its sync document. Each root map's nested entries become
 * desired rows, db::write_cell_table matches them against the rows read beforehand and returns
 * uuid-to-id maps, and later tables take their foreign keys from those maps. rebuild_scoped runs
 * in a fixed order: data key, existing rows and known secrets, the Full-mode delete, workspace
 * metadata, folders and then their parent links, requests with headers and params, environments,
 * and last the variables. Scope picks the tables written, and a table left out lends the ids of
 * its current rows instead. The data key is wiped on every return.
 */
#include "sync/rebuild.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "db/cell_table.hpp"
#include "db/synced_tables.hpp"
#include "platform/crypto/seal.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/text/ids.hpp"
#include "sync/entries.hpp"

namespace korvelan::sync {
namespace {

using db::Cell;
using db::DesiredRow;
using db::ExistingRows;
using db::int_cell;
using db::null_cell;
using db::opt_cell;
using db::text_cell;

// The cell-table write in the rebuild's mode.
Result<std::unordered_map<std::string, std::int64_t>> write_table(db::Connection& conn, const db::CellTable& t,
                                                                  const ExistingRows& existing,
                                                                  const std::vector<DesiredRow>& desired,
                                                                  RebuildMode mode) {
  // The flag is true only for RebuildMode::Full, and the returned uuid-to-id map is what later
  // tables use for their foreign keys.
  return db::write_cell_table(conn, t, existing, desired, mode == RebuildMode::Full);
}

// ---- reading document values

std::string text_field(const crdt::MapRef& m, std::string_view key, std::string_view dflt = "") {
  auto v = m.get(key);
  // Only an absent key gives the default; a present value of another kind, even one rendering as
  // "", does not.
  if (!v) return std::string(dflt);
  if (auto s = v->as_string()) return *s;
  return doc_value_to_string(*v);
}

std::optional<std::int64_t> int_field(const crdt::MapRef& m, std::string_view key) {
  auto v = m.get(key);
  // Only plain values count, so a shared type or subdocument under the key gives no integer and
  // callers use their defaults.
  if (!v || v->kind != crdt::Value::Kind::Any) return std::nullopt;
  return crdt::integer_of(v->any);
}

bool flag_field(const crdt::MapRef& m, std::string_view key) {
  auto v = m.get(key);
  if (!v || v->kind != crdt::Value::Kind::Any) return false;
  // Booleans, integers and other numbers count, while a string such as "1" gives false.
  if (auto b = v->any.as_bool()) return *b;
  if (auto i = crdt::integer_of(v->any)) return *i != 0;
  if (auto d = v->any.as_number()) return *d != 0;  // a NaN is not 0
  return false;
}

// The nested-map entries of a root map, sorted by uuid (bytes).
std::vector<std::pair<std::string, crdt::MapRef>> map_entries(const crdt::Doc& doc, std::string_view root) {
  std::vector<std::pair<std::string, crdt::MapRef>> out;
  auto m = doc.root_map(root);
  // A missing root, or one that is not a map, yields no entries, and values that are not nested
  // maps are skipped.
  if (!m || !m->is_map()) return out;
  for (auto& [k, v] : m->entries())
    if (auto e = v.as_map()) out.emplace_back(k, *e);
  return out;
}

std::vector<std::pair<std::string, crdt::MapRef>> nested_entries(const crdt::MapRef& entry, std::string_view key) {
  std::vector<std::pair<std::string, crdt::MapRef>> out;
  auto v = entry.get(key);
  if (!v) return out;
  auto m = v->as_map();
  if (!m) return out;
  for (auto& [k, e] : m->entries())
    if (auto em = e.as_map()) out.emplace_back(k, *em);
  return out;
}

// Slug de-duplication per set of used slugs: empty is NULL; a taken slug gets "-2", "-3", ...
Cell unique_slug_cell(std::set<std::string>& used, const std::string& slug) {
  if (slug.empty()) return null_cell();
  std::string chosen = slug;
  // The first entry to claim a slug keeps it. With "a" and "a-2" already used, a later "a" becomes
  // "a-3", so the result follows iteration order.
  for (std::uint64_t n = 2; used.contains(chosen); ++n) chosen = fmt::format("{}-{}", slug, n);
  used.insert(chosen);
  return text_cell(std::move(chosen));
}

std::string subprotocols_text(const crdt::MapRef& entry) {
  auto v = entry.get("subprotocols");
  if (!v) return "[]";
  // The list may be stored as a JSON string or as another value, which is read through its text
  // form.
  std::string text = v->as_string() ? *v->as_string() : doc_value_to_string(*v);
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_array()) return "[]";
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : *parsed) {
    // A single non-string element discards the whole list; a valid list is written back out
    // through json::dump.
    if (!e.is_string()) return "[]";
    list.push_back(e.get<std::string>());
  }
  return json::dump(list);
}

// Folder parent links with every cycle broken: the folder with the smallest uuid of a cycle
// becomes top-level, so no tree walk over the rows can loop.
std::map<std::string, std::string> break_parent_cycles(std::map<std::string, std::string> parent) {
  enum class Mark { None, Active, Done };
  std::unordered_map<std::string, Mark> mark;
  std::vector<std::string> starts;
  for (const auto& [start, _] : parent) starts.push_back(start);
  // Walks start in the key order of the std::map, so the same links always break at the same
  // folders.
  for (const auto& start : starts) {
    if (mark[start] == Mark::Done) continue;
    std::vector<std::string> path;
    std::string cur = start;
    for (;;) {
      auto& m = mark[cur];
      if (m == Mark::Done) break;
      if (m == Mark::Active) {
        // cur is on the current path: the cycle is the path from cur on.
        auto it = std::find(path.begin(), path.end(), cur);
        // Strings compare by bytes. For links a→b, b→c and c→a, the walk from a meets a again and
        // erases a's link, which leaves a top-level, c under a and b under c.
        std::string smallest = *std::min_element(it, path.end());
        parent.erase(smallest);
        break;
      }
      m = Mark::Active;
      path.push_back(cur);
      auto p = parent.find(cur);
      // A folder with no parent link ends the walk, and reaching a Done folder means the rest of
      // the chain was already checked.
      if (p == parent.end()) break;
      cur = p->second;
    }
    // Marking the whole path Done keeps later walks from entering it again, so each folder is
    // walked once.
    for (const auto& n : path) mark[n] = Mark::Done;
  }
  return parent;
}

// Plain values of the secret variables this machine holds (is_secret = 1), from the rows read.
std::unordered_map<std::string, std::string> known_secrets(const ExistingRows& e, std::size_t value_col,
                                                           std::size_t secret_col) {
  std::unordered_map<std::string, std::string> out;
  for (const auto& [uuid, row] : e.by_uuid) {
    // Rows whose is_secret cell is not the integer 1 are skipped, and a secret whose value cell is
    // not text maps to "".
    auto s = std::get_if<std::int64_t>(&row.cells[secret_col]);
    if (!s || *s != 1) continue;
    auto v = std::get_if<std::string>(&row.cells[value_col]);
    out[uuid] = v ? *v : std::string();
  }
  return out;
}

// The tables one rebuild writes. The others keep their rows, which must already be those the
// document gives (see rebuild_touched_rows).
struct Scope {
  bool meta = true, folders = true, requests = true, environments = true, env_vars = true, folder_vars = true;
};

// uuid -> id of the rows read.
std::unordered_map<std::string, std::int64_t> ids_of(const ExistingRows& e) {
  std::unordered_map<std::string, std::int64_t> out;
  out.reserve(e.by_uuid.size());
  for (const auto& [uuid, row] : e.by_uuid) out.emplace(uuid, row.id);
  return out;
}

Result<void> rebuild_scoped(db::Connection& conn, const crdt::Doc& doc, std::string_view workspace_uuid,
                            RebuildMode mode, keychain::Keychain* kc, Scope scope) {
  // The workspace row's id becomes the owner cell of folder, request and environment rows, and a
  // query error ends the rebuild.
  auto ws_id = conn.query_row<std::int64_t>("SELECT id FROM workspaces WHERE uuid = ?1", {workspace_uuid},
                                            [](const db::Row& r) { return r.get<std::int64_t>(0); });
  TRY(ws_id);

  // Sealed authentication can be opened only with a keychain and a workspace uuid that parses.
  std::shared_ptr<keychain::Keychain> global;
  // The shared pointer keeps the process-wide keychain alive until the rebuild returns.
  if (!kc) {
    global = keychain::global_keychain();
    kc = global.get();
  }
  const auto ws_key_id = text::parse_uuid(workspace_uuid);
  // data_key can still be empty when the keychain has no key for this workspace, and sealed auth
  // then reads as locked.
  const bool can_open = kc && ws_key_id;
  std::optional<keychain::Key32> data_key;
  if (can_open) data_key = keychain::keychain_data_key(*kc, *ws_key_id);
  // The destructor wipes the key on every return, each early TRY return included.
  struct Wipe {
    std::optional<keychain::Key32>& k;
    ~Wipe() {
      if (k) OPENSSL_cleanse(k->data(), k->size());
    }
  } wipe{data_key};

  // Sealed authentication that stayed locked opens once the key is here: the requests are
  // rewritten then, whatever the edit touched.
  if (!scope.requests && data_key) {
    auto locked = db::has_locked_auth(conn, *ws_id);
    TRY(locked);
    // Only a present key can unlock rows, so without one, out-of-scope requests stay out of scope.
    scope.requests = *locked;
  }

  // Current rows (ids by uuid, and the known secret values) before anything is deleted: those of
  // the tables written, and of the tables whose ids they refer to.
  const db::CellTable* tables[] = {&db::folders_table(), &db::requests_table(),   &db::kv_table(true),   &db::kv_table(false),
                           &db::environments_table(), &db::env_vars_table(), &db::folder_vars_table()};
  // Indexes follow `tables`: 0 folders, 1 requests, 2 headers, 3 params, 4 environments, 5 env
  // vars, 6 folder vars. Folders are read whenever requests or folder variables are written, since
  // those need folder ids, and environments are read for env vars likewise.
  const bool wanted[] = {scope.folders || scope.requests || scope.folder_vars, scope.requests, scope.requests,
                         scope.requests, scope.environments || scope.env_vars, scope.env_vars, scope.folder_vars};
  std::vector<ExistingRows> existing(std::size(tables));
  for (std::size_t i = 0; i < std::size(tables); ++i) {
    if (!wanted[i]) continue;
    auto e = db::read_existing(conn, *tables[i], *ws_id);
    TRY(e);
    existing[i] = std::move(*e);
  }
  // Columns 3 and 4 (or 3 and 5) are the value and is_secret cells, in the order var_rows builds
  // them; a table not read gives an empty map.
  const auto env_secrets = known_secrets(existing[5], 3, 4);
  const auto folder_secrets = known_secrets(existing[6], 3, 5);

  if (mode == RebuildMode::Full) {
    // Full mode deletes the workspace's rows, which is why the current rows and secrets were read
    // above first.
    TRY(db::delete_workspace_rows(conn, *ws_id));
  }

  // Workspace name and position. The row also holds the whole document state, which SQLite
  // rewrites with any UPDATE of the row: a value that is already there is not written again.
  if (auto meta = doc.root_map("workspace_metadata"); scope.meta && meta && meta->is_map()) {
    auto pos = int_field(*meta, "position");
    if (meta->contains("name") || pos) {
      auto found = db::workspace_name_position(conn, *ws_id);
      TRY(found);
      std::optional<std::pair<Cell, Cell>> have = std::move(*found);
      // A missing row compares as NULL, so any given name or position is written.
      if (!have) have.emplace(null_cell(), null_cell());
      if (meta->contains("name")) {
        Cell name = text_cell(text_field(*meta, "name"));
        if (name != have->first) {
          TRY(conn.execute("UPDATE workspaces SET name = ?1 WHERE id = ?2", {db::cell_param(name), *ws_id}));
        }
      }
      if (pos && int_cell(*pos) != have->second) {
        TRY(conn.execute("UPDATE workspaces SET position = ?1 WHERE id = ?2", {*pos, *ws_id}));
      }
    }
  }

  // Folders, parents last.
  std::unordered_map<std::string, std::int64_t> kept_folder_ids;
  // With folders out of scope, the ids of their current rows are used in place of the write's
  // result, and no folder entry is read.
  if (!scope.folders) kept_folder_ids = ids_of(existing[0]);
  const auto folder_entries = scope.folders ? map_entries(doc, "folders") : decltype(map_entries(doc, "")){};
  std::vector<DesiredRow> folders;
  folders.reserve(folder_entries.size());
  {
    std::set<std::string> used;
    for (const auto& [uuid, e] : folder_entries) {
      // parent_folder_id is not among these cells; it is set below, once every folder has an id,
      // because a parent can come after its child.
      folders.push_back({uuid,
                         {text_cell(uuid), int_cell(*ws_id), text_cell(text_field(e, "name")),
                          int_cell(int_field(e, "position").value_or(0)), unique_slug_cell(used, text_field(e, "slug")),
                          text_cell(text_field(e, "doc")), text_cell(text_field(e, "pre_script")),
                          text_cell(text_field(e, "post_script"))}});
    }
  }
  auto folder_ids = scope.folders ? write_table(conn, db::folders_table(), existing[0], folders, mode)
                                  : Result<std::unordered_map<std::string, std::int64_t>>(std::move(kept_folder_ids));
  TRY(folder_ids);
  if (scope.folders) {
    std::map<std::string, std::string> parent;
    for (const auto& [uuid, e] : folder_entries) {
      std::string p = text_field(e, "parent_folder_uuid");
      // A link to an empty or unknown folder uuid is dropped, and the folder becomes top-level.
      if (!p.empty() && folder_ids->contains(p)) parent[uuid] = std::move(p);
    }
    parent = break_parent_cycles(std::move(parent));
    for (const auto& [uuid, e] : folder_entries) {
      std::optional<std::int64_t> want;
      if (auto p = parent.find(uuid); p != parent.end()) want = folder_ids->at(p->second);
      std::optional<std::int64_t> have;
      // Only in incremental mode is the current parent read, from the earlier row. A new folder,
      // or any folder in Full mode, compares against no parent, so a top-level one gets no UPDATE.
      if (mode == RebuildMode::Incremental) {
        auto it = existing[0].by_uuid.find(uuid);
        if (it != existing[0].by_uuid.end()) {
          auto q = conn.query_row<std::optional<std::int64_t>>(
              "SELECT parent_folder_id FROM folders WHERE id = ?1", {it->second.id},
              [](const db::Row& r) { return r.get<std::optional<std::int64_t>>(0); });
          TRY(q);
          have = *q;
        }
      }
      // Equal links skip the UPDATE, so unchanged rows are not written.
      if (want == have) continue;
      TRY(conn.execute("UPDATE folders SET parent_folder_id = ?1 WHERE id = ?2", {want, folder_ids->at(uuid)}));
    }
  }

  // Requests with their headers and parameters.
  if (scope.requests) {
  const auto request_entries = map_entries(doc, "requests");
  std::vector<DesiredRow> requests;
  requests.reserve(request_entries.size());
  {
    std::set<std::string> used;
    for (const auto& [uuid, e] : request_entries) {
      std::optional<std::int64_t> folder_id;
      if (std::string f = text_field(e, "folder_uuid"); !f.empty())
        if (auto it = folder_ids->find(f); it != folder_ids->end()) folder_id = it->second;
      std::string auth;
      bool auth_locked = false;
      // With a keychain, sealed auth takes the place of plain auth. When the key is missing or
      // opening fails, the request gets "" with a lock flag of 1.
      if (can_open) {
        auto sealed = e.get("auth_encrypted");
        if (sealed && sealed->as_string()) {
          std::optional<std::string> plain;
          if (data_key) {
            if (auto o = crypto::open_sealed_string(*sealed->as_string(), *data_key)) plain = std::move(*o);
          }
          if (plain) auth = std::move(*plain);
          else auth_locked = true;
        } else if (auto a = e.get("auth"); a && a->as_string()) {
          auth = *a->as_string();
        }
      } else {
        // Without a keychain, any auth_encrypted key marks the request locked, whatever auth text
        // is also present.
        auth = text_field(e, "auth");
        auth_locked = e.contains("auth_encrypted");
      }
      // Absent fields take these defaults: ssl_verify 1, method GET, body_type json, protocol
      // http, position 0, timeout_ms NULL.
      std::int64_t ssl_verify = int_field(e, "ssl_verify").value_or(1);
      requests.push_back({uuid,
                          {text_cell(uuid), text_cell(text_field(e, "name")), text_cell(text_field(e, "method", "GET")),
                           text_cell(text_field(e, "url")), text_cell(text_field(e, "body")),
                           text_cell(text_field(e, "body_type", "json")), opt_cell(folder_id),
                           int_cell(int_field(e, "position").value_or(0)), text_cell(text_field(e, "pre_script")),
                           text_cell(text_field(e, "post_script")), text_cell(std::move(auth)), int_cell(ssl_verify),
                           opt_cell(int_field(e, "timeout_ms")), unique_slug_cell(used, text_field(e, "slug")),
                           int_cell(*ws_id), int_cell(auth_locked ? 1 : 0), text_cell(text_field(e, "protocol", "http")),
                           text_cell(subprotocols_text(e)), text_cell("[]")}});
    }
  }
  // Requests are written before their headers and params, whose rows take a request id from
  // request_ids.
  auto request_ids = write_table(conn, db::requests_table(), existing[1], requests, mode);
  TRY(request_ids);
  for (int which = 0; which < 2; ++which) {
    const bool headers = which == 0;
    std::vector<DesiredRow> rows;
    for (const auto& [ruuid, e] : request_entries) {
      const std::int64_t rid = request_ids->at(ruuid);
      for (const auto& [uuid, kv] : nested_entries(e, headers ? "headers" : "params")) {
        rows.push_back({uuid,
                        {text_cell(uuid), int_cell(rid), text_cell(text_field(kv, "key")),
                         text_cell(text_field(kv, "value")), int_cell(int_field(kv, "position").value_or(0)),
                         int_cell(int_field(kv, "enabled").value_or(1))}});
      }
    }
    // Index 2 holds headers and 3 params, matching kv_table(true) and kv_table(false). Rows of all
    // requests go into one write per table, defaulting to position 0 and enabled 1.
    auto w = write_table(conn, db::kv_table(headers), existing[headers ? 2 : 3], rows, mode);
    TRY(w);
  }
  }

  // Environments and their variables.
  std::vector<DesiredRow> envs;
  for (const auto& [uuid, e] : scope.environments ? map_entries(doc, "environments") : decltype(map_entries(doc, "")){}) {
    // The empty text stands for no colour.
    std::optional<std::string> color;
    // A colour with empty text gives NULL, as does an absent one.
    if (e.contains("color"))
      if (std::string c = text_field(e, "color"); !c.empty()) color = std::move(c);
    envs.push_back({uuid,
                    {text_cell(uuid), text_cell(text_field(e, "name")), int_cell(int_field(e, "position").value_or(0)),
                     int_cell(*ws_id), opt_cell(color)}});
  }
  auto env_ids = scope.environments ? write_table(conn, db::environments_table(), existing[4], envs, mode)
                                    : Result<std::unordered_map<std::string, std::int64_t>>(ids_of(existing[4]));
  TRY(env_ids);

  auto var_rows = [&](std::string_view root, std::string_view owner_key,
                      const std::unordered_map<std::string, std::int64_t>& owners,
                      const std::unordered_map<std::string, std::string>& secrets, bool secret_before_position) {
    std::vector<DesiredRow> rows;
    for (const auto& [uuid, e] : map_entries(doc, root)) {
      // Variables whose owner uuid names no known environment or folder get no row.
      auto owner = owners.find(text_field(e, owner_key));
      if (owner == owners.end()) continue;
      const bool secret = flag_field(e, "is_secret");
      std::string value;
      bool locked = false;
      // A secret's value never comes from the document: it is the plain value this machine held
      // for that uuid, or "" with locked 1 when none was held.
      if (!secret) {
        value = text_field(e, "value");
      } else if (auto s = secrets.find(uuid); s != secrets.end()) {
        value = s->second;
      } else {
        locked = true;
      }
      const Cell pos = int_cell(int_field(e, "position").value_or(0));
      const Cell sec = int_cell(secret ? 1 : 0);
      // Cells 4 and 5 swap with the flag: env vars hold is_secret before position and folder vars
      // after it, matching the columns known_secrets reads.
      rows.push_back({uuid,
                      {text_cell(uuid), int_cell(owner->second), text_cell(text_field(e, "key")), text_cell(std::move(value)),
                       secret_before_position ? sec : pos, secret_before_position ? pos : sec, int_cell(locked ? 1 : 0)}});
    }
    return rows;
  };
  if (scope.env_vars) {
    TRY(write_table(conn, db::env_vars_table(), existing[5],
                    var_rows("env_vars", "env_uuid", *env_ids, env_secrets, true), mode));
  }
  // Folder variables come last, after folder_ids is settled, whether it came from the write or
  // from the rows read.
  if (scope.folder_vars) {
    TRY(write_table(conn, db::folder_vars_table(), existing[6],
                    var_rows("folder_vars", "folder_uuid", *folder_ids, folder_secrets, false), mode));
  }
  return {};
}

}  // namespace

Result<void> rebuild_rows_from_doc(db::Connection& conn, const crdt::Doc& doc, std::string_view workspace_uuid,
                                   RebuildMode mode, keychain::Keychain* kc) {
  // The default Scope puts every table in scope.
  return rebuild_scoped(conn, doc, workspace_uuid, mode, kc, Scope{});
}

Result<void> rebuild_touched_rows(db::Connection& conn, const crdt::Doc& doc, std::string_view workspace_uuid,
                                  const crdt::Doc::TouchedEntries& touched, keychain::Keychain* kc) {
  // The large tables (requests with their headers and parameters, and folders, whose change
  // reaches requests and folder variables) are left alone when the update did not touch them.
  // The small ones are always rewritten: a variable's lock follows secret values that this machine
  // learns outside the document.
  Scope scope;
  // The scope narrows only when the touched list is complete and folders are untouched; otherwise
  // every table is rewritten. Requests are then written only if their root was touched.
  if (touched.complete && !touched.roots.contains("folders")) {
    scope.folders = false;
    scope.requests = touched.roots.contains("requests");
  }
  return rebuild_scoped(conn, doc, workspace_uuid, RebuildMode::Incremental, kc, scope);
}

}  // namespace korvelan::sync
