// The folder and request commands through the headless driver on a local workspace: exact
// replies with their key order, error texts, the channel's argument errors, and a saved request
// read back as it was sent.
#include <gtest/gtest.h>

#include <string>

#include "support/driver.hpp"

namespace {

// run_batch sends newline-separated JSON commands to the driver and returns one reply line per
// command. err_log holds the driver's log text.
class TreeDriver : public korvelan::test_support::DriverBatchTest {
 protected:
  TreeDriver() : DriverBatchTest("korvelan-tree-driver-") {}
};

TEST_F(TreeDriver, RequestCommandsAnswerExactlyAndReadBackWhatWasSent) {
  // Commands 10 to 15 are the failures: unknown ids, a header with two fields, an unknown
  // workspace, an unknown folder and a missing name.
  const std::string out = run_batch(
      R"({"id":1,"cmd":"create_folder","args":{"name":"Users"}})" "\n"
      R"({"id":2,"cmd":"save_request","args":{"name":"Login","method":"POST","url":"https://api.test/login","headers":[["Content-Type","application/json","1"],["X-Off","v","0"],["X-Empty","e",""]],"params":[["a","b","false"]],"body":"{\"u\":1}","folderId":1,"preScript":"pre();","postScript":null,"auth":{"type":"bearer","token":"t0k"},"bodyType":"json","sslVerify":false,"timeoutMs":1500,"workspaceId":7,"protocol":"http","subprotocols":[]}})" "\n"
      R"({"id":3,"cmd":"save_request","args":{"name":"Login","method":"GET","url":"wss://ws.test","headers":[],"params":[],"protocol":"ws","subprotocols":["chat","v2"]}})" "\n"
      R"({"id":4,"cmd":"list_requests","args":{}})" "\n"
      R"({"id":5,"cmd":"update_request","args":{"id":2,"method":"PATCH","url":"u","headers":[["A","1","1"]],"params":[]}})" "\n"
      R"({"id":6,"cmd":"rename_request","args":{"id":2,"name":""}})" "\n"
      R"({"id":7,"cmd":"duplicate_request","args":{"id":1}})" "\n"
      R"({"id":8,"cmd":"duplicate_request","args":{"id":1}})" "\n"
      R"({"id":9,"cmd":"list_requests","args":{"workspaceId":1}})" "\n"
      R"({"id":10,"cmd":"update_request","args":{"id":99,"method":"GET","url":"","headers":[],"params":[]}})" "\n"
      R"({"id":11,"cmd":"delete_request","args":{"id":99}})" "\n"
      R"({"id":12,"cmd":"save_request","args":{"name":"n","method":"GET","url":"","headers":[["a","b"]],"params":[]}})" "\n"
      R"({"id":13,"cmd":"save_request","args":{"name":"n","method":"GET","url":"","headers":[],"params":[],"workspaceId":5}})" "\n"
      R"({"id":14,"cmd":"save_request","args":{"name":"n","method":"GET","url":"","headers":[],"params":[],"folderId":42}})" "\n"
      R"({"id":15,"cmd":"save_request","args":{"method":"GET","url":"","headers":[],"params":[]}})" "\n"
      R"({"id":16,"cmd":"delete_request","args":{"id":4}})" "\n"
      R"({"id":17,"cmd":"list_requests","args":{"workspaceId":2}})" "\n");
  // The reply differs from the request in three ways. The empty header flag and the param flag
  // "false" both read back as "1". The workspace comes from folder 1 (1), not from workspaceId 7.
  // The keys must appear in exactly this order.
  const std::string login =
      R"({"id":1,"slug":"login","name":"Login","method":"POST","url":"https://api.test/login","headers":[["Content-Type","application/json","1"],["X-Off","v","0"],["X-Empty","e","1"]],"params":[["a","b","1"]],"body":"{\"u\":1}","folder_id":1,"position":0,"pre_script":"pre();","post_script":null,"auth":{"type":"bearer","token":"t0k"},"body_type":"json","ssl_verify":false,"timeout_ms":1500,"workspace_id":1,"auth_locked":false,"protocol":"http","subprotocols":[]})";
  // This request has no folder and sits at root position 1, after folder Users at 0. Its slug is
  // login-2 because login is taken. Body type and ssl_verify take their defaults.
  const std::string socket =
      R"({"id":2,"slug":"login-2","name":"Login","method":"GET","url":"wss://ws.test","headers":[],"params":[],"body":null,"folder_id":null,"position":1,"pre_script":null,"post_script":null,"auth":null,"body_type":"json","ssl_verify":true,"timeout_ms":null,"workspace_id":1,"auth_locked":false,"protocol":"ws","subprotocols":["chat","v2"]})";
  // update_request resets protocol and subprotocols and keeps the slug and position. The empty
  // name comes from the rename in command 6.
  const std::string updated =
      R"({"id":2,"slug":"login-2","name":"","method":"PATCH","url":"u","headers":[["A","1","1"]],"params":[],"body":null,"folder_id":null,"position":1,"pre_script":null,"post_script":null,"auth":null,"body_type":"json","ssl_verify":true,"timeout_ms":null,"workspace_id":1,"auth_locked":false,"protocol":"http","subprotocols":[]})";
  // Builds a duplicate's reply by editing the login text. The lengths 6, 14, 14 and 12 match the
  // searched strings. The search for "id":1 finds the leading id, because "folder_id":1 has '_'
  // before id, not a quote.
  auto copy = [&](int id, const std::string& name, const std::string& slug, int pos) {
    std::string s = login;
    s.replace(s.find(R"("id":1)"), 6, "\"id\":" + std::to_string(id));
    s.replace(s.find(R"("slug":"login")"), 14, "\"slug\":\"" + slug + "\"");
    s.replace(s.find(R"("name":"Login")"), 14, "\"name\":\"" + name + "\"");
    s.replace(s.find(R"("position":0)"), 12, "\"position\":" + std::to_string(pos));
    return s;
  };
  // The first copy is slugged login-2-2 because login-2 belongs to request 2. The second is Login
  // (3) with slug login-3. Both land in folder 1 at positions 1 and 2.
  EXPECT_EQ(out,
            R"({"id":1,"ok":true,"value":{"id":1,"slug":"users","name":"Users","parent_folder_id":null,"position":0,"pre_script":"","post_script":"","workspace_id":1}})" "\n"
            R"({"id":2,"ok":true,"value":)" + login + "}\n" +
            R"({"id":3,"ok":true,"value":)" + socket + "}\n" +
            R"({"id":4,"ok":true,"value":[)" + login + "," + socket + "]}\n" +
            R"({"id":5,"ok":true,"value":null})" "\n"
            R"({"id":6,"ok":true,"value":null})" "\n"
            R"({"id":7,"ok":true,"value":)" + copy(3, "Login (2)", "login-2-2", 1) + "}\n" +
            R"({"id":8,"ok":true,"value":)" + copy(4, "Login (3)", "login-3", 2) + "}\n" +
            R"({"id":9,"ok":true,"value":[)" + login + "," + updated + "," + copy(3, "Login (2)", "login-2-2", 1) + "," +
                copy(4, "Login (3)", "login-3", 2) + "]}\n" +
            R"({"id":10,"ok":false,"error":"Query returned no rows"})" "\n"
            R"({"id":11,"ok":false,"error":"Query returned no rows"})" "\n"
            R"({"id":12,"ok":false,"error":"invalid args `headers` for command `save_request`: invalid length 2, expected a tuple of size 3"})" "\n"
            R"({"id":13,"ok":false,"error":"Query returned no rows"})" "\n"
            R"({"id":14,"ok":false,"error":"Query returned no rows"})" "\n"
            R"({"id":15,"ok":false,"error":"invalid args `name` for command `save_request`: command save_request missing required key name"})" "\n"
            R"({"id":16,"ok":true,"value":null})" "\n"
            R"({"id":17,"ok":true,"value":[]})" "\n");
  // Each expected log line is matched as a substring anywhere in the log.
  const std::string l = err_log();
  for (const char* line : {"[korvelan_lib::commands::requests::crud] request created id=1 method=POST folder_id=Some(1)",
                           "request created id=2 method=GET folder_id=None", "request updated id=2 method=PATCH",
                           "request renamed id=2",
                           "[korvelan_lib::commands::requests::duplicate] request duplicated source_id=1 folder_id=Some(1)",
                           "request deleted id=4"})
    EXPECT_NE(l.find(line), std::string::npos) << line << "\n" << l;
}

TEST_F(TreeDriver, FolderCommandsAnswerExactly) {
  // One batch runs before the direct SQL, which adds workspace 3 and folder 30 in it.
  run_batch(R"({"id":1,"cmd":"list_folders","args":{}})" "\n");
  sql("INSERT INTO workspaces (id, name, position) VALUES (3, 'Three', 1);"
       "INSERT INTO folders (id, name, workspace_id, position, uuid, slug) VALUES (30, 'There', 3, 0, 'f30', 'there');");
  const std::string out = run_batch(
      R"({"id":1,"cmd":"create_folder","args":{"name":"API","parentFolderId":null,"workspaceId":null}})" "\n"
      R"({"id":2,"cmd":"create_folder","args":{"name":"Sub","parentFolderId":30,"workspaceId":1}})" "\n"
      R"({"id":3,"cmd":"create_folder","args":{"name":"","parentFolderId":31}})" "\n"
      R"({"id":4,"cmd":"save_folder_detail","args":{"id":31,"doc":"# API","preScript":"p();","postScript":"","vars":[{"key":"a","value":"1"},{"key":"","value":"x"},{"key":"s","value":"2","is_secret":true},["t","3"]]}})" "\n"
      R"({"id":5,"cmd":"get_folder_detail","args":{"id":31}})" "\n"
      R"({"id":6,"cmd":"list_folder_vars","args":{"folderId":31}})" "\n"
      R"({"id":7,"cmd":"list_folder_vars","args":{"folderId":999}})" "\n"
      R"({"id":8,"cmd":"get_folder_detail","args":{"id":999}})" "\n"
      R"({"id":9,"cmd":"save_folder_detail","args":{"id":31,"doc":"","preScript":"","postScript":"","vars":[{"key":"a"}]}})" "\n"
      R"({"id":10,"cmd":"rename_folder","args":{"id":31,"name":"Renamed"}})" "\n"
      R"({"id":11,"cmd":"list_folders","args":{"workspaceId":1}})" "\n"
      R"({"id":12,"cmd":"list_folders","args":{}})" "\n"
      R"({"id":13,"cmd":"rename_folder","args":{"id":999,"name":"x"}})" "\n"
      R"({"id":14,"cmd":"create_folder","args":{"name":"Lost","parentFolderId":999}})" "\n"
      R"({"id":15,"cmd":"duplicate_folder","args":{"id":31}})" "\n"
      R"({"id":16,"cmd":"delete_folder","args":{"id":31}})" "\n"
      R"({"id":17,"cmd":"list_folders","args":{"workspaceId":1}})" "\n"
      R"({"id":18,"cmd":"save_folder_detail","args":{"id":999,"doc":"","preScript":"","postScript":"","vars":[]}})" "\n");
  // slug and parent are inserted as raw JSON, so callers pass slugs with their quotes and parents
  // as numbers or null.
  auto folder = [](int id, const std::string& slug, const std::string& name, const std::string& parent, int pos,
                   const std::string& pre, int ws) {
    return "{\"id\":" + std::to_string(id) + ",\"slug\":" + slug + ",\"name\":\"" + name + "\",\"parent_folder_id\":" +
           parent + ",\"position\":" + std::to_string(pos) + ",\"pre_script\":\"" + pre +
           "\",\"post_script\":\"\",\"workspace_id\":" + std::to_string(ws) + "}";
  };
  // Vars come back in their saved order with the empty-key entry dropped. The array-form ["t","3"]
  // is read like the object form. The secret value is returned as stored.
  const std::string vars =
      R"([{"key":"a","value":"1","is_secret":false,"is_locked":false},{"key":"s","value":"2","is_secret":true,"is_locked":false},{"key":"t","value":"3","is_secret":false,"is_locked":false}])";
  // Command 2 takes workspace 3 from parent 30, and command 3's empty name gets the slug item.
  // After command 16 deletes 31 with its child 33, command 17 lists 35 at position 0 before 34 at
  // position 1.
  EXPECT_EQ(out,
            R"({"id":1,"ok":true,"value":)" + folder(31, "\"api\"", "API", "null", 0, "", 1) + "}\n" +
            R"({"id":2,"ok":true,"value":)" + folder(32, "\"sub\"", "Sub", "30", 0, "", 3) + "}\n" +
            R"({"id":3,"ok":true,"value":)" + folder(33, "\"item\"", "", "31", 0, "", 1) + "}\n" +
            R"({"id":4,"ok":true,"value":null})" "\n" +
            R"({"id":5,"ok":true,"value":{"doc":"# API","pre_script":"p();","post_script":"","vars":)" + vars + "}}\n" +
            R"({"id":6,"ok":true,"value":)" + vars + "}\n" +
            R"({"id":7,"ok":true,"value":[]})" "\n"
            R"({"id":8,"ok":false,"error":"Query returned no rows"})" "\n"
            R"({"id":9,"ok":false,"error":"invalid args `vars` for command `save_folder_detail`: missing field `value`"})" "\n"
            R"({"id":10,"ok":true,"value":null})" "\n" +
            R"({"id":11,"ok":true,"value":[)" + folder(31, "\"api\"", "Renamed", "null", 0, "p();", 1) + "," +
                folder(33, "\"item\"", "", "31", 0, "", 1) + "]}\n" +
            R"({"id":12,"ok":true,"value":[)" + folder(30, "\"there\"", "There", "null", 0, "", 3) + "," +
                folder(31, "\"api\"", "Renamed", "null", 0, "p();", 1) + "," + folder(32, "\"sub\"", "Sub", "30", 0, "", 3) +
                "," + folder(33, "\"item\"", "", "31", 0, "", 1) + "]}\n" +
            R"({"id":13,"ok":false,"error":"Query returned no rows"})" "\n"
            R"({"id":14,"ok":false,"error":"Query returned no rows"})" "\n" +
            R"({"id":15,"ok":true,"value":{"folders":[)" + folder(34, "\"renamed-2\"", "Renamed (2)", "null", 1, "", 1) +
                "," + folder(35, "\"item-2\"", "", "34", 0, "", 1) + R"(],"requests":[]}})" "\n" +
            R"({"id":16,"ok":true,"value":null})" "\n" +
            R"({"id":17,"ok":true,"value":[)" + folder(35, "\"item-2\"", "", "34", 0, "", 1) + "," +
                folder(34, "\"renamed-2\"", "Renamed (2)", "null", 1, "p();", 1) + "]}\n" +
            R"({"id":18,"ok":false,"error":"Query returned no rows"})" "\n");
  // vars_count=3 confirms that the empty-key var was never counted.
  const std::string l = err_log();
  for (const char* line : {"[korvelan_lib::commands::folders::crud] folder created id=31 parent_id=None workspace_id=1",
                           "folder detail saved id=31 vars_count=3", "folder renamed id=31",
                           "[korvelan_lib::commands::folders::duplicate] folder duplicated source_id=31 new_root_id=Some(34)",
                           "folder delete started id=31", "folder delete completed id=31"})
    EXPECT_NE(l.find(line), std::string::npos) << line << "\n" << l;
}

}  // namespace
