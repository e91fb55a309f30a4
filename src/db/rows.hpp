#pragma once
// The row records of the tree and the environments, their JSON writers (keys in the order the
// answers give them), and the one reader of each table: its column list and the mapping of a row.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/request_auth/auth_config.hpp"
#include "db/connection.hpp"
#include "db/kv_rows.hpp"
#include "platform/base/result.hpp"

namespace korvelan::db {

// ---- records

// A folder row. The answers give a NULL or empty slug as null; the collection files and the sync
// document tell NULL (none) from a stored text.
struct FolderRow {
  std::int64_t id = 0;
  std::optional<std::string> slug;
  std::string name;
  std::optional<std::int64_t> parent_folder_id;
  std::int64_t position = 0;
  std::string pre_script;
  std::string post_script;
  std::int64_t workspace_id = 0;
  std::string doc;
  std::optional<std::string> uuid;
};

// A request as the commands answer it.
struct RequestRow {
  std::int64_t id = 0;
  std::string slug;
  std::string name;
  std::string method;
  std::string url;
  std::vector<KvRow> headers;
  std::vector<KvRow> params;
  std::optional<std::string> body;
  std::optional<std::int64_t> folder_id;
  std::int64_t position = 0;
  std::optional<std::string> pre_script;
  std::optional<std::string> post_script;
  std::optional<request_auth::AuthConfig> auth;
  std::string body_type;
  bool ssl_verify = true;
  std::optional<std::int64_t> timeout_ms;
  std::int64_t workspace_id = 0;
  bool auth_locked = false;
  std::string protocol;
  std::vector<std::string> subprotocols;
};

// A row of `requests` as its columns hold it. `auth` is the stored text (absent when the column
// is not readable text) and `ssl_verify` the stored integer (absent when it is not one): neither
// ever fails a read. The header and parameter rows are filled only where asked for.
struct StoredRequest {
  std::int64_t id = 0;
  std::optional<std::string> uuid;
  std::optional<std::string> slug;
  std::string name;
  std::string method;
  std::string url;
  std::optional<std::string> body;
  std::optional<std::int64_t> folder_id;
  std::int64_t position = 0;
  std::optional<std::string> pre_script;
  std::optional<std::string> post_script;
  std::optional<std::string> auth;
  std::optional<std::string> body_type;
  std::optional<std::int64_t> ssl_verify;
  std::int64_t workspace_id = 0;
  std::optional<std::int64_t> timeout_ms;
  bool auth_locked = false;
  std::string protocol;
  std::string subprotocols;  // JSON text, "[]" when NULL
  std::vector<KvRow> headers;
  std::vector<KvRow> params;
};

struct EnvironmentRow {
  std::int64_t id = 0;
  std::string name;
  std::int64_t position = 0;
  std::optional<std::string> color;
  std::int64_t workspace_id = 0;
};

struct EnvVarRow {
  std::int64_t id = 0;
  std::int64_t env_id = 0;
  std::string key;
  std::string value;
  bool is_secret = false;
  std::int64_t position = 0;
  bool is_locked = false;
};

// ---- JSON writers

nlohmann::ordered_json to_json(const RequestRow& row);
nlohmann::ordered_json to_json(const FolderRow& row);
nlohmann::ordered_json to_json(const EnvironmentRow& row);
nlohmann::ordered_json to_json(const EnvVarRow& row);
// [key, value, enabled]
nlohmann::ordered_json to_json(const KvRow& row);
// An array of exactly three strings: key, value, enabled.
Result<KvRow> decode_kv_row(const nlohmann::ordered_json& value);

// ---- readers

// The requests whose row matches `where` (an SQL condition on the columns of `requests`), in the
// order `order` gives ("ORDER BY ...", or empty for the table's own). With `with_kv` each comes
// with its header and parameter rows (one query per table for all of them).
Result<std::vector<StoredRequest>> select_requests(Connection& conn, std::string_view where,
                                                   std::span<const Param> params, std::string_view order = "",
                                                   bool with_kv = false);
inline Result<std::vector<StoredRequest>> select_requests(Connection& conn, std::string_view where, Params params,
                                                          std::string_view order = "", bool with_kv = false) {
  return select_requests(conn, where, std::span<const Param>(params.begin(), params.size()), order, with_kv);
}
// The answer form of a stored request: the auth text parsed (unreadable text counts as none), the
// subprotocols list parsed (anything but an array of strings counts as empty).
RequestRow to_request_row(StoredRequest&& stored);
// The requests matching `where` (?1 = p) in list order, with their header and parameter rows.
Result<std::vector<RequestRow>> load_requests(Connection& conn, std::string_view where, Param p);
// One request by `where`; "Query returned no rows" when none.
Result<RequestRow> read_request(Connection& conn, std::string_view where, Param p);

// "SELECT <the folder columns> FROM folders", and the mapping of one of its rows.
inline constexpr std::string_view kFolderColumns =
    "SELECT id, slug, name, parent_folder_id, position, COALESCE(pre_script, ''), COALESCE(post_script, ''), "
    "workspace_id, COALESCE(doc, ''), uuid FROM folders";
Result<FolderRow> read_folder_row(const Row& r);

// "SELECT <the environment columns> FROM environments", and the mapping of one of its rows.
inline constexpr std::string_view kEnvironmentColumns = "SELECT id, name, position, color, workspace_id FROM environments";
Result<EnvironmentRow> read_environment_row(const Row& r);

// The variable columns, qualified by `ev` (FROM env_vars ev), and the mapping of one row.
inline constexpr std::string_view kEnvVarColumns =
    "SELECT ev.id, ev.env_id, ev.key, ev.value, ev.is_secret, ev.position, ev.is_locked FROM env_vars ev";
Result<EnvVarRow> read_env_var_row(const Row& r);

// One header or parameter row: key, value (texts), enabled (integer; "0" only for 0).
Result<KvRow> read_kv_row(const Row& r);

// ---- small readers and tree rules

// "Some(7)" or "None", as the log lines spell an optional id.
std::string some(std::optional<std::int64_t> v);
// Column 0 as an integer, or as optional text.
Result<std::int64_t> read_i64(const Row& r);
Result<std::optional<std::string>> read_opt_text(const Row& r);

// The uuid of a folder; none when the folder is missing, has no uuid or the read fails.
std::optional<std::string> folder_uuid(Connection& conn, std::optional<std::int64_t> folder_id);

// The ids of a folder and every folder below it, the folder first (UNION: a cycle in stored
// rows ends the walk).
Result<std::vector<std::int64_t>> folder_subtree(Connection& conn, std::int64_t folder_id);

// A parent folder for items of `workspace_id`: it must lie in that workspace. A missing folder is
// refused with "Query returned no rows" when `must_exist` (a local workspace), else allowed (the
// synced road puts the items at the root).
Result<void> check_parent(Connection& conn, std::optional<std::int64_t> parent, std::int64_t workspace_id,
                          bool must_exist);
// Refuses a parent that is the folder itself or lies below it.
Result<void> check_not_below(Connection& conn, std::int64_t folder_id, std::optional<std::int64_t> parent);

}  // namespace korvelan::db
