/*
 * Mirrors a wanted set of rows into one workspace's part of a table. read_existing loads the
 * current rows as cell lists keyed by uuid. write_cell_table then compares them with the desired
 * rows and issues deletes, slug clears, updates and inserts. When the caller has already deleted
 * every row, it instead inserts each one. All statements go through Connection::prepare, so
 * repeated inserts, updates and deletes reuse cached compiled statements.
 */
#include "db/cell_table.hpp"

#include <unordered_set>

#include <fmt/format.h>
#include <sqlite3.h>

namespace korvelan::db {

// The storage class picks the variant alternative. Text is copied with the length from
// sqlite3_column_bytes, so embedded NUL bytes are kept. NULL or an unknown class gives the empty
// cell.
Cell read_cell(const Statement& stmt, int i) {
  sqlite3_stmt* st = stmt.raw();
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER: return Cell{static_cast<std::int64_t>(sqlite3_column_int64(st, i))};
    case SQLITE_FLOAT: return Cell{sqlite3_column_double(st, i)};
    case SQLITE_TEXT: {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      return Cell{std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i)))};
    }
    case SQLITE_BLOB: {
      auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, i));
      return Cell{Blob(p, p + sqlite3_column_bytes(st, i))};
    }
    default: return Cell{};
  }
}

Param cell_param(const Cell& c) {
  if (auto i = std::get_if<std::int64_t>(&c)) return Param(*i);
  if (auto s = std::get_if<std::string>(&c)) return Param(*s);
  if (auto d = std::get_if<double>(&c)) return Param(*d);
  if (auto b = std::get_if<Blob>(&c)) return Param(*b);
  return Param(nullptr);
}

// Example: name folders, cols uuid and name, from_where "FROM folders t WHERE t.workspace_id = ?1"
// give "SELECT t.id, t.uuid, t.name FROM folders t WHERE t.workspace_id = ?1". Column names are
// pasted into the SQL unquoted.
CellTable make_cell_table(std::string_view name, std::vector<std::string_view> cols, std::string_view slug_col,
                          std::string_view from_where) {
  std::string sql = "SELECT t.id";
  for (auto c : cols) sql += fmt::format(", t.{}", c);
  sql += fmt::format(" {}", from_where);
  return CellTable{name, std::move(cols), slug_col, std::move(sql)};
}

Result<ExistingRows> read_existing(Connection& conn, const CellTable& t, std::int64_t ws_id) {
  auto st = conn.prepare(t.select_sql);
  TRY(st);
  TRY(st->bind({ws_id}));
  ExistingRows out;
  const int n = static_cast<int>(t.cols.size());
  for (;;) {
    auto has = st->step();
    TRY(has);
    if (!*has) break;
    const Cell id = read_cell(*st, 0);
    // An id that is not stored as an integer is recorded as 0.
    ExistingRow row{std::holds_alternative<std::int64_t>(id) ? std::get<std::int64_t>(id) : 0, {}};
    row.cells.reserve(n);
    for (int i = 0; i < n; ++i) row.cells.push_back(read_cell(*st, i + 1));
    // cells[0] is the uuid column, since cols begins with it. A NULL, non-text or empty uuid puts
    // the row on the list that the incremental write deletes.
    auto* uuid = std::get_if<std::string>(&row.cells[0]);
    if (!uuid || uuid->empty()) {
      out.without_uuid.push_back(row.id);
      continue;
    }
    std::string key = *uuid;
    // If two rows share a uuid, emplace keeps the first one and the later row is recorded nowhere.
    out.by_uuid.emplace(std::move(key), std::move(row));
  }
  return out;
}

Result<std::unordered_map<std::string, std::int64_t>> write_cell_table(Connection& conn, const CellTable& t,
                                                                  const ExistingRows& existing,
                                                                  const std::vector<DesiredRow>& desired,
                                                                  bool full) {
  std::unordered_map<std::string, std::int64_t> ids;
  ids.reserve(desired.size());
  const std::size_t n = t.cols.size();
  std::string insert_sql = fmt::format("INSERT INTO {} (id", t.name);
  for (auto c : t.cols) insert_sql += fmt::format(", {}", c);
  insert_sql += ") VALUES (?1";
  // Example: cols uuid and name give "INSERT INTO folders (id, uuid, name) VALUES (?1, ?2, ?3)".
  for (std::size_t i = 0; i < n; ++i) insert_sql += fmt::format(", ?{}", i + 2);
  insert_sql += ")";
  auto insert = [&](const DesiredRow& d, std::optional<std::int64_t> id) -> Result<std::int64_t> {
    std::vector<Param> params;
    params.reserve(n + 1);
    params.push_back(id ? Param(*id) : Param(nullptr));
    for (const auto& c : d.cells) params.push_back(cell_param(c));
    auto st = conn.prepare(insert_sql);
    TRY(st);
    TRY(st->execute(params));
    // With no old id, NULL is bound for id and the rowid SQLite assigned is read back.
    return id ? *id : conn.last_insert_rowid();
  };
  auto old_id = [&](const std::string& uuid) -> std::optional<std::int64_t> {
    auto it = existing.by_uuid.find(uuid);
    if (it == existing.by_uuid.end()) return std::nullopt;
    return it->second.id;
  };

  if (full) {
    for (const auto& d : desired) {
      auto id = insert(d, old_id(d.uuid));
      TRY(id);
      ids[d.uuid] = *id;
    }
    return ids;
  }

  const std::string delete_sql = fmt::format("DELETE FROM {} WHERE id = ?1", t.name);
  std::unordered_set<std::string_view> wanted;
  wanted.reserve(desired.size());
  bool repeated = false;
  // Example: the uuids a, b, a set repeated, because the second insert of a reports it already
  // present.
  for (const auto& d : desired) repeated = !wanted.insert(d.uuid).second || repeated;
  auto del = [&](std::int64_t id) -> Result<void> {
    auto st = conn.prepare(delete_sql);
    TRY(st);
    TRY(st->execute({id}));
    return {};
  };
  for (auto id : existing.without_uuid)
    TRY(del(id));
  if (repeated) {
    // One uuid under two owners (a header map of two requests, say): a rewrite of every row fails
    // on it, and so does this, with the same error.
    for (const auto& [uuid, row] : existing.by_uuid)
      TRY(del(row.id));
    for (const auto& d : desired) {
      auto id = insert(d, old_id(d.uuid));
      TRY(id);
      ids[d.uuid] = *id;
    }
    return ids;
  }
  // Unwanted rows are deleted before any update or insert, so a slug or other unique value they
  // hold is already free when a kept or new row takes it.
  for (const auto& [uuid, row] : existing.by_uuid)
    if (!wanted.contains(uuid)) {
      TRY(del(row.id));
    }

  // Changed rows. A slug that moves from one row to another must not collide on the way: the
  // changing rows give theirs up first.
  std::vector<std::pair<const DesiredRow*, std::int64_t>> changed;
  std::size_t slug_index = n;
  for (std::size_t i = 0; i < n; ++i)
    if (!t.slug_col.empty() && t.cols[i] == t.slug_col) slug_index = i;
  for (const auto& d : desired) {
    auto it = existing.by_uuid.find(d.uuid);
    if (it == existing.by_uuid.end()) continue;
    if (it->second.cells != d.cells) changed.emplace_back(&d, it->second.id);
  }
  // Example: row A moves from slug x to y and row B from y to x. Updating A first would meet B's
  // y, so both are set to NULL before either update runs.
  if (slug_index < n) {
    const std::string clear_sql = fmt::format("UPDATE {} SET {} = NULL WHERE id = ?1", t.name, t.slug_col);
    for (const auto& [d, id] : changed) {
      const auto& old_cells = existing.by_uuid.at(d->uuid).cells;
      // A row whose slug is unchanged keeps it during the clearing pass, even if other cells
      // differ.
      if (old_cells[slug_index] == d->cells[slug_index]) continue;
      auto st = conn.prepare(clear_sql);
      TRY(st);
      TRY(st->execute({id}));
    }
  }
  if (!changed.empty()) {
    std::string update_sql = fmt::format("UPDATE {} SET ", t.name);
    // Example: cols uuid and name give "UPDATE folders SET uuid = ?1, name = ?2 WHERE id = ?3".
    for (std::size_t i = 0; i < n; ++i) update_sql += fmt::format("{}{} = ?{}", i ? ", " : "", t.cols[i], i + 1);
    update_sql += fmt::format(" WHERE id = ?{}", n + 1);
    for (const auto& [d, id] : changed) {
      std::vector<Param> params;
      params.reserve(n + 1);
      for (const auto& c : d->cells) params.push_back(cell_param(c));
      params.push_back(Param(id));
      auto st = conn.prepare(update_sql);
      TRY(st);
      TRY(st->execute(params));
    }
  }
  // Kept rows report their existing id, and new rows are inserted last, in desired order.
  for (const auto& d : desired) {
    if (auto id = old_id(d.uuid)) {
      ids[d.uuid] = *id;
      continue;
    }
    auto id = insert(d, std::nullopt);
    TRY(id);
    ids[d.uuid] = *id;
  }
  return ids;
}
}  // namespace korvelan::db
