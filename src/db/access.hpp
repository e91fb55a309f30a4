#pragma once
// Shared routines of the database layer: transactions, IN-list placeholders, statements run with
// a list of ids, integer column collection, uuid text and the database error texts.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"

namespace korvelan::db {

// The text a poisoned database lock yields (platform/runtime/poison.hpp produces it).
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

// "BEGIN" (deferred).
Result<void> begin(Connection& conn);
// "COMMIT". When it fails and the connection is still inside a transaction, "ROLLBACK" runs (its
// own failure ignored) and the COMMIT error text is returned.
Result<void> commit(Connection& conn);
// "ROLLBACK", ignoring its failure.
void rollback(Connection& conn);

// BEGIN; body(conn); COMMIT. A failing body is followed by ROLLBACK and its error returned; a
// failing COMMIT behaves as commit() above. body returns Result<T>.
template <class F>
auto with_transaction(Connection& conn, F&& body) -> decltype(body(conn)) {
  TRY(begin(conn));
  auto r = body(conn);
  if (!r) {
    rollback(conn);
    return r;
  }
  TRY(commit(conn));
  return r;
}

// "?1", "?2", ..., "?n"; empty for n == 0.
std::vector<std::string> id_placeholders(std::size_t n);
// The placeholders joined with ", ": "?1, ?2, ?3".
std::string id_placeholder_list(std::size_t n);

// Prepares `sql` and runs it with the ids bound to ?1, ?2, ... in order; returns rows changed. A
// list whose length differs from the statement's parameter count fails with the parameter-count
// text before anything runs.
Result<std::size_t> execute_with_ids(Connection& conn, std::string_view sql, std::span<const std::int64_t> ids);

// Steps a bound statement and collects column 0 of each row as an integer, in row order. The first
// failing step or non-integer value ends it with that error.
Result<std::vector<std::int64_t>> collect_ids(Statement& stmt);

// A fresh random version-4 uuid in its 36-character lower-case text form.
std::string new_uuid();

}  // namespace korvelan::db
