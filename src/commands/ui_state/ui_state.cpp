/*
 * Reads and writes the UI's key/value table under the shared database lock, and walls off the key
 * prefix reserved for sealed git credentials.
 */
#include "commands/ui_state/ui_state.hpp"

#include <fmt/format.h>

#include "platform/log/log.hpp"

namespace korvelan::commands::ui_state {
namespace {

constexpr std::string_view kTarget = "korvelan_lib::commands::ui_state";
// Sealed git credentials live under these keys; the UI has no business reading or replacing them.
constexpr std::string_view kProtectedPrefix = "git_https_credentials_";

}  // namespace

Result<std::string> get_ui_state(DbMutex& db, const std::string& key) {
  log::debug(kTarget, "[ui_state] get_ui_state: key={}", key);
  auto conn = db.lock();
  TRY(conn);
  // The prefix is checked after the lock, so a poisoned lock is still an error even for a
  // protected key. A protected key reads as "", the same as a missing one.
  if (std::string_view(key).starts_with(kProtectedPrefix)) return std::string();
  auto v = (*conn)->query_row<std::string>("SELECT value FROM ui_state WHERE key = ?1", {key},
                                           [](const db::Row& r) { return r.get<std::string>(0); });
  // A failed query and a missing row both come back as "".
  return v ? std::move(*v) : std::string();
}

Result<void> set_ui_state(DbMutex& db, const std::string& key, const std::string& value) {
  log::debug(kTarget, "[ui_state] set_ui_state: key={}", key);
  auto conn = db.lock();
  TRY(conn);
  // The refusal names the key, so the caller sees which one was rejected.
  if (std::string_view(key).starts_with(kProtectedPrefix))
    return fail(fmt::format("set_ui_state: key {} is reserved", key));
  // This is an upsert: an existing key has its value replaced in place, so there is at most one
  // row per key.
  auto r = (*conn)->execute(
      "INSERT INTO ui_state (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      {key, value});
  TRY(r);
  return {};
}

}  // namespace korvelan::commands::ui_state
