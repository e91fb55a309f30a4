// The dispatcher through stand-in handlers registered for real rows of the command table.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/app_state.hpp"
#include "lib/commands.hpp"
#include "lib/dispatcher.hpp"
#include "platform/json/decode.hpp"
#include "platform/json/reader.hpp"

namespace lib = korvelan::lib;
namespace json = korvelan::json;
using korvelan::Result;
using nlohmann::ordered_json;

namespace {

// Runs each task on its own thread and joins them all at the end of the test.
class ThreadSpawner {
 public:
  ~ThreadSpawner() { join(); }
  lib::Dispatcher::Spawn spawn() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(mutex_);
      threads_.emplace_back(std::move(task));
    };
  }
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

// The reply channel of one call.
struct Reply {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
  bool ok = false;
  std::string text;
  std::thread::id thread;

  lib::ReplyFn fn() {
    return [this](bool ok_, std::string text_) {
      std::lock_guard lock(mutex);
      ++count;
      ok = ok_;
      text = std::move(text_);
      thread = std::this_thread::get_id();
      cv.notify_all();
    };
  }
  void wait() {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [this] { return count > 0; }));
  }
  // The error message of a failed call (its JSON string decoded).
  std::string error() {
    EXPECT_FALSE(ok) << text;
    auto v = json::parse(text);
    return v && v->is_string() ? v->get<std::string>() : text;
  }
};

lib::Call make_call(std::string name, lib::Payload payload, Reply& reply) {
  lib::Call c;
  c.name = std::move(name);
  c.payload = std::move(payload);
  c.reply = reply.fn();
  return c;
}

lib::Payload args(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return lib::Payload::json(v ? *v : ordered_json());
}

lib::Payload raw_bytes() { return lib::Payload::bytes({0x01, 0xff, 0x00}); }

// Stand-in for the cookie family's argument record.
struct CookieInput {
  std::int64_t workspace_id = 0;
  std::string domain, path, name, value;
  std::optional<std::int64_t> expires;
  bool secure = false;
  bool http_only = false;
  std::optional<std::string> same_site;
};

// Stand-in for the import mode argument.
enum class ImportMode { replace, copy };
constexpr std::string_view kModes[] = {"replace", "copy"};

struct ImportItem {
  std::string path, format;
};

}  // namespace

template <>
struct korvelan::json::Decoder<CookieInput> {
  static Result<CookieInput> decode(const Value& v) {
    CookieInput c;
    auto r = Record("CookieInput")
                 .field("workspaceId", c.workspace_id)
                 .field("domain", c.domain)
                 .field("path", c.path)
                 .field("name", c.name)
                 .field("value", c.value)
                 .field("expires", c.expires)
                 .field("secure", c.secure)
                 .field("httpOnly", c.http_only)
                 .field("sameSite", c.same_site)
                 .decode(v);
    if (!r) return fail(r.error());
    return c;
  }
};

template <>
struct korvelan::json::Decoder<ImportMode> {
  static Result<ImportMode> decode(const Value& v) {
    auto i = decode_variant(v, kModes);
    if (!i) return fail(i.error());
    return static_cast<ImportMode>(*i);
  }
};

template <>
struct korvelan::json::Decoder<ImportItem> {
  static Result<ImportItem> decode(const Value& v) {
    ImportItem item;
    auto r = Record("ImportItem").field("path", item.path).field("format", item.format).decode(v);
    if (!r) return fail(r.error());
    return item;
  }
};

namespace {

class Dispatch : public ::testing::Test {
 protected:
  Dispatch() : states(std::make_shared<lib::ManagedStates>()), d(states, spawner.spawn()) {}

  // Dispatches and waits for the answer (sync or task).
  void call(std::string name, lib::Payload payload, Reply& reply) {
    ASSERT_TRUE(d.dispatch(make_call(std::move(name), std::move(payload), reply)));
    reply.wait();
  }

  ThreadSpawner spawner;
  std::shared_ptr<lib::ManagedStates> states;
  lib::Dispatcher d;
};

TEST_F(Dispatch, GetOsNeverReadsItsPayload) {
  for (auto payload : {args(R"({"x":1,"id":"y"})"), raw_bytes(), args("[1,2]"), args("null")}) {
    Reply r;
    call("get_os", std::move(payload), r);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, "\"linux\"");
  }
}

TEST_F(Dispatch, NamesMatchOnlyWhole) {
  d.add_sync("list_workspaces", [](lib::Invocation&) -> lib::Outcome { return ordered_json::array(); });
  // Table rows without a handler are answered like unknown names.
  for (std::string name : {"GET_OS", "Get_os", "get_os ", " get_os", "get_o", "list_workspace",
                           "list_workspacesx", "", "list_cookies"}) {
    Reply r;
    lib::Call c = make_call(name, args("{}"), r);
    EXPECT_FALSE(d.dispatch(std::move(c))) << name;
    EXPECT_EQ(c.name, name) << "an unmatched call is left untouched";
    EXPECT_TRUE(static_cast<bool>(c.reply));
    EXPECT_EQ(r.count, 0);
    d.dispatch_or_reject(std::move(c));
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(r.error(), "Command " + name + " not found");
  }
}

TEST_F(Dispatch, RequiredArgumentFailures) {
  d.add_sync("list_cookies", [](lib::Invocation& in) -> lib::Outcome {
    auto id = in.required<std::int64_t>("workspaceId");
    if (!id) return lib::failure(id.error());
    return ordered_json::array();
  });
  d.add_sync("git_log", [](lib::Invocation& in) -> lib::Outcome {
    auto a = in.take(lib::arg<std::int64_t>("workspaceId"), lib::arg<std::uint32_t>("limit"));
    if (!a) return lib::failure(a.error());
    auto& [ws, limit] = *a;
    return ordered_json{{"ws", ws}, {"limit", limit}};
  });
  const std::string missing =
      "invalid args `workspaceId` for command `list_cookies`: command list_cookies missing required "
      "key workspaceId";
  const std::pair<lib::Payload, std::string> cases[] = {
      {args("{}"), missing},
      {args(R"({"WorkspaceId":1})"), missing},  // keys match case-sensitively
      {args("[1]"), missing},                  // not an object: every required key is missing
      {args("\"x\""), missing},
      {args(R"({"workspaceId":null})"),
       "invalid args `workspaceId` for command `list_cookies`: invalid type: null, expected i64"},
      {args(R"({"workspaceId":"1"})"),
       "invalid args `workspaceId` for command `list_cookies`: invalid type: string \"1\", expected i64"},
      {raw_bytes(),
       "invalid args `workspaceId` for command `list_cookies`: command list_cookies expected a value "
       "for key workspaceId but the IPC call used a bytes payload"},
  };
  for (const auto& [payload, error] : cases) {
    Reply r;
    call("list_cookies", payload, r);
    EXPECT_EQ(r.error(), error);
  }
  const std::pair<const char*, std::string> git_cases[] = {
      {R"({"workspaceId":1,"limit":2.5})",
       "invalid args `limit` for command `git_log`: invalid type: floating point `2.5`, expected u32"},
      {R"({"workspaceId":1,"limit":-1})",
       "invalid args `limit` for command `git_log`: invalid value: integer `-1`, expected u32"},
      {R"({"workspaceId":1,"limit":4294967296})",
       "invalid args `limit` for command `git_log`: invalid value: integer `4294967296`, expected u32"},
      // The first failing parameter decides the message.
      {R"({"workspaceId":1.0,"limit":-1})",
       "invalid args `workspaceId` for command `git_log`: invalid type: floating point `1.0`, expected i64"},
  };
  for (const auto& [text, error] : git_cases) {
    Reply r;
    call("git_log", args(text), r);
    EXPECT_EQ(r.error(), error) << text;
  }
  Reply ok;
  call("git_log", args(R"({"limit":4294967295,"workspaceId":-9223372036854775808,"extra":[]})"), ok);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.text, R"({"ws":-9223372036854775808,"limit":4294967295})");
}

TEST_F(Dispatch, OptionalArgumentsAbsentOrNullGiveNoValue) {
  std::vector<std::optional<std::int64_t>> seen;
  d.add_sync("list_folders", [&seen](lib::Invocation& in) -> lib::Outcome {
    auto ws = in.optional<std::int64_t>("workspaceId");
    if (!ws) return lib::failure(ws.error());
    seen.push_back(*ws);
    return ordered_json::array();
  });
  for (auto payload : {args("{}"), args(R"({"workspaceId":null})"), args("[5]"), args(R"({"workspaceId":7})")}) {
    Reply r;
    call("list_folders", std::move(payload), r);
    EXPECT_TRUE(r.ok) << r.text;
  }
  EXPECT_EQ(seen, (std::vector<std::optional<std::int64_t>>{std::nullopt, std::nullopt, std::nullopt, 7}));
  // An optional argument still cannot be read from a bytes payload.
  Reply b;
  call("list_folders", raw_bytes(), b);
  EXPECT_EQ(b.error(),
            "invalid args `workspaceId` for command `list_folders`: command list_folders expected a "
            "value for key workspaceId but the IPC call used a bytes payload");

  std::optional<std::uint16_t> code;
  std::optional<std::string> reason;
  d.add_sync("ws_close", [&](lib::Invocation& in) -> lib::Outcome {
    auto a = in.take(lib::arg<std::int64_t>("requestId"), lib::opt<std::uint16_t>("code"),
                     lib::opt<std::string>("reason"));
    if (!a) return lib::failure(a.error());
    code = std::get<1>(*a);
    reason = std::get<2>(*a);
    return nullptr;
  });
  Reply big;
  call("ws_close", args(R"({"requestId":1,"code":70000})"), big);
  EXPECT_EQ(big.error(), "invalid args `code` for command `ws_close`: invalid value: integer `70000`, expected u16");
  Reply none;
  call("ws_close", args(R"({"requestId":1,"code":null})"), none);
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.text, "null");
  EXPECT_FALSE(code.has_value());
  Reply given;
  call("ws_close", args(R"({"requestId":1,"code":1000,"reason":"bye"})"), given);
  EXPECT_EQ(code, 1000);
  EXPECT_EQ(reason, "bye");
}

TEST_F(Dispatch, TaskCommandsAnswerFromTheirTask) {
  std::optional<std::uint64_t> cancel;
  std::thread::id handler_thread;
  d.add_task("run_request", [&](lib::Invocation& in) -> lib::Outcome {
    handler_thread = std::this_thread::get_id();
    auto req = in.required<ordered_json>("request");
    if (!req) return lib::failure(req.error());
    auto a = in.take(lib::arg<std::int64_t>("workspaceId"), lib::opt<std::uint64_t>("cancelTokenId"),
                     lib::opt<std::int64_t>("requestId"));
    if (!a) return lib::failure(a.error());
    cancel = std::get<1>(*a);
    return ordered_json{{"status", 200}};
  });
  Reply missing;
  call("run_request", args(R"({"workspaceId":1})"), missing);
  EXPECT_EQ(missing.error(),
            "invalid args `request` for command `run_request`: command run_request missing required key request");
  EXPECT_NE(missing.thread, std::this_thread::get_id());
  Reply negative;
  call("run_request", args(R"({"request":{},"workspaceId":1,"cancelTokenId":-1})"), negative);
  EXPECT_EQ(negative.error(),
            "invalid args `cancelTokenId` for command `run_request`: invalid value: integer `-1`, expected u64");
  Reply ok;
  call("run_request", args(R"({"request":{},"workspaceId":1,"cancelTokenId":null})"), ok);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.text, R"({"status":200})");
  EXPECT_FALSE(cancel.has_value());
  spawner.join();
  EXPECT_NE(handler_thread, std::this_thread::get_id());
}

TEST_F(Dispatch, TasksRunConcurrentlyAndOutliveTheCall) {
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  d.add_task("list_history", [&](lib::Invocation& in) -> lib::Outcome {
    {
      std::unique_lock lock(m);
      ++started;
      cv.notify_all();
      // Both runs must be in flight at once.
      if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return started == 2; }))
        return lib::failure("not concurrent");
    }
    auto limit = in.required<std::int64_t>("limit");
    if (!limit) return lib::failure(limit.error());
    return *limit;
  });
  Reply a, b;
  {
    // dispatch returns at once; the payload and reply move into the task.
    ASSERT_TRUE(d.dispatch(make_call("list_history", args(R"({"workspaceId":1,"limit":1})"), a)));
    ASSERT_TRUE(d.dispatch(make_call("list_history", args(R"({"workspaceId":1,"limit":2})"), b)));
  }
  a.wait();
  b.wait();
  EXPECT_EQ(a.text, "1");
  EXPECT_EQ(b.text, "2");
}

TEST_F(Dispatch, CommandsWithoutArgumentsIgnoreThePayload) {
  d.add_sync("list_workspaces", [](lib::Invocation&) -> lib::Outcome { return ordered_json::array({1}); });
  for (auto payload : {raw_bytes(), args(R"({"unused":true})"), args("[]")}) {
    Reply r;
    call("list_workspaces", std::move(payload), r);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, "[1]");
  }
}

TEST_F(Dispatch, RecordArguments) {
  std::optional<CookieInput> got;
  d.add_sync("upsert_cookie", [&](lib::Invocation& in) -> lib::Outcome {
    auto input = in.required<CookieInput>("input");
    if (!input) return lib::failure(input.error());
    got = *input;
    return nullptr;
  });
  Reply ok;
  call("upsert_cookie",
       args(R"({"input":{"workspaceId":1,"domain":"d","path":"/","name":"n","value":"v",
               "secure":true,"httpOnly":false,"unknown":{"x":[1]}},"other":1})"),
       ok);
  ASSERT_TRUE(ok.ok) << ok.text;
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->expires.has_value());
  EXPECT_FALSE(got->same_site.has_value());
  EXPECT_TRUE(got->secure);

  Reply seq;
  call("upsert_cookie", args(R"({"input":[1,"d","/","n","v",99,false,true,"Lax"]})"), seq);
  ASSERT_TRUE(seq.ok) << seq.text;
  EXPECT_EQ(got->expires, 99);
  EXPECT_EQ(got->same_site, "Lax");
  EXPECT_TRUE(got->http_only);

  const std::pair<const char*, std::string> bad[] = {
      {R"({"input":{"workspaceId":1,"domain":"d","path":"/","name":"n","value":"v","secure":true}})",
       "invalid args `input` for command `upsert_cookie`: missing field `httpOnly`"},
      {R"({"input":{"workspaceId":1,"domain":"d","path":"/","name":"n","value":"v","secure":true,
          "httpOnly":false,"expires":"soon"}})",
       "invalid args `input` for command `upsert_cookie`: invalid type: string \"soon\", expected i64"},
      {R"({"input":[1,"d"]})",
       "invalid args `input` for command `upsert_cookie`: invalid length 2, expected struct CookieInput with 9 elements"},
      {R"({"input":"x"})",
       "invalid args `input` for command `upsert_cookie`: invalid type: string \"x\", expected struct CookieInput"},
  };
  for (const auto& [text, error] : bad) {
    Reply r;
    call("upsert_cookie", args(text), r);
    EXPECT_EQ(r.error(), error) << text;
  }

  // A list of records answers one element per item, in order.
  d.add_sync("check_import_conflicts", [](lib::Invocation& in) -> lib::Outcome {
    auto a = in.take(lib::arg<std::vector<ImportItem>>("items"), lib::opt<std::int64_t>("workspaceId"));
    if (!a) return lib::failure(a.error());
    ordered_json out = ordered_json::array();
    for (const auto& item : std::get<0>(*a)) out.push_back({{"path", item.path}, {"status", "new"}});
    return out;
  });
  Reply three;
  call("check_import_conflicts",
       args(R"({"items":[{"path":"c","format":"x"},["a","y"],{"format":"z","path":"b"}]})"), three);
  EXPECT_EQ(three.text,
            R"([{"path":"c","status":"new"},{"path":"a","status":"new"},{"path":"b","status":"new"}])");
  Reply bad_item;
  call("check_import_conflicts", args(R"({"items":[{"path":"c"}]})"), bad_item);
  EXPECT_EQ(bad_item.error(), "invalid args `items` for command `check_import_conflicts`: missing field `format`");
}

TEST_F(Dispatch, ModeArgument) {
  std::vector<std::optional<ImportMode>> seen;
  d.add_sync("import_postman", [&](lib::Invocation& in) -> lib::Outcome {
    auto a = in.take(lib::arg<std::string>("path"), lib::opt<std::int64_t>("workspaceId"),
                     lib::opt<ImportMode>("mode"));
    if (!a) return lib::failure(a.error());
    seen.push_back(std::get<2>(*a));
    return nullptr;
  });
  for (const char* text : {R"({"path":"p"})", R"({"path":"p","mode":null})", R"({"path":"p","mode":"copy"})",
                           R"({"path":"p","mode":{"replace":null}})"}) {
    Reply r;
    call("import_postman", args(text), r);
    EXPECT_TRUE(r.ok) << text << r.text;
  }
  EXPECT_EQ(seen, (std::vector<std::optional<ImportMode>>{std::nullopt, std::nullopt, ImportMode::copy,
                                                           ImportMode::replace}));
  Reply bad;
  call("import_postman", args(R"({"path":"p","mode":"merge"})"), bad);
  EXPECT_EQ(bad.error(),
            "invalid args `mode` for command `import_postman`: unknown variant `merge`, expected `replace` or `copy`");
}

TEST_F(Dispatch, ManagedStates) {
  d.add_sync("rename_workspace", [](lib::Invocation& in) -> lib::Outcome {
    auto a = in.take(lib::arg<std::int64_t>("id"), lib::arg<std::string>("name"));
    if (!a) return lib::failure(a.error());
    auto state = in.app_state();
    if (!state) return lib::failure(state.error());
    return nullptr;
  });
  d.add_task("delete_workspace", [](lib::Invocation& in) -> lib::Outcome {
    auto id = in.required<std::int64_t>("id");
    if (!id) return lib::failure(id.error());
    auto state = in.app_state();
    if (!state) return lib::failure(state.error());
    auto auth = in.auth_state("auth");
    if (!auth) return lib::failure(auth.error());
    return nullptr;
  });
  Reply argument_first;
  call("rename_workspace", args(R"({"id":1})"), argument_first);
  EXPECT_EQ(argument_first.error(),
            "invalid args `name` for command `rename_workspace`: command rename_workspace missing required key name");
  Reply no_state;
  call("rename_workspace", args(R"({"id":1,"name":"n"})"), no_state);
  EXPECT_EQ(no_state.error(),
            "state not managed for field `state` on command `rename_workspace`. You must call `.manage()` "
            "before using this command");

  auto app = std::make_shared<lib::AppState>();
  EXPECT_TRUE(states->manage(app));
  EXPECT_FALSE(states->manage(std::make_shared<lib::AppState>())) << "the first registration wins";
  EXPECT_EQ(states->get<lib::AppState>(), app);
  Reply now_ok;
  call("rename_workspace", args(R"({"id":1,"name":"n"})"), now_ok);
  EXPECT_TRUE(now_ok.ok) << now_ok.text;
  Reply no_auth;
  call("delete_workspace", args(R"({"id":1})"), no_auth);
  EXPECT_EQ(no_auth.error(),
            "state not managed for field `auth` on command `delete_workspace`. You must call `.manage()` "
            "before using this command");
  EXPECT_TRUE(states->manage(std::make_shared<lib::AuthState>()));
  Reply all;
  call("delete_workspace", args(R"({"id":1})"), all);
  EXPECT_TRUE(all.ok) << all.text;
}

TEST_F(Dispatch, ErrorValues) {
  d.add_task("auth_logout", [](lib::Invocation&) -> lib::Outcome {
    return lib::failure_object({{"kind", "network"}, {"reason", "connect"}, {"message", "refused"}});
  });
  d.add_sync("get_ui_state", [](lib::Invocation&) -> lib::Outcome { throw std::runtime_error("boom"); });
  d.add_sync("write_text_file", [](lib::Invocation&) -> lib::Outcome { return lib::failure("disk \"full\"\n"); });
  d.add_sync("git_push", [](lib::Invocation&) -> lib::Outcome { return std::string("ok \xff"); });
  Reply object;
  call("auth_logout", args("{}"), object);
  EXPECT_FALSE(object.ok);
  EXPECT_EQ(object.text, R"({"kind":"network","reason":"connect","message":"refused"})");
  Reply thrown;
  call("get_ui_state", args("{}"), thrown);
  EXPECT_EQ(thrown.error(), "command get_ui_state failed: boom");
  Reply text;
  call("write_text_file", args("{}"), text);
  EXPECT_EQ(text.text, R"("disk \"full\"\n")");
  // A result with invalid UTF-8 is still answered (replacement character), never lost.
  Reply invalid;
  call("git_push", args("{}"), invalid);
  EXPECT_TRUE(invalid.ok);
  EXPECT_EQ(invalid.text, "\"ok \xEF\xBF\xBD\"");
  // The dispatcher keeps working after a handler threw.
  Reply after;
  call("get_os", args("{}"), after);
  EXPECT_EQ(after.text, "\"linux\"");
}

TEST(DispatchTasks, ARefusedSpawnStillAnswersTheCall) {
  lib::Dispatcher d(nullptr, [](std::function<void()>) { throw std::runtime_error("runtime stopped"); });
  d.add_task("clear_history", [](lib::Invocation&) -> lib::Outcome { return nullptr; });
  Reply r;
  EXPECT_TRUE(d.dispatch(make_call("clear_history", args(R"({"workspaceId":1})"), r)));
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(r.error(), "command clear_history could not be started: runtime stopped");
}

TEST(DispatchRegistration, WrongNameModeOrRepeatIsRefused) {
  lib::Dispatcher d(nullptr, nullptr);
  auto h = [](lib::Invocation&) -> lib::Outcome { return nullptr; };
  EXPECT_FALSE(d.add_sync("no_such_command", h));
  EXPECT_FALSE(d.add_sync("run_request", h));      // a task row
  EXPECT_FALSE(d.add_task("list_workspaces", h));  // a sync row
  EXPECT_FALSE(d.add_sync("get_os", h));           // already registered by the dispatcher
  EXPECT_FALSE(d.add_sync("list_workspaces", nullptr));
  EXPECT_TRUE(d.add_sync("list_workspaces", h));
  EXPECT_EQ(d.registration_problems().size(), 5u);
  EXPECT_FALSE(d.has_handler("run_request"));
}

TEST(DispatchRegistration, EveryRegisteredHandlerHasItsRow) {
  lib::Dispatcher d(nullptr, nullptr);
  lib::register_all_commands(d);
  for (const auto& problem : d.registration_problems()) ADD_FAILURE() << problem;
  auto names = d.registered_names();
  for (auto name : names) ASSERT_NE(lib::find_command(name), nullptr) << name;
  std::string missing;
  for (const auto& row : lib::command_table())
    if (!d.has_handler(row.name)) missing += " " + std::string(row.name);
  std::printf("commands with a handler: %zu of %zu\nwithout one:%s\n", names.size(),
              lib::command_table().size(), missing.c_str());
}

TEST(CommandTable, ShapeOfTheTable) {
  auto table = lib::command_table();
  ASSERT_EQ(table.size(), 120u);
  std::set<std::string_view> names, tasks;
  for (const auto& row : table) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_GE(row.name.size(), 6u);
    EXPECT_LE(row.name.size(), 27u);
    EXPECT_NE(row.name.size(), 23u);
    EXPECT_NE(row.name.size(), 24u);
    EXPECT_EQ(lib::find_command(row.name), &row);
    if (row.mode == lib::Mode::task) tasks.insert(row.name);
  }
  const std::set<std::string_view> expected_tasks = {
      "auth_fetch_me", "auth_login", "auth_logout", "auth_restore", "cancel_collection_run",
      "cancel_request", "check_update_linux", "clear_history", "delete_history_entry",
      "delete_workspace", "list_history", "list_my_orgs", "oauth2_get_token", "open_external_url",
      "push_workspace_to_sync", "run_collection", "run_request", "run_script", "save_history_entry",
      "submit_bug_report", "ws_connect"};
  EXPECT_EQ(tasks, expected_tasks);
}

}  // namespace
