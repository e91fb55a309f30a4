#pragma once
// Inserters of one new folder row and one new request row (with its header and parameter rows) in
// a local workspace: the row goes to the end of its level with a new uuid and a unique slug. The
// caller holds the database lock and, where rows must appear together, its own transaction.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/kv_rows.hpp"
#include "db/rows.hpp"
#include "core/src/request_auth/auth_config.hpp"
#include "db/connection.hpp"
#include "platform/base/result.hpp"

namespace korvelan::db {

// A folder under `parent_id` (none: the top level). A parent that exists decides the workspace;
// otherwise `workspace_id` is used. Logs "folder created id={} parent_id={:?} workspace_id={}".
// `known_position` is for callers that already know the level's next position (a copy filling a
// new workspace inside its own transaction); it skips the position query.
Result<FolderRow> create_folder_row(Connection& conn, const std::string& name, std::optional<std::int64_t> parent_id,
                                    std::int64_t workspace_id, std::optional<std::int64_t> known_position = std::nullopt);

struct NewRequest {
  std::string name;
  std::string method;
  std::string url;
  std::vector<KvRow> headers;
  std::vector<KvRow> params;
  std::optional<std::string> body;
  std::optional<std::int64_t> folder_id;
  std::optional<std::string> pre_script;
  std::optional<std::string> post_script;
  std::optional<request_auth::AuthConfig> auth;
  std::optional<std::string> body_type;  // none: "json"
  bool ssl_verify = true;
  std::optional<std::int64_t> timeout_ms;
  std::int64_t workspace_id = 1;
  std::string protocol = "http";
  std::vector<std::string> subprotocols;
  // The level's next position when the caller already knows it (see create_folder_row).
  std::optional<std::int64_t> known_position;
};

// A request in `req.workspace_id` (never looked up from the folder), then its header and
// parameter rows. A failure after the INSERT leaves what was written to the caller's transaction.
Result<RequestRow> insert_request_row(Connection& conn, NewRequest req);

// The next free position of a level (folders and requests of one parent share it); 0 when the
// query fails. `requests_first` only changes the order of the two halves of the union.
std::int64_t next_level_position(Connection& conn, std::optional<std::int64_t> parent_id, std::int64_t workspace_id,
                                 bool requests_first);

}  // namespace korvelan::db
