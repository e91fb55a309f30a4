/*
 * Replaces the header or parameter rows of one request. It deletes every stored row of the
 * request, then inserts the given rows in order through one prepared statement, each with its
 * index as position and a new uuid. It opens no transaction of its own, so a failure partway
 * leaves the delete and any earlier inserts to the caller's transaction.
 */
#include "db/kv_rows.hpp"

#include <fmt/format.h>

#include "db/access.hpp"

namespace korvelan::db {

Result<void> save_kv_rows(Connection& conn, std::string_view table, std::int64_t request_id,
                          const std::vector<KvRow>& rows) {
  // The table name reaches SQL text only from this fixed list.
  std::string_view del, ins;
  if (table == "request_headers") {
    del = "DELETE FROM request_headers WHERE request_id = ?1";
    ins = "INSERT INTO request_headers (request_id, key, value, enabled, position, uuid) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
  } else if (table == "request_params") {
    del = "DELETE FROM request_params WHERE request_id = ?1";
    ins = "INSERT INTO request_params (request_id, key, value, enabled, position, uuid) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
  } else {
    return fail(fmt::format("save_kv_rows: unknown table {}", table));
  }
  TRY(conn.execute(del, {request_id}));
  // An empty list leaves the request with no rows and never prepares the insert.
  if (rows.empty()) return {};
  auto st = conn.prepare(ins);
  TRY(st);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const KvRow& r = rows[i];
    // Any text but exactly "0" stores 1, so "", "false" and "1" all count as enabled.
    const std::int64_t enabled = r.enabled == "0" ? 0 : 1;
    const std::string uuid = new_uuid();
    auto e = st->execute({request_id, r.key, r.value, enabled, static_cast<std::int64_t>(i), uuid});
    TRY(e);
  }
  return {};
}

}  // namespace korvelan::db
