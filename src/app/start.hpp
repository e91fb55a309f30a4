#pragma once
// The program's start-up: environment, the single-instance decision, logging, the application
// context built on its own thread, the shell with the command dispatcher, and the event loop.
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell/desktop_entry.hpp"
#include "platform/shell/shell.hpp"

namespace korvelan::app {

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string start_url;
  std::size_t asset_count = 0;
  // Settings of the deep-link and updater plugins, each under the plugin's name.
  nlohmann::ordered_json plugin_settings;
};

// The shell's configuration for this program (without the callbacks start_application adds).
shell::ShellConfig shell_config();
// The desktop entry that registers the program's link scheme.
shell::DesktopEntry desktop_entry();

// Builds the compiled-in context; fails only when the embedded UI lacks its page.
Result<AppContext> build_app_context();

// Runs fn on a new thread with an 8 MiB stack and waits for it; the error names the failed
// thread creation or join.
Result<AppContext> build_on_context_thread(const std::function<Result<AppContext>()>& fn);

// KORVELAN_DISABLE_SINGLE_INSTANCE counts as set when present with a valid UTF-8 value.
bool single_instance_disabled();

struct StartOptions {
  // Called on the main thread once the setup step has finished (tests look at the window).
  std::function<void(shell::Shell&)> on_started;
  // Overrides the page the main window opens (tests only).
  std::string start_url;
};

// The process entry; returns the exit status of the event loop.
int start_application(int argc, char** argv, const StartOptions& options = {});

}  // namespace korvelan::app
