#include "db/access.hpp"

#include <fmt/format.h>

#include "platform/text/ids.hpp"

namespace korvelan::db {

Result<void> begin(Connection& conn) {
  if (auto r = conn.execute_batch("BEGIN"); !r) return fail(std::move(r.error()));
  return {};
}

Result<void> commit(Connection& conn) {
  auto r = conn.execute_batch("COMMIT");
  if (!r) {
    if (conn.in_transaction()) rollback(conn);
    return fail(std::move(r.error()));
  }
  return {};
}

void rollback(Connection& conn) { (void)conn.execute_batch("ROLLBACK"); }

std::vector<std::string> id_placeholders(std::size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 1; i <= n; ++i) out.push_back(fmt::format("?{}", i));
  return out;
}

std::string id_placeholder_list(std::size_t n) { return fmt::format("{}", fmt::join(id_placeholders(n), ", ")); }

Result<std::size_t> execute_with_ids(Connection& conn, std::string_view sql, std::span<const std::int64_t> ids) {
  auto st = conn.prepare(sql);
  if (!st) return fail(std::move(st.error()));
  std::vector<Param> params(ids.begin(), ids.end());
  return st->execute(std::span<const Param>(params));
}

Result<std::vector<std::int64_t>> collect_ids(Statement& stmt) {
  std::vector<std::int64_t> out;
  for (;;) {
    auto has = stmt.step();
    if (!has) return fail(std::move(has.error()));
    if (!*has) return out;
    auto id = stmt.row().get<std::int64_t>(0);
    if (!id) return fail(std::move(id.error()));
    out.push_back(*id);
  }
}

std::string new_uuid() { return text::uuid_v4(); }

}  // namespace korvelan::db
