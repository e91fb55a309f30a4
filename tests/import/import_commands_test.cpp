// The four import commands on a real SQLite file: what they store, replace and copy modes, the
// file limit, and failures that leave the workspace as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "importers/insomnia.hpp"
#include "importers/postman.hpp"
#include "import_db.hpp"
#include "platform/log/log.hpp"
#include "support/files.hpp"

using import_test::ImportDb;
using storage_test::Json;

namespace {

// Top level: a folder, a request, a folder (requests of a level come first when stored).
constexpr const char* kCollection = R"({"info":{"name":"API"},"item":[
  {"name":"Users","item":[
    {"name":"One","request":{"method":"get","url":"https://x/1"}},
    {"name":"Two","request":{"url":"https://x/2"}},
    {"name":"Three","request":{"url":"https://x/3"}},
    {"name":"SubA","item":[{"name":"Deep","request":{}}]},
    {"name":"SubB","item":[],"event":[{"listen":"test","script":{"exec":"t();"}}]}]},
  {"name":"Top","request":{"method":"post","url":"https://x/t?a=1&b=2",
    "header":[{"key":"H","value":"1"},{"key":"H","value":"2"},{"key":"Off","value":"x","disabled":true}],
    "body":{"mode":"raw","raw":""},"auth":{"type":"bearer","bearer":[{"key":"token","value":"tok"}]}}},
  {"name":"Empty","item":[]}]})";


}  // namespace

// The fixture adds readers that turn query results into text, so whole tables can be compared with
// one string equality.
class ImportCommands : public ImportDb {
 protected:
  // A column as text: integers in decimal, NULL as "NULL".
  static std::string cell(const korvelan::db::Row& r, int i) {
    // The outer result says whether the column converts to the type, and the inner optional
    // whether it is NULL. Text is tried before integers, and any other type gives "?".
    if (auto s = r.get<std::optional<std::string>>(i)) return *s ? **s : std::string("NULL");
    if (auto n = r.get<std::optional<std::int64_t>>(i)) return *n ? std::to_string(**n) : std::string("NULL");
    return "?";
  }
  // Everything of workspace 1 that an import could touch, as one text.
  std::string snapshot() {
    // Each of the six queries is ordered by id and ends with "--". Any added, removed or changed
    // row therefore changes the text, and an empty table still leaves its marker.
    std::string out;
    for (const char* sql : {"SELECT id, name, parent_folder_id, position, workspace_id FROM folders ORDER BY id",
                            "SELECT id, name, folder_id, position, body, body_type, auth FROM requests ORDER BY id",
                            "SELECT request_id, key, value, position FROM request_headers ORDER BY id",
                            "SELECT request_id, key, value, position FROM request_params ORDER BY id",
                            "SELECT id, name, position FROM environments ORDER BY id",
                            "SELECT env_id, key, value, is_secret, position FROM env_vars ORDER BY id"}) {
      // The database lock is taken per query and released at the end of each loop pass.
      auto g = state_->db->lock();
      auto rows = (*g)->query_map<std::string>(sql, {}, [](const korvelan::db::Row& r) -> korvelan::Result<std::string> {
        std::string line;
        for (int i = 0; i < r.column_count(); ++i) {
          // Every column is followed by "|", so neighbouring values cannot run together: "a","bc"
          // gives "a|bc|" but "ab","c" gives "ab|c|".
          line += cell(r, i) + "|";
        }
        return line;
      });
      EXPECT_TRUE(rows) << sql;
      for (const auto& l : *rows) out += l + "\n";
      out += "--\n";
    }
    return out;
  }
  // This reads the first column of a single-row query. On failure it records a test failure and
  // returns the empty text.
  std::string text(const std::string& sql) {
    auto g = state_->db->lock();
    auto v = (*g)->query_row<std::string>(sql, {}, [](const korvelan::db::Row& r) -> korvelan::Result<std::string> {
      return cell(r, 0);
    });
    EXPECT_TRUE(v) << sql << (v ? "" : v.error());
    return v ? *v : "";
  }
};

// The test imports kCollection into workspace 1 and checks the stored tree, scripts, defaults and
// child rows.
TEST_F(ImportCommands, PostmanTreeIsStoredWithPositionsRowsAndDefaults) {
  // These rows make 7 the highest top-level position, held by a request. The root is therefore
  // expected at 8 with empty doc and scripts and no slug. Replace mode leaves the request named
  // API in place.
  exec("INSERT INTO folders (name, position, workspace_id, uuid) VALUES ('Existing', 3, 1, 'fx');"
       "INSERT INTO requests (name, method, url, position, workspace_id, uuid) VALUES ('API', 'GET', 'u', 7, 1, 'rx');");
  // A successful import answers null JSON.
  EXPECT_EQ(ok("import_postman", {{"path", file("c.json", kCollection)}}), Json());

  // The root goes after the last top-level item; a top-level request named API does not count.
  EXPECT_EQ(text("SELECT name || ':' || position || ':' || doc || pre_script || post_script || ':' || IFNULL(slug, '-') "
                 "FROM folders WHERE parent_folder_id IS NULL AND name GLOB 'API*'"),
            "API:8::-");
  // The root id comes back as decimal text and is spliced into the following queries.
  const auto root = text("SELECT id FROM folders WHERE name = 'API'");
  // Requests and folders of one parent share one sequence of positions. The union ordered by
  // position therefore gives Top@0, then Users@1 and Empty@2.
  EXPECT_EQ(text("SELECT group_concat(name || '@' || position, ',') FROM (SELECT name, position FROM requests WHERE "
                 "folder_id = " + root + " UNION ALL SELECT name, position FROM folders WHERE parent_folder_id = " + root +
                 " ORDER BY position)"),
            "Top@0,Users@1,Empty@2");
  // Inside Users the numbering continues across kinds: three requests 0 to 2, then SubA 3 and SubB
  // 4. ORDER BY 2 sorts on position.
  EXPECT_EQ(text("SELECT group_concat(name || '@' || position, ',') FROM (SELECT r.name, r.position FROM requests r JOIN "
                 "folders f ON f.id = r.folder_id WHERE f.name = 'Users' UNION ALL SELECT c.name, c.position FROM folders c "
                 "JOIN folders f ON f.id = c.parent_folder_id WHERE f.name = 'Users' ORDER BY 2)"),
            "One@0,Two@1,Three@2,SubA@3,SubB@4");
  // Numbering restarts at 0 in each folder, so Deep, the only child of SubA, is 0.
  EXPECT_EQ(text("SELECT position FROM requests WHERE name = 'Deep'"), "0");
  // Scripts: a folder without one has the empty text, a request NULL.
  EXPECT_EQ(text("SELECT pre_script || '|' || length(CAST(post_script AS BLOB)) FROM folders WHERE name = 'SubB'"),
            "|" + std::to_string(std::string_view(korvelan::importers::postman_compat_layer()).size() + 5));
  // SubB's post script is the layer plus 5 bytes: the four of "t();" and one more. One has no
  // event at all, so both of its script columns stay NULL.
  EXPECT_EQ(text("SELECT IFNULL(pre_script, 'NULL') || IFNULL(post_script, 'NULL') FROM requests WHERE name = 'One'"),
            "NULLNULL");
  // Body types, auth, defaults, header and parameter rows.
  EXPECT_EQ(text("SELECT method || '|' || url || '|' || IFNULL(body, 'NULL') || '|' || body_type || '|' || auth || '|' || ssl_verify || "
                 "'|' || IFNULL(timeout_ms, 'NULL') || '|' || protocol || '|' || IFNULL(slug, 'NULL') || '|' || auth_locked "
                 "FROM requests WHERE name = 'Top'"),
            R"(POST|https://x/t|NULL|none|{"type":"bearer","token":"tok"}|1|NULL|http|NULL|0)");
  // For Top, the empty raw body is stored as NULL with body_type none. The query string is cut
  // from url into parameter rows. Bearer auth is reduced to type and token, and ssl_verify 1,
  // protocol http and auth_locked 0 are the defaults. One, which has no body or auth, gets none
  // and two NULLs.
  EXPECT_EQ(text("SELECT body_type || IFNULL(body, 'NULL') || IFNULL(auth, 'NULL') FROM requests WHERE name = 'One'"),
            "noneNULLNULL");
  // The disabled header Off is dropped. The duplicate H rows are both kept in file order, at
  // positions 0 and 1, and enabled.
  EXPECT_EQ(text("SELECT group_concat(h.key || '=' || h.value || '@' || h.position || '/' || h.enabled, ',') FROM "
                 "request_headers h JOIN requests r ON r.id = h.request_id WHERE r.name = 'Top'"),
            "H=1@0/1,H=2@1/1");
  // The query a=1&b=2 becomes two parameter rows in their URL order.
  EXPECT_EQ(text("SELECT group_concat(p.key || '=' || p.value || '@' || p.position, ',') FROM request_params p JOIN "
                 "requests r ON r.id = p.request_id WHERE r.name = 'Top'"),
            "a=1@0,b=2@1");
  // Five imported requests (One, Two, Three, Deep, Top) plus the existing API request make 6
  // distinct uuids.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT uuid) FROM requests WHERE workspace_id = 1"), 6);
}

// Enough rows that the uuids of one import come from more than one draw of random bytes.
TEST_F(ImportCommands, EveryImportedRowHasItsOwnVersion4Uuid) {
  std::string items;
  // Each of the 30 requests brings one request row, two header rows and one parameter row (q=1).
  // That is 4 rows per request, plus the Many root and folder F.
  for (int i = 0; i < 30; ++i)
    items += std::string(i ? "," : "") + R"({"name":"R)" + std::to_string(i) +
             R"(","request":{"url":"https://x/?q=1","header":[{"key":"A","value":"1"},{"key":"B","value":"2"}]}})";
  EXPECT_EQ(ok("import_postman", {{"path", file("many.json", R"({"info":{"name":"Many"},"item":[{"name":"F","item":[)" +
                                                               items + "]}]}")}}),
            Json());
  const std::string union_all =
      "SELECT uuid FROM folders UNION ALL SELECT uuid FROM requests UNION ALL SELECT uuid FROM request_headers "
      "UNION ALL SELECT uuid FROM request_params";
  const std::string h = "[0-9a-f]";
  auto hex = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += h;
    return out;
  };
  // The pattern fixes the version digit to 4 and the variant digit to one of 8, 9, a or b, in
  // lower-case hex.
  const std::string v4 = hex(8) + "-" + hex(4) + "-4" + hex(3) + "-[89ab]" + hex(3) + "-" + hex(12);
  // 2 folders + 30 × 4 rows = 122 uuids in all.
  EXPECT_EQ(count("SELECT COUNT(*) FROM (" + union_all + ")"), 2 + 30 * 4);
  // If the distinct count of matching uuids also equals 122, every uuid is unique and well formed.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT uuid) FROM (" + union_all + ") WHERE uuid GLOB '" + v4 + "'"), 2 + 30 * 4);
}

// Replace removes only root folders of the same workspace whose name matches exactly, with
// everything under them. Copy keeps them and picks a free suffixed name.
TEST_F(ImportCommands, ReplaceDeletesSameNamedRootFoldersAndCopyKeepsThem) {
  const auto path = file("c.json", kCollection);
  // 100 is a root named API holding 104, which holds request 200 with one header. 101 differs only
  // in case. 103 is an API nested under 102. The API in workspace 5 belongs to another workspace.
  exec("INSERT INTO folders (id, name, position, workspace_id, uuid) VALUES (100, 'API', 0, 1, 'a1'), (101, 'api', 1, 1, 'a2'),"
       " (102, 'Other', 2, 1, 'a3');"
       "INSERT INTO folders (id, name, parent_folder_id, position, workspace_id, uuid) VALUES (103, 'API', 102, 0, 1, 'a4'),"
       " (104, 'Inner', 100, 0, 1, 'a5');"
       "INSERT INTO requests (id, name, method, url, folder_id, position, workspace_id, uuid) VALUES "
       " (200, 'Old', 'GET', 'u', 104, 0, 1, 'r1');"
       "INSERT INTO request_headers (request_id, key, value, position, uuid) VALUES (200, 'k', 'v', 0, 'h1');"
       "INSERT INTO workspaces (id, name, position, uuid) VALUES (5, 'W5', 5, 'w5');"
       "INSERT INTO folders (name, position, workspace_id, uuid) VALUES ('API', 0, 5, 'a6');");
  // mode absent: replace.
  ok("import_postman", {{"path", path}});
  // Deleting root 100 also removes its subfolder, the request under it and that request's header.
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE id IN (100, 104)"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests WHERE id = 200"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM request_headers WHERE request_id = 200"), 0);
  // 101, 102 and 103 survive, so the name match is case-sensitive and looks only at root folders.
  // Workspace 5 is untouched as well.
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE id IN (101, 102, 103)"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE name = 'API' AND workspace_id = 5"), 1);
  // The remaining roots are 101 at 1 and 102 at 2, so the new API root goes to 3.
  EXPECT_EQ(count("SELECT position FROM folders WHERE name = 'API' AND parent_folder_id IS NULL AND workspace_id = 1"), 3);
  // null and "replace" replace as well; "copy" adds API (1), then API (2).
  ok("import_postman", {{"path", path}, {"mode", nullptr}, {"workspaceId", nullptr}});
  // After the absent, null and "replace" runs, one API root remains, since each run deleted the
  // one before.
  ok("import_postman", {{"path", path}, {"mode", "replace"}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE name = 'API' AND parent_folder_id IS NULL AND workspace_id = 1"), 1);
  // Each copy adds a root without deleting one. The first copy is named "API (1)" and the second
  // "API (2)".
  ok("import_postman", {{"path", path}, {"mode", "copy"}});
  ok("import_postman", {{"path", path}, {"mode", "copy"}});
  // Ordering by position shows the copies appended after the replaced root.
  EXPECT_EQ(text("SELECT group_concat(name, ',') FROM (SELECT name FROM folders WHERE parent_folder_id IS NULL AND "
                 "workspace_id = 1 AND name GLOB 'API*' ORDER BY position)"),
            "API,API (1),API (2)");
}

// Every failure path below is run, and the workspace must still match the snapshot taken before
// them.
TEST_F(ImportCommands, FailuresLeaveTheWorkspaceUnchanged) {
  exec("INSERT INTO folders (name, position, workspace_id, uuid) VALUES ('Keep', 0, 1, 'k1');"
       "INSERT INTO environments (name, position, workspace_id, uuid) VALUES ('Dev', 0, 1, 'e1');"
       "INSERT INTO env_vars (env_id, key, value, position, uuid) VALUES (1, 'a', 'b', 0, 'v1');");
  // Taken after the seed rows, this snapshot is compared with the one taken after all failures.
  const auto before = snapshot();
  const auto dir = dir_->path();
  // The file read: missing, a directory, one byte over the limit (sparse, never read).
  EXPECT_TRUE(err("import_postman", {{"path", (dir / "none.json").string()}}).starts_with("Cannot stat file: "));
  // A directory passes the stat step but cannot be read as a file.
  EXPECT_TRUE(err("import_insomnia", {{"path", dir.string()}}).starts_with("Cannot read file: "));
  const auto big = (dir / "big.json").string();
  {
    // ftruncate makes a sparse file of 52428801 bytes, one more than 50 × 1024 × 1024. No data is
    // written, so the size check must reject it before any read.
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 52428801), 0);
    ::close(fd);
  }
  // The limit is checked the same way for the environment command as for the collection command.
  EXPECT_EQ(err("import_postman", {{"path", big}}), "File too large (52428801 bytes); limit is 50 MB");
  EXPECT_EQ(err("import_insomnia_environment", {{"path", big}}), "File too large (52428801 bytes); limit is 50 MB");
  // Exactly the limit is read (and then fails as JSON).
  ASSERT_EQ(::truncate(big.c_str(), 52428800), 0);
  // At exactly 52428800 bytes the file is read. Its zero bytes are not valid JSON, so it fails in
  // the parser instead.
  EXPECT_TRUE(err("import_postman", {{"path", big}}).starts_with("Invalid Postman collection: ")) << "limit";
  // Arguments, conversion and workspace.
  const auto good = file("c.json", kCollection);
  // An unknown mode is rejected while the arguments are parsed, before any file work.
  EXPECT_NE(err("import_postman", {{"path", good}, {"mode", "merge"}}).find("unknown variant `merge`"), std::string::npos);
  // A workspace id with no row fails with the database's no-rows error.
  EXPECT_EQ(err("import_postman", {{"path", good}, {"workspaceId", 99}}), "Query returned no rows");
  // An item without a name fails the collection parse.
  EXPECT_TRUE(err("import_postman", {{"path", file("bad.json", R"({"info":{"name":"Keep"},"item":[{}]})")}})
                  .starts_with("Invalid Postman collection: missing field `name`"));
  // A YAML file whose collection is null fails as v5 YAML.
  EXPECT_TRUE(err("import_insomnia", {{"path", file("bad.yaml", "collection: ~\n")}}).starts_with("Invalid Insomnia v5 YAML: "));
  // A numeric value fails the environment parse.
  EXPECT_TRUE(err("import_postman_environment", {{"path", file("e.json", R"({"name":"Dev","values":[{"key":"a","value":1}]})")}})
                  .starts_with("Invalid Postman environment: "));
  // A row insert that fails in the middle of the store rolls the whole import back.
  exec("CREATE TRIGGER boom BEFORE INSERT ON requests WHEN NEW.name = 'Three' BEGIN SELECT RAISE(ABORT, 'boom'); END;"
       "CREATE TRIGGER boom_env BEFORE INSERT ON env_vars WHEN NEW.key = 'second' BEGIN SELECT RAISE(ABORT, 'env boom'); END;");
  // The trigger aborts the insert of request Three after earlier rows of the same import were
  // written. Copy mode avoids any deletion, and the error text is the trigger's message.
  EXPECT_EQ(err("import_postman", {{"path", good}, {"mode", "copy"}}), "boom");
  // The first variable is inserted before the second one aborts; both must be rolled back.
  EXPECT_EQ(err("import_postman_environment",
                {{"path", file("e2.json", R"({"name":"New","values":[{"key":"first"},{"key":"second"}]})")}, {"mode", "copy"}}),
            "env boom");
  // Equal snapshots show that no failure above left any row behind or removed one.
  EXPECT_EQ(snapshot(), before);
}

// Environment imports follow the same replace and copy rules as folders, for Postman and for
// Insomnia files.
TEST_F(ImportCommands, EnvironmentsReplaceCopyAndInsomniaLists) {
  // Two environments named Dev carry variables. dev differs in case, Prod is unrelated, and
  // workspace 5 has its own Dev.
  exec("INSERT INTO environments (id, name, position, workspace_id, uuid) VALUES (1, 'Dev', 0, 1, 'e1'), (2, 'Dev', 1, 1, 'e2'),"
       " (3, 'dev', 2, 1, 'e3'), (4, 'Prod', 3, 1, 'e4');"
       "INSERT INTO env_vars (env_id, key, value, position, uuid) VALUES (1, 'a', '1', 0, 'v1'), (2, 'b', '2', 0, 'v2');"
       "INSERT INTO workspaces (id, name, position, uuid) VALUES (5, 'W5', 5, 'w5');"
       "INSERT INTO environments (name, position, workspace_id, uuid) VALUES ('Dev', 0, 5, 'e5');");
  const auto dev = file("dev.json", R"({"name":"Dev","values":[{"key":"z","value":"1"},{"key":"tok","value":"s","type":"secret"}]})");
  // Replace deletes both exact-name Dev rows with their variables and keeps dev. The new Dev goes
  // to 4, after Prod at 3.
  ok("import_postman_environment", {{"path", dev}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM env_vars WHERE env_id IN (1, 2)"), 0);
  EXPECT_EQ(text("SELECT group_concat(name || '@' || position, ',') FROM (SELECT name, position FROM environments WHERE "
                 "workspace_id = 1 ORDER BY position)"),
            "dev@2,Prod@3,Dev@4");
  // Variables keep file order from position 0. The "secret" type sets is_secret to 1.
  EXPECT_EQ(text("SELECT group_concat(v.key || '=' || v.value || '/' || v.is_secret || '@' || v.position, ',') FROM env_vars v "
                 "JOIN environments e ON e.id = v.env_id WHERE e.name = 'Dev' AND e.workspace_id = 1"),
            "z=1/0@0,tok=s/1@1");
  // No color is set on an imported environment.
  EXPECT_EQ(text("SELECT IFNULL(color, 'NULL') FROM environments WHERE name = 'Dev' AND workspace_id = 1"), "NULL");
  // Two copies add Dev (1) and Dev (2) next to Dev, while workspace 5 keeps its single row.
  ok("import_postman_environment", {{"path", dev}, {"mode", "copy"}});
  ok("import_postman_environment", {{"path", dev}, {"mode", "copy"}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM environments WHERE name IN ('Dev', 'Dev (1)', 'Dev (2)') AND workspace_id = 1"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM environments WHERE workspace_id = 5"), 1);

  // An Insomnia v4 file with two environments named Base: the existing Base goes, then Base and
  // Base (1); an environment without usable values still deletes its name in replace mode.
  exec("INSERT INTO environments (name, position, workspace_id, uuid) VALUES ('Base', 9, 1, 'b0'), ('Gone', 10, 1, 'g0');");
  ok("import_insomnia_environment", {{"path", file("i.json", R"({"resources":[
    {"_id":"1","_type":"environment","name":"Base","data":{"k":"v"}},
    {"_id":"2","_type":"environment","name":"Base","data":{"k":"w"}},
    {"_id":"3","_type":"environment","name":"Gone","data":{"x":null}}]})")}});
  EXPECT_EQ(text("SELECT group_concat(name, ',') FROM (SELECT name FROM environments WHERE workspace_id = 1 AND "
                 "(name LIKE 'Base%' OR name = 'Gone') ORDER BY position)"),
            "Base,Base (1)");
  // A file with no environments changes nothing and answers null.
  const auto before = snapshot();
  // A v5 file whose collection list is empty and that has no environments answers null JSON and
  // writes nothing.
  EXPECT_EQ(ok("import_insomnia_environment", {{"path", file("none.yaml", "collection: []\n")}}), Json());
  EXPECT_EQ(snapshot(), before);
}

// Real fixture files of both formats are imported, and the stored counts are checked against the
// converter's own counts.
TEST_F(ImportCommands, InsomniaFilesOfBothFormats) {
  const std::string fx = std::string(KORVELAN_FIXTURES) + "/import/";
  // The v5 file is imported in replace mode and the v4 file in copy mode, which yields the two
  // root folders checked below.
  ok("import_insomnia", {{"path", fx + "insomnia-v5/operations.yaml"}});
  ok("import_insomnia", {{"path", fx + "insomnia-v5/insomnia_v4.json"}, {"mode", "copy"}});
  ok("import_insomnia_environment", {{"path", fx + "insomnia-v5/production_environment.yaml"}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE parent_folder_id IS NULL AND workspace_id = 1"), 2);
  std::int64_t want = 0;
  // The expected request count comes from the same converter the command uses, so it follows the
  // fixtures. The lower bound guards against empty fixtures.
  for (const char* f : {"insomnia-v5/operations.yaml", "insomnia-v5/insomnia_v4.json"})
    want += static_cast<std::int64_t>(korvelan::importers::count_requests(
        *korvelan::importers::convert_insomnia_export(korvelan::test_support::read_file(fx + f))));
  EXPECT_GT(want, 13);
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests WHERE workspace_id = 1"), want);
  EXPECT_GE(count("SELECT COUNT(*) FROM environments WHERE workspace_id = 1"), 1);
}

// This checks which start, completion and error lines the commands write to the log file.
TEST_F(ImportCommands, LogLinesOfTheCommands) {
  const auto log_file = dir_->path() / "k.log";
  // Logging goes only to the file, with no console output, for the commands run below.
  ASSERT_TRUE(korvelan::log::install({log_file, korvelan::log::Console::None}).has_value());
  const auto good = file("c.json", kCollection);
  ok("import_postman", {{"path", good}});
  // "{}" is 2 bytes, so this run logs file_size_bytes=2 and then fails the parse.
  err("import_postman", {{"path", file("bad.json", "{}")}});
  // An environment list without a collection fails as v5 YAML and is logged at ERROR level.
  err("import_insomnia_environment", {{"path", file("bad.yaml", "environments: []\n")}});
  ok("import_insomnia", {{"path", file("v5.yaml", "name: V\ncollection: []\n")}});
  korvelan::log::uninstall();
  const std::string log = korvelan::test_support::read_file(log_file);
  auto lines = [&](std::string_view needle) {
    std::size_t n = 0;
    // Each search restarts one past the previous hit, so every occurrence is counted once.
    for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  // The Insomnia environment command logs under the import_insomnia target, like the collection
  // command.
  const std::string pm = "][korvelan_lib::commands::import_postman] ";
  const std::string in = "][korvelan_lib::commands::import_insomnia] ";
  // The good import logs the byte length of kCollection as its file size.
  EXPECT_EQ(lines(pm + "import_postman started file_size_bytes=" + std::to_string(std::string(kCollection).size())), 1u) << log;
  EXPECT_EQ(lines(pm + "import_postman started file_size_bytes=2\n"), 1u) << log;
  EXPECT_EQ(lines(pm + "import_postman completed"), 1u);
  // Three lines carry this target: started and completed for the good file, and only started for
  // the failed one.
  EXPECT_EQ(lines(pm), 3u) << log;  // the failed parse logs only its started line
  EXPECT_EQ(lines(in + "import_insomnia_environment started"), 1u);
  EXPECT_EQ(lines("[ERROR" + in + "import_insomnia_environment parse failed: Invalid Insomnia v5 YAML: "), 1u) << log;
  EXPECT_EQ(lines(in + "import_insomnia started file_size_bytes="), 1u);
  EXPECT_EQ(lines(in + "import_insomnia completed"), 1u);
}
