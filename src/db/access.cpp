#include "db/access.hpp"

#include <fmt/format.h>

#include "platform/text/ids.hpp"

namespace korvelan::db {

// The three statements are prepared once and kept in the connection's statement cache: a read
// transaction per command is common, and parsing them each time cost as much as the reads.
Result<void> begin(Connection& conn) {
  TRY(conn.execute("BEGIN"));
  return {};
}

Result<void> commit(Connection& conn) {
  auto r = conn.execute("COMMIT");
  if (!r) {
    if (conn.in_transaction()) rollback(conn);
    return fail(std::move(r.error()));
  }
  return {};
}

void rollback(Connection& conn) { (void)conn.execute("ROLLBACK"); }

std::vector<std::string> id_placeholders(std::size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 1; i <= n; ++i) out.push_back(fmt::format("?{}", i));
  return out;
}

std::string id_placeholder_list(std::size_t n) { return fmt::format("{}", fmt::join(id_placeholders(n), ", ")); }

Result<std::size_t> execute_with_ids(Connection& conn, std::string_view sql, std::span<const std::int64_t> ids) {
  auto st = conn.prepare(sql);
  TRY(st);
  std::vector<Param> params(ids.begin(), ids.end());
  return st->execute(std::span<const Param>(params));
}

Result<std::vector<std::int64_t>> collect_ids(Statement& stmt) {
  std::vector<std::int64_t> out;
  for (;;) {
    auto has = stmt.step();
    TRY(has);
    if (!*has) return out;
    auto id = stmt.row().get<std::int64_t>(0);
    TRY(id);
    out.push_back(*id);
  }
}

std::string new_uuid() { return text::uuid_v4(); }

}  // namespace korvelan::db
