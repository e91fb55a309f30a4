/*
 * Drives the collection file commands end to end through the IoDb fixture. SQL seeds a workspace,
 * commands are called by name with JSON arguments, and the test checks either the written file
 * tree or the database rows. Exports are compared byte for byte with golden files and re-imported
 * to prove round trips. Imports are checked for file selection, position order, slug matching,
 * copy and replace modes, secret redaction and rollback on a broken file. The text file writer,
 * the conflict checker and the git-style capture and restore of local secrets are covered too; the
 * last calls the service functions directly inside one hand-written transaction.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "services/collection_files/export.hpp"
#include "services/collection_files/import.hpp"
#include "io_db.hpp"

using io_test::IoDb;
using io_test::slurp;
using io_test::spit;
using io_test::tree;
using storage_test::Json;

namespace {

// A workspace with every field kind: nested folders with doc, scripts and variables (one
// secret), requests with headers (one disabled), parameters, bodies, every auth variant, TLS off,
// a time-out, WebSocket subprotocols, texts that need quoting, and two environments.
constexpr const char* kWorkspace = R"sql(
INSERT INTO folders (id, name, parent_folder_id, position, doc, pre_script, post_script, workspace_id, slug, uuid)
  VALUES (1, 'Users', NULL, 5, 'Docs for
users', 'pre();', '', 1, 'users', 'f1'),
         (2, 'Admin: Ops', 1, 0, '', '', 'post();
', 1, 'admin', 'f2'),
         (3, '..', NULL, 7, '', '', '', 1, NULL, 'f3');
INSERT INTO folder_vars (folder_id, key, value, is_secret, position, uuid)
  VALUES (1, 'base', 'https://x', 0, 0, 'v1'), (1, 'token', 's3cret', 1, 1, 'v2');
INSERT INTO requests (id, name, method, url, body, folder_id, position, pre_script, post_script, auth, slug, body_type,
                      ssl_verify, timeout_ms, workspace_id, uuid, protocol, subprotocols)
  VALUES (1, 'Get user', 'GET', '{{base}}/users/1', NULL, 1, 0, NULL, NULL,
          '{"type":"bearer","token":"live-token"}', 'get-user', 'json', 1, NULL, 1, 'r1', 'http', '[]'),
         (2, 'Create', 'POST', 'https://x/users', '{"a": 1}
', 1, 3, 'pm.x();', NULL,
          '{"type":"basic","username":"u","password":"pw"}', 'create', 'json', 0, 2500, 1, 'r2', 'http', '[]'),
         (3, 'Socket', 'GET', 'wss://x/ws', NULL, 2, 0, NULL, 'done();',
          '{"type":"api_key","key":"X-Key","value":"{{key}}","in_header":true}', 'socket', 'text', 1, 0, 1, 'r3',
          'websocket', '["graphql-ws","007"]'),
         (4, 'Token', 'POST', 'https://x/token', '', NULL, 1, NULL, NULL,
          '{"type":"oauth2","grant_type":"client_credentials","token_url":"https://a/t","client_id":"c",
            "client_secret":"cs","scope":"true","header_prefix":""}', 'token', 'form', 1, NULL, 1, 'r4', 'http', '[]'),
         (5, 'No auth', 'DELETE', 'https://x/1', NULL, NULL, 2, NULL, NULL, '{"type":"none"}', NULL, 'json', 1, NULL, 1,
          'r5', 'http', '[]'),
         (6, 'Broken auth', 'GET', 'https://x/2', NULL, NULL, 3, NULL, NULL, 'not json', 'broken', 'json', 1, NULL, 1,
          'r6', 'http', '[]');
INSERT INTO request_headers (request_id, key, value, enabled, position, uuid)
  VALUES (1, 'Accept', 'application/json', 1, 0, 'h1'), (1, 'X-Off', '123', 0, 1, 'h2');
INSERT INTO request_params (request_id, key, value, enabled, position, uuid) VALUES (1, 'q', '', 1, 0, 'p1');
INSERT INTO environments (id, name, position, color, workspace_id, uuid)
  VALUES (1, 'Prod/EU', 0, '#ff0000', 1, 'e1'), (2, 'Dev', 1, NULL, 1, 'e2');
INSERT INTO env_vars (env_id, key, value, is_secret, position, uuid)
  VALUES (1, 'api', 'https://eu', 0, 0, 'ev1'), (1, 'key', 'k-secret', 1, 1, 'ev2');
)sql";

// Reads a fixture as raw bytes from the io subdirectory of the directory named by the
// KORVELAN_FIXTURES macro, so golden files must match exported bytes exactly, line endings
// included.
std::string fixture(const std::string& name) { return slurp(std::string(KORVELAN_FIXTURES) + "/io/" + name); }

}  // namespace

// Seeds one workspace, exports it and checks every file against its golden copy and for leaked
// secrets. It then re-imports into a fresh workspace and into the original to check round trips
// and slug matching.
TEST_F(IoDb, ExportWritesTheGoldenTreeAndReimportGivesTheSameBytes) {
  exec(kWorkspace);
  const auto out = tmp() / "export";
  // A successful export returns a JSON null rather than a summary.
  EXPECT_TRUE(ok("export_collections", {{"dir", out.string()}, {"workspaceId", 1}}).is_null());
  const auto files = tree(out);
  // Slugged requests take their slug as the file name. Folders keep their name with ':' turned
  // into '-'. The slug-less folder named '..' becomes '_', and the slug-less request 'No auth'
  // keeps its name, space included.
  const std::map<std::string, std::string> golden = {
      {"collections/Users/_folder.yaml", fixture("golden/users_folder.yaml")},
      {"collections/Users/get-user.yaml", fixture("golden/get-user.yaml")},
      {"collections/Users/create.yaml", fixture("golden/create.yaml")},
      {"collections/Users/Admin- Ops/_folder.yaml", fixture("golden/admin_folder.yaml")},
      {"collections/Users/Admin- Ops/socket.yaml", fixture("golden/socket.yaml")},
      {"collections/_/_folder.yaml", fixture("golden/dots_folder.yaml")},
      {"collections/token.yaml", fixture("golden/token.yaml")},
      {"collections/No auth.yaml", fixture("golden/no_auth.yaml")},
      {"collections/broken.yaml", fixture("golden/broken.yaml")},
  };
  EXPECT_EQ(files, golden);
  // The secrets are the secret folder variable, the bearer token and the basic password; the
  // search for 'pw' is a plain substring search, so no exported file may contain those two letters
  // anywhere.
  for (const auto& [path, text] : files) {
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << path;
    EXPECT_EQ(text.find("live-token"), std::string::npos) << path;
    EXPECT_EQ(text.find("pw"), std::string::npos) << path;
  }

  // Into a fresh workspace and out again: the same bytes.
  ok("create_workspace", {{"name", "Fresh"}});
  // Workspace 2 is the one create_workspace just made; the seeded data lives in workspace 1.
  EXPECT_TRUE(ok("import_collections", {{"dir", out.string()}, {"workspaceId", 2}}).is_null());
  const auto again = tmp() / "again";
  ok("export_collections", {{"dir", again.string()}, {"workspaceId", 2}});
  // Byte equality of the second export shows the import kept every field the export writes,
  // including the renumbered positions and the redaction marks.
  EXPECT_EQ(tree(again), files);

  // Re-import into the original workspace: matched by slug, secrets kept.
  ok("import_collections", {{"dir", out.string()}, {"workspaceId", 1}});
  // Replace mode matches folder 'users' by slug and keeps the stored secret instead of writing the
  // redacted text over it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM folder_vars WHERE folder_id = 1 AND key = 'token' AND value = 's3cret' "
                  "AND is_secret = 1"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests WHERE id = 1 AND auth = '{\"type\":\"bearer\",\"token\":\"live-token\"}'"),
            1);
  // Six seeded requests plus one: 'No auth' has no slug, so nothing matches it and a second copy
  // is inserted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests WHERE workspace_id = 1"), 7);  // the slug-less one is added again
  // Three seeded folders plus the slug-less '..' folder, inserted again for the same reason.
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE workspace_id = 1"), 4);   // so is the slug-less folder
  // The fresh workspace has no secret to keep: the redacted folder variable is empty there.
  EXPECT_EQ(count("SELECT COUNT(*) FROM folder_vars fv JOIN folders f ON f.id = fv.folder_id WHERE f.workspace_id = 2 "
                  "AND fv.key = 'token' AND fv.value = ''"),
            1);
}

// Checks how the export turns names into file names, resolves collisions with numeric suffixes and
// renumbers positions. It also checks a second run and an empty workspace.
TEST_F(IoDb, ExportNamesPositionsAndCollisions) {
  exec(R"sql(
INSERT INTO folders (id, name, parent_folder_id, position, workspace_id, uuid)
  VALUES (7, 'a/b', NULL, 5, 1, 'f7'), (2, 'a:b', NULL, 9, 1, 'f2');
INSERT INTO requests (id, name, method, url, folder_id, position, workspace_id, uuid, slug)
  VALUES (3, 'List', 'GET', 'u', NULL, 5, 1, 'r3', NULL), (4, 'List', 'GET', 'u', NULL, 6, 1, 'r4', NULL),
         (5, '  ', 'GET', 'u', 7, 0, 1, 'r5', NULL), (6, 'x', 'GET', 'u', 7, 1, 1, 'r6', '_folder'),
         (8, 'dup', 'GET', 'u', NULL, 8, 1, 'r8', 's/1'), (9, 'dup', 'GET', 'u', NULL, 9, 1, 'r9', 's:1');
)sql");
  const auto out = tmp() / "out";
  ok("export_collections", {{"dir", out.string()}, {"workspaceId", 1}});
  auto files = tree(out);
  std::vector<std::string> names;
  for (const auto& [p, _] : files) names.push_back(p);
  // Two slug-less 'List' requests give List and List_2. Folders 'a/b' and 'a:b' both clean to a-b,
  // so the later one gets a-b_2. The blank name '  ' becomes '_'. Slug '_folder' would clash with
  // the folder file and becomes _folder_2. Slugs 's/1' and 's:1' give s-1 and s-1_2.
  EXPECT_EQ(names, (std::vector<std::string>{"collections/List.yaml", "collections/List_2.yaml",
                                             "collections/a-b/_.yaml", "collections/a-b/_folder.yaml",
                                             "collections/a-b/_folder_2.yaml", "collections/a-b_2/_folder.yaml",
                                             "collections/s-1.yaml", "collections/s-1_2.yaml"}));
  // Request 3 and folder 7 share position 5: the lower id goes first.
  EXPECT_NE(files["collections/List.yaml"].find("position: 0\n"), std::string::npos);
  // Root order is by stored position, then id. Request 3 and folder 7, both at 5, become 0 and 1;
  // request 4 at 6 becomes 2; request 8 at 8 becomes 3. At 9, folder 2 precedes request 9 and gets
  // 4. Folder 7 therefore sorts first and takes the bare a-b name.
  EXPECT_NE(files["collections/a-b/_folder.yaml"].find("position: 1\n"), std::string::npos);
  EXPECT_NE(files["collections/a-b_2/_folder.yaml"].find("position: 4\n"), std::string::npos);

  // A second run: slug files overwritten in place, slug-less ones beside the earlier files.
  ok("export_collections", {{"dir", out.string()}, {"workspaceId", 1}});
  // List.yaml and List_2.yaml from the first run are taken, so the first slug-less List request
  // now lands in List_3.
  EXPECT_TRUE(std::filesystem::exists(out / "collections/List_3.yaml"));
  // Slugged files get the same name again and replace the earlier file, so no third s-1 file
  // appears.
  EXPECT_FALSE(std::filesystem::exists(out / "collections/s-1_3.yaml"));

  // The git layout names request files by name and writes environments; an empty workspace
  // leaves both directories empty.
  ok("create_workspace", {{"name", "Empty"}});
  const auto empty = tmp() / "empty";
  ok("export_collections", {{"dir", empty.string()}, {"workspaceId", 2}});
  // The collections directory is created even when nothing goes into it; tree lists only regular
  // files, so it sees nothing.
  EXPECT_TRUE(std::filesystem::is_directory(empty / "collections"));
  EXPECT_TRUE(tree(empty).empty());
}

// Covers single-folder export with request files named by name and environment export with
// redaction. It also covers environment import in replace and copy modes, with rollback on a
// broken file.
TEST_F(IoDb, ExportFolderAndEnvironments) {
  exec(kWorkspace);
  const auto out = tmp() / "folder";
  ok("export_folder", {{"folderId", 1}, {"dir", out.string()}});
  auto files = tree(out);
  // The exported folder itself keeps its stored position 5.
  EXPECT_EQ(files["Users/_folder.yaml"], "name: Users\nposition: 5\ndoc: ''\npre_script: ''\npost_script: ''\nvars: []\n");
  EXPECT_EQ(files["Users/Admin- Ops/_folder.yaml"],
            "name: 'Admin: Ops'\nposition: 0\ndoc: ''\npre_script: ''\npost_script: ''\nvars: []\n");
  ASSERT_TRUE(files.count("Users/Get user.yaml"));
  // rfind from position 0 tests that the file starts with the name line, so no slug line comes
  // first.
  EXPECT_EQ(files["Users/Get user.yaml"].rfind("name: Get user\n", 0), 0u);  // no slug
  EXPECT_NE(files["Users/Create.yaml"].find("position: 3\n"), std::string::npos);  // stored position
  EXPECT_TRUE(files.count("Users/Admin- Ops/Socket.yaml"));
  ok("export_folder", {{"folderId", 1}, {"dir", out.string()}});
  // The second export into the same directory keeps the first file and writes the next free
  // suffix.
  EXPECT_TRUE(std::filesystem::exists(out / "Users/Get user_2.yaml"));
  // An unknown folder fails before any output directory is created, as the next check shows.
  EXPECT_EQ(err("export_folder", {{"folderId", 99}, {"dir", (tmp() / "none").string()}}), "Folder 99 not found");
  EXPECT_FALSE(std::filesystem::exists(tmp() / "none"));

  const auto envs = tmp() / "envs";
  // Environments go into an environments directory, with '/' in the name turned into '-'. Secret
  // values become REDACTED, and a NULL colour leaves no color line.
  ok("export_environments", {{"dir", envs.string()}, {"workspaceId", 1}});
  EXPECT_EQ(tree(envs), (std::map<std::string, std::string>{
                            {"environments/Prod-EU.yaml",
                             "name: Prod/EU\ncolor: '#ff0000'\nvars:\n- key: api\n  value: https://eu\n  secret: false\n"
                             "- key: key\n  value: REDACTED\n  secret: true\n"},
                            {"environments/Dev.yaml", "name: Dev\nvars: []\n"}}));
  const auto one = tmp() / "one";
  // The unknown id surfaces the database's no-rows message and leaves no environments directory
  // behind.
  EXPECT_EQ(err("export_environment", {{"id", 42}, {"dir", one.string()}}), "Query returned no rows");
  EXPECT_FALSE(std::filesystem::exists(one / "environments"));
  ok("export_environment", {{"id", 2}, {"dir", one.string()}});
  EXPECT_EQ(slurp(one / "environments/Dev.yaml"), "name: Dev\nvars: []\n");

  // Environment import: REDACTED keeps the stored secret; the row keeps its colour and uuid.
  spit(envs / "environments/Prod-EU.yaml",
       "name: Prod/EU\ncolor: '#000000'\nvars:\n- key: key\n  value: REDACTED\n  secret: true\n"
       "- key: new\n  value: REDACTED\n  secret: false\n- key: gone\n  value: REDACTED\n  secret: true\n");
  // Replace updates the existing Prod/EU row and rewrites its variables from the file; 'api' is
  // absent from the file and is dropped, which is why three rows remain.
  EXPECT_TRUE(ok("import_environments", {{"path", envs.string()}}).is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM env_vars WHERE env_id = 1"), 3);
  // A secret marked REDACTED takes the stored value for the same key, and its position follows the
  // file, where 'key' is now first.
  EXPECT_EQ(count("SELECT COUNT(*) FROM env_vars WHERE env_id = 1 AND key = 'key' AND value = 'k-secret' AND position = 0"), 1);
  // REDACTED is kept literally when the variable is not secret.
  EXPECT_EQ(count("SELECT COUNT(*) FROM env_vars WHERE env_id = 1 AND key = 'new' AND value = 'REDACTED'"), 1);
  // A secret with no stored value to restore becomes an empty string.
  EXPECT_EQ(count("SELECT COUNT(*) FROM env_vars WHERE env_id = 1 AND key = 'gone' AND value = ''"), 1);
  // The file's colour '#000000' is not applied to the existing row in replace mode.
  EXPECT_EQ(count("SELECT COUNT(*) FROM environments WHERE id = 1 AND color = '#ff0000' AND uuid = 'e1'"), 1);
  // Copy mode adds "Dev (1)"; a broken file rolls the whole directory back.
  ok("import_korvelan_environment", {{"path", (envs / "environments/Dev.yaml").string()}, {"mode", "copy"}});
  // The copy gets a ' (1)' suffix and is placed after the two existing environments, at position
  // 2.
  EXPECT_EQ(count("SELECT COUNT(*) FROM environments WHERE name = 'Dev (1)' AND position = 2"), 1);
  spit(envs / "environments/Zz.yaml", "vars: []\n");
  // Zz.yaml lacks a name, so the copy import of the whole directory fails.
  EXPECT_EQ(err("import_environments", {{"path", envs.string()}, {"mode", "copy"}}), "missing field `name`");
  // Still the two seeded environments plus 'Dev (1)': no copy from the failed directory import
  // remains.
  EXPECT_EQ(count("SELECT COUNT(*) FROM environments"), 3);
  // An unrecognised mode is rejected with the deserialiser's unknown-variant message.
  EXPECT_NE(err("import_environments", {{"path", envs.string()}, {"mode", "merge"}}).find("unknown variant `merge`"),
            std::string::npos);
}

// Builds a hand-written collection tree. It checks which files are read, how entry positions are
// assigned, slug matching across re-imports, copy mode, rollback and single-file import.
TEST_F(IoDb, ImportOrderModesAndFailures) {
  const auto dir = tmp() / "pick";
  // Builds request YAML with an optional extra line before the position line. For example,
  // request("x", 2, "slug: x\n") gives name x, method GET, url u, slug x and position 2.
  auto request = [](const std::string& name, int pos, const std::string& extra = "") {
    return "name: " + name + "\nmethod: GET\nurl: u\n" + extra + "position: " + std::to_string(pos) + "\n";
  };
  spit(dir / "collections/Api/_folder.yaml", "slug: api\nname: Api\nposition: 3\nvars: []\n");
  spit(dir / "collections/Api/x.yaml", request("x", 2, "slug: x\n"));
  spit(dir / "collections/Api/b.yaml", request("b", 0, "slug: b\n"));
  spit(dir / "collections/Api/a/_folder.yaml", "slug: a\nname: A\nposition: 0\n");
  spit(dir / "collections/Api/d.yaml", request("d", 1, "slug: d\n"));
  // Neither notes.txt nor c.yml is read. c.yml has no method and would otherwise fail the import
  // with a missing-field error, so only the .yaml extension counts.
  spit(dir / "collections/Api/notes.txt", "not yaml");
  spit(dir / "collections/Api/c.yml", "name: c\n");
  spit(dir / "collections/Api/plain/r.yaml", request("r", 0));  // a folder without _folder.yaml
  spit(dir / "collections/NoFolderFile/z.yaml", request("z", 0));  // not a collection
  spit(dir / "beside.yaml", request("beside", 0));                // beside "collections": ignored
  // symlink returns 0 on success. The link points at the collections directory, so following it
  // would walk that tree again.
  ASSERT_EQ(::symlink("..", (dir / "collections/Api/loop").c_str()), 0);  // a link back up is not followed

  ok("import_collections", {{"dir", dir.string()}});
  // Runs a query returning one text column and collects the rows, failing the test with the query
  // error when it does not succeed.
  auto order = [&](const std::string& sql) {
    std::vector<std::string> out;
    // The database handle sits behind a lock; the guard holds it while this query runs.
    auto g = state_->db->lock();
    auto rows = (*g)->query_map<std::string>(sql, {}, [](const korvelan::db::Row& r) { return r.get<std::string>(0); });
    EXPECT_TRUE(rows) << (rows ? "" : rows.error());
    return rows ? *rows : out;
  };
  // Lists the children of folder 1, which is Api as the first folder inserted, merging sub-folders
  // and requests by their stored positions.
  const char* kLevel =
      "SELECT name || ':' || position FROM (SELECT name, position FROM folders WHERE parent_folder_id = 1 UNION ALL "
      "SELECT name, position FROM requests WHERE folder_id = 1) ORDER BY position";
  // Positions at this level run 0 to 4 without gaps instead of copying the file values, where both
  // A and b said 0. The folder plain, which has no _folder.yaml, still gets a slot.
  EXPECT_EQ(order(kLevel), (std::vector<std::string>{"A:0", "b:1", "plain:2", "d:3", "x:4"}));
  // The collection root keeps the position written in its own _folder.yaml.
  EXPECT_EQ(count("SELECT position FROM folders WHERE id = 1"), 3);
  // z sits in a directory without _folder.yaml directly under collections, and beside.yaml is
  // outside collections; neither is imported.
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests WHERE name IN ('z', 'beside')"), 0);

  // Replace mode again: nothing new with a slug, the slug-less request is added again.
  ok("import_collections", {{"dir", dir.string()}});
  // The slugged root matched the existing folder, so no second 'api' folder exists.
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE slug = 'api'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests WHERE name = 'r'"), 2);
  // Copy mode: a new root "Api (1)" and fresh slugs.
  ok("import_collections", {{"dir", dir.string()}, {"mode", "copy"}});
  // Each LIKE underscore matches one character, so the copy's slug is 'api-copy-' followed by
  // exactly eight characters.
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE name = 'Api (1)' AND slug LIKE 'api-copy-________'"), 1);

  // A broken request file rolls the whole local import back.
  const auto before = count("SELECT COUNT(*) FROM requests");
  spit(dir / "collections/Api/zz.yaml", "name: n\nurl: u\n");
  // The error is the YAML deserialiser's message for the absent method key.
  EXPECT_EQ(err("import_collections", {{"dir", dir.string()}}), "missing field `method`");
  // No request from the files read before zz.yaml survived the failure.
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests"), before);
  EXPECT_EQ(err("import_collections", {{"dir", (tmp() / "missing").string()}}),
            "No such file or directory (os error 2)");
  // An unknown workspace surfaces the database's no-rows message.
  EXPECT_EQ(err("import_collections", {{"dir", dir.string()}, {"workspaceId", 9}}), "Query returned no rows");

  // Root-level request files of a picked directory without "collections".
  const auto flat = tmp() / "flat";
  spit(flat / "r1.yaml", request("root one", 4, "slug: root-one\n"));
  // The extension check is case-sensitive, so R.YAML is skipped.
  spit(flat / "R.YAML", request("ignored", 0));
  ok("import_collections", {{"dir", flat.string()}});
  // Without a collections directory, root-level request files go to the workspace root, and the
  // file's own position 4 is kept.
  EXPECT_EQ(count("SELECT position FROM requests WHERE slug = 'root-one' AND folder_id IS NULL"), 4);

  // One request file: at the end of the root; replace moves a matched request there.
  exec("UPDATE requests SET folder_id = 1 WHERE slug = 'root-one';");
  spit(tmp() / "one.yaml", request("moved", 0, "slug: root-one\n"));
  // Replace matched slug root-one, moved the request from folder 1 back to the root and took the
  // file's name.
  ok("import_request_file", {{"path", (tmp() / "one.yaml").string()}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests WHERE slug = 'root-one' AND folder_id IS NULL AND name = 'moved'"), 1);
  EXPECT_EQ(err("import_request_file", {{"path", (tmp() / "nope.yaml").string()}}),
            "No such file or directory (os error 2)");
}

// Runs a table of paths through write_text_file. Each case either writes the content or fails with
// the exact message and leaves the temporary directory unchanged.
TEST_F(IoDb, WriteTextFileRules) {
  const std::string t = tmp().string();
  struct Case {
    std::string path;
    std::string error;  // empty: written
  };
  // A relative 'report.exe' reports the extension while a relative 'report.txt' reports
  // absoluteness, so the extension is checked first; likewise t/x/.. fails on the extension before
  // the '..' rule.
  const std::string ext = "path must end with one of: har, json, html, svg, xml, csv, txt";
  // Only a whole '..' path component is refused, so '..x.json' and 'a..b.csv' are written. Only
  // the last extension counts, and it needs a non-empty stem: 'a.tar.csv' passes, '.txt' fails,
  // and upper-case 'TXT' fails.
  const Case cases[] = {
      {t + "/report.TXT", ext},
      {t + "/report.txt", ""},
      {"report.txt", "path must be absolute"},
      {"report.exe", ext},
      {"", ext},
      {t + "/../x.json", "path must not contain '..'"},
      {t + "/..x.json", ""},
      {t + "/a..b.csv", ""},
      {t + "/.txt", ext},
      {t + "/a.", ext},
      {t + "/a.tar.csv", ""},
      {t + "/x/..", ext},
      {"/", ext},
      {t + "/out.json/", "Is a directory (os error 21)"},
      {t + "/missing/dir.txt", "No such file or directory (os error 2)"},
  };
  // Makes out.json a regular file, so the trailing-slash case fails with the operating system's
  // is-a-directory error instead of creating anything.
  spit(tmp() / "out.json", "");
  for (const auto& c : cases) {
    // Snapshot taken before each call so a failed case can be checked for leaving no file behind;
    // report.txt from the earlier successful case is part of it.
    auto before = tree(tmp());
    auto r = call("write_text_file", {{"path", c.path}, {"content", "héllo"}});
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << c.path << " " << r.text();
      // The two-byte UTF-8 'é' must come back unchanged.
      EXPECT_EQ(slurp(c.path), "héllo");
    } else {
      EXPECT_FALSE(r.ok) << c.path;
      EXPECT_EQ(r.text(), c.error) << c.path;
      EXPECT_EQ(tree(tmp()), before) << c.path;
    }
  }
  // Truncates an existing file; an empty content leaves an empty file.
  ok("write_text_file", {{"path", t + "/report.txt"}, {"content", ""}});
  EXPECT_EQ(slurp(t + "/report.txt"), "");
}

// Exports workspace 1 and builds changed, new and clashing variants of its files. It then checks
// that check_import_conflicts returns one status per item, in order, with path as the first key.
TEST_F(IoDb, ConflictCheckComparesFingerprints) {
  exec(kWorkspace);
  const auto out = tmp() / "export";
  ok("export_collections", {{"dir", out.string()}, {"workspaceId", 1}});
  ok("export_environments", {{"dir", out.string()}, {"workspaceId", 1}});
  const auto users = out / "collections/Users";
  spit(tmp() / "changed/_folder.yaml", slurp(users / "_folder.yaml"));
  spit(tmp() / "changed/get-user.yaml", slurp(users / "get-user.yaml") + "body: other\n");
  spit(tmp() / "fresh/_folder.yaml", "slug: fresh\nname: Fresh\n");
  spit(tmp() / "fresh/r.yaml", "slug: fresh-r\nname: R\nmethod: GET\nurl: u\n");
  spit(tmp() / "taken/_folder.yaml", "slug: taken\nname: Taken\n");
  spit(tmp() / "taken/r.yaml", "slug: socket\nname: R\nmethod: GET\nurl: u\n");
  spit(tmp() / "noslug/_folder.yaml", "name: Users\n");
  spit(tmp() / "pm.json", R"({"info":{"name":"Users","_postman_id":"1"},"item":[]})");
  spit(tmp() / "pm-nested.json", R"({"info":{"name":"Admin: Ops","_postman_id":"1"},"item":[]})");
  spit(tmp() / "pm-env.json", R"({"name":"Dev","values":[]})");
  spit(tmp() / "env-changed.yaml", "name: Dev\nvars:\n- key: a\n  value: b\n  secret: false\n");
  const Json items = {
      {{"path", users.string()}, {"format", "korvelan_collection"}},
      {{"path", (tmp() / "changed").string()}, {"format", "korvelan_collection"}},
      {{"path", (tmp() / "fresh").string()}, {"format", "korvelan_collection"}},
      {(tmp() / "taken").string(), "korvelan_collection"},
      {{"path", (tmp() / "noslug").string()}, {"format", "korvelan_collection"}},
      {{"path", (users / "create.yaml").string()}, {"format", "korvelan_request"}},
      {{"path", (tmp() / "changed/get-user.yaml").string()}, {"format", "korvelan_request"}},
      {{"path", (out / "environments/Prod-EU.yaml").string()}, {"format", "korvelan"}},
      {{"path", (tmp() / "env-changed.yaml").string()}, {"format", "korvelan"}},
      {{"path", (tmp() / "pm.json").string()}, {"format", "postman"}},
      {{"path", (tmp() / "pm.json").string()}, {"format", "Postman"}},
      {{"path", (tmp() / "pm-nested.json").string()}, {"format", "postman"}},
      {{"path", (tmp() / "pm-env.json").string()}, {"format", "postman_env"}},
      {{"path", (tmp() / "missing.yaml").string()}, {"format", "korvelan_request"}},
  };
  // The untouched export, create.yaml and Prod-EU.yaml are up_to_date. Conflicts are an added body
  // line, a reused request slug socket, Dev with a variable, and Postman data named Users or Dev.
  // New are a fresh slug, a slug-less folder, a nested folder's name, the format spelled 'Postman'
  // and a missing file.
  const std::vector<std::string> want = {"up_to_date", "conflict", "new",      "conflict", "new",
                                         "up_to_date", "conflict", "up_to_date", "conflict", "conflict",
                                         "new",        "new",      "conflict", "new"};
  auto got = ok("check_import_conflicts", {{"items", items}});
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i]["status"], want[i]) << i << " " << got[i].dump();
    EXPECT_EQ(got[i].begin().key(), "path");
  }
  // An empty item list gives an empty array, not null.
  EXPECT_EQ(ok("check_import_conflicts", {{"items", Json::array()}}), Json::array());
}

// Calls the service functions on the raw connection to replay a git pull: export the tree, edit
// the working copy, capture local secrets, then wipe, re-import and restore in one transaction.
TEST_F(IoDb, GitReimportRestoresLocalSecrets) {
  namespace io = korvelan::services::collection_files;
  exec(kWorkspace);
  // Gives the socket request an API key with a secret value, so restore has to merge one field
  // into an edited auth.
  exec("UPDATE requests SET auth = '{\"type\":\"api_key\",\"key\":\"Old-Key\",\"value\":\"v-secret\",\"in_header\":true}' "
       "WHERE id = 3;");
  const auto tree_dir = tmp() / "repo";
  auto& conn = raw();
  ASSERT_TRUE(io::export_workspace_tree(conn, 1, tree_dir));
  // The working copy changes the API key's name and turns Prod/EU's secret into a plain value.
  auto socket = slurp(tree_dir / "collections/Users/Admin- Ops/Socket.yaml");
  // 12 is the length of 'key: Old-Key', so exactly that text is swapped for the new key name.
  socket.replace(socket.find("key: Old-Key"), 12, "key: New-Key");
  spit(tree_dir / "collections/Users/Admin- Ops/Socket.yaml", socket);
  // Capture runs before the wipe, reading the secrets still stored in workspace 1; after the
  // deletes there would be nothing to capture.
  auto captured = io::capture_local_secrets(conn, 1);
  ASSERT_TRUE(captured);
  // Five of the six seeded requests contribute a captured auth.
  EXPECT_EQ(captured->request_auths.size(), 5u);
  // The git import: wipe, import both directories, restore, in one transaction.
  ASSERT_TRUE(conn.execute_batch("BEGIN; DELETE FROM folders; DELETE FROM folder_vars; DELETE FROM requests; "
                                 "DELETE FROM environments; DELETE FROM env_vars;"));
  // Replace mode on emptied tables inserts everything from the tree, including environments from
  // the tree's environments directory.
  ASSERT_TRUE(io::import_collections_dir(conn, tree_dir, 1, io::ImportMode::Replace));
  ASSERT_TRUE(io::import_environments_dir(conn, tree_dir / "environments", 1, io::ImportMode::Replace));
  // Restore runs after both imports have written the redacted file values, so the rows exist to
  // receive the captured secrets.
  ASSERT_TRUE(io::restore_local_secrets(conn, 1, *captured));
  ASSERT_TRUE(conn.execute("COMMIT"));
  auto auth_of = [&](const char* slug) {
    return conn.query_row<std::string>("SELECT auth FROM requests WHERE slug = ?1", {slug},
                                       [](const korvelan::db::Row& r) { return r.get<std::string>(0); })
        .value_or("<none>");
  };
  // Bearer and basic auths come back whole, with the token and password the export had redacted.
  EXPECT_EQ(auth_of("get-user"), R"({"type":"bearer","token":"live-token"})");
  EXPECT_EQ(auth_of("create"), R"({"type":"basic","username":"u","password":"pw"})");
  // Only the secret field comes back; the key the working copy changed stays.
  EXPECT_EQ(auth_of("socket"), R"({"type":"api_key","key":"New-Key","value":"v-secret","in_header":true})");
  // The secret folder variable and the secret environment variable are back with their stored
  // values too.
  EXPECT_EQ(count("SELECT COUNT(*) FROM folder_vars v JOIN folders f ON f.id = v.folder_id WHERE f.slug = 'users' AND "
                  "v.key = 'token' AND v.value = 's3cret'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM env_vars v JOIN environments e ON e.id = v.env_id WHERE e.name = 'Prod/EU' AND "
                  "v.key = 'key' AND v.value = 'k-secret'"),
            1);
  io::CapturedLocalSecrets none;
  // Restoring an empty capture still reports success.
  EXPECT_TRUE(io::restore_local_secrets(conn, 1, none));
}
