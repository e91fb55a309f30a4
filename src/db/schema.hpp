#pragma once
// The schema of the local database and its migrations.
//
// init_schema runs at every start (and again before a workspace is first pushed to sync). It
// creates missing tables and indexes, seeds workspace (1, 'Default', 0) whenever `workspaces` is
// empty, adds columns an older file lacks, back-fills slugs and uuids and runs the one-shot data
// conversions. Every step can run again on a file that already has it. The steps run in one
// transaction (a savepoint, nested in the caller's transaction when one is open), each step in a
// savepoint of its own that a failure of the step rolls back; the two slug indexes are dropped and
// rebuilt only when missing or defined otherwise. A start on an up-to-date file writes nothing.
// It fails when the first table batch fails (SQLite's message), when an ADD COLUMN fails for a
// reason other than an existing column ("migration failed: {statement} — {message}"), when the
// commit fails, or when SQLite rolls the whole transaction back; the steps before a failing one
// stay. Other steps' errors are ignored.
#include <array>
#include <string_view>

#include "db/connection.hpp"

namespace korvelan::db {

// The tables that carry a `uuid` column, in the order they are always visited.
inline constexpr std::array<std::string_view, 8> kUuidTables = {
    "workspaces", "folders", "requests", "request_headers", "request_params", "environments", "env_vars", "folder_vars"};

// ui_state keys written by the conversions.
inline constexpr std::string_view kPositionsDoneKey = "migration_positions_done";
inline constexpr std::string_view kLegacyHeadersDoneKey = "migration_legacy_headers_done";

// The page size given to a database file that init_schema creates.
inline constexpr int kNewFilePageSize = 65536;

Result<void> init_schema(Connection& conn);

// Gives every row of the uuid tables without a uuid (NULL or '') a fresh one; stops at the first
// database error.
Result<void> backfill_uuids(Connection& conn);

}  // namespace korvelan::db
