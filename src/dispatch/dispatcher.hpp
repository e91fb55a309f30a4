#pragma once
// The command dispatcher: routes each call by name to its registered handler and answers it
// exactly once. Rows come from command tables (the program's, the shell's plugins); a row's mode
// decides whether the handler runs inside the dispatch call (sync) or as its own task (task).
// Handlers are bound by signature (dispatch/bind.hpp):
//
//   void register_workspace_commands(dispatch::Dispatcher& d) {
//     d.bind("list_workspaces", list_workspaces);
//     d.bind("rename_workspace", rename_workspace, "id", "name");
//   }
//
// A name that is in no table, a second registration, argument keys that differ from the row's,
// or a handler that answers later on a sync row are programming errors: refused and listed by
// registration_problems() (a test checks that the whole program registers without one).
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

class Dispatcher {
 public:
  Dispatcher(CommandTable table, std::shared_ptr<ManagedStates> states, Options options = {});

  // Adds the rows of another table (names must not repeat across tables).
  void add_table(CommandTable table);

  // Registers `fn` for the row `name`, its JSON arguments under `keys` (see dispatch/bind.hpp).
  template <class F, class... Keys>
  bool bind(std::string_view name, F&& fn, Keys... keys) {
    return add(name, make_bound(std::forward<F>(fn), keys...));
  }

  // Handles one call. Returns false, without touching `call`, when the name matches no row or
  // its row has no handler (the caller then rejects it, see not_found_message). Otherwise takes
  // the call over and returns true once it has been answered (sync) or handed to its task.
  bool dispatch(Call&& call);
  // Dispatches, and answers a call that matches nothing with "Command {} not found" itself.
  void dispatch_or_reject(Call&& call);
  static std::string not_found_message(std::string_view name);

  // Stops the token every running and later task sees (shutdown).
  void request_stop() { stop_.request_stop(); }

  const CommandInfo* find(std::string_view name) const;
  bool has_handler(std::string_view name) const;
  std::vector<std::string_view> registered_names() const;
  const std::vector<std::string>& registration_problems() const { return problems_; }
  const std::shared_ptr<ManagedStates>& states() const { return states_; }

 private:
  struct Entry {
    const CommandInfo* info;
    std::shared_ptr<const Bound> bound;
  };
  bool add(std::string_view name, Bound bound);

  std::vector<CommandTable> tables_;
  std::shared_ptr<ManagedStates> states_;
  Options options_;
  std::stop_source stop_;
  std::map<std::string_view, Entry> handlers_;  // keys point into the tables
  std::vector<std::string> problems_;
};

}  // namespace korvelan::dispatch
