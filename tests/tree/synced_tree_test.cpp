// The folder and request commands on the synced workspace of fixtures/sync/workspace.sql: every
// edit changes the rows through the document and queues exactly one update that npm yjs applies
// to the previous state to give the new one; request auth and secret folder values never reach
// the document; a folder delete removes its subtree from the document and the rows.
#include "sync/sync_support.hpp"

#include "commands/requests/requests.hpp"
#include "sync/doc_registry.hpp"

using sync_test::Json;
using sync_test::kWs;

namespace {

// The fixture adds the request commands to SyncedDb's dispatcher. It routes edits through edit(),
// which checks each command queues exactly one update and saves the before/update/after triple.
// The test hands these triples to check_with_yjs.
class SyncedTree : public sync_test::SyncedDb {
 protected:
  void SetUp() override {
    SyncedDb::SetUp();
    // The assertion stops SetUp if any registration reported a problem, so no test runs against a
    // partial command set.
    korvelan::commands::requests::register_request_commands(*dispatcher_);
    ASSERT_TRUE(dispatcher_->registration_problems().empty());
  }

  // Runs one edit that must queue exactly one update; keeps the triple for the yjs check.
  Json edit(const std::string& cmd, const Json& args) {
    // The snapshot comes before the command, so the triple holds the state that the queued update
    // applies to.
    const auto before = state();
    const auto queued = payloads().size();
    Json v = ok(cmd, args);
    const auto rows = payloads();
    EXPECT_EQ(rows.size(), queued + 1) << cmd;
    // One rebuild per edit is expected. The failing-edit test reads rebuilt_events once to clear
    // the count before it checks for 0.
    EXPECT_EQ(rebuilt_events(), 1) << cmd;
    // A triple is kept only when exactly one payload was queued, so the yjs check never gets a
    // misaligned update. An empty prior state is written as "" rather than as encoded empty bytes.
    if (rows.size() == queued + 1) triples_.push_back({before.empty() ? "" : b64(before), b64(rows.back()), b64(state())});
    return v;
  }
  // Joins the stored state and every queued payload into one byte string. A secret found in none
  // of them never left the rows.
  std::string raw_document() {
    const auto s = state();
    std::string raw(s.begin(), s.end());
    for (const auto& p : payloads()) raw.append(p.begin(), p.end());
    return raw;
  }
  std::vector<sync_test::Triple> triples_;
};

// Basic auth with a password, used to show that request auth is returned by commands but kept out
// of the document.
const Json kSecretAuth = Json::parse(R"({"type":"basic","username":"u","password":"saved-pass"})");

// The steps depend on their order. Later edits use the ids created earlier (id, fid) and fixture
// rows 10, 11, 20 and 21, and the folder delete near the end relies on the moves made before it.
TEST_F(SyncedTree, EveryCommandEditsTheDocumentAndQueuesOneUpdate) {
  auto saved = edit("save_request", {{"name", "Create"}, {"method", "POST"}, {"url", "{{base}}/users"},
                                     {"headers", {{"Content-Type", "application/json", "1"}, {"X-Off", "v", "0"}}},
                                     {"params", Json::array()}, {"body", "{}"}, {"folderId", 10}, {"auth", kSecretAuth},
                                     {"timeoutMs", 900}, {"workspaceId", 1}, {"protocol", "ws"}, {"subprotocols", {"chat"}}});
  // The folder's workspace wins; the read-back is the rebuilt row.
  EXPECT_EQ(saved["workspace_id"], 2);
  EXPECT_EQ(saved["folder_id"], 10);
  EXPECT_EQ(saved["position"], 2);  // after request 20 (0) and folder 11 (1)
  EXPECT_EQ(saved["headers"], Json::parse(R"([["Content-Type","application/json","1"],["X-Off","v","0"]])"));
  EXPECT_EQ(saved["auth"], kSecretAuth);
  EXPECT_EQ(saved["timeout_ms"], 900);
  EXPECT_EQ(saved["protocol"], "ws");
  EXPECT_EQ(saved["subprotocols"], Json::array({"chat"}));
  EXPECT_EQ(saved["body_type"], "json");
  const auto id = saved["id"].get<std::int64_t>();

  // Body, timeout, protocol and name are left out. The query below shows the first three reset
  // while the name is kept.
  edit("update_request", {{"id", id}, {"method", "PUT"}, {"url", "u"}, {"headers", {{"A", "1", "1"}}},
                          {"params", {{"q", "2", "0"}}}, {"auth", kSecretAuth}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests WHERE id = " + std::to_string(id) +
                  " AND method = 'PUT' AND (body IS NULL OR body = '') AND timeout_ms IS NULL AND protocol = 'http' AND name = 'Create'"),
            1);
  // A param sent with flag "0" is stored with enabled = 0.
  EXPECT_EQ(count("SELECT COUNT(*) FROM request_params WHERE request_id = " + std::to_string(id) + " AND enabled = 0"), 1);
  edit("rename_request", {{"id", id}, {"name", "Renamed"}});
  // The copy of request 20 gets the "(2)" suffix and keeps the source's auth and headers.
  auto dup = edit("duplicate_request", {{"id", 20}});
  EXPECT_EQ(dup["name"], "List (2)");
  EXPECT_EQ(dup["auth"], Json::parse(R"({"type":"bearer","token":"request-secret"})"));
  EXPECT_EQ(dup["headers"], Json::parse(R"([["Accept","application/json","1"],["X-Off","v","0"]])"));
  // The moved request takes position 0 in folder 11.
  edit("move_request", {{"id", 21}, {"folderId", 11}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests WHERE id = 21 AND folder_id = 11 AND position = 0"), 1);
  // Positions follow the order of ids: the new request takes 0 and request 20 takes 1.
  edit("reorder_requests", {{"folderId", 10}, {"ids", {id, 20}}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests WHERE (id = 20 AND position = 1) OR (id = " + std::to_string(id) +
                  " AND position = 0)"),
            2);
  // As with save_request, the workspace comes from parent folder 10, not from workspaceId 1.
  auto created = edit("create_folder", {{"name", "Users"}, {"parentFolderId", 10}, {"workspaceId", 1}});
  EXPECT_EQ(created["slug"], "users-2");
  EXPECT_EQ(created["workspace_id"], 2);
  EXPECT_EQ(created["parent_folder_id"], 10);
  const auto fid = created["id"].get<std::int64_t>();
  edit("rename_folder", {{"id", fid}, {"name", "Team"}});
  edit("move_folder", {{"id", 11}, {"parentFolderId", fid}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE id = 11 AND parent_folder_id = " + std::to_string(fid)), 1);
  // fid moves to the root at position 0 and folder 10 follows at 1.
  edit("reorder_folders", {{"parentFolderId", nullptr}, {"ids", {fid, 10}}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE id = " + std::to_string(fid) +
                  " AND parent_folder_id IS NULL AND position = 0"),
            1);
  // Mixed level: the item of another type is left out of the numbering.
  edit("reorder_level", {{"parentFolderId", 10},
                         {"items", {{{"itemType", "request"}, {"id", 20}}, {{"itemType", "other"}, {"id", 5}},
                                    {{"itemType", "folder"}, {"id", fid}}}}});
  // The items are numbered in list order with the "other" item skipped. Request 20 takes 0 and
  // folder fid takes 1, which also moves fid back under folder 10.
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests WHERE id = 20 AND folder_id = 10 AND position = 0"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE id = " + std::to_string(fid) +
                  " AND parent_folder_id = 10 AND position = 1"),
            1);
  // The var with an empty key is dropped, which is why only two vars remain for folder 10.
  edit("save_folder_detail", {{"id", 10}, {"doc", "# Users"}, {"preScript", "a();"}, {"postScript", ""},
                              {"vars", {{{"key", "token"}, {"value", "new-folder-secret"}, {"is_secret", true}},
                                        {{"key", ""}, {"value", "dropped"}},
                                        {{"key", "plain"}, {"value", "p"}}}}});
  // The kept key kept its uuid; the secret value lives in the row only.
  EXPECT_EQ(count("SELECT COUNT(*) FROM folder_vars WHERE uuid = 'fv000000-0000-4000-8000-000000000002' AND "
                  "value = 'new-folder-secret' AND is_secret = 1 AND position = 0"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folder_vars WHERE folder_id = 10"), 2);
  // The detail read returns the secret value from the row.
  EXPECT_EQ(ok("get_folder_detail", {{"id", 10}}),
            Json::parse(R"({"doc":"# Users","pre_script":"a();","post_script":"","vars":[)"
                        R"({"key":"token","value":"new-folder-secret","is_secret":true,"is_locked":false},)"
                        R"({"key":"plain","value":"p","is_secret":false,"is_locked":false}]})"));

  // Folder 10 now holds fid, which holds 11, so the copy has three folders.
  auto copy = edit("duplicate_folder", {{"id", 10}});
  ASSERT_EQ(copy["folders"].size(), 3u);  // 10, the new folder and 11 below it
  int roots = 0;
  for (const auto& f : copy["folders"]) {
    if (f["name"] != "Users (2)") continue;
    ++roots;
    EXPECT_EQ(f["position"], 1);  // the source's own position
    EXPECT_EQ(f["parent_folder_id"], nullptr);
  }
  EXPECT_EQ(roots, 1);
  EXPECT_EQ(copy["requests"].size(), 4u);
  for (const auto& r : copy["requests"]) EXPECT_EQ(r["headers"], Json::array());
  // The copied var keeps the secret value and is not locked.
  EXPECT_EQ(count("SELECT COUNT(*) FROM folder_vars v JOIN folders f ON f.id = v.folder_id WHERE f.name = 'Users (2)' "
                  "AND v.key = 'token' AND v.value = 'new-folder-secret' AND v.is_locked = 0"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests WHERE name = 'Socket' AND protocol = 'ws' AND subprotocols = '[\"chat\"]'"), 2);
  // Two requests named List exist after the copy, each with its own slug.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT slug) FROM requests WHERE name = 'List'"), 2);

  edit("delete_request", {{"id", id}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests WHERE id = " + std::to_string(id)), 0);
  const auto before_delete = count("SELECT COUNT(*) FROM requests WHERE workspace_id = 2");
  // Folder 10's subtree is 10, then fid, then 11 below fid. All three go, with their vars and
  // requests.
  edit("delete_folder", {{"id", 10}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE id IN (10, 11) OR id = " + std::to_string(fid)), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folder_vars WHERE folder_id = 10"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests WHERE workspace_id = 2"), before_delete - 3);  // 20, its copy, 21
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE name = 'Users (2)'"), 1);  // the copy stays
  // A request outside the deleted subtree is left alone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests WHERE uuid = 'r-other'"), 1);

  // Secrets never entered the document or the queue; the rows kept them.
  const std::string raw = raw_document();
  // The list includes secrets from the fixture rows as well as the ones saved in this test.
  for (const char* secret : {"request-secret", "saved-pass", "folder-secret", "new-folder-secret"})
    EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
  check_with_yjs(triples_);
}

// Rows inserted straight into the database are unknown to the document. Each command touching them
// must fail with no change to the state, the queue or the rebuild count.
TEST_F(SyncedTree, FailingEditsChangeNothingAndNameTheirStep) {
  // This one edit makes sure a stored document exists. It is also the single payload counted
  // below.
  ok("rename_folder", {{"id", 10}, {"name", "Warm"}});  // the document is open and stored
  // Reading the count here clears it, so the check below sees only the failing edits.
  rebuilt_events();
  const auto before = state();
  // Folders 40 and request 41 carry uuids the document lacks. Folder 42 has no uuid at all.
  exec("INSERT INTO folders (id, name, workspace_id, uuid, position) VALUES (40, 'Stray', 2, 'f-stray', 5);"
       "INSERT INTO requests (id, name, method, url, workspace_id, uuid) VALUES (41, 'Stray', 'GET', 'x', 2, 'r-stray');"
       "INSERT INTO folders (id, name, workspace_id, position) VALUES (42, 'NoUuid', 2, 6);");
  EXPECT_EQ(err("rename_request", {{"id", 41}, {"name", "x"}}), "rename_request synced: request r-stray not found in synced doc");
  EXPECT_EQ(err("delete_request", {{"id", 41}}), "delete_request synced: request r-stray not found in synced doc");
  EXPECT_EQ(err("move_request", {{"id", 41}, {"folderId", nullptr}}), "move_request synced: request r-stray not found in synced doc");
  EXPECT_EQ(err("delete_folder", {{"id", 40}}), "delete_folder synced: folder f-stray not found in synced doc");
  EXPECT_EQ(err("save_folder_detail", {{"id", 40}, {"doc", ""}, {"preScript", ""}, {"postScript", ""}, {"vars", Json::array()}}),
            "save_folder_detail synced: folder f-stray not found in synced doc");
  // A missing uuid fails before any document lookup, so the message has no command prefix.
  EXPECT_EQ(err("rename_folder", {{"id", 42}, {"name", "x"}}), "folder 42 in synced workspace has no uuid");
  EXPECT_EQ(err("duplicate_folder", {{"id", 42}}), "folder 42 in synced workspace has no uuid");
  EXPECT_EQ(err("reorder_folders", {{"parentFolderId", nullptr}, {"ids", {10, 42}}}), "folder 42 in synced workspace has no uuid");
  // An unknown id fails at the database read.
  EXPECT_EQ(err("update_request", {{"id", 999}, {"method", "GET"}, {"url", ""}, {"headers", Json::array()}, {"params", Json::array()}}),
            "Query returned no rows");
  EXPECT_EQ(state(), before);
  EXPECT_EQ(payloads().size(), 1u);
  EXPECT_EQ(rebuilt_events(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests WHERE id = 41"), 1);
  // A stray entry is skipped by a reorder; the others are written.
  ok("reorder_folders", {{"parentFolderId", nullptr}, {"ids", {40, 10}}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE id = 10 AND position = 1"), 1);
  // Without the workspace's data key a request auth is refused, never written in the clear.
  korvelan::keychain::keychain_clear(sync_test::process_keychain());
  korvelan::sync::doc_registry_remove(*state_->doc_registry, kWs);
  EXPECT_EQ(err("save_request", {{"name", "n"}, {"method", "GET"}, {"url", ""}, {"headers", Json::array()},
                                 {"params", Json::array()}, {"folderId", 10}, {"auth", kSecretAuth}}),
            std::string("save_request synced: no data_key for ws ") + kWs);
  EXPECT_EQ(raw_document().find("saved-pass"), std::string::npos);
}

}  // namespace
