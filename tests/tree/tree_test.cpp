// The tree rules of the folder and request commands on a real database file of a local
// workspace: refused moves change nothing, a folder delete takes exactly its subtree, a folder
// copy keeps order with fresh identities, reorders give the positions of their lists, and the
// request reader's lenient columns.
#include "storage/support.hpp"

#include "commands/requests/requests.hpp"

using storage_test::Json;

namespace {

// Storage fixture with the request commands registered. It adds workspace 2 so that moves across
// workspaces can be tried.
class Tree : public storage_test::StorageDb {
 protected:
  void SetUp() override {
    StorageDb::SetUp();
    korvelan::commands::requests::register_request_commands(*dispatcher_);
    // Checks that registration reported no problems before any command is called.
    ASSERT_TRUE(dispatcher_->registration_problems().empty());
    exec("INSERT INTO workspaces (id, name, position, uuid) VALUES (2, 'Other', 1, 'ws-other');");
  }
  // Creates a folder and returns its id. A null parent puts it at the root, and the workspace
  // defaults to 1.
  std::int64_t folder(const std::string& name, Json parent = nullptr, std::int64_t ws = 1) {
    return ok("create_folder", {{"name", name}, {"parentFolderId", parent}, {"workspaceId", ws}})["id"].get<std::int64_t>();
  }
  // Saves a GET request with one param row and returns its id. The URL is derived from the name.
  // Each header is [key, value, enabled flag].
  std::int64_t request(const std::string& name, Json folder_id = nullptr, Json headers = Json::array()) {
    return ok("save_request", {{"name", name}, {"method", "GET"}, {"url", "http://x/" + name}, {"headers", headers},
                               {"params", Json::array({{"p", "1", "1"}})}, {"folderId", folder_id}})["id"]
        .get<std::int64_t>();
  }
  // Dumps a query as text: one line per row, columns joined by "|". Each column is read as text
  // first and as an integer if that fails; NULL is printed when neither gives a value. For
  // example, id 3 at the root with position 0 gives "3|NULL|0".
  std::string text(const std::string& sql) {
    auto g = state_->db->lock();
    auto v = (*g)->query_map<std::string>(sql, {}, [](const korvelan::db::Row& r) {
      std::string line;
      for (int i = 0; i < r.column_count(); ++i) {
        auto t = r.get<std::optional<std::string>>(i);
        auto n = r.get<std::optional<std::int64_t>>(i);
        line += (i ? "|" : "") + (t && *t ? **t : n && *n ? std::to_string(**n) : std::string("NULL"));
      }
      return korvelan::Result<std::string>(line);
    });
    // A failed query still returns an empty string, so the caller's comparison fails as well.
    EXPECT_TRUE(v.has_value()) << sql;
    std::string out;
    for (auto& l : v.value_or(std::vector<std::string>{})) out += l + "\n";
    return out;
  }
};

TEST_F(Tree, MovesIntoTheFolderItselfABelowFolderOrAnotherWorkspaceAreRefused) {
  // a contains b, which contains c, so a cannot go under a, b or c. other lives in workspace 2.
  const auto a = folder("A"), b = folder("B", a), c = folder("C", b), other = folder("X", nullptr, 2);
  const auto r = request("R", a);
  // Snapshot of every parent and position, compared with the table after all the refused calls.
  const std::string before = text("SELECT id, parent_folder_id, position FROM folders ORDER BY id") +
                             text("SELECT id, folder_id, position FROM requests ORDER BY id");
  const std::string refused = "cannot move folder " + std::to_string(a) + " into itself or one of its subfolders";
  EXPECT_EQ(err("move_folder", {{"id", a}, {"parentFolderId", a}}), refused);
  EXPECT_EQ(err("move_folder", {{"id", a}, {"parentFolderId", c}}), refused);
  // Listing a under c in a reorder is the same cycle as a direct move and gets the same error.
  EXPECT_EQ(err("reorder_folders", {{"parentFolderId", c}, {"ids", {a, b}}}), refused);
  // Reordering into b with a among the items would put a below its own child.
  EXPECT_EQ(err("reorder_level", {{"parentFolderId", b}, {"items", {{{"itemType", "request"}, {"id", r}}, {{"itemType", "folder"}, {"id", a}}}}}),
            refused);
  const std::string elsewhere = "folder " + std::to_string(other) + " belongs to another workspace";
  EXPECT_EQ(err("move_request", {{"id", r}, {"folderId", other}}), elsewhere);
  EXPECT_EQ(err("move_folder", {{"id", c}, {"parentFolderId", other}}), elsewhere);
  // One foreign id in the list refuses the whole reorder.
  EXPECT_EQ(err("reorder_folders", {{"parentFolderId", nullptr}, {"ids", {a, other}}}),
            "folder " + std::to_string(other) + " belongs to another workspace");
  // Unknown folder and unknown request ids fail with the database's no-rows message.
  EXPECT_EQ(err("move_request", {{"id", r}, {"folderId", 999}}), "Query returned no rows");
  EXPECT_EQ(err("move_request", {{"id", 999}, {"folderId", nullptr}}), "Query returned no rows");
  EXPECT_EQ(text("SELECT id, parent_folder_id, position FROM folders ORDER BY id") +
                text("SELECT id, folder_id, position FROM requests ORDER BY id"),
            before);
  // A valid move: the request goes last among the requests of its new level.
  request("S", c);
  // c already holds S at position 0, so R goes last with position 1.
  ok("move_request", {{"id", r}, {"folderId", c}});
  EXPECT_EQ(text("SELECT folder_id, position FROM requests WHERE id = " + std::to_string(r)), std::to_string(c) + "|1\n");
  ok("move_folder", {{"id", c}, {"parentFolderId", nullptr}});
  EXPECT_EQ(text("SELECT parent_folder_id FROM folders WHERE id = " + std::to_string(c)), "NULL\n");
}

TEST_F(Tree, DeletingAFolderRemovesItsSubtreeAndNothingElse) {
  const auto top = folder("Top"), mid = folder("Mid", top), low = folder("Low", mid), sib = folder("Sibling");
  std::vector<std::int64_t> gone;
  // One request with one header in each folder of the subtree top, mid, low.
  for (auto f : {top, mid, low}) gone.push_back(request("in" + std::to_string(f), f, Json::array({{"H", "v", "1"}})));
  const auto kept = request("kept", sib, Json::array({{"H", "v", "1"}}));
  const auto root = request("root");
  // Folder variables on two subtree folders and on the sibling. Only the sibling's must survive.
  for (auto f : {top, low, sib})
    ok("save_folder_detail", {{"id", f}, {"doc", ""}, {"preScript", ""}, {"postScript", ""},
                              {"vars", Json::array({{{"key", "k"}, {"value", "v"}}})}});
  // OAuth tokens on requests in top and low, plus one on the kept request.
  for (auto id : {gone[0], gone[2], kept})
    exec("INSERT INTO oauth_tokens (request_id, access_token) VALUES (" + std::to_string(id) + ", 't');");
  ok("delete_folder", {{"id", top}});
  EXPECT_EQ(text("SELECT id FROM folders ORDER BY id"), std::to_string(sib) + "\n");
  EXPECT_EQ(text("SELECT id FROM requests ORDER BY id"), std::to_string(kept) + "\n" + std::to_string(root) + "\n");
  // Only kept remains among header owners: root was saved with no headers.
  EXPECT_EQ(text("SELECT DISTINCT request_id FROM request_headers"), std::to_string(kept) + "\n");
  // Every request helper call adds one param row, so both surviving requests still own params.
  EXPECT_EQ(text("SELECT DISTINCT request_id FROM request_params ORDER BY 1"),
            std::to_string(kept) + "\n" + std::to_string(root) + "\n");
  EXPECT_EQ(text("SELECT folder_id FROM folder_vars"), std::to_string(sib) + "\n");
  EXPECT_EQ(text("SELECT request_id FROM oauth_tokens"), std::to_string(kept) + "\n");
  // The folder is already gone, so a second delete finds no row.
  EXPECT_EQ(err("delete_folder", {{"id", top}}), "Query returned no rows");
  // A stored parent cycle ends the walk.
  const auto x = folder("X"), y = folder("Y", x);
  // x and y are now each other's parent. The delete must still end, and it removes both.
  exec("UPDATE folders SET parent_folder_id = " + std::to_string(y) + " WHERE id = " + std::to_string(x));
  ok("delete_folder", {{"id", x}});
  EXPECT_EQ(text("SELECT id FROM folders ORDER BY id"), std::to_string(sib) + "\n");
}

TEST_F(Tree, DuplicatingAFolderCopiesTheSubtreeWithFreshIdentitiesInOrder) {
  const auto src = folder("Tests");
  const auto a = folder("A", src);
  const auto r = request("R", src, Json::array({{"Accept", "*/*", "1"}, {"X-Off", "v", "0"}}));
  const auto b = folder("B", src);
  request("Deep", a);
  // Gives the source a doc, a pre-script and a secret, locked variable, so the copy below shows
  // which of these carry over.
  exec("UPDATE folders SET doc = 'docs', pre_script = 'pre();' WHERE id = " + std::to_string(src) + ";"
       "INSERT INTO folder_vars (folder_id, key, value, is_secret, is_locked, position, uuid) VALUES (" +
       std::to_string(src) + ", 'token', 's3', 1, 1, 0, 'fv-src');");
  // Folders and requests share one position sequence per level: A 0, R 1, B 2.
  ASSERT_EQ(text("SELECT position FROM folders WHERE id IN (" + std::to_string(a) + "," + std::to_string(b) +
                 ") ORDER BY id") + text("SELECT position FROM requests WHERE id = " + std::to_string(r)),
            "0\n2\n1\n");
  auto copy = ok("duplicate_folder", {{"id", src}});
  // Three folders copied (Tests, A, B) and two requests (R, Deep).
  ASSERT_EQ(copy["folders"].size(), 3u);
  ASSERT_EQ(copy["requests"].size(), 2u);
  const auto& root = copy["folders"][0];
  EXPECT_EQ(root["name"], "Tests (2)");
  EXPECT_EQ(root["slug"], "tests-2");
  EXPECT_EQ(root["parent_folder_id"], nullptr);
  // The source sits at root position 0, so its copy takes 1.
  EXPECT_EQ(root["position"], 1);  // after the source at the root level
  // The returned row has an empty pre_script, while the stored copy checked below keeps the
  // script.
  EXPECT_EQ(root["pre_script"], "");
  // Requests first, then the sub-folders in their order.
  EXPECT_EQ(copy["requests"][0]["name"], "R");
  // The copy renumbers the level: R moves from 1 to 0, and A and B take 1 and 2.
  EXPECT_EQ(copy["requests"][0]["position"], 0);
  EXPECT_EQ(copy["requests"][0]["slug"], "r-2");
  EXPECT_EQ(copy["requests"][0]["headers"], Json::parse(R"([["Accept","*/*","1"],["X-Off","v","0"]])"));
  EXPECT_EQ(copy["folders"][1]["name"], "A");
  EXPECT_EQ(copy["folders"][1]["position"], 1);
  EXPECT_EQ(copy["folders"][2]["name"], "B");
  EXPECT_EQ(copy["folders"][2]["position"], 2);
  EXPECT_EQ(copy["requests"][1]["name"], "Deep");
  // Deep is attached to the copy of A, not to the source A.
  EXPECT_EQ(copy["requests"][1]["folder_id"], copy["folders"][1]["id"]);
  const auto nid = std::to_string(root["id"].get<std::int64_t>());
  // text prints NULL only for a NULL column, so the empty first field means the doc became an
  // empty string.
  EXPECT_EQ(text("SELECT COALESCE(doc, 'NULL'), pre_script FROM folders WHERE id = " + nid), "|pre();\n");  // the doc is not copied
  // The variable keeps its value and secret flag, but its lock flag is cleared.
  EXPECT_EQ(text("SELECT key, value, is_secret, is_locked FROM folder_vars WHERE folder_id = " + nid), "token|s3|1|0\n");
  // Three source and three copied folders, all with distinct uuids; the same holds for 4 requests
  // and 4 header rows.
  EXPECT_EQ(text("SELECT COUNT(DISTINCT uuid), COUNT(*) FROM folders"), "6|6\n");
  EXPECT_EQ(text("SELECT COUNT(DISTINCT uuid), COUNT(*) FROM requests"), "4|4\n");
  EXPECT_EQ(text("SELECT COUNT(DISTINCT uuid) FROM request_headers"), "4\n");
  // Copying the copy numbers from the base name.
  EXPECT_EQ(ok("duplicate_folder", {{"id", root["id"]}})["folders"][0]["name"], "Tests (3)");
  EXPECT_EQ(err("duplicate_folder", {{"id", 999}}), "Query returned no rows");
}

TEST_F(Tree, ReordersGiveEachListedItemTheParentAndItsIndex) {
  const auto p = folder("P"), f3 = folder("F3"), f4 = folder("F4");
  const auto r7 = request("R7"), r8 = request("R8", p);
  // An item without itemType fails the whole command with a parse error.
  EXPECT_EQ(err("reorder_level", {{"parentFolderId", p}, {"items", {{{"id", 1}}}}}),
            "invalid args `items` for command `reorder_level`: missing field `itemType`");
  // Items in several written forms: objects in either key order and a [type, id] array. r7 appears
  // at indexes 1 and 2.
  ok("reorder_level", {{"parentFolderId", p},
                       {"items", Json::array({{{"itemType", "folder"}, {"id", f3}}, {{"itemType", "Request"}, {"id", r7}},
                                              Json::array({"request", r7}), {{"id", f4}, {"itemType", "folder"}}})}});
  const std::string pid = std::to_string(p);
  EXPECT_EQ(text("SELECT id, parent_folder_id, position FROM folders WHERE id IN (" + std::to_string(f3) + "," +
                 std::to_string(f4) + ") ORDER BY id"),
            std::to_string(f3) + "|" + pid + "|0\n" + std::to_string(f4) + "|" + pid + "|3\n");
  // r7 ends at index 2, its later appearance in the list.
  EXPECT_EQ(text("SELECT folder_id, position FROM requests WHERE id = " + std::to_string(r7)), pid + "|2\n");
  // Requests alone, back to the root; the same id twice: the later index wins; an id naming no
  // row later in the list changes nothing.
  ok("reorder_requests", {{"folderId", nullptr}, {"ids", {r8, r7, r8, 999}}});
  EXPECT_EQ(text("SELECT id, COALESCE(folder_id, 'root'), position FROM requests ORDER BY id"),
            std::to_string(r7) + "|root|1\n" + std::to_string(r8) + "|root|2\n");
  // An empty list succeeds.
  ok("reorder_folders", {{"parentFolderId", nullptr}, {"ids", Json::array()}});
  // A string id is refused by type checking before anything is written.
  EXPECT_EQ(err("reorder_folders", {{"parentFolderId", nullptr}, {"ids", {1, "2"}}}),
            "invalid args `ids` for command `reorder_folders`: invalid type: string \"2\", expected i64");
  // An unknown id at the head of the list fails with no rows.
  EXPECT_EQ(err("reorder_requests", {{"folderId", nullptr}, {"ids", {999, r7}}}), "Query returned no rows");
}

TEST_F(Tree, ListingReadsLenientColumnsAndOrdersByPositionThenCreation) {
  const auto a = request("A"), b = request("B");
  // Both rows share position 0, so b comes first through its older created_at. a gets broken auth
  // JSON, non-string subprotocols and ssl_verify 0. b gets ssl_verify 5 and a non-JSON
  // subprotocols value. The headers are inserted out of position order, with enabled flags 0, 5
  // and 1.
  exec("UPDATE requests SET auth = '{', subprotocols = '[1]', ssl_verify = 0, position = 0 WHERE id = " +
       std::to_string(a) + "; UPDATE requests SET ssl_verify = 5, position = 0, created_at = '2000-01-01', "
       "subprotocols = 'x' WHERE id = " + std::to_string(b) + ";"
       "INSERT INTO request_headers (request_id, key, value, position, enabled) VALUES (" + std::to_string(a) +
       ", 'two', 'v', 2, 0), (" + std::to_string(a) + ", 'zero', 'v', 0, 5), (" + std::to_string(a) +
       ", 'one', 'v', 1, 1);");
  auto list = ok("list_requests", {});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], b);
  // Auth that does not parse reads as null.
  EXPECT_EQ(list[1]["auth"], nullptr);
  // Both a list of non-strings and non-JSON text read as an empty array.
  EXPECT_EQ(list[1]["subprotocols"], Json::array());
  EXPECT_EQ(list[0]["subprotocols"], Json::array());
  EXPECT_EQ(list[1]["ssl_verify"], false);
  // Any non-zero ssl_verify reads as true; 5 here.
  EXPECT_EQ(list[0]["ssl_verify"], true);
  // Headers come back in position order, and the enabled value 5 reads as "1".
  EXPECT_EQ(list[1]["headers"], Json::parse(R"([["zero","v","1"],["one","v","1"],["two","v","0"]])"));
  // A workspace with no rows lists nothing rather than failing.
  EXPECT_EQ(ok("list_requests", {{"workspaceId", 77}}), Json::array());
  // A column of the wrong type fails the whole listing.
  exec("UPDATE requests SET name = x'00' WHERE id = " + std::to_string(a));
  EXPECT_FALSE(call("list_requests", {}).ok);
}

}  // namespace
