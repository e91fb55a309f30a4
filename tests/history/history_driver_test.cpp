// The history commands through the headless driver: redaction of what is stored, the listing's
// order and limits, trimming per workspace, and rows that cannot be read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/driver.hpp"

using json = nlohmann::ordered_json;

namespace {

class HistoryDriver : public korvelan::test_support::DriverBatchTest {
 protected:
  HistoryDriver() : DriverBatchTest("korvelan-history-driver-") {}

  // The replies of one driver run by request id (task commands may answer in any order).
  std::map<int, json> run(const std::string& input) {
    std::map<int, json> out;
    std::istringstream lines(run_batch(input));
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      auto j = json::parse(line);
      out[j["id"].get<int>()] = j;
    }
    return out;
  }

  static std::string call(int id, const std::string& cmd, const json& args) {
    return json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
  }
  static json save_args(std::int64_t ws, const std::string& url) {
    return json{{"workspaceId", ws}, {"method", "GET"}, {"url", url}, {"requestHeaders", "[]"},
                {"responseHeaders", "{}"}};
  }
};

}  // namespace

TEST_F(HistoryDriver, SavedEntryIsRedactedAndListedWithEveryKey) {
  json args = save_args(1, "https://user:pw@api.example.com/p?q=1");
  args["requestHeaders"] =
      R"([["Authorization","Bearer t"],["Accept","*/*"],{"value":"k","key":"X-API-Key","enabled":true},)"
      R"(["authorization ","kept"],["x-secret-keys","kept"],{"key":"X-Other","value":"v"}])";
  args["responseHeaders"] = "{\n  \"Set-Cookie\": \"sid=1\",\n  \"content-type\": \"text/plain\"\n}";
  args["status"] = 200;
  args["durationMs"] = 12;
  args["requestBody"] = "  body as sent  ";
  args["environmentName"] = "dev";
  json plain = save_args(1, "http://h/");
  plain["requestHeaders"] = "Authorization: Bearer secret\nAccept: */*";
  plain["responseHeaders"] = R"([["set-cookie","a=b"]])";
  auto r = run(call(1, "save_history_entry", args));
  ASSERT_TRUE(r[1]["ok"].get<bool>()) << r[1];
  r = run(call(2, "save_history_entry", plain));
  ASSERT_TRUE(r[2]["ok"].get<bool>()) << r[2];
  EXPECT_GT(r[2]["value"].get<std::int64_t>(), 0);
  r = run(call(3, "list_history", {{"workspaceId", 1}, {"limit", 10}}));
  ASSERT_TRUE(r[3]["ok"].get<bool>()) << r[3];
  const json& list = r[3]["value"];
  ASSERT_EQ(list.size(), 2u);
  // Equal timestamps come in the database's order; find the entries by URL.
  const json& a = list[0]["url"] == "http://h/" ? list[1] : list[0];
  const json& b = list[0]["url"] == "http://h/" ? list[0] : list[1];
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "workspace_id", "method", "url", "status", "duration_ms",
                                             "timestamp", "request_headers", "request_body", "response_body",
                                             "response_headers", "error", "environment_name"}));
  EXPECT_EQ(a["url"], "https://user:[REDACTED]@api.example.com/p?q=1");
  EXPECT_EQ(a["request_headers"],
            R"([["Authorization","[REDACTED]"],["Accept","*/*"],{"enabled":true,"key":"X-API-Key","value":"[REDACTED]"},)"
            R"(["authorization ","kept"],["x-secret-keys","kept"],{"key":"X-Other","value":"v"}])");
  EXPECT_EQ(a["response_headers"], R"({"Set-Cookie":"[REDACTED]","content-type":"text/plain"})");
  EXPECT_EQ(a["status"], 200);
  EXPECT_EQ(a["duration_ms"], 12);
  EXPECT_EQ(a["request_body"], "  body as sent  ");
  EXPECT_EQ(a["response_body"], nullptr);
  EXPECT_EQ(a["environment_name"], "dev");
  EXPECT_GT(a["timestamp"].get<std::int64_t>(), 1700000000);
  EXPECT_EQ(b["status"], nullptr);
  EXPECT_EQ(b["duration_ms"], nullptr);
  EXPECT_EQ(b["request_headers"], "Authorization: [REDACTED]\nAccept: */*");
  EXPECT_EQ(b["response_headers"], R"([["set-cookie","[REDACTED]"]])");
}

TEST_F(HistoryDriver, ListingOrderLimitsAndArgumentErrors) {
  run(call(1, "list_history", {{"workspaceId", 1}, {"limit", 1}}));
  sql(
      "INSERT INTO request_history (workspace_id, method, url, timestamp) VALUES (1,'GET','old',100),"
      "(1,'GET','new',300),(1,'GET','mid',200),(2,'GET','other',400);"
      "INSERT INTO request_history (workspace_id, method, url, status, timestamp) VALUES (1,'GET','bad','x',250);");
  auto r = run(call(1, "list_history", {{"workspaceId", 1}, {"limit", 20000}}) +
               call(2, "list_history", {{"workspaceId", 1}, {"limit", 0}}) +
               call(3, "list_history", {{"workspaceId", 1}, {"limit", -5}}) +
               call(4, "list_history", {{"workspaceId", 1}, {"limit", 2}}) +
               call(5, "list_history", {{"workspaceId", 1}}) +
               call(6, "list_history", {{"workspaceId", 1.5}, {"limit", 2}}) +
               call(7, "delete_history_entry", {{"id", 999}}));
  std::vector<std::string> urls;
  for (const auto& e : r[1]["value"]) urls.push_back(e["url"]);
  EXPECT_EQ(urls, (std::vector<std::string>{"new", "mid", "old"}));
  EXPECT_NE(err_log().find("list_history: row deserialisation error: "), std::string::npos) << err_log();
  EXPECT_EQ(r[2]["value"], json::array());
  EXPECT_EQ(r[3]["value"], json::array());
  // The limit counts rows before the unreadable one is left out.
  ASSERT_EQ(r[4]["value"].size(), 1u);
  EXPECT_EQ(r[4]["value"][0]["url"], "new");
  EXPECT_EQ(r[5], json::parse(R"({"id":5,"ok":false,"error":"invalid args `limit` for command `list_history`: command list_history missing required key limit"})"));
  EXPECT_FALSE(r[6]["ok"].get<bool>());
  EXPECT_NE(r[6]["error"].get<std::string>().find("invalid args `workspaceId` for command `list_history`"),
            std::string::npos);
  EXPECT_EQ(r[7], json::parse(R"({"id":7,"ok":true,"value":null})"));
}

TEST_F(HistoryDriver, TrimmedToNewestThousandPerWorkspaceAndIdsNeverReused) {
  std::string in = call(0, "save_history_entry", save_args(2, "ws2"));
  for (int i = 1; i <= 1001; ++i) in += call(i, "save_history_entry", save_args(1, "u" + std::to_string(i)));
  auto r = run(in);
  std::int64_t lowest = INT64_MAX, highest = 0;
  for (int i = 1; i <= 1001; ++i) {
    ASSERT_TRUE(r[i]["ok"].get<bool>()) << r[i];
    lowest = std::min(lowest, r[i]["value"].get<std::int64_t>());
    highest = std::max(highest, r[i]["value"].get<std::int64_t>());
  }
  r = run(call(1, "list_history", {{"workspaceId", 1}, {"limit", 5000}}) +
          call(2, "list_history", {{"workspaceId", 2}, {"limit", 5}}));
  ASSERT_EQ(r[1]["value"].size(), 1000u);
  for (const auto& e : r[1]["value"]) EXPECT_NE(e["id"].get<std::int64_t>(), lowest);  // same second: lowest id goes
  EXPECT_EQ(r[2]["value"].size(), 1u);

  r = run(call(1, "clear_history", {{"workspaceId", 1}}));
  EXPECT_EQ(r[1], json::parse(R"({"id":1,"ok":true,"value":null})"));
  r = run(call(1, "save_history_entry", save_args(1, "after")) + call(2, "list_history", {{"workspaceId", 2}, {"limit", 5}}));
  EXPECT_GT(r[1]["value"].get<std::int64_t>(), highest);
  EXPECT_EQ(r[2]["value"].size(), 1u);
}
