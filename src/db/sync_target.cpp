/*
 * Works out where an edit to a workspace item must go: the workspace's uuid and whether it has an
 * org_uuid (synced), plus, for a folder, request or environment, its workspace id and its own
 * uuid. resolve_entity_sync_target reads the item row first and then passes its workspace_id to
 * lookup_sync_target, so two queries run in that order and a failure of either ends the call. None
 * of the functions writes.
 */
#include "db/sync_target.hpp"

#include <fmt/format.h>

namespace korvelan::db {

Result<SyncTarget> lookup_sync_target(Connection& conn, std::int64_t workspace_id) {
  // The second column is SQLite's 0/1 result of IS NOT NULL, so a workspace counts as synced
  // exactly when org_uuid is set, whatever that value is.
  return conn.query_row<SyncTarget>("SELECT uuid, (org_uuid IS NOT NULL) FROM workspaces WHERE id = ?1",
                                    {workspace_id}, [](const Row& r) -> Result<SyncTarget> {
                                      // The workspace uuid is read as a plain string, unlike the
                                      // item uuid below, so a NULL here is not turned into an
                                      // absent value.
                                      auto uuid = r.get<std::string>(0);
                                      TRY(uuid);
                                      auto synced = r.get<std::int64_t>(1);
                                      TRY(synced);
                                      return SyncTarget{std::move(*uuid), *synced != 0};
                                    });
}

Result<EntitySyncTarget> resolve_entity_sync_target(Connection& conn, std::string_view table, std::int64_t id) {
  // Only these three names ever reach the SQL text.
  std::string_view sql;
  // Matching is exact and case-sensitive; for example, "Folders" or "folder" fails before any
  // query runs.
  if (table == "folders") {
    sql = "SELECT workspace_id, uuid FROM folders WHERE id = ?1";
  } else if (table == "requests") {
    sql = "SELECT workspace_id, uuid FROM requests WHERE id = ?1";
  } else if (table == "environments") {
    sql = "SELECT workspace_id, uuid FROM environments WHERE id = ?1";
  } else {
    return fail(fmt::format("resolve_entity_sync_target: invalid table {}", table));
  }
  struct Item {
    std::int64_t workspace_id;
    std::optional<std::string> uuid;
  };
  auto item = conn.query_row<Item>(sql, {id}, [](const Row& r) -> Result<Item> {
    auto ws = r.get<std::int64_t>(0);
    TRY(ws);
    auto uuid = r.get<std::optional<std::string>>(1);
    TRY(uuid);
    return Item{*ws, std::move(*uuid)};
  });
  // A missing item row fails here, before the workspace row is looked up.
  TRY(item);
  auto target = lookup_sync_target(conn, item->workspace_id);
  TRY(target);
  return EntitySyncTarget{item->workspace_id, std::move(target->workspace_uuid), target->synced, std::move(item->uuid)};
}

Result<std::int64_t> workspace_of(Connection& conn, std::string_view table, std::int64_t id) {
  std::string_view sql;
  if (table == "folders") {
    sql = "SELECT workspace_id FROM folders WHERE id = ?1";
  } else if (table == "requests") {
    sql = "SELECT workspace_id FROM requests WHERE id = ?1";
  } else if (table == "environments") {
    sql = "SELECT workspace_id FROM environments WHERE id = ?1";
  } else {
    return fail(fmt::format("resolve_entity_sync_target: invalid table {}", table));
  }
  return conn.query_row<std::int64_t>(sql, {id}, [](const Row& r) { return r.get<std::int64_t>(0); });
}

std::string missing_uuid_text(std::string_view table, std::int64_t id) {
  // Any table name other than "folders" or "requests" gives "environment". For example,
  // ("requests", 7) gives "request 7 in synced workspace has no uuid".
  const std::string_view kind = table == "folders" ? "folder" : table == "requests" ? "request" : "environment";
  return fmt::format("{} {} in synced workspace has no uuid", kind, id);
}

}  // namespace korvelan::db
