/*
 * Routes each call by name to its bound entry and runs it through run_call, either on the calling
 * thread or as a task handed to the spawn function. A Responder makes sure the caller's reply
 * function fires at most once. Its copies share one Shared block, whose atomic flag drops every
 * answer after the first and whose destructor answers a call that nobody answered. Invocation
 * reads arguments out of the call's JSON payload using the shared error texts. submit and
 * submit_json build calls from their parts and answer unknown names or unparsable JSON themselves.
 */
#include "dispatch/dispatcher.hpp"

#include <atomic>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

namespace korvelan::dispatch {

// A function-local static null gives a bytes payload a reference that stays valid, so callers need
// no separate case.
const nlohmann::ordered_json& Payload::value() const {
  static const nlohmann::ordered_json kNull;
  if (auto* v = std::get_if<nlohmann::ordered_json>(&data)) return *v;
  return kNull;
}

std::int64_t Now::unix_seconds() const {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  // A time before the epoch gives a negative count, which is clamped to 0.
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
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

// A bytes payload fails for every key, optional ones included. A JSON payload that is not an
// object has no keys, so an optional key yields a null pointer and a required key fails as
// missing.
Result<const json::Value*> Invocation::lookup(std::string_view key, bool optional) const {
  if (call_.payload.is_bytes()) {
    return fail(invalid_args(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                         command_, key)));
  }
  const auto& v = call_.payload.value();
  if (v.is_object()) {
    // Keys are matched byte for byte.
    auto it = v.find(std::string(key));
    if (it != v.end()) return &*it;
  }
  if (optional) return static_cast<const json::Value*>(nullptr);
  return fail(invalid_args(key, fmt::format("command {} missing required key {}", command_, key)));
}

// Fails instead of handing out a null handle, so a handler that asks for the handle never receives
// null.
Result<std::shared_ptr<AppHandle>> Supply<AppHandle>::get(const Invocation& in) {
  if (!in.app()) return fail(fmt::format("command {} needs the application handle, but the caller has none", in.command()));
  return in.app();
}

struct Responder::Shared {
  std::string command;
  ReplyFn reply;
  std::atomic<bool> done{false};

  void send(const Outcome& outcome) {
    // exchange sets done and returns its previous value, so when two threads answer at once only
    // the first sends. A call without a reply function is still marked answered.
    if (done.exchange(true) || !reply) return;
    reply(outcome.has_value(), json::dump(outcome ? *outcome : outcome.error()));
  }
  void send(Outcome&& outcome) {
    if (done.exchange(true) || !reply) return;
    const bool ok = outcome.has_value();
    std::string text = json::dump(ok ? *outcome : outcome.error());
    outcome = Outcome();  // a large answer is held once, as text, while it is sent
    reply(ok, std::move(text));
  }
  // Runs when the last Responder copy goes away; the error it sends goes through send, so an
  // answered call is left alone.
  ~Shared() {
    if (!done.load()) send(error_outcome(fmt::format("command {} ended without an answer", command)));
  }
};

Responder::Responder(std::string_view command, ReplyFn reply) : shared_(std::make_shared<Shared>()) {
  shared_->command = std::string(command);
  shared_->reply = std::move(reply);
}

void Responder::operator()(const Outcome& outcome) const { shared_->send(outcome); }
void Responder::operator()(Outcome&& outcome) const { shared_->send(std::move(outcome)); }

bool Responder::answered() const { return shared_->done.load(); }

const std::string& Responder::command() const { return shared_->command; }

Dispatcher::Dispatcher(std::shared_ptr<ManagedStates> states, Options options)
    : states_(states ? std::move(states) : std::make_shared<ManagedStates>()), options_(std::move(options)) {}

// Refusals are recorded instead of thrown, so that every problem from a full registration pass can
// be listed; a repeated name keeps its first binding.
bool Dispatcher::add(std::string_view name, Mode mode, Bound bound) {
  if (bound.answers_later && mode == Mode::sync) {
    problems_.push_back(fmt::format("`{}` answers later but is bound as sync", name));
    return false;
  }
  if (entries_.contains(name)) {
    problems_.push_back(fmt::format("`{}` registered twice", name));
    return false;
  }
  auto entry = std::make_shared<const Entry>(Entry{std::string(name), mode, std::move(bound)});
  // The map's string_view key points into the entry's own name, which does not move because the
  // entry lives on the heap behind a shared pointer.
  entries_.emplace(entry->name, entry);
  return true;
}

bool Dispatcher::has_handler(std::string_view name) const { return entries_.contains(name); }

std::vector<CommandInfo> Dispatcher::commands() const {
  std::vector<CommandInfo> out;
  out.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) out.push_back({name, entry->mode});
  return out;
}

std::string Dispatcher::not_found_message(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

namespace {

void run_call(std::string_view name, const Bound& bound, const ManagedStates& states, Call& call, Now now,
              std::stop_token stop) {
  // The Responder exists before anything that can throw, so a throwing Invocation or handler is
  // still answered. If the handler had already answered, the later error is dropped by the done
  // flag.
  Responder respond(name, call.reply);
  try {
    Invocation in(name, call, states, now, std::move(stop));
    bound.run(in, respond);
  } catch (const std::exception& e) {
    // A handler's failure stays with its own call.
    respond(error_outcome(fmt::format("command {} failed: {}", name, e.what())));
  } catch (...) {
    respond(error_outcome(fmt::format("command {} failed", name)));
  }
}

}  // namespace

bool Dispatcher::dispatch(Call&& call) {
  auto it = entries_.find(call.name);
  if (it == entries_.end()) return false;
  std::shared_ptr<const Entry> entry = it->second;
  // The time is taken once, at dispatch, so a task that starts later still sees when the call
  // arrived.
  const Now now{options_.clock ? options_.clock() : std::chrono::system_clock::now()};
  // Sync and started_here commands run on this thread before dispatch returns, and so do task
  // commands when no spawn function is set.
  if (entry->mode != Mode::task || !options_.spawn) {
    Call owned = std::move(call);
    run_call(entry->name, entry->bound, *states_, owned, now, stop_.get_token());
    return true;
  }
  // The task owns the call, its reply channel included, and keeps what it needs alive itself,
  // so it may outlive the dispatcher.
  auto owned = std::make_shared<Call>(std::move(call));
  // Every task gets a token from the same stop source, so request_stop also reaches tasks that are
  // already running.
  auto task = [entry, states = states_, owned, now, stop = stop_.get_token()]() {
    run_call(entry->name, entry->bound, *states, *owned, now, stop);
  };
  try {
    options_.spawn(std::move(task));
  } catch (const std::exception& e) {
    // The runtime refused the task: answer now rather than leave the call pending forever.
    Responder(entry->name, owned->reply)(
        error_outcome(fmt::format("command {} could not be started: {}", entry->name, e.what())));
  }
  // Returns true even when the runtime refused the task, because that call has already been
  // answered.
  return true;
}

void Dispatcher::dispatch_or_reject(Call&& call) {
  if (dispatch(std::move(call))) return;
  // dispatch returns false only before it touches the call, so name and reply are still intact
  // here despite the move.
  if (call.reply) call.reply(false, json::dump(nlohmann::ordered_json(not_found_message(call.name))));
}

void Dispatcher::submit(std::string name, Payload payload, ReplyFn reply, Caller from) {
  Call call;
  call.name = std::move(name);
  call.payload = std::move(payload);
  call.reply = std::move(reply);
  call.app = std::move(from.app);
  call.window = std::move(from.window);
  dispatch_or_reject(std::move(call));
}

void Dispatcher::submit_json(std::string name, std::string_view args_json, ReplyFn reply, Caller from) {
  auto args = json::parse(args_json);
  // A parse failure is answered before any name lookup, so even an unknown name gets the
  // invalid-args text here.
  if (!args) {
    if (reply) {
      reply(false, json::dump(nlohmann::ordered_json(
                       fmt::format("invalid args for command `{}`: {}", name, args.error()))));
    }
    return;
  }
  submit(std::move(name), Payload::json(std::move(*args)), std::move(reply), std::move(from));
}

}  // namespace korvelan::dispatch
