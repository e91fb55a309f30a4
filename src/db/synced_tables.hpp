#pragma once
// The tables of a workspace's tree and environments as the rebuild from a sync document writes
// them (db/cell_table.hpp), and the few other statements it runs on them.
#include <cstdint>
#include <optional>
#include <utility>

#include "db/cell_table.hpp"
#include "db/connection.hpp"
#include "platform/base/result.hpp"

namespace korvelan::db {

// The columns each table takes from the document, uuid first, read per workspace (?1).
const CellTable& folders_table();
const CellTable& requests_table();
const CellTable& kv_table(bool headers);  // request_headers or request_params
const CellTable& environments_table();
const CellTable& env_vars_table();
const CellTable& folder_vars_table();

// Whether a request of the workspace holds sealed authentication it could not open.
Result<bool> has_locked_auth(Connection& conn, std::int64_t workspace_id);

// Deletes every row of the workspace's tree and environments (requests with their headers and
// parameters, environments with their variables, folders with their variables).
Result<void> delete_workspace_rows(Connection& conn, std::int64_t workspace_id);

// The workspace row's name and position cells; none when the row is missing.
Result<std::optional<std::pair<Cell, Cell>>> workspace_name_position(Connection& conn, std::int64_t workspace_id);

}  // namespace korvelan::db
