#pragma once
// The shell's plugin commands as rows of the program's dispatcher: their table, their bindings to
// the shell's functions (platform/shell/plugins.hpp), and the shell's handler that dispatches them.
#include <functional>
#include <memory>

#include "dispatch/dispatcher.hpp"
#include "platform/shell/shell.hpp"

namespace korvelan::app {

// The shell as the application handle of the command handlers: events go to every window.
class ShellAppHandle final : public dispatch::AppHandle {
 public:
  explicit ShellAppHandle(shell::Shell& shell) : shell_(shell) {}
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  shell::Shell& shell() const { return shell_; }

 private:
  shell::Shell& shell_;
};

// Every plugin command of the access list, with its mode and its JSON arguments.
dispatch::CommandTable plugin_command_table();

// Adds the plugin table to `d` and binds every row.
void register_plugin_commands(dispatch::Dispatcher& d);

// The shell's plugin handler: each admitted call becomes a call of `d` from its window, with
// `app` (when set yet) or a handle of the calling shell as its application handle.
shell::PluginHandler plugin_handler(std::shared_ptr<dispatch::Dispatcher> d,
                                    std::function<std::shared_ptr<dispatch::AppHandle>()> app);

}  // namespace korvelan::app

namespace korvelan::dispatch {

// Plugin functions receive the calling shell and window by reference.
template <>
struct Supply<shell::Shell> {
  static Result<shell::Shell*> get(const Invocation& in);
};
template <>
struct Supply<shell::Window> {
  static Result<shell::Window*> get(const Invocation& in);
};

}  // namespace korvelan::dispatch
