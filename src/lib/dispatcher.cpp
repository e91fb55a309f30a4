/*
 * Implements argument lookup for handlers and the dispatcher's registration and routing.
 * Registration checks each name against the command table, its mode and a non-empty handler, and
 * records every refusal as a problem text. A call is found by name and wrapped in an Invocation
 * over its payload. The handler's Outcome is then answered once through the reply function as JSON
 * text. Sync commands, and all commands when no spawner was given, run on the calling thread; task
 * commands run inside a spawned task that owns the call.
 */
#include "lib/dispatcher.hpp"

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "platform/json/writer.hpp"

namespace korvelan::lib {

const nlohmann::ordered_json& Payload::value() const {
  // A function-local static, so a bytes payload still yields a reference that outlives the call.
  static const nlohmann::ordered_json kNull;
  if (auto* v = std::get_if<nlohmann::ordered_json>(&data)) return *v;
  return kNull;
}

std::string Invocation::invalid_args(std::string_view key, std::string_view inner) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, inner);
}

std::string Invocation::state_not_managed(std::string_view key) const {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      key, command_);
}

// A bytes payload fails for optional keys too. A JSON payload that is not an object acts as if
// every key were absent.
Result<const json::Value*> Invocation::lookup(std::string_view key, bool optional) const {
  if (payload_.is_bytes()) {
    return fail(invalid_args(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                         command_, key)));
  }
  const auto& v = payload_.value();
  if (v.is_object()) {
    // Keys are matched byte for byte.
    auto it = v.find(std::string(key));
    if (it != v.end()) return &*it;
  }
  // A null pointer means absent, which callers tell apart from a present JSON null.
  if (optional) return static_cast<const json::Value*>(nullptr);
  return fail(invalid_args(key, fmt::format("command {} missing required key {}", command_, key)));
}

Dispatcher::Dispatcher(std::shared_ptr<ManagedStates> states, Spawn spawn)
    : states_(states ? std::move(states) : std::make_shared<ManagedStates>()), spawn_(std::move(spawn)) {
  // The one command the dispatcher answers itself; it never reads its payload.
  add_sync("get_os", [](Invocation&) -> Outcome { return "linux"; });
}

bool Dispatcher::add_sync(std::string_view name, Handler handler) {
  return add(name, Mode::sync, std::move(handler));
}

bool Dispatcher::add_task(std::string_view name, Handler handler) {
  return add(name, Mode::task, std::move(handler));
}

bool Dispatcher::add(std::string_view name, Mode mode, Handler handler) {
  const CommandInfo* info = find_command(name);
  if (!info) {
    problems_.push_back(fmt::format("`{}` is not a command of the table", name));
    return false;
  }
  if (info->mode != mode) {
    problems_.push_back(fmt::format("`{}` registered as {} but the table says {}", name,
                                    mode == Mode::sync ? "sync" : "task",
                                    info->mode == Mode::sync ? "sync" : "task"));
    return false;
  }
  if (!handler) {
    problems_.push_back(fmt::format("`{}` registered without a handler", name));
    return false;
  }
  // emplace leaves an existing entry untouched, so the first registration wins.
  if (!handlers_.emplace(info->name, Entry{info, std::move(handler)}).second) {
    problems_.push_back(fmt::format("`{}` registered twice", name));
    return false;
  }
  return true;
}

bool Dispatcher::has_handler(std::string_view name) const { return handlers_.contains(name); }

std::vector<std::string_view> Dispatcher::registered_names() const {
  std::vector<std::string_view> out;
  for (const auto& [name, entry] : handlers_) out.push_back(name);
  return out;
}

std::string Dispatcher::not_found_message(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

namespace {

void answer(const ReplyFn& reply, const Outcome& outcome) {
  if (!reply) return;
  // The error value is dumped as is: failure("x") arrives as the JSON text "x" with its quotes.
  if (outcome) {
    reply(true, json::dump(*outcome));
  } else {
    reply(false, json::dump(outcome.error()));
  }
}

void run_call(std::string_view name, const Handler& handler, const ManagedStates& states, Call& call) {
  Outcome outcome;
  try {
    Invocation in(name, call.payload, states, call.app);
    outcome = handler(in);
  } catch (const std::exception& e) {
    // A handler's failure stays with its own call.
    outcome = failure(fmt::format("command {} failed: {}", name, e.what()));
  } catch (...) {
    outcome = failure(fmt::format("command {} failed", name));
  }
  answer(call.reply, outcome);
}

}  // namespace

bool Dispatcher::dispatch(Call&& call) {
  auto it = handlers_.find(call.name);
  if (it == handlers_.end()) return false;
  const Entry& entry = it->second;
  // Without a spawner, task commands also finish before dispatch returns.
  if (entry.info->mode == Mode::sync || !spawn_) {
    Call owned = std::move(call);
    run_call(entry.info->name, entry.handler, *states_, owned);
    return true;
  }
  // The task owns the call, its reply channel included, and keeps what it needs alive itself,
  // so it may outlive the dispatcher.
  auto owned = std::make_shared<Call>(std::move(call));
  auto task = [name = entry.info->name, handler = entry.handler, states = states_, owned]() {
    run_call(name, handler, *states, *owned);
  };
  try {
    spawn_(std::move(task));
  } catch (const std::exception& e) {
    // The runtime refused the task: answer now rather than leave the call pending forever.
    answer(owned->reply, failure(fmt::format("command {} could not be started: {}", entry.info->name, e.what())));
  }
  return true;
}

void Dispatcher::dispatch_or_reject(Call&& call) {
  // On false the call was not moved from, so its name and reply are still intact here.
  if (dispatch(std::move(call))) return;
  // For the name "foo", this replies with ok = false and the text "Command foo not found" as a
  // JSON string.
  if (call.reply) call.reply(false, json::dump(nlohmann::ordered_json(not_found_message(call.name))));
}

std::int64_t unix_now_seconds() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // duration_cast truncates toward zero; a clock before 1970 gives a negative count, which is
  // clamped to 0.
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

}  // namespace korvelan::lib
