// The dispatcher and the binder through stand-in functions bound to real rows of the command table.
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

#include "app/commands.hpp"
#include "commands/shell/shell.hpp"
#include "context/state.hpp"
#include "context/supply.hpp"
#include "dispatch/coroutine.hpp"
#include "dispatch/dispatcher.hpp"
#include "platform/json/decode.hpp"
#include "platform/json/reader.hpp"

namespace dispatch = korvelan::dispatch;
using korvelan::dispatch::Mode;
namespace app = korvelan::app;
namespace context = korvelan::context;
namespace json = korvelan::json;
using korvelan::Result;
using nlohmann::ordered_json;

namespace {

// Runs each task on its own thread and joins them all at the end of the test.
class ThreadSpawner {
 public:
  // Joins in the destructor as well, so no std::thread is destroyed while still joinable.
  ~ThreadSpawner() { join(); }
  // The returned function is the dispatcher's spawn hook. Each task starts a new thread at once,
  // under the lock, because tasks may be spawned from several threads.
  std::function<void(std::function<void()>)> spawn() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(mutex_);
      threads_.emplace_back(std::move(task));
    };
  }
  // Swaps the list out under the lock and joins outside it, so a running task can still spawn
  // without deadlocking. Threads added during the join stay for a later join or the destructor.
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
  // count shows how often the reply fired, so tests can require exactly one answer; thread records
  // which thread answered.
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
  bool ok = false;
  std::string text;
  std::thread::id thread;

  dispatch::ReplyFn fn() {
    // Captures this, so the Reply must outlive every copy of the callback and must not move in
    // memory.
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
    // Fails the test after ten seconds instead of hanging when no answer arrives.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [this] { return count > 0; }));
  }
  // The error message of a failed call (its JSON string decoded).
  std::string error() {
    // Error answers arrive as JSON strings and are decoded here. Text that is not a JSON string,
    // such as an error object, is returned raw.
    EXPECT_FALSE(ok) << text;
    auto v = json::parse(text);
    return v && v->is_string() ? v->get<std::string>() : text;
  }
};

// Sets only the spawn hook, leaving every other option at its default.
dispatch::Options options(std::function<void(std::function<void()>)> spawn) {
  dispatch::Options o;
  o.spawn = std::move(spawn);
  return o;
}

dispatch::Call make_call(std::string name, dispatch::Payload payload, Reply& reply) {
  dispatch::Call c;
  c.name = std::move(name);
  c.payload = std::move(payload);
  c.reply = reply.fn();
  return c;
}

// A parse failure is reported, and a JSON null is sent so the test can go on.
dispatch::Payload args(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return dispatch::Payload::json(v ? *v : ordered_json());
}

// A payload that is not JSON, used where commands must refuse or ignore such input.
dispatch::Payload raw_bytes() { return dispatch::Payload::bytes({0x01, 0xff, 0x00}); }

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
// The order must match the enum, because the decoder casts the matched index straight to
// ImportMode.
constexpr std::string_view kModes[] = {"replace", "copy"};

struct ImportItem {
  std::string path, format;
};

// Stand-in for a result record with its writer.
struct ItemStatus {
  std::string path, status;
};
ordered_json to_json(const ItemStatus& s) { return {{"path", s.path}, {"status", s.status}}; }

}  // namespace

template <>
struct korvelan::json::Decoder<CookieInput> {
  static Result<CookieInput> decode(const Value& v) {
    CookieInput c;
    // The field order here is also the element order when the record arrives as a JSON array, as
    // RecordArguments shows with nine values. Missing optional fields decode to nullopt.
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
    // Yields the index of the matching name in kModes or an error naming the accepted variants.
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
  // Members are built in declaration order, so the spawner exists before its hook is given to the
  // dispatcher, and states before d.
  Dispatch()
      : states(std::make_shared<dispatch::ManagedStates>()),
        d(states, options(spawner.spawn())) {}

  // Dispatches and waits for the answer (sync or task).
  void call(std::string name, dispatch::Payload payload, Reply& reply) {
    // dispatch returns false for an unknown name. The answer may come from another thread, so wait
    // blocks until it fires.
    ASSERT_TRUE(d.dispatch(make_call(std::move(name), std::move(payload), reply)));
    reply.wait();
  }

  ThreadSpawner spawner;
  std::shared_ptr<dispatch::ManagedStates> states;
  dispatch::Dispatcher d;
};

TEST_F(Dispatch, GetOsNeverReadsItsPayload) {
  korvelan::commands::shell::register_shell_commands(d);
  // get_os must answer the same whatever the payload holds, including bytes and non-objects.
  for (auto payload : {args(R"({"x":1,"id":"y"})"), raw_bytes(), args("[1,2]"), args("null")}) {
    Reply r;
    call("get_os", std::move(payload), r);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, "\"linux\"");
  }
}

TEST_F(Dispatch, NamesMatchOnlyWhole) {
  d.bind("get_os", [] { return "linux"; }, Mode::sync);
  d.bind("list_workspaces", [] { return ordered_json::array(); }, Mode::sync);
  // Commands not bound here are answered like unknown names.
  for (std::string name : {"GET_OS", "Get_os", "get_os ", " get_os", "get_o", "list_workspace",
                           "list_workspacesx", "", "list_cookies"}) {
    Reply r;
    // A name matches only exactly, with no case folding, trimming or prefix match.
    dispatch::Call c = make_call(name, args("{}"), r);
    EXPECT_FALSE(d.dispatch(std::move(c))) << name;
    // An unmatched dispatch leaves the call intact, so it can still be handed on after the move.
    EXPECT_EQ(c.name, name) << "an unmatched call is left untouched";
    EXPECT_TRUE(static_cast<bool>(c.reply));
    EXPECT_EQ(r.count, 0);
    // dispatch_or_reject answers an unmatched call once with the not-found error.
    d.dispatch_or_reject(std::move(c));
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(r.error(), "Command " + name + " not found");
  }
}

TEST_F(Dispatch, RequiredArgumentFailures) {
  d.bind("list_cookies", [](std::int64_t) { return ordered_json::array(); }, Mode::sync, "workspaceId");
  d.bind("git_log", [](std::int64_t ws, std::uint32_t limit) { return ordered_json{{"ws", ws}, {"limit", limit}}; },
         Mode::sync, "workspaceId", "limit");
  const std::string missing =
      "invalid args `workspaceId` for command `list_cookies`: command list_cookies missing required "
      "key workspaceId";
  // An array and a string are not objects, so the key lookup finds nothing and gives the same
  // missing-key error.
  const std::pair<dispatch::Payload, std::string> cases[] = {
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
  // 2.5 has a fraction, while -1 and 4294967296 (2^32) fall outside u32. Parameters are checked in
  // order, so the first bad one wins.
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
  // The extremes are accepted: 4294967295 is the largest u32 and -9223372036854775808 the smallest
  // i64. Key order and extra keys do not matter, and the answer keeps the handler's own key order.
  call("git_log", args(R"({"limit":4294967295,"workspaceId":-9223372036854775808,"extra":[]})"), ok);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.text, R"({"ws":-9223372036854775808,"limit":4294967295})");
}

TEST_F(Dispatch, OptionalArgumentsAbsentOrNullGiveNoValue) {
  std::vector<std::optional<std::int64_t>> seen;
  d.bind("list_folders", [&seen](std::optional<std::int64_t> ws) {
    seen.push_back(ws);
    return ordered_json::array();
  }, Mode::sync, "workspaceId");
  // Absent, null and an array payload, which has no keys, each give nullopt; only the object
  // holding 7 gives a value.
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
  d.bind("ws_close", [&](std::int64_t, std::optional<std::uint16_t> c, const std::optional<std::string>& r) {
    code = c;
    reason = r;
  }, Mode::sync, "requestId", "code", "reason");
  Reply big;
  // 70000 exceeds the u16 limit of 65535. A handler returning void answers null.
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
  d.bind("run_request",
         [&](const ordered_json&, std::int64_t, std::optional<std::uint64_t> c, std::optional<std::int64_t>) {
           handler_thread = std::this_thread::get_id();
           cancel = c;
           return ordered_json{{"status", 200}};
         }, Mode::task,
         "request", "workspaceId", "cancelTokenId", "requestId");
  Reply missing;
  // Even the decode failure of a task command is answered from another thread.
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
  // Joining the task threads makes handler_thread, written on a task thread, safe to read here.
  spawner.join();
  EXPECT_NE(handler_thread, std::this_thread::get_id());
}

TEST_F(Dispatch, TasksRunConcurrentlyAndOutliveTheCall) {
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  // Each run waits until both have started. Run one after another, the first would time out after
  // ten seconds and answer "not concurrent".
  d.bind("list_history", [&](std::int64_t, std::int64_t limit) -> korvelan::Result<std::int64_t> {
    std::unique_lock lock(m);
    ++started;
    cv.notify_all();
    // Both runs must be in flight at once.
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return started == 2; })) return korvelan::fail("not concurrent");
    return limit;
  }, Mode::task, "workspaceId", "limit");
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
  // A vector return is written as a JSON array.
  d.bind("list_workspaces", [] { return std::vector<int>{1}; }, Mode::sync);
  for (auto payload : {raw_bytes(), args(R"({"unused":true})"), args("[]")}) {
    Reply r;
    call("list_workspaces", std::move(payload), r);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, "[1]");
  }
}

TEST_F(Dispatch, RecordArguments) {
  std::optional<CookieInput> got;
  d.bind("upsert_cookie", [&](CookieInput input) { got = std::move(input); }, Mode::sync, "input");
  Reply ok;
  // Unknown keys inside the record and beside it are ignored, and optional fields left out decode
  // to nullopt.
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
  // The array form fills fields in declaration order: 99 goes to expires, false to secure, true to
  // httpOnly and "Lax" to sameSite.
  call("upsert_cookie", args(R"({"input":[1,"d","/","n","v",99,false,true,"Lax"]})"), seq);
  ASSERT_TRUE(seq.ok) << seq.text;
  EXPECT_EQ(got->expires, 99);
  EXPECT_EQ(got->same_site, "Lax");
  EXPECT_TRUE(got->http_only);

  // A missing required field, a wrong field type, a too-short array and a non-record value are
  // each refused with the parameter name.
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

  // A list of records, and a vector of records as the result (each through its writer).
  d.bind("check_import_conflicts", [](std::span<const ImportItem> items, std::optional<std::int64_t>) {
    std::vector<ItemStatus> out;
    for (const auto& item : items) out.push_back({item.path, "new"});
    return korvelan::Result<std::vector<ItemStatus>>(std::move(out));
  }, Mode::sync, "items", "workspaceId");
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
  d.bind("import_postman", [&](const std::string&, std::optional<std::int64_t>, std::optional<ImportMode> mode) {
    seen.push_back(mode);
  }, Mode::sync, "path", "workspaceId", "mode");
  // A mode may be a bare name or an object whose one key is the name; absent and null give
  // nullopt.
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
  // Fixed states such as AppState& are supplied by type, not read from the payload.
  d.bind("rename_workspace", [](context::AppState&, std::int64_t, const std::string&) {}, Mode::sync, "id", "name");
  d.bind("delete_workspace", [](context::AppState&, std::int64_t, dispatch::State<context::AuthState, "auth">) {}, Mode::task,
         "id");
  d.bind("auth_fetch_me", [](context::AuthState&) {}, Mode::task);
  d.bind("list_workspaces", [](korvelan::db::DbMutex&) { return ordered_json::array(); }, Mode::sync);
  Reply argument_first;
  // Arguments are checked before states, so the missing name is reported even though no AppState
  // is managed either.
  call("rename_workspace", args(R"({"id":1})"), argument_first);
  EXPECT_EQ(argument_first.error(),
            "invalid args `name` for command `rename_workspace`: command rename_workspace missing required key name");
  Reply no_state;
  call("rename_workspace", args(R"({"id":1,"name":"n"})"), no_state);
  EXPECT_EQ(no_state.error(),
            "state not managed for field `state` on command `rename_workspace`. You must call `.manage()` "
            "before using this command");
  Reply no_db_state;
  call("list_workspaces", args("{}"), no_db_state);
  EXPECT_EQ(no_db_state.error(),
            "state not managed for field `state` on command `list_workspaces`. You must call `.manage()` "
            "before using this command");

  auto state = std::make_shared<context::AppState>();
  EXPECT_TRUE(states->manage(state));
  // A second registration of the same type is refused, and the first instance stays.
  EXPECT_FALSE(states->manage(std::make_shared<context::AppState>())) << "the first registration wins";
  EXPECT_EQ(states->get<context::AppState>(), state);
  Reply now_ok;
  call("rename_workspace", args(R"({"id":1,"name":"n"})"), now_ok);
  EXPECT_TRUE(now_ok.ok) << now_ok.text;
  Reply no_auth;
  // The State wrapper's name "auth" appears in the error, while the plain AuthState reference in
  // auth_fetch_me is reported as `authState`.
  call("delete_workspace", args(R"({"id":1})"), no_auth);
  EXPECT_EQ(no_auth.error(),
            "state not managed for field `auth` on command `delete_workspace`. You must call `.manage()` "
            "before using this command");
  Reply no_auth_state;
  call("auth_fetch_me", args("{}"), no_auth_state);
  EXPECT_EQ(no_auth_state.error(),
            "state not managed for field `authState` on command `auth_fetch_me`. You must call `.manage()` "
            "before using this command");
  EXPECT_TRUE(states->manage(std::make_shared<context::AuthState>()));
  Reply all;
  call("delete_workspace", args(R"({"id":1})"), all);
  EXPECT_TRUE(all.ok) << all.text;
}

TEST_F(Dispatch, ErrorValues) {
  // An unexpected JSON value is answered as is. Exceptions become "command <name> failed: <what>",
  // and a string failure is sent JSON-encoded with escapes.
  d.bind("auth_logout", []() -> std::expected<void, ordered_json> {
    return std::unexpected(ordered_json{{"kind", "network"}, {"reason", "connect"}, {"message", "refused"}});
  }, Mode::task);
  d.bind("get_ui_state", [](const std::string&) -> std::string { throw std::runtime_error("boom"); }, Mode::sync,
         "key");
  d.bind("write_text_file", [](const std::string&, const std::string&) -> korvelan::Result<void> {
    return korvelan::fail("disk \"full\"\n");
  }, Mode::sync, "path", "content");
  d.bind("git_push", [](std::int64_t) { return std::string("ok \xff"); }, Mode::sync, "workspaceId");
  Reply object;
  call("auth_logout", args("{}"), object);
  EXPECT_FALSE(object.ok);
  EXPECT_EQ(object.text, R"({"kind":"network","reason":"connect","message":"refused"})");
  Reply thrown;
  call("get_ui_state", args(R"({"key":"k"})"), thrown);
  EXPECT_EQ(thrown.error(), "command get_ui_state failed: boom");
  Reply text;
  call("write_text_file", args(R"({"path":"p","content":""})"), text);
  EXPECT_EQ(text.text, R"("disk \"full\"\n")");
  // A result with invalid UTF-8 is still answered (replacement character), never lost.
  Reply invalid;
  call("git_push", args(R"({"workspaceId":1})"), invalid);
  EXPECT_TRUE(invalid.ok);
  // The invalid byte becomes U+FFFD, encoded in UTF-8 as EF BF BD.
  EXPECT_EQ(invalid.text, "\"ok \xEF\xBF\xBD\"");
  // The dispatcher keeps working after a handler threw.
  Reply after;
  call("get_ui_state", args("{}"), after);
  EXPECT_EQ(after.error(), "invalid args `key` for command `get_ui_state`: command get_ui_state missing required key key");
}

TEST_F(Dispatch, SuppliedByType) {
  struct Events : dispatch::AppHandle {
    std::vector<std::string> seen;
    void emit(std::string_view event, const ordered_json& payload) override {
      seen.push_back(std::string(event) + " " + payload.dump());
    }
  };
  auto events = std::make_shared<Events>();
  std::int64_t seconds = -1;
  bool stopped = true;
  d.bind("submit_bug_report",
         [&](const std::string& description, std::optional<std::string>, std::optional<bool>, dispatch::AppHandle& app,
             dispatch::Now now, std::stop_token stop) {
           app.emit("report", description);
           seconds = now.unix_seconds();
           stopped = stop.stop_requested();
         }, Mode::task,
         "description", "email", "sendLogs");
  Reply r;
  auto c = make_call("submit_bug_report", args(R"({"description":"d"})"), r);
  c.app = events;
  ASSERT_TRUE(d.dispatch(std::move(c)));
  r.wait();
  EXPECT_EQ(r.text, "null");
  EXPECT_EQ(events->seen, std::vector<std::string>{"report \"d\""});
  // Only checks that the real clock was used, since no clock was injected.
  EXPECT_GT(seconds, 1'700'000'000);
  EXPECT_FALSE(stopped);
  // Without a handle a command that needs one fails instead of running.
  Reply no_app;
  // Without c.app set, the call fails before the handler runs, so seen still holds one event.
  call("submit_bug_report", args(R"({"description":"d"})"), no_app);
  EXPECT_EQ(no_app.error(), "command submit_bug_report needs the application handle, but the caller has none");
  EXPECT_EQ(events->seen.size(), 1u);
}

TEST(DispatchClock, NowComesFromTheInjectedClockAndStopReachesTasks) {
  std::stop_token seen;
  dispatch::Options o;
  // A time 5 seconds before the epoch. Sync mode runs on this thread, so no spawn hook is needed.
  o.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(-5)); };
  dispatch::Dispatcher d(nullptr, o);
  std::int64_t seconds = -1;
  d.bind("oauth2_token_status", [&](std::int64_t, dispatch::Now now, std::stop_token stop) {
    seconds = now.unix_seconds();
    seen = stop;
  }, Mode::sync, "requestId");
  Reply r;
  ASSERT_TRUE(d.dispatch(make_call("oauth2_token_status", args(R"({"requestId":1})"), r)));
  EXPECT_EQ(seconds, 0) << "a time before 1970 reads as 0";
  EXPECT_FALSE(seen.stop_requested());
  // Stopping the dispatcher signals tokens already handed to handlers.
  d.request_stop();
  EXPECT_TRUE(seen.stop_requested());
}

TEST_F(Dispatch, TasksAnswerLaterThroughTheirReply) {
  std::mutex m;
  std::vector<dispatch::Reply<korvelan::Result<std::string>>> parked;
  d.bind("ws_connect", [&](std::int64_t id, const ordered_json&, dispatch::Reply<korvelan::Result<std::string>> done) {
    // A Reply destroyed unanswered makes the dispatcher answer with "ended without an answer".
    if (id == 0) return;  // dropped without an answer
    std::lock_guard lock(m);
    parked.push_back(std::move(done));
  }, Mode::task, "requestId", "request");
  Reply later, dropped;
  call("ws_connect", args(R"({"requestId":0,"request":{}})"), dropped);
  EXPECT_EQ(dropped.error(), "command ws_connect ended without an answer");
  ASSERT_TRUE(d.dispatch(make_call("ws_connect", args(R"({"requestId":1,"request":{}})"), later)));
  // The task has ended but holds its Reply in parked, so the call is still open.
  spawner.join();
  EXPECT_EQ(later.count, 0) << "the task ended, the call is still open";
  {
    std::lock_guard lock(m);
    ASSERT_EQ(parked.size(), 1u);
    // Copies of a Reply share one answer. The first, given on another thread, is taken and the
    // later one dropped.
    std::thread([done = parked[0]] { done(std::string("open")); }).join();
    parked[0](korvelan::fail("second answer is ignored"));
  }
  later.wait();
  EXPECT_EQ(later.count, 1);
  EXPECT_EQ(later.text, "\"open\"");
}

// A command started here runs its start inside the dispatch call, before the next call is
// dispatched (none goes to the spawner), and still answers later.
TEST_F(Dispatch, AStartedHereCommandRegistersBeforeTheNextCallRuns) {
  std::vector<std::int64_t> opening;
  std::optional<dispatch::Reply<korvelan::Result<void>>> parked;
  // started_here runs the handler inside dispatch on the calling thread, so ws_close below sees
  // the id already recorded.
  d.bind("ws_connect", [&](std::int64_t id, const ordered_json&, dispatch::Reply<korvelan::Result<void>> done) {
    opening.push_back(id);
    parked.emplace(std::move(done));
  }, Mode::started_here, "requestId", "request");
  d.bind("ws_close", [&](std::int64_t id) { return std::erase(opening, id) == 1; }, Mode::sync, "requestId");
  EXPECT_TRUE(d.registration_problems().empty());
  Reply connect, close;
  ASSERT_TRUE(d.dispatch(make_call("ws_connect", args(R"({"requestId":4,"request":{}})"), connect)));
  ASSERT_TRUE(d.dispatch(make_call("ws_close", args(R"({"requestId":4})"), close)));
  EXPECT_EQ(close.text, "true") << "the close saw the opening";
  EXPECT_EQ(connect.count, 0);
  ASSERT_TRUE(parked);
  (*parked)(korvelan::fail("WebSocket connect cancelled"));
  EXPECT_EQ(connect.error(), "WebSocket connect cancelled");
  // The late answer arrives on the thread that called the parked Reply.
  EXPECT_EQ(connect.thread, std::this_thread::get_id());
}

// A coroutine handler: a task command may return an awaitable, and a throw inside it becomes the
// usual failure answer.
boost::asio::awaitable<korvelan::Result<std::int64_t>> count_later(std::int64_t n) {
  if (n < 0) throw std::runtime_error("negative");
  co_return n + 1;
}

TEST_F(Dispatch, CoroutineTasksRunOnTheRuntime) {
  d.bind("list_my_orgs", [] { return count_later(41); }, Mode::task);
  // A plain function can be bound directly, with its parameter named like a lambda's.
  d.bind("clear_history", count_later, Mode::task, "workspaceId");
  Reply r, thrown;
  call("list_my_orgs", args("{}"), r);
  EXPECT_EQ(r.text, "42");
  call("clear_history", args(R"({"workspaceId":-1})"), thrown);
  EXPECT_EQ(thrown.error(), "command clear_history failed: negative");
}

TEST(DispatchTasks, ARefusedSpawnStillAnswersTheCall) {
  // A spawn hook that throws still lets dispatch accept the call, which is then answered once with
  // the cause.
  dispatch::Dispatcher d(nullptr, options([](std::function<void()>) { throw std::runtime_error("runtime stopped"); }));
  d.bind("clear_history", [](std::int64_t) {}, Mode::task, "workspaceId");
  Reply r;
  EXPECT_TRUE(d.dispatch(make_call("clear_history", args(R"({"workspaceId":1})"), r)));
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(r.error(), "command clear_history could not be started: runtime stopped");
}

TEST(DispatchRegistration, ALaterAnswerOnASyncBindOrARepeatIsRefused) {
  dispatch::Dispatcher d(nullptr);
  auto none = [] {};
  // A Reply parameter or an awaitable result means the answer comes later, which a sync binding
  // refuses. Refused bindings register no handler.
  EXPECT_FALSE(d.bind("list_workspaces", [](dispatch::Reply<int>) {}, Mode::sync));
  EXPECT_FALSE(d.bind("list_workspaces", [] { return count_later(1); }, Mode::sync));
  EXPECT_FALSE(d.has_handler("list_workspaces"));
  EXPECT_TRUE(d.bind("list_workspaces", none, Mode::sync));
  // A name bound once cannot be rebound, even in another mode.
  EXPECT_FALSE(d.bind("list_workspaces", none, Mode::task));
  EXPECT_TRUE(d.bind("ws_connect", [](dispatch::Reply<int>) {}, Mode::task));
  EXPECT_EQ(d.registration_problems(),
            (std::vector<std::string>{"`list_workspaces` answers later but is bound as sync",
                                      "`list_workspaces` answers later but is bound as sync",
                                      "`list_workspaces` registered twice"}));
  ASSERT_EQ(d.commands().size(), 2u);
  EXPECT_EQ(d.commands()[0].name, "list_workspaces");
  EXPECT_EQ(d.commands()[0].mode, Mode::sync) << "the first binding stays";
  EXPECT_EQ(d.commands()[1].mode, Mode::task);
}

// The program's table is its bindings plus the names no family builds yet: each name in one of
// the two only, each of the length the UI's names have, and each answered exactly once.
TEST(CommandTable, EveryNameIsKnownOnceAndAnswers) {
  ThreadSpawner spawner;
  dispatch::Options o;
  o.spawn = spawner.spawn();
  auto d = app::make_dispatcher(nullptr, o);
  // Each registration problem fails the test separately.
  for (const auto& problem : d->registration_problems()) ADD_FAILURE() << problem;
  std::set<std::string_view> names;
  for (const auto& c : d->commands()) names.insert(c.name);
  // An unbuilt name must have no handler and must not repeat any other name.
  for (const auto name : app::unbuilt_commands()) {
    EXPECT_FALSE(d->has_handler(name)) << name << " is bound and listed as not built";
    EXPECT_TRUE(names.insert(name).second) << name << " is listed twice";
  }
  EXPECT_EQ(names.size(), 120u) << "the UI calls 120 commands";
  for (const auto name : names) {
    // Every name is 6 to 27 characters long, never 23 or 24, and uses only lowercase letters,
    // digits and underscores.
    EXPECT_TRUE(name.size() >= 6 && name.size() <= 27 && name.size() != 23 && name.size() != 24) << name;
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string_view::npos) << name;
  }
  std::printf("commands with a handler: %zu of %zu\n", d->commands().size(), names.size());

  // A call without arguments is answered exactly once by every command: mostly with an argument
  // or state error (no state is managed here); a name not built yet is answered as unknown.
  struct Quiet : dispatch::AppHandle {
    void emit(std::string_view, const ordered_json&) override {}
  };
  auto handle = std::make_shared<Quiet>();
  // Each Reply sits behind a unique_ptr so its address stays fixed as the vector grows, because
  // its callback captures this.
  std::vector<std::unique_ptr<Reply>> replies;
  for (const auto name : names) {
    auto& r = *replies.emplace_back(std::make_unique<Reply>());
    auto call = make_call(std::string(name), args("{}"), r);
    call.app = handle;
    const bool bound = d->has_handler(name);
    EXPECT_EQ(d->dispatch(std::move(call)), bound) << name;
    if (!bound) {
      // The unmatched dispatch left the call intact, so it can be rejected after the move.
      d->dispatch_or_reject(std::move(call));
      EXPECT_EQ(r.error(), "Command " + std::string(name) + " not found");
    }
  }
  // Joining first lets every task answer before the counts are read.
  spawner.join();
  // names is a set, iterated in the same order as the dispatch loop, so it lines up with replies.
  auto it = names.begin();
  for (const auto& r : replies) EXPECT_EQ(r->count, 1) << *it++;
}

}  // namespace
