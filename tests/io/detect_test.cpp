/*
 * Tests the `detect_collection`, `scan_collections` and `scan_environments` commands through the
 * `IoDb` fixture. Each test writes files into a temporary directory with `spit`, calls a command
 * by name and compares the returned JSON or error text. Detection goes by content and by directory
 * layout, and a directory counts as a collection when it holds `_folder.yaml` files or a
 * `collections` directory. The scans walk a tree depth first in byte order, skip hidden
 * directories and folder contents, and follow symlinks down to a depth limit.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "io_db.hpp"

using io_test::IoDb;
using io_test::spit;
using storage_test::Json;

namespace {

constexpr const char* kPostman = R"({"info":{"_postman_id":"x","name":"Shop"},"item":[]})";
constexpr const char* kPostmanEnv = R"({"name":"Stage","values":[],"_postman_variable_scope":"environment"})";
// The workspace names are a number and "Later", yet detection reports the fixed name "Insomnia
// Export".
constexpr const char* kInsomnia4 =
    R"({"_type":"export","__export_source":"insomnia","resources":[{"_type":"request"},{"_type":"workspace","name":7},{"_type":"workspace","name":"Later"}]})";
constexpr const char* kInsomnia5 = "type: collection.insomnia.rest/5.0\nname: Store API\n";
// The empty name line gives "" from detect, but the environment scan reports "Insomnia
// Environment" for this file.
constexpr const char* kInsomnia5Env = "type: environment.insomnia.rest/5.0\nname:\n";
// Detection takes the first name line with its indent stripped and its quotes kept, giving
// 'Quoted', and the later "Later" line is ignored.
constexpr const char* kRequest = "  name: 'Quoted'\nmethod: GET\nurl: u\nname: Later\nposition: 0\n";
constexpr const char* kEnv = "name: Dev\nvars: []\n";

}  // namespace

TEST_F(IoDb, DetectClassifiesFilesAndDirectories) {
  const auto d = tmp();
  // The upper-case .JSON extension is still detected as Postman.
  spit(d / "c.JSON", kPostman);
  spit(d / "env.json", kPostmanEnv);
  spit(d / "i4.json", kInsomnia4);
  spit(d / "i5.yaml", kInsomnia5);
  spit(d / "i5env.yaml", kInsomnia5Env);
  spit(d / "req.yaml", kRequest);
  spit(d / "env.yaml", kEnv);
  spit(d / "folder/_folder.yaml", "name: F\nposition: 0\n");
  spit(d / "nameonly.yaml", "name: x\n");
  spit(d / "empty.yaml", "");
  spit(d / "bad.yaml", "[not json");
  spit(d / "array.json", "[1]");
  spit(d / "nopm.json", R"({"name":"x","values":{}})");
  spit(d / "export/collections/.keep", "");
  // The only folder file sits under a hidden directory, yet `parent` is still reported as a
  // Korvelan collection.
  spit(d / "parent/.hidden/_folder.yaml", "name: H\n");
  struct Case {
    std::string path;
    std::string format, name, error;
  };
  // For a directory, the reported name is the directory's own name, not a name from its
  // `_folder.yaml`.
  const Case cases[] = {
      {"c.JSON", "postman", "Shop", ""},
      {"env.json", "postman_env", "Stage", ""},
      {"i4.json", "insomnia", "Insomnia Export", ""},
      {"i5.yaml", "insomnia", "Store API", ""},
      {"i5env.yaml", "insomnia_env", "", ""},
      {"req.yaml", "korvelan_request", "'Quoted'", ""},
      {"env.yaml", "korvelan_env", "Dev", ""},
      {"folder", "korvelan", "folder", ""},
      {"export", "korvelan", "export", ""},
      {"parent", "korvelan", "parent", ""},
      {"folder/_folder.yaml", "", "",
       "This is an Korvelan folder file. Select its parent folder to import the whole collection."},
      {"nameonly.yaml", "", "",
       "Unknown YAML format. Expected an Korvelan request/environment, Insomnia v5 export, or Postman file."},
      {"empty.yaml", "", "",
       "Unknown YAML format. Expected an Korvelan request/environment, Insomnia v5 export, or Postman file."},
      {"array.json", "", "", "Unknown format. Expected a Postman collection, Postman environment, or Insomnia export file."},
      {"nopm.json", "", "", "Unknown format. Expected a Postman collection, Postman environment, or Insomnia export file."},
      {"export/collections", "", "", "Unknown folder format. Expected an Korvelan export folder."},
      {"missing.json", "", "", "Cannot stat file: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = call("detect_collection", {{"path", (d / c.path).string()}});
    if (c.error.empty()) {
      EXPECT_EQ(r.value, (Json{{"format", c.format}, {"name", c.name}})) << c.path << " " << r.text();
    } else {
      EXPECT_EQ(r.text(), c.error) << c.path;
    }
  }
  // A .yaml file whose text starts with [ is parsed as JSON. Only the "Invalid JSON: " prefix is
  // checked, because the rest is the parser's message.
  EXPECT_EQ(err("detect_collection", {{"path", (d / "bad.yaml").string()}}).rfind("Invalid JSON: ", 0), 0u);
}

TEST_F(IoDb, ScansWalkTreesWithDecoys) {
  const auto root = tmp() / "pick";
  spit(root / "collections/Users/_folder.yaml", "name: User API\n");
  spit(root / "collections/Users/get.yaml", kRequest);  // inside a folder directory: not listed
  spit(root / "collections/top.yaml", kRequest);
  spit(root / "environments/Dev.yaml", kEnv);
  spit(root / "environments/Prod.yml", "name:\nvars:\n");
  spit(root / "Bshop.json", kPostman);
  spit(root / "a-postman-env.json", kPostmanEnv);
  spit(root / "foreign.json", R"({"openapi":"3.0.0","info":{"title":"x"}})");  // foreign JSON
  spit(root / "broken.json", "{");
  spit(root / "upper.JSON", kPostman);
  spit(root / ".hidden/x.json", kPostman);
  spit(root / "deep/i5.yaml", kInsomnia5);
  spit(root / "deep/i5env.yaml", kInsomnia5Env);
  // The link points at its own directory, so each level of descent lists deep/ again until the
  // depth limit ends the walk.
  ASSERT_EQ(::symlink(".", (root / "deep/loop").c_str()), 0);  // a cycle: only the depth limit stops it

  auto cols = ok("scan_collections", {{"path", root.string()}});
  std::vector<std::string> got;
  for (const auto& e : cols) got.push_back(e["format"].get<std::string>() + ":" + e["name"].get<std::string>());
  // Byte order (B before a), depth first; the loop repeats deep/ down to the depth limit.
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 4),
            (std::vector<std::string>{"postman:Shop", "korvelan:User API", "korvelan_request:'Quoted'",
                                      "insomnia:Store API"}));
  EXPECT_EQ(got.size(), 3u + 32u);  // deep/ and its loop copies at depths 1..32 each list i5.yaml
  // The entry points at the folder directory itself. The `get.yaml` inside that directory gives no
  // entry of its own.
  EXPECT_EQ(cols[1]["path"], (root / "collections/Users").string());

  auto envs = ok("scan_environments", {{"path", root.string()}});
  std::vector<std::string> names;
  for (const auto& e : envs) names.push_back(e["format"].get<std::string>() + ":" + e["name"].get<std::string>());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            (std::vector<std::string>{"postman_env:Stage", "insomnia_env:Insomnia Environment", "insomnia_env:Insomnia Environment",
                                      "insomnia_env:Insomnia Environment"}));
  // The .yml extension is accepted, and the empty name line falls back to the file stem.
  EXPECT_EQ(names.back(), "korvelan:Prod");  // the stem when the name line is empty
  EXPECT_EQ(names[names.size() - 2], "korvelan:Dev");

  // A folder directory chosen itself: one entry, the argument text unchanged.
  const std::string users = (root / "collections/Users").string() + "/";
  // A trailing slash on the argument is kept in the returned path.
  EXPECT_EQ(ok("scan_collections", {{"path", users}}),
            Json::parse(R"([{"path":")" + users + R"(","name":"User API","format":"korvelan"}])"));
  EXPECT_EQ(err("scan_collections", {{"path", (root / "nope").string()}}), "Path not found");
  EXPECT_EQ(err("scan_environments", {{"path", (root / "nope").string()}}), "Path not found");
  EXPECT_EQ(err("scan_collections", {{"path", (root / "foreign.json").string()}}),
            "Not a recognized collection file (expected Postman JSON or Insomnia export)");
  EXPECT_EQ(err("scan_environments", {{"path", (root / "Bshop.json").string()}}),
            "Not a recognized environment file (expected Korvelan YAML, Postman JSON, or Insomnia YAML)");
  spit(tmp() / "decoys/.git/x.json", kPostman);
  spit(tmp() / "decoys/notes.txt", "name: x\nvars: []\n");
  // The hidden .git directory and the .txt file are both skipped, so the scan finds nothing and
  // reports it as an error.
  EXPECT_EQ(err("scan_collections", {{"path", (tmp() / "decoys").string()}}),
            "No collection files found in the selected folder");
  EXPECT_EQ(err("scan_environments", {{"path", (tmp() / "decoys").string()}}),
            "No environment files found in the selected folder");
}
