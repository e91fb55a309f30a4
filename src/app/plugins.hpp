#pragma once
// The shell's plugin commands as commands of the program's dispatcher: their bindings to the
// shell's functions (platform/shell/plugins.hpp), the access list made from those bindings, and
// the shell's handler that dispatches them.
#include <functional>
#include <memory>
#include <span>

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

// Binds every plugin command the UI may call: what the shell builds, and the commands of the
// plugins it does not build, which answer a refusal.
void register_plugin_commands(dispatch::Dispatcher& d);

// The shell's access list: exactly the plugin commands register_plugin_commands binds, keys in
// byte order, each granted to the window "main" for its own content.
std::span<const shell::AllowedCommand> plugin_access_list();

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
