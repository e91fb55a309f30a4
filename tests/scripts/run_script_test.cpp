// The run_script command through the dispatcher: argument reading, the answer's JSON and the
// cookie map taken from a workspace jar on a real database file.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "app/commands.hpp"
#include "commands/scripts/run_script.hpp"
#include "db/schema.hpp"
#include "dispatch/dispatcher.hpp"
#include "platform/json/reader.hpp"
#include "scripts/support.hpp"
#include "services/cookies.hpp"
#include "support/files.hpp"

namespace korvelan::commands::scripts {
namespace {

using Json = nlohmann::ordered_json;

// The fixture gives each test its own database file in a fresh temporary directory, an app state
// that holds the connection behind a DbMutex, and a dispatcher with the script commands
// registered. Tests reach run_script only through that dispatcher, the way a caller of the command
// would.
class RunScriptCommand : public ::testing::Test {
 protected:
  // The script engine is configured once for the whole suite, with the worker path from the test
  // options, before any test dispatches a script.
  static void SetUpTestSuite() { korvelan::scripts::configure_engine(korvelan::scripts::testing::test_options()); }
  void SetUp() override {
    // A new temporary directory per test means cookie rows written in one test never show up in
    // the next.
    dir_.emplace("korvelan-run-script-");
    auto conn = db::open_database(*dir_ / "korvelan.db");
    // An ASSERT in SetUp stops this test before the dispatcher is built; conn.error() carries the
    // reason into the failure message.
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(db::init_schema(*conn));
    state_ = std::make_shared<context::AppState>();
    // The connection is moved into the shared mutex, so from here on it is reached only through
    // state_->db->lock(), as put_cookie and the concurrency test do.
    state_->db = std::make_shared<db::DbMutex>(std::move(*conn));
    states_ = std::make_shared<dispatch::ManagedStates>();
    // The app state is put into the managed states before the dispatcher is constructed over them.
    states_->manage(state_);
    dispatcher_ = std::make_unique<dispatch::Dispatcher>(states_);
    register_script_commands(*dispatcher_);
    ASSERT_TRUE(dispatcher_->registration_problems().empty());
  }

  // Calls run_script and waits for its answer: {ok, value}. `meanwhile` runs once the call is
  // dispatched, with a test of whether the answer has come.
  std::pair<bool, Json> call(const Json& args, const std::function<void(const std::function<bool()>&)>& meanwhile = {}) {
    // The reply callback can run on another thread; m guards answered, ok and text, and cv wakes
    // the waiting test when they are set.
    std::mutex m;
    std::condition_variable cv;
    bool answered = false, ok = false;
    std::string text;
    // The call carries the arguments as a JSON payload and a reply callback that stores the status
    // and raw answer text under the lock, then notifies.
    dispatch::Call c{"run_script", dispatch::Payload::json(args),
                     [&](bool good, std::string t) {
                       std::lock_guard lock(m);
                       answered = true;
                       ok = good;
                       text = std::move(t);
                       cv.notify_all();
                     },
                     nullptr,
                     {}};
    // A true result only means the call was accepted; the answer arrives later through the
    // callback.
    EXPECT_TRUE(dispatcher_->dispatch(std::move(c)));
    // meanwhile gets a closure that reads answered under the same mutex, so it can tell whether
    // the answer had already come when its own step ran.
    if (meanwhile) meanwhile([&] {
      std::lock_guard lock(m);
      return answered;
    });
    std::unique_lock lock(m);
    // The predicate covers an answer that arrived before the wait began as well as spurious
    // wakeups; after 30 seconds the wait gives up and the expectation fails.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return answered; }));
    auto v = json::parse(text);
    // Answers that are not JSON, such as the dispatcher's plain-text errors, come back as a JSON
    // string, which ArgumentErrors relies on with is_string.
    return {ok, v ? *v : Json(text)};
  }

  // Writes one row straight into the jar of workspace ws through the same locked connection the
  // command uses; http_only is always false and same_site empty. The ASSERTs here end only this
  // helper, not the calling test.
  void put_cookie(std::int64_t ws, std::string domain, std::string path, std::string name, std::string value,
                  std::optional<std::int64_t> expires = {}, bool secure = false, bool host_only = false) {
    services::CookieInput c{.workspace_id = ws, .domain = std::move(domain), .path = std::move(path),
                            .name = std::move(name), .value = std::move(value), .expires = expires,
                            .secure = secure, .http_only = false, .same_site = {}, .host_only = host_only};
    auto conn = state_->db->lock();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(services::upsert_cookie_row(**conn, c));
  }

  // The base arguments set env var x to "1", run a script that copies it into a, and give an empty
  // cookie map. Each override replaces or adds its key, but the string "<absent>" removes the key
  // instead; for example, {"code": "<absent>"} leaves only envVars and cookies.
  static Json args(Json overrides = Json::object()) {
    Json a = {{"code", "kz.env.set('a', kz.env.get('x'));"}, {"envVars", {{"x", "1"}}}, {"cookies", Json::object()}};
    for (auto& [k, v] : overrides.items()) {
      if (v.is_string() && v == "<absent>")
        a.erase(k);
      else
        a[k] = v;
    }
    return a;
  }

  std::optional<test_support::TempDir> dir_;
  std::shared_ptr<context::AppState> state_;
  std::shared_ptr<dispatch::ManagedStates> states_;
  std::unique_ptr<dispatch::Dispatcher> dispatcher_;
};

// Because the request has no body key, kz.request.body is null and header c becomes "no body". The
// number 1 set in env comes back as the string "1". The dump comparison also fixes the order of
// the answer's keys.
TEST_F(RunScriptCommand, AnswersTheOutputJson) {
  Json request = {{"method", "GET"}, {"url", "http://h/"}, {"headers", {{"a", "1"}, {"b", "2"}}}};
  auto [ok, v] = call(args({{"code", "kz.request.headers.c = kz.request.body === null ? 'no body' : 'body'; kz.env.set('a', 1);"},
                            {"request", request},
                            {"response", nullptr}}));
  ASSERT_TRUE(ok) << v.dump();
  EXPECT_EQ(v.dump(),
            R"({"env_changes":{"a":"1"},"test_results":[],"error":null,"cookie_changes":[],"request_url":"http://h/",)"
            R"("request_headers":{"a":"1","b":"2","c":"no body"}})");
}

// Request and response may also be arrays. Here the script reads the status 201 from the
// response's first element and the body "b" from the request's fourth, and JavaScript
// concatenation gives "201b".
TEST_F(RunScriptCommand, ArrayFormsAndEmptyCode) {
  auto [ok, v] = call(args({{"request", Json::parse(R"(["GET","u",{},"b"])")},
                            {"response", Json::parse(R"([201,"Created","{}",{},3])")},
                            {"code", "kz.env.set('s', kz.response.status + kz.request.body);"}}));
  ASSERT_TRUE(ok) << v.dump();
  EXPECT_EQ(v["env_changes"]["s"], "201b");

  // Even empty code answers the full object; with no request given, request_url and
  // request_headers are null rather than left out.
  auto [ok2, empty] = call(args({{"code", ""}}));
  ASSERT_TRUE(ok2);
  EXPECT_EQ(empty.dump(),
            R"({"env_changes":{},"test_results":[],"error":null,"cookie_changes":[],"request_url":null,"request_headers":null})");
}

// A thrown value still answers ok true; the failure text travels in the error field, not as a
// dispatch error.
TEST_F(RunScriptCommand, ScriptFailuresAreOrdinaryAnswers) {
  auto [ok, v] = call(args({{"code", "throw 'x'"}}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(v["error"], "Exception generated by quickjs: String(\"x\")\n");
}

// Each case breaks one argument: a missing cookies or code key, a non-string env value, a status
// of 70000, a negative duration, a three-element request array, or a string workspace id. Each
// answer must be a refusal whose text contains the listed part.
TEST_F(RunScriptCommand, ArgumentErrors) {
  struct Case {
    Json overrides;
    const char* error_part;  // the answer holds this text (the dispatcher's wording around it)
  };
  const Case cases[] = {
      {{{"cookies", "<absent>"}}, "command run_script missing required key cookies"},
      {{{"code", "<absent>"}}, "command run_script missing required key code"},
      {{{"envVars", {{"x", 1}}}}, "invalid args `envVars` for command `run_script`: "},
      {{{"response", Json::parse(R"({"status":70000,"status_text":"","body":"","headers":{},"duration_ms":1})")}},
       "invalid args `response` for command `run_script`: "},
      {{{"response", Json::parse(R"({"status":200,"status_text":"","body":"","headers":{},"duration_ms":-1})")}},
       "invalid args `response` for command `run_script`: "},
      {{{"request", Json::parse(R"(["GET","u",{}])")}}, "invalid args `request` for command `run_script`: "},
      {{{"workspaceId", "1"}}, "invalid args `workspaceId` for command `run_script`: "},
  };
  for (const auto& c : cases) {
    auto [ok, v] = call(args(c.overrides));
    EXPECT_FALSE(ok) << c.overrides.dump();
    ASSERT_TRUE(v.is_string()) << v.dump();
    EXPECT_NE(v.get<std::string>().find(c.error_part), std::string::npos) << v.get<std::string>();
  }
}

// With a workspace, the script sees what a send of the request to its URL would carry from the
// jar, under the entries the caller gives; without one (or without a request) only those entries.
TEST_F(RunScriptCommand, CookiesOfTheWorkspaceJarForTheRequestUrl) {
  // Expiry times are relative to the current clock: one cookie expires an hour ahead and one
  // expired ten seconds ago.
  const std::int64_t now = services::unix_now();
  put_cookie(1, "example.test", "/", "sid", "abc");
  put_cookie(1, "api.example.test", "/api", "scope", "api", now + 3600, false, true);
  put_cookie(1, "example.test", "/apiv2", "v2", "x");        // not a path of /api/users
  put_cookie(1, "example.test", "/", "parent", "x", {}, false, true);  // host-only for the parent
  put_cookie(1, "example.test", "/", "sec", "x", {}, true);  // secure over http
  put_cookie(1, "example.test", "/", "old", "x", now - 10);  // expired
  put_cookie(1, "other.test", "/", "elsewhere", "x");
  put_cookie(1, "example.test", "/", "tok", "jar");
  put_cookie(2, "example.test", "/", "ws2", "x");
  // The host is written in capitals and carries port 8080, yet the workspace 1 case still expects
  // sid and scope, so jar matching ignores host case and port.
  const Json request = {{"method", "GET"}, {"url", "http://API.example.test:8080/api/users?q=1"}, {"headers", Json::object()}};
  // These are the caller's entries; their tok value "mine" wins over the jar's "jar" in the
  // workspace case.
  const Json given = {{"tok", "mine"}, {"extra", "1"}};

  struct Case {
    const char* what;
    Json overrides;
    Json seen;
  };
  // Only the workspace 1 case reads the jar. It takes sid (domain example.test, path /) and scope
  // (host-only on api.example.test, path /api, not yet expired), and leaves out the other rows for
  // the reasons noted beside them. Every other case sees exactly the given entries.
  const Case cases[] = {
      {"workspace 1", {{"workspaceId", 1}},
       {{"extra", "1"}, {"scope", "api"}, {"sid", "abc"}, {"tok", "mine"}}},
      {"workspaceId absent", {{"workspaceId", "<absent>"}}, given},
      {"workspaceId null", {{"workspaceId", nullptr}}, given},
      {"no request", {{"workspaceId", 1}, {"request", "<absent>"}}, given},
      {"a workspace that does not exist", {{"workspaceId", 99}}, given},
  };
  for (const auto& c : cases) {
    // Each case starts from the same request and cookies; an "<absent>" override is copied into o
    // and then removed by args.
    Json o = {{"code", "kz.env.set('seen', JSON.stringify(kz.cookies.all()));"}, {"request", request}, {"cookies", given}};
    for (auto& [k, v] : c.overrides.items()) o[k] = v;
    auto [ok, v] = call(args(o));
    ASSERT_TRUE(ok) << c.what << ": " << v.dump();
    ASSERT_TRUE(v["env_changes"]["seen"].is_string()) << c.what << ": " << v.dump();
    // Compared as unordered objects.
    EXPECT_EQ(nlohmann::json::parse(v["env_changes"]["seen"].get<std::string>()), nlohmann::json::parse(c.seen.dump()))
        << c.what;
  }
}

// The jar is read before the script starts: the database is free while the script runs.
TEST_F(RunScriptCommand, DatabaseIsFreeWhileTheScriptRuns) {
  // This is the single jar row the script will read.
  put_cookie(1, "example.test", "/", "sid", "abc");
  const Json request = {{"method", "GET"}, {"url", "http://example.test/"}, {"headers", Json::object()}};
  // The script busy-waits 300 ms before reading sid, which gives meanwhile time to take the
  // database lock while the script is still running.
  auto [ok, v] = call(args({{"workspaceId", 1},
                            {"request", request},
                            {"code", "const t = Date.now(); while (Date.now() - t < 300) {} kz.env.set('sid', kz.cookies.get('sid'));"}}),
                      [&](const std::function<bool()>& answered) {
                        // If the command held the lock for the whole run, this call would be
                        // granted only after the answer, and answered() would already be true.
                        auto conn = state_->db->lock();
                        EXPECT_TRUE(conn);
                        EXPECT_FALSE(answered()) << "the lock was free only once the script had ended";
                      });
  ASSERT_TRUE(ok) << v.dump();
  // The script still saw the jar's value.
  EXPECT_EQ(v["env_changes"]["sid"], "abc");
}

}  // namespace
}  // namespace korvelan::commands::scripts
