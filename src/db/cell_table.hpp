#pragma once
// Tables written row by row from a wanted state: each row is a list of cells (column values as
// SQLite stores them), rows are matched by their uuid, and a write changes only the rows whose
// cells differ. The rows after an incremental write are exactly those a delete-and-rewrite gives,
// ids included.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "db/connection.hpp"
#include "platform/base/result.hpp"

namespace korvelan::db {

// One column value as SQLite stores it. REAL and BLOB only come from rows written elsewhere; the
// writers here never write them, so such a row always counts as changed.
using Cell = std::variant<std::monostate, std::int64_t, std::string, double, Blob>;

inline Cell null_cell() { return Cell{}; }
inline Cell int_cell(std::int64_t v) { return Cell{v}; }
inline Cell text_cell(std::string v) { return Cell{std::move(v)}; }
template <class T>
Cell opt_cell(const std::optional<T>& v) {
  return v ? Cell{*v} : Cell{};
}

// Column i of the statement's current row, whatever its storage class.
Cell read_cell(const Statement& stmt, int i);
// The cell as a bound parameter (it must outlive the call it is bound for).
Param cell_param(const Cell& c);

// One table written this way: the columns it sets (uuid always first), and the query that reads
// the current rows of one workspace (?1) as "id, <columns>".
struct CellTable {
  std::string_view name;
  std::vector<std::string_view> cols;
  std::string_view slug_col;  // the per-workspace unique column, or empty
  std::string select_sql;
};

// `from_where` follows "SELECT t.id, t.<col>, ...": "FROM folders t WHERE t.workspace_id = ?1".
CellTable make_cell_table(std::string_view name, std::vector<std::string_view> cols, std::string_view slug_col,
                          std::string_view from_where);

struct ExistingRow {
  std::int64_t id;
  std::vector<Cell> cells;
};
struct ExistingRows {
  std::unordered_map<std::string, ExistingRow> by_uuid;
  std::vector<std::int64_t> without_uuid;  // rows whose uuid is NULL or empty: never kept
};

struct DesiredRow {
  std::string uuid;
  std::vector<Cell> cells;  // in the table's column order
};

// The current rows of the workspace.
Result<ExistingRows> read_existing(Connection& conn, const CellTable& t, std::int64_t ws_id);

// Writes the desired rows of one table and returns uuid -> id of every row written. `full`: every
// row of the workspace was deleted before; each is inserted with its old id (a new uuid gets a new
// one). Otherwise rows that are no longer wanted are deleted, changed rows are updated in place
// and new rows inserted, in the same order as the full write inserts them, so new ids come out the
// same.
Result<std::unordered_map<std::string, std::int64_t>> write_cell_table(Connection& conn, const CellTable& t,
                                                                       const ExistingRows& existing,
                                                                       const std::vector<DesiredRow>& desired,
                                                                       bool full);

}  // namespace korvelan::db
