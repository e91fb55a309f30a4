#pragma once
// The command dispatcher: routes each call by name to its bound handler and answers it exactly
// once. Its command table is its bindings: each family binds its commands in one line apiece,
// naming the command, its function, its mode and its JSON argument keys (dispatch/bind.hpp):
//
//   void register_workspace_commands(dispatch::Dispatcher& d) {
//     d.bind("list_workspaces", list_workspaces, Mode::sync);
//     d.bind("rename_workspace", rename_workspace, Mode::sync, "id", "name");
//   }
//
// A command of mode sync runs inside the dispatch call; one of mode task runs as its own task; one
// of mode started_here starts inside the dispatch call and answers later.
// A second binding of a name, or a handler that answers later bound as sync, is a programming
// error: refused and listed by registration_problems() (a test checks that the whole program
// registers without one).
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/bind.hpp"
#include "dispatch/invocation.hpp"
#include "dispatch/managed_states.hpp"
#include "dispatch/table.hpp"

namespace korvelan::dispatch {

// Set the fields you need: dispatch::Options o; o.spawn = ...;
struct Options {
  // Runs a task command's task on the shared runtime; the dispatcher never waits for it. Empty:
  // task commands run on the calling thread.
  std::function<void(std::function<void()>)> spawn;
  // The clock of Now parameters (tests inject one); empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
};

// Who makes a call: the application handle of the calling window (may be null where no handler
// needs one) and the window's label ("" when the caller is not a window).
struct Caller {
  std::shared_ptr<AppHandle> app;
  std::string window;
};

class Dispatcher {
 public:
  explicit Dispatcher(std::shared_ptr<ManagedStates> states, Options options = {});

  // Adds the command `name`, run in `mode` by `fn`, its JSON arguments under `keys` (see
  // dispatch/bind.hpp). False, with the reason in registration_problems(), when refused.
  template <class F, class... Keys>
  bool bind(std::string_view name, F&& fn, Mode mode, Keys... keys) {
    return add(name, mode, make_bound(std::forward<F>(fn), keys...));
  }

  // Handles one call. Returns false, without touching `call`, when the name matches no command
  // (the caller then rejects it, see not_found_message). Otherwise takes the call over and
  // returns true once it has been answered (sync) or handed to its task.
  bool dispatch(Call&& call);
  // Dispatches, and answers a call that matches nothing with "Command {} not found" itself.
  void dispatch_or_reject(Call&& call);
  static std::string not_found_message(std::string_view name);

  // The one way a caller (the shell's bridge, its plugin handler, the headless driver) hands a
  // named call to the dispatcher: the call is built from its parts and dispatched, and a name
  // that matches nothing is answered with "Command {} not found".
  void submit(std::string name, Payload payload, ReplyFn reply, Caller from = {});
  // The same with the arguments as JSON text, as the shell delivers them; a text that is not
  // JSON is answered with "invalid args for command `{}`: {}" and nothing runs.
  void submit_json(std::string name, std::string_view args_json, ReplyFn reply, Caller from = {});

  // Stops the token every running and later task sees (shutdown).
  void request_stop() { stop_.request_stop(); }

  // The bound commands, names in byte order.
  std::vector<CommandInfo> commands() const;
  bool has_handler(std::string_view name) const;
  const std::vector<std::string>& registration_problems() const { return problems_; }
  const std::shared_ptr<ManagedStates>& states() const { return states_; }

 private:
  // A bound command; a task shares it, so it may outlive the dispatcher.
  struct Entry {
    std::string name;
    Mode mode;
    Bound bound;
  };
  bool add(std::string_view name, Mode mode, Bound bound);

  std::shared_ptr<ManagedStates> states_;
  Options options_;
  std::stop_source stop_;
  std::map<std::string_view, std::shared_ptr<const Entry>> entries_;  // keys point into the entries
  std::vector<std::string> problems_;
};

}  // namespace korvelan::dispatch
