// The git commands through the command channel of the headless driver: their argument names,
// the channel's refusals of missing or mistyped arguments, and the JSON of their answers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/driver.hpp"

namespace {

using json = nlohmann::json;

class GitDriver : public korvelan::test_support::DriverBatchTest {
 protected:
  GitDriver() : DriverBatchTest("korvelan-git-driver-") {}
  // The answers of one batch by id.
  std::map<int, json> answers(const std::string& input) {
    // Lines without a numeric "id" are dropped. A later line with the same id replaces an earlier
    // one.
    std::map<int, json> out;
    std::istringstream lines(run_batch(input));
    for (std::string line; std::getline(lines, line);) {
      auto j = json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("id")) out[j["id"].get<int>()] = j;
    }
    return out;
  }
};

TEST_F(GitDriver, CommandsAnswerThroughTheChannel) {
  const std::string repo = (dir_ / "copy").string();
  // Calls 1 and 3 differ only because call 2 binds and initialises the repository between them, so
  // the batch's calls take effect in the order given.
  auto a = answers(
      R"({"id":1,"cmd":"git_status","args":{"workspaceId":1}})" "\n"
      R"({"id":2,"cmd":"git_configure","args":{"workspaceId":1,"path":)" + json(repo).dump() + R"(,"init":true}})" "\n"
      R"({"id":3,"cmd":"git_status","args":{"workspaceId":1}})" "\n"
      R"({"id":4,"cmd":"git_log","args":{"workspaceId":1}})" "\n"
      R"({"id":5,"cmd":"git_log","args":{"workspaceId":1,"limit":-1}})" "\n"
      R"({"id":6,"cmd":"git_diff","args":{"workspaceId":1,"filePath":"x","staged":"yes"}})" "\n"
      R"({"id":7,"cmd":"git_resolve_conflicts","args":{"workspaceId":1,"resolutions":[{"file_path":"a"}]}})" "\n"
      R"({"id":8,"cmd":"git_save_credentials","args":{"workspaceId":1,"username":"u","password":"p"}})" "\n"
      R"({"id":9,"cmd":"git_get_credentials","args":{"workspaceId":1}})" "\n"
      R"({"id":10,"cmd":"git_branches","args":{"workspaceId":1}})" "\n"
      R"({"id":11,"cmd":"git_log","args":{"workspaceId":2,"limit":0}})" "\n"
      R"({"id":12,"cmd":"git_commit","args":{"workspaceId":1,"message":"  "}})" "\n"
      R"({"id":13,"cmd":"git_sync_export","args":{"workspaceId":1}})" "\n"
      R"({"id":14,"cmd":"git_push","args":{"workspaceId":1}})" "\n"
      R"({"id":15,"cmd":"set_ui_state","args":{"key":"git_https_credentials_1","value":"x"}})" "\n");
  // A wrongly successful answer shows up as "ok: " plus its JSON, which makes failures readable. A
  // missing id yields "ok: null".
  auto err = [&](int id) { return a[id]["ok"] == false ? a[id]["error"].get<std::string>() : "ok: " + a[id].dump(); };
  EXPECT_EQ(err(1), "No git repository configured for this workspace");
  EXPECT_EQ(a[2]["value"], nullptr) << a[2].dump();
  // A freshly initialised repository has no commits, so the branch shows as "(detached)" with
  // nothing ahead or behind.
  EXPECT_EQ(a[3]["value"], json::parse(R"x({"staged":[],"unstaged":[],"untracked":[],"branch":"(detached)","ahead":0,"behind":0})x"));
  // A missing limit, a negative limit, a string for a bool and a resolution without `keep` are
  // each refused while the arguments are read.
  EXPECT_NE(err(4).find("limit"), std::string::npos) << err(4);
  EXPECT_NE(err(5).find("invalid value"), std::string::npos) << err(5);
  EXPECT_NE(err(6).find("invalid type"), std::string::npos) << err(6);
  EXPECT_NE(err(7).find("missing field `keep`"), std::string::npos) << err(7);
  EXPECT_EQ(a[8]["value"], nullptr);
  // Reading credentials returns the user name and a flag, never the password.
  EXPECT_EQ(a[9]["value"], json::parse(R"({"has_password":true,"username":"u"})"));
  EXPECT_EQ(a[10]["value"], json::parse(R"x({"current":"(detached)","local":[],"remote":[]})x"));
  // Workspace 2 has no repository, yet a log with limit 0 answers an empty list instead of the
  // no-repository error of call 1.
  EXPECT_EQ(a[11]["value"], json::array());
  // A message of only spaces counts as empty.
  EXPECT_EQ(err(12), "Commit message cannot be empty");
  EXPECT_EQ(a[13]["value"], nullptr);
  EXPECT_FALSE(a[14]["ok"].get<bool>());
  // The key under which credentials are stored cannot be written through set_ui_state.
  EXPECT_FALSE(a[15]["ok"].get<bool>());
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "copy" / "collections"));
  // The stored credential is kept with a "v1:" prefix, not as the plain password.
  EXPECT_TRUE(query("SELECT value FROM ui_state WHERE key = 'git_https_credentials_1'").starts_with("v1:"));
  // Nothing of the password in the log the driver wrote.
  EXPECT_EQ(err_log().find("\"p\""), std::string::npos);
}

}  // namespace
