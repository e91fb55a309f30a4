#include "sync/rebuild.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "platform/json/writer.hpp"
#include "platform/crypto/seal.hpp"
#include "platform/json/reader.hpp"
#include "platform/text/ids.hpp"
#include "sync/entries.hpp"

namespace korvelan::sync {
namespace {

// One column value as SQLite stores it. REAL and BLOB only come from rows written elsewhere; the
// rebuild never writes them, so such a row always counts as changed.
using Cell = std::variant<std::monostate, std::int64_t, std::string, double, db::Blob>;

Cell null_cell() { return Cell{}; }
Cell int_cell(std::int64_t v) { return Cell{v}; }
Cell text_cell(std::string v) { return Cell{std::move(v)}; }
template <class T>
Cell opt_cell(const std::optional<T>& v) {
  return v ? Cell{*v} : Cell{};
}

Cell read_cell(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER: return Cell{static_cast<std::int64_t>(sqlite3_column_int64(st, i))};
    case SQLITE_FLOAT: return Cell{sqlite3_column_double(st, i)};
    case SQLITE_TEXT: {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      return Cell{std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i)))};
    }
    case SQLITE_BLOB: {
      auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, i));
      return Cell{db::Blob(p, p + sqlite3_column_bytes(st, i))};
    }
    default: return Cell{};
  }
}

db::Param cell_param(const Cell& c) {
  if (auto i = std::get_if<std::int64_t>(&c)) return db::Param(*i);
  if (auto s = std::get_if<std::string>(&c)) return db::Param(*s);
  if (auto d = std::get_if<double>(&c)) return db::Param(*d);
  if (auto b = std::get_if<db::Blob>(&c)) return db::Param(*b);
  return db::Param(nullptr);
}

// One table the rebuild writes: the columns it sets (uuid always first), and the query that reads
// the workspace's current rows as "id, <columns>".
struct Table {
  std::string_view name;
  std::vector<std::string_view> cols;
  std::string_view slug_col;  // the per-workspace unique column, or empty
  std::string select_sql;
};

struct ExistingRow {
  std::int64_t id;
  std::vector<Cell> cells;
};
struct Existing {
  std::unordered_map<std::string, ExistingRow> by_uuid;
  std::vector<std::int64_t> without_uuid;  // rows whose uuid is NULL or empty: never kept
};

struct Desired {
  std::string uuid;
  std::vector<Cell> cells;  // in the table's column order
};

Result<Existing> read_existing(db::Connection& conn, const Table& t, std::int64_t ws_id) {
  auto st = conn.prepare(t.select_sql);
  if (!st) return fail(std::move(st.error()));
  if (auto b = st->bind({ws_id}); !b) return fail(std::move(b.error()));
  Existing out;
  const int n = static_cast<int>(t.cols.size());
  for (;;) {
    auto has = st->step();
    if (!has) return fail(std::move(has.error()));
    if (!*has) break;
    sqlite3_stmt* raw = st->raw();
    ExistingRow row{sqlite3_column_int64(raw, 0), {}};
    row.cells.reserve(n);
    for (int i = 0; i < n; ++i) row.cells.push_back(read_cell(raw, i + 1));
    auto* uuid = std::get_if<std::string>(&row.cells[0]);
    if (!uuid || uuid->empty()) {
      out.without_uuid.push_back(row.id);
      continue;
    }
    std::string key = *uuid;
    out.by_uuid.emplace(std::move(key), std::move(row));
  }
  return out;
}

// Writes the desired rows of one table and returns uuid -> id of every row written. Full: every
// row of the workspace was deleted before; each is inserted with its old id (a new uuid gets a new
// one). Incremental: rows that are no longer wanted are deleted, changed rows are updated in place
// and new rows inserted, in the same order as Full inserts them, so new ids come out the same.
Result<std::unordered_map<std::string, std::int64_t>> write_table(db::Connection& conn, const Table& t,
                                                                  const Existing& existing,
                                                                  const std::vector<Desired>& desired,
                                                                  RebuildMode mode) {
  std::unordered_map<std::string, std::int64_t> ids;
  ids.reserve(desired.size());
  const std::size_t n = t.cols.size();
  std::string insert_sql = fmt::format("INSERT INTO {} (id", t.name);
  for (auto c : t.cols) insert_sql += fmt::format(", {}", c);
  insert_sql += ") VALUES (?1";
  for (std::size_t i = 0; i < n; ++i) insert_sql += fmt::format(", ?{}", i + 2);
  insert_sql += ")";
  auto insert = [&](const Desired& d, std::optional<std::int64_t> id) -> Result<std::int64_t> {
    std::vector<db::Param> params;
    params.reserve(n + 1);
    params.push_back(id ? db::Param(*id) : db::Param(nullptr));
    for (const auto& c : d.cells) params.push_back(cell_param(c));
    auto st = conn.prepare(insert_sql);
    if (!st) return fail(std::move(st.error()));
    if (auto r = st->execute(params); !r) return fail(std::move(r.error()));
    return id ? *id : conn.last_insert_rowid();
  };
  auto old_id = [&](const std::string& uuid) -> std::optional<std::int64_t> {
    auto it = existing.by_uuid.find(uuid);
    if (it == existing.by_uuid.end()) return std::nullopt;
    return it->second.id;
  };

  if (mode == RebuildMode::Full) {
    for (const auto& d : desired) {
      auto id = insert(d, old_id(d.uuid));
      if (!id) return fail(std::move(id.error()));
      ids[d.uuid] = *id;
    }
    return ids;
  }

  const std::string delete_sql = fmt::format("DELETE FROM {} WHERE id = ?1", t.name);
  std::unordered_set<std::string_view> wanted;
  wanted.reserve(desired.size());
  bool repeated = false;
  for (const auto& d : desired) repeated = !wanted.insert(d.uuid).second || repeated;
  auto del = [&](std::int64_t id) -> Result<void> {
    auto st = conn.prepare(delete_sql);
    if (!st) return fail(std::move(st.error()));
    if (auto r = st->execute({id}); !r) return fail(std::move(r.error()));
    return {};
  };
  for (auto id : existing.without_uuid)
    if (auto r = del(id); !r) return fail(std::move(r.error()));
  if (repeated) {
    // One uuid under two owners (a header map of two requests, say): a rewrite of every row fails
    // on it, and so does this, with the same error.
    for (const auto& [uuid, row] : existing.by_uuid)
      if (auto r = del(row.id); !r) return fail(std::move(r.error()));
    for (const auto& d : desired) {
      auto id = insert(d, old_id(d.uuid));
      if (!id) return fail(std::move(id.error()));
      ids[d.uuid] = *id;
    }
    return ids;
  }
  for (const auto& [uuid, row] : existing.by_uuid)
    if (!wanted.contains(uuid))
      if (auto r = del(row.id); !r) return fail(std::move(r.error()));

  // Changed rows. A slug that moves from one row to another must not collide on the way: the
  // changing rows give theirs up first.
  std::vector<std::pair<const Desired*, std::int64_t>> changed;
  std::size_t slug_index = n;
  for (std::size_t i = 0; i < n; ++i)
    if (!t.slug_col.empty() && t.cols[i] == t.slug_col) slug_index = i;
  for (const auto& d : desired) {
    auto it = existing.by_uuid.find(d.uuid);
    if (it == existing.by_uuid.end()) continue;
    if (it->second.cells != d.cells) changed.emplace_back(&d, it->second.id);
  }
  if (slug_index < n) {
    const std::string clear_sql = fmt::format("UPDATE {} SET {} = NULL WHERE id = ?1", t.name, t.slug_col);
    for (const auto& [d, id] : changed) {
      const auto& old_cells = existing.by_uuid.at(d->uuid).cells;
      if (old_cells[slug_index] == d->cells[slug_index]) continue;
      auto st = conn.prepare(clear_sql);
      if (!st) return fail(std::move(st.error()));
      if (auto r = st->execute({id}); !r) return fail(std::move(r.error()));
    }
  }
  if (!changed.empty()) {
    std::string update_sql = fmt::format("UPDATE {} SET ", t.name);
    for (std::size_t i = 0; i < n; ++i) update_sql += fmt::format("{}{} = ?{}", i ? ", " : "", t.cols[i], i + 1);
    update_sql += fmt::format(" WHERE id = ?{}", n + 1);
    for (const auto& [d, id] : changed) {
      std::vector<db::Param> params;
      params.reserve(n + 1);
      for (const auto& c : d->cells) params.push_back(cell_param(c));
      params.push_back(db::Param(id));
      auto st = conn.prepare(update_sql);
      if (!st) return fail(std::move(st.error()));
      if (auto r = st->execute(params); !r) return fail(std::move(r.error()));
    }
  }
  for (const auto& d : desired) {
    if (auto id = old_id(d.uuid)) {
      ids[d.uuid] = *id;
      continue;
    }
    auto id = insert(d, std::nullopt);
    if (!id) return fail(std::move(id.error()));
    ids[d.uuid] = *id;
  }
  return ids;
}

// ---- reading document values

std::string text_field(const crdt::MapRef& m, std::string_view key, std::string_view dflt = "") {
  auto v = m.get(key);
  if (!v) return std::string(dflt);
  if (auto s = v->as_string()) return *s;
  return doc_value_to_string(*v);
}

std::optional<std::int64_t> int_field(const crdt::MapRef& m, std::string_view key) {
  auto v = m.get(key);
  if (!v || v->kind != crdt::Value::Kind::Any) return std::nullopt;
  return crdt::integer_of(v->any);
}

bool flag_field(const crdt::MapRef& m, std::string_view key) {
  auto v = m.get(key);
  if (!v || v->kind != crdt::Value::Kind::Any) return false;
  if (auto b = v->any.as_bool()) return *b;
  if (auto i = crdt::integer_of(v->any)) return *i != 0;
  if (auto d = v->any.as_number()) return *d != 0;  // a NaN is not 0
  return false;
}

// The nested-map entries of a root map, sorted by uuid (bytes).
std::vector<std::pair<std::string, crdt::MapRef>> map_entries(const crdt::Doc& doc, std::string_view root) {
  std::vector<std::pair<std::string, crdt::MapRef>> out;
  auto m = doc.root_map(root);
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
  for (std::uint64_t n = 2; used.contains(chosen); ++n) chosen = fmt::format("{}-{}", slug, n);
  used.insert(chosen);
  return text_cell(std::move(chosen));
}

std::string subprotocols_text(const crdt::MapRef& entry) {
  auto v = entry.get("subprotocols");
  if (!v) return "[]";
  std::string text = v->as_string() ? *v->as_string() : doc_value_to_string(*v);
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_array()) return "[]";
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : *parsed) {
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
        std::string smallest = *std::min_element(it, path.end());
        parent.erase(smallest);
        break;
      }
      m = Mark::Active;
      path.push_back(cur);
      auto p = parent.find(cur);
      if (p == parent.end()) break;
      cur = p->second;
    }
    for (const auto& n : path) mark[n] = Mark::Done;
  }
  return parent;
}

Table make_table(std::string_view name, std::vector<std::string_view> cols, std::string_view slug_col,
                 std::string_view from_where) {
  std::string sql = "SELECT t.id";
  for (auto c : cols) sql += fmt::format(", t.{}", c);
  sql += fmt::format(" {}", from_where);
  return Table{name, std::move(cols), slug_col, std::move(sql)};
}

const Table& folders_table() {
  static const Table t = make_table(
      "folders", {"uuid", "workspace_id", "name", "position", "slug", "doc", "pre_script", "post_script"}, "slug",
      "FROM folders t WHERE t.workspace_id = ?1");
  return t;
}
const Table& requests_table() {
  static const Table t = make_table("requests",
                                    {"uuid", "name", "method", "url", "body", "body_type", "folder_id", "position",
                                     "pre_script", "post_script", "auth", "ssl_verify", "timeout_ms", "slug",
                                     "workspace_id", "auth_locked", "protocol", "subprotocols", "headers"},
                                    "slug", "FROM requests t WHERE t.workspace_id = ?1");
  return t;
}
const Table& kv_table(bool headers) {
  static const Table h = make_table(
      "request_headers", {"uuid", "request_id", "key", "value", "position", "enabled"}, "",
      "FROM request_headers t JOIN requests r ON r.id = t.request_id WHERE r.workspace_id = ?1");
  static const Table p = make_table(
      "request_params", {"uuid", "request_id", "key", "value", "position", "enabled"}, "",
      "FROM request_params t JOIN requests r ON r.id = t.request_id WHERE r.workspace_id = ?1");
  return headers ? h : p;
}
const Table& environments_table() {
  static const Table t = make_table("environments", {"uuid", "name", "position", "workspace_id", "color"}, "",
                                    "FROM environments t WHERE t.workspace_id = ?1");
  return t;
}
const Table& env_vars_table() {
  static const Table t = make_table(
      "env_vars", {"uuid", "env_id", "key", "value", "is_secret", "position", "is_locked"}, "",
      "FROM env_vars t JOIN environments e ON e.id = t.env_id WHERE e.workspace_id = ?1");
  return t;
}
const Table& folder_vars_table() {
  static const Table t = make_table(
      "folder_vars", {"uuid", "folder_id", "key", "value", "position", "is_secret", "is_locked"}, "",
      "FROM folder_vars t JOIN folders f ON f.id = t.folder_id WHERE f.workspace_id = ?1");
  return t;
}

// Plain values of the secret variables this machine holds (is_secret = 1), from the rows read.
std::unordered_map<std::string, std::string> known_secrets(const Existing& e, std::size_t value_col,
                                                           std::size_t secret_col) {
  std::unordered_map<std::string, std::string> out;
  for (const auto& [uuid, row] : e.by_uuid) {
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
std::unordered_map<std::string, std::int64_t> ids_of(const Existing& e) {
  std::unordered_map<std::string, std::int64_t> out;
  out.reserve(e.by_uuid.size());
  for (const auto& [uuid, row] : e.by_uuid) out.emplace(uuid, row.id);
  return out;
}

Result<void> rebuild_scoped(db::Connection& conn, const crdt::Doc& doc, std::string_view workspace_uuid,
                            RebuildMode mode, keychain::Keychain* kc, Scope scope) {
  auto ws_id = conn.query_row<std::int64_t>("SELECT id FROM workspaces WHERE uuid = ?1", {workspace_uuid},
                                            [](const db::Row& r) { return r.get<std::int64_t>(0); });
  if (!ws_id) return fail(std::move(ws_id.error()));

  // Sealed authentication can be opened only with a keychain and a workspace uuid that parses.
  std::shared_ptr<keychain::Keychain> global;
  if (!kc) {
    global = keychain::global_keychain();
    kc = global.get();
  }
  const auto ws_key_id = text::parse_uuid(workspace_uuid);
  const bool can_open = kc && ws_key_id;
  std::optional<keychain::Key32> data_key;
  if (can_open) data_key = keychain::keychain_data_key(*kc, *ws_key_id);
  struct Wipe {
    std::optional<keychain::Key32>& k;
    ~Wipe() {
      if (k) OPENSSL_cleanse(k->data(), k->size());
    }
  } wipe{data_key};

  // Sealed authentication that stayed locked opens once the key is here: the requests are
  // rewritten then, whatever the edit touched.
  if (!scope.requests && data_key) {
    auto locked = conn.query_row<std::int64_t>(
        "SELECT EXISTS (SELECT 1 FROM requests WHERE workspace_id = ?1 AND auth_locked = 1)", {*ws_id},
        [](const db::Row& r) { return r.get<std::int64_t>(0); });
    if (!locked) return fail(std::move(locked.error()));
    scope.requests = *locked != 0;
  }

  // Current rows (ids by uuid, and the known secret values) before anything is deleted: those of
  // the tables written, and of the tables whose ids they refer to.
  const Table* tables[] = {&folders_table(), &requests_table(),   &kv_table(true),   &kv_table(false),
                           &environments_table(), &env_vars_table(), &folder_vars_table()};
  const bool wanted[] = {scope.folders || scope.requests || scope.folder_vars, scope.requests, scope.requests,
                         scope.requests, scope.environments || scope.env_vars, scope.env_vars, scope.folder_vars};
  std::vector<Existing> existing(std::size(tables));
  for (std::size_t i = 0; i < std::size(tables); ++i) {
    if (!wanted[i]) continue;
    auto e = read_existing(conn, *tables[i], *ws_id);
    if (!e) return fail(std::move(e.error()));
    existing[i] = std::move(*e);
  }
  const auto env_secrets = known_secrets(existing[5], 3, 4);
  const auto folder_secrets = known_secrets(existing[6], 3, 5);

  if (mode == RebuildMode::Full) {
    for (const char* sql :
         {"DELETE FROM request_headers WHERE request_id IN (SELECT id FROM requests WHERE workspace_id = ?1)",
          "DELETE FROM request_params  WHERE request_id IN (SELECT id FROM requests WHERE workspace_id = ?1)",
          "DELETE FROM requests WHERE workspace_id = ?1",
          "DELETE FROM env_vars WHERE env_id IN (SELECT id FROM environments WHERE workspace_id = ?1)",
          "DELETE FROM environments WHERE workspace_id = ?1",
          "DELETE FROM folder_vars WHERE folder_id IN (SELECT id FROM folders WHERE workspace_id = ?1)",
          "DELETE FROM folders WHERE workspace_id = ?1"}) {
      if (auto r = conn.execute(sql, {*ws_id}); !r) return fail(std::move(r.error()));
    }
  }

  // Workspace name and position. The row also holds the whole document state, which SQLite
  // rewrites with any UPDATE of the row: a value that is already there is not written again.
  if (auto meta = doc.root_map("workspace_metadata"); scope.meta && meta && meta->is_map()) {
    auto pos = int_field(*meta, "position");
    if (meta->contains("name") || pos) {
      auto st = conn.prepare("SELECT name, position FROM workspaces WHERE id = ?1");
      if (!st) return fail(std::move(st.error()));
      if (auto b = st->bind({*ws_id}); !b) return fail(std::move(b.error()));
      auto found = st->step();
      if (!found) return fail(std::move(found.error()));
      std::optional<std::pair<Cell, Cell>> have;
      if (*found) have.emplace(read_cell(st->raw(), 0), read_cell(st->raw(), 1));
      if (!have) have.emplace(null_cell(), null_cell());
      if (meta->contains("name")) {
        Cell name = text_cell(text_field(*meta, "name"));
        if (name != have->first) {
          if (auto r = conn.execute("UPDATE workspaces SET name = ?1 WHERE id = ?2", {cell_param(name), *ws_id}); !r)
            return fail(std::move(r.error()));
        }
      }
      if (pos && int_cell(*pos) != have->second) {
        if (auto r = conn.execute("UPDATE workspaces SET position = ?1 WHERE id = ?2", {*pos, *ws_id}); !r)
          return fail(std::move(r.error()));
      }
    }
  }

  // Folders, parents last.
  std::unordered_map<std::string, std::int64_t> kept_folder_ids;
  if (!scope.folders) kept_folder_ids = ids_of(existing[0]);
  const auto folder_entries = scope.folders ? map_entries(doc, "folders") : decltype(map_entries(doc, "")){};
  std::vector<Desired> folders;
  folders.reserve(folder_entries.size());
  {
    std::set<std::string> used;
    for (const auto& [uuid, e] : folder_entries) {
      folders.push_back({uuid,
                         {text_cell(uuid), int_cell(*ws_id), text_cell(text_field(e, "name")),
                          int_cell(int_field(e, "position").value_or(0)), unique_slug_cell(used, text_field(e, "slug")),
                          text_cell(text_field(e, "doc")), text_cell(text_field(e, "pre_script")),
                          text_cell(text_field(e, "post_script"))}});
    }
  }
  auto folder_ids = scope.folders ? write_table(conn, folders_table(), existing[0], folders, mode)
                                  : Result<std::unordered_map<std::string, std::int64_t>>(std::move(kept_folder_ids));
  if (!folder_ids) return fail(std::move(folder_ids.error()));
  if (scope.folders) {
    std::map<std::string, std::string> parent;
    for (const auto& [uuid, e] : folder_entries) {
      std::string p = text_field(e, "parent_folder_uuid");
      if (!p.empty() && folder_ids->contains(p)) parent[uuid] = std::move(p);
    }
    parent = break_parent_cycles(std::move(parent));
    for (const auto& [uuid, e] : folder_entries) {
      std::optional<std::int64_t> want;
      if (auto p = parent.find(uuid); p != parent.end()) want = folder_ids->at(p->second);
      std::optional<std::int64_t> have;
      if (mode == RebuildMode::Incremental) {
        auto it = existing[0].by_uuid.find(uuid);
        if (it != existing[0].by_uuid.end()) {
          auto q = conn.query_row<std::optional<std::int64_t>>(
              "SELECT parent_folder_id FROM folders WHERE id = ?1", {it->second.id},
              [](const db::Row& r) { return r.get<std::optional<std::int64_t>>(0); });
          if (!q) return fail(std::move(q.error()));
          have = *q;
        }
      }
      if (want == have) continue;
      if (auto r = conn.execute("UPDATE folders SET parent_folder_id = ?1 WHERE id = ?2",
                                {want, folder_ids->at(uuid)});
          !r)
        return fail(std::move(r.error()));
    }
  }

  // Requests with their headers and parameters.
  if (scope.requests) {
  const auto request_entries = map_entries(doc, "requests");
  std::vector<Desired> requests;
  requests.reserve(request_entries.size());
  {
    std::set<std::string> used;
    for (const auto& [uuid, e] : request_entries) {
      std::optional<std::int64_t> folder_id;
      if (std::string f = text_field(e, "folder_uuid"); !f.empty())
        if (auto it = folder_ids->find(f); it != folder_ids->end()) folder_id = it->second;
      std::string auth;
      bool auth_locked = false;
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
        auth = text_field(e, "auth");
        auth_locked = e.contains("auth_encrypted");
      }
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
  auto request_ids = write_table(conn, requests_table(), existing[1], requests, mode);
  if (!request_ids) return fail(std::move(request_ids.error()));
  for (int which = 0; which < 2; ++which) {
    const bool headers = which == 0;
    std::vector<Desired> rows;
    for (const auto& [ruuid, e] : request_entries) {
      const std::int64_t rid = request_ids->at(ruuid);
      for (const auto& [uuid, kv] : nested_entries(e, headers ? "headers" : "params")) {
        rows.push_back({uuid,
                        {text_cell(uuid), int_cell(rid), text_cell(text_field(kv, "key")),
                         text_cell(text_field(kv, "value")), int_cell(int_field(kv, "position").value_or(0)),
                         int_cell(int_field(kv, "enabled").value_or(1))}});
      }
    }
    auto w = write_table(conn, kv_table(headers), existing[headers ? 2 : 3], rows, mode);
    if (!w) return fail(std::move(w.error()));
  }
  }

  // Environments and their variables.
  std::vector<Desired> envs;
  for (const auto& [uuid, e] : scope.environments ? map_entries(doc, "environments") : decltype(map_entries(doc, "")){}) {
    // The empty text stands for no colour.
    std::optional<std::string> color;
    if (e.contains("color"))
      if (std::string c = text_field(e, "color"); !c.empty()) color = std::move(c);
    envs.push_back({uuid,
                    {text_cell(uuid), text_cell(text_field(e, "name")), int_cell(int_field(e, "position").value_or(0)),
                     int_cell(*ws_id), opt_cell(color)}});
  }
  auto env_ids = scope.environments ? write_table(conn, environments_table(), existing[4], envs, mode)
                                    : Result<std::unordered_map<std::string, std::int64_t>>(ids_of(existing[4]));
  if (!env_ids) return fail(std::move(env_ids.error()));

  auto var_rows = [&](std::string_view root, std::string_view owner_key,
                      const std::unordered_map<std::string, std::int64_t>& owners,
                      const std::unordered_map<std::string, std::string>& secrets, bool secret_before_position) {
    std::vector<Desired> rows;
    for (const auto& [uuid, e] : map_entries(doc, root)) {
      auto owner = owners.find(text_field(e, owner_key));
      if (owner == owners.end()) continue;
      const bool secret = flag_field(e, "is_secret");
      std::string value;
      bool locked = false;
      if (!secret) {
        value = text_field(e, "value");
      } else if (auto s = secrets.find(uuid); s != secrets.end()) {
        value = s->second;
      } else {
        locked = true;
      }
      const Cell pos = int_cell(int_field(e, "position").value_or(0));
      const Cell sec = int_cell(secret ? 1 : 0);
      rows.push_back({uuid,
                      {text_cell(uuid), int_cell(owner->second), text_cell(text_field(e, "key")), text_cell(std::move(value)),
                       secret_before_position ? sec : pos, secret_before_position ? pos : sec, int_cell(locked ? 1 : 0)}});
    }
    return rows;
  };
  if (scope.env_vars) {
    if (auto w = write_table(conn, env_vars_table(), existing[5],
                             var_rows("env_vars", "env_uuid", *env_ids, env_secrets, true), mode);
        !w)
      return fail(std::move(w.error()));
  }
  if (scope.folder_vars) {
    if (auto w = write_table(conn, folder_vars_table(), existing[6],
                             var_rows("folder_vars", "folder_uuid", *folder_ids, folder_secrets, false), mode);
        !w)
      return fail(std::move(w.error()));
  }
  return {};
}

}  // namespace

Result<void> rebuild_rows_from_doc(db::Connection& conn, const crdt::Doc& doc, std::string_view workspace_uuid,
                                   RebuildMode mode, keychain::Keychain* kc) {
  return rebuild_scoped(conn, doc, workspace_uuid, mode, kc, Scope{});
}

Result<void> rebuild_touched_rows(db::Connection& conn, const crdt::Doc& doc, std::string_view workspace_uuid,
                                  const crdt::Doc::TouchedEntries& touched, keychain::Keychain* kc) {
  // The large tables (requests with their headers and parameters, and folders, whose change
  // reaches requests and folder variables) are left alone when the update did not touch them.
  // The small ones are always rewritten: a variable's lock follows secret values that this machine
  // learns outside the document.
  Scope scope;
  if (touched.complete && !touched.roots.contains("folders")) {
    scope.folders = false;
    scope.requests = touched.roots.contains("requests");
  }
  return rebuild_scoped(conn, doc, workspace_uuid, RebuildMode::Incremental, kc, scope);
}

}  // namespace korvelan::sync
