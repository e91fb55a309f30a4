// Headless driver: runs the setup step without a window and serves commands as JSON lines.
//
//   stdin:  {"id":1,"cmd":"list_workspaces","args":{}}     (one object per line; "bytes": base64
//                                                           sends a raw byte payload instead)
//   stdout: {"id":1,"ok":true,"value":...} or {"id":1,"ok":false,"error":...} per call, and
//           {"event":"name","payload":...} per event the native side emits.
// Task commands answer when they finish, so replies may come out of order. At the end of the
// input the driver waits for every pending reply, then exits. Log records go to standard error
// (and to the log file as usual); standard output carries only the protocol.
#include <condition_variable>
#include <cstdio>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "app/commands.hpp"
#include "context/paths.hpp"
#include "app/setup.hpp"
#include "sync/with_synced_doc.hpp"
#include "dispatch/dispatcher.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "platform/http/http.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/base64.hpp"

namespace {

using korvelan::json::Value;

class Output {
 public:
  // One line made of `parts`, written in turn so that a large answer is not copied into a line.
  void line(std::initializer_list<std::string_view> parts) {
    std::lock_guard lk(mutex_);
    for (const auto part : parts) std::fwrite(part.data(), 1, part.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  void line(std::string_view text) { line({text}); }

 private:
  std::mutex mutex_;
};

class DriverHandle : public korvelan::dispatch::AppHandle {
 public:
  explicit DriverHandle(Output& out) : out_(out) {}
  void emit(std::string_view event, const Value& payload) override {
    Value line;
    line["event"] = std::string(event);
    line["payload"] = payload;
    out_.line(korvelan::json::dump(line));
  }

 private:
  Output& out_;
};

// Counts the calls that have not been answered yet.
class Pending {
 public:
  // Adds a call; true when it is the only one.
  bool add() {
    std::lock_guard lk(mutex_);
    return ++count_ == 1;
  }
  void done() {
    std::lock_guard lk(mutex_);
    if (--count_ == 0) cv_.notify_all();
  }
  void wait_all() {
    std::unique_lock lk(mutex_);
    cv_.wait(lk, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  long count_ = 0;
};

std::string error_line(const Value& id, const std::string& message) {
  Value line;
  line["id"] = id;
  line["ok"] = false;
  line["error"] = message;
  return korvelan::json::dump(line);
}

}  // namespace

int main() {
  using namespace korvelan;
  auto log_file = context::app_log_file();
  auto installed = log::install({log_file, log::Console::Stderr});
  if (!installed) std::fprintf(stderr, "korvelan-driver: log file: %s\n", installed.error().c_str());

  Output out;
  auto handle = std::make_shared<DriverHandle>(out);
  auto states = std::make_shared<dispatch::ManagedStates>();
  if (auto setup = app::setup_app(*states); !setup) {
    std::fprintf(stderr, "%s\n", app::setup_failure_message(setup.error()).c_str());
    return 1;
  }
  korvelan::sync::set_sync_app_handle(handle);

  // A caller that waits for each answer before it sends the next line pays for every hand-off
  // between threads. A run_request that comes while no other call is pending therefore runs on
  // this thread: its transfer moves on to a thread of the HTTP engine after a short share (see
  // perform_or_hand_off), so the reading of further lines waits at most that long.
  static thread_local bool run_here = false;
  dispatch::Options options;
  options.spawn = [](std::function<void()> task) {
    if (std::exchange(run_here, false)) return task();
    runtime::global().spawn(std::move(task));
  };
  auto dispatcher = app::make_dispatcher(states, std::move(options));

  Pending pending;
  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) {
      out.line(error_line(nullptr, parsed ? "a request line must be a JSON object" : parsed.error()));
      continue;
    }
    Value id = parsed->contains("id") ? (*parsed)["id"] : Value(nullptr);
    if (!parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
      out.line(error_line(id, "a request line needs a text \"cmd\""));
      continue;
    }
    // The line is parsed: free it before the call runs, so that a large argument is held once.
    std::string().swap(text);
    dispatch::Payload payload;
    if (parsed->contains("bytes") && (*parsed)["bytes"].is_string()) {
      auto raw = text::base64_decode((*parsed)["bytes"].get<std::string>());
      if (!raw) {
        out.line(error_line(id, "invalid base64 in \"bytes\": " + raw.error()));
        continue;
      }
      payload = dispatch::Payload::bytes(std::vector<std::uint8_t>(raw->begin(), raw->end()));
    } else {
      payload = dispatch::Payload::json(parsed->contains("args") ? std::move((*parsed)["args"]) : Value::object());
    }
    std::string id_text = json::dump(id);
    auto reply = [&out, &pending, id_text](bool ok, std::string json_text) {
      out.line({"{\"id\":", id_text, ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":", json_text, "}"});
      pending.done();
    };
    std::string cmd = (*parsed)["cmd"].get<std::string>();
    run_here = pending.add() && cmd == "run_request";
    dispatcher->submit(std::move(cmd), std::move(payload), std::move(reply), {handle, ""});
    run_here = false;
  }
  pending.wait_all();
  app::shutdown_app(*states);
  dispatcher->request_stop();
  // Transfers end first (as cancelled), so no task waits on the network during the join.
  http::shutdown_engine();
  runtime::shutdown_global();
  log::uninstall();
  return 0;
}
