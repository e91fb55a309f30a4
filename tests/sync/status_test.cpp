// The sync status commands through the dispatcher.
#include "storage/support.hpp"

#include "commands/sync/sync_status.hpp"
#include "sync/with_synced_doc.hpp"

using storage_test::Json;

namespace {

// Workspace 1 becomes ws-1 at position 5. Rows 2 to 4 share an org, ws-3 has two queued updates,
// ws-2 and ws-1 have one each, and sync errors are set for ws-3 (empty text) and ws-1.
class SyncStatus : public storage_test::StorageDb {
 protected:
  void SetUp() override {
    StorageDb::SetUp();
    korvelan::commands::sync::register_sync_commands(*dispatcher_);
    exec("UPDATE workspaces SET uuid = 'ws-1', position = 5 WHERE id = 1;"
         "INSERT INTO workspaces (id, name, position, uuid, org_uuid, last_synced_seq) VALUES "
         "(2, 'A', 1, 'ws-2', 'org', 7), (3, 'B', 1, 'ws-3', 'org', 0), (4, 'C', 2, 'ws-4', 'org', 3);"
         "INSERT INTO pending_updates (workspace_uuid, payload) VALUES ('ws-2', x'00'), ('ws-3', x'00'), ('ws-3', x'01'),"
         "('ws-1', x'02');");
    // g is a lock guard; the double dereference reaches the map of errors by workspace uuid.
    auto g = state_->sync_errors->lock();
    (**g)["ws-3"] = "";
    (**g)["ws-1"] = "boom";
  }
};

TEST_F(SyncStatus, StatesInOrderWithTheirExactJson) {
  // Rows come in position order, with ws-1 last at 5. Any error entry, even an empty one, gives
  // synced-error; otherwise queued updates give synced-pending. A workspace without an org is
  // local-only and still reports its error, and last_error is null when there is no entry.
  EXPECT_EQ(ok("list_workspace_sync_states").dump(),
            R"([{"workspace_uuid":"ws-2","state":"synced-pending","last_synced_seq":7,"pending_count":1,"last_error":null},)"
            R"({"workspace_uuid":"ws-3","state":"synced-error","last_synced_seq":0,"pending_count":2,"last_error":""},)"
            R"({"workspace_uuid":"ws-4","state":"synced-ok","last_synced_seq":3,"pending_count":0,"last_error":null},)"
            R"({"workspace_uuid":"ws-1","state":"local-only","last_synced_seq":0,"pending_count":1,"last_error":"boom"}])");
  EXPECT_EQ(ok("get_workspace_sync_status", {{"workspaceUuid", "ws-4"}})["state"], "synced-ok");
  // The uuid lookup is case-sensitive, so WS-4 is not found.
  EXPECT_EQ(err("get_workspace_sync_status", {{"workspaceUuid", "WS-4"}}), "not_found");
  state_->db->poison();
  EXPECT_EQ(err("list_workspace_sync_states"), "db lock: poisoned lock: another task failed inside");
}

TEST_F(SyncStatus, MakeWorkspaceLocalIsAtomic) {
  // Afterwards ws-3 is local-only with an empty queue, while its error entry stays.
  ok("make_workspace_local", {{"workspaceUuid", "ws-3"}});
  EXPECT_EQ(ok("get_workspace_sync_status", {{"workspaceUuid", "ws-3"}}).dump(),
            R"({"workspace_uuid":"ws-3","state":"local-only","last_synced_seq":0,"pending_count":0,"last_error":""})");
  // A failure in the middle (the UPDATE refused) leaves the workspace synced with its queue.
  exec("CREATE TRIGGER refuse BEFORE UPDATE OF org_uuid ON workspaces BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // The trigger aborts the org_uuid update, and the command returns the trigger's message.
  EXPECT_EQ(err("make_workspace_local", {{"workspaceUuid", "ws-2"}}), "refused");
  // ws-2 keeps its org, its seq and its queued row, so the queue removal was not kept without the
  // update.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces WHERE uuid = 'ws-2' AND org_uuid = 'org' AND last_synced_seq = 7"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_updates WHERE workspace_uuid = 'ws-2'"), 1);
  // An unknown uuid succeeds and changes nothing.
  ok("make_workspace_local", {{"workspaceUuid", "no-such"}});
}

TEST_F(SyncStatus, CountsFocusWakeAndInvitations) {
  exec("INSERT INTO environments (id, name, workspace_id) VALUES (9, 'E', 2);"
       "INSERT INTO env_vars (env_id, key) VALUES (9, 'a'), (9, 'b');"
       "INSERT INTO folders (name, workspace_id) VALUES ('F', 2);"
       "INSERT INTO folder_vars (folder_id, key) VALUES (1, 'not counted');"
       "INSERT INTO requests (name, method, url, workspace_id) VALUES ('r', 'GET', 'u', 2), ('s', 'GET', 'u', 2);");
  // vars counts environment variables only; the folder variable is left out.
  EXPECT_EQ(ok("get_workspace_counts", {{"workspaceId", 2}}).dump(), R"({"requests":2,"folders":1,"environments":1,"vars":2})");
  // A workspace with no rows, or one that does not exist, gives zeros instead of an error.
  EXPECT_EQ(ok("get_workspace_counts", {{"workspaceId", 99}}).dump(), R"({"requests":0,"folders":0,"environments":0,"vars":0})");
  auto& wake = korvelan::sync::sync_wake_signal();
  // Draining any wake left from earlier means the checks below see only this test's signals.
  wake.take();
  ok("set_app_focused", {{"focused", false}});
  EXPECT_FALSE(state_->app_focused->load());
  // Unfocusing records the flag but does not wake the engine; focusing again does.
  EXPECT_FALSE(wake.take());
  ok("set_app_focused", {{"focused", true}});
  EXPECT_TRUE(wake.take());
  ok("trigger_sync_now");
  // Two triggers before a take leave one pending wake, so the first take returns true and the
  // second false.
  ok("trigger_sync_now");
  EXPECT_TRUE(wake.take());
  EXPECT_FALSE(wake.take());
  // The largest 32-bit count comes back unchanged in the JSON.
  state_->invitations_count->store(4294967295u);
  EXPECT_EQ(ok("list_my_invitations_count"), Json(4294967295u));
}

}  // namespace
