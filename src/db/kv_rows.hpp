#pragma once
// Header and query-parameter rows of a request (tables request_headers and request_params).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "platform/base/result.hpp"

namespace korvelan::db {

// One header or query parameter; `enabled` is "0" for a disabled row and "1" otherwise.
struct KvRow {
  std::string key;
  std::string value;
  std::string enabled = "1";
  bool operator==(const KvRow&) const = default;
};

// Replaces every row of `table` ("request_headers" or "request_params") for the request with
// `rows`: positions 0..n-1, enabled 0 exactly when the text is "0", a new uuid each. Any other
// table fails with "save_kv_rows: unknown table {}" before anything runs. Opens no transaction and
// takes no lock; the first failing statement ends it with the database text.
Result<void> save_kv_rows(Connection& conn, std::string_view table, std::int64_t request_id,
                          const std::vector<KvRow>& rows);

}  // namespace korvelan::db
