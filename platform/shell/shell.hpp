#pragma once
// The desktop shell: a GtkApplication with one frameless window "main" whose WebKit view shows the
// embedded UI over the configured asset scheme, the command bridge, event broadcast to every window,
// and the single-instance guard over the session bus.
//
// All GTK and WebKit work happens on the main thread. Replies and events may be handed over from
// any thread; they are marshalled to the main thread.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/shell/access.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitSettings WebKitSettings;

namespace korvelan::shell {

// Answers one UI call; callable once, from any thread. ok=false carries an error value.
struct Reply {
  std::function<void(bool ok, std::string json)> send;
  void ok(std::string json_value) const { send(true, std::move(json_value)); }
  void error(std::string json_error) const { send(false, std::move(json_error)); }
  void error_text(std::string_view text) const;  // the error as a JSON string
};

// A program (non-plugin) command: name, the arguments as JSON text, and the reply.
using CommandHandler = std::function<void(const std::string& cmd, const std::string& args_json, Reply reply)>;

class Shell;
struct Window;

// A plugin command ("plugin:<plugin>|<command>") the access list admitted, with the window that
// called it (main thread). The program answers it; plugins.hpp has what the commands do.
using PluginHandler = std::function<void(Shell& shell, Window& from, const std::string& key,
                                         const std::string& args_json, Reply reply)>;

// Everything the shell knows of the program it hosts; the shell itself holds no product value.
struct ShellConfig {
  std::string app_id;  // GApplication id, also the single-instance name
  bool single_instance = true;
  std::string window_title;
  int window_width = 1200;
  int window_height = 800;
  // The embedded UI is served as asset_scheme://asset_host/...; that is its origin.
  std::string asset_scheme;
  std::string asset_host = "localhost";
  // Origins the UI may connect to besides its own (the content-security policy's connect-src).
  std::vector<std::string> connect_origins;
  // The plugin commands the UI may call (see access.hpp).
  std::span<const AllowedCommand> access;
  // The program's own link scheme: plugin:deep-link|get_current answers the start arguments in it.
  std::string link_scheme;
  // What plugin:app and plugin:path answer.
  std::string app_name;
  std::string version;
  std::optional<std::filesystem::path> app_data_dir;
  std::optional<std::filesystem::path> app_log_dir;
  std::optional<std::filesystem::path> user_data_dir;

  CommandHandler commands;
  // Empty: every plugin call answers "<key>: not supported by this shell".
  PluginHandler plugins;
  // Runs once on the ready event, after the main window exists. An error ends the process with
  // the error text as its fatal message.
  std::function<Result<void>(Shell&)> on_ready;
  // A later launch's arguments (program path first) and working directory, on the main thread.
  std::function<void(Shell&, std::vector<std::string> args, std::string cwd)> on_second_instance;
  // Runs when the event loop ends, before the windows go away.
  std::function<void()> on_shutdown;
  // Opens an external link for plugin:opener|open_url; it applies the program's URL rule.
  std::function<Result<void>(const std::string& url)> open_url;
  // Where the main window starts (the embedded UI's index page unless a test says otherwise).
  std::string start_url;

  std::string origin() const { return asset_scheme + "://" + asset_host; }
};

// Set on a window (GObject data) once the page has asked to close it: the close goes through
// without asking the page again.
inline constexpr char kCloseConfirmedKey[] = "korvelan-close-confirmed";

struct Window {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
};

class Shell {
 public:
  explicit Shell(ShellConfig config);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the application; returns the process exit status. A second instance hands its arguments
  // to the first one and returns 0 without a window.
  int run(int argc, char** argv);
  void quit();

  // Broadcasts an event to every window (any thread). payload_json is a JSON text.
  void emit(std::string_view event, std::string payload_json);
  // Sends an event to the windows whose label matches (any thread).
  void emit_to(std::string_view label, std::string_view event, std::string payload_json);

  Window* window(std::string_view label);
  std::vector<std::string> window_labels() const;
  // Shows, unminimises and focuses the window; false when it does not exist.
  bool bring_to_front(std::string_view label);
  // The command-line arguments this process was started with.
  const std::vector<std::string>& start_args() const { return start_args_; }
  const ShellConfig& config() const { return config_; }

  // Whether a window showing this URI shows the embedded UI of `origin` (exact origin match).
  static bool is_local_content(std::string_view uri, std::string_view origin);
  bool is_local_content(std::string_view uri) const { return is_local_content(uri, origin_); }

  // Handles one UI call (main thread); exposed for the bridge.
  void handle_call(Window& from, const std::string& cmd, const std::string& args_json, Reply reply);

  struct Impl;

 private:
  void create_main_window();
  ShellConfig config_;
  std::string origin_;
  std::unique_ptr<Impl> impl_;
  std::vector<std::string> start_args_;
};

// Runs fn on the GTK main thread (now, when already there and asked to).
void run_on_main(std::function<void()> fn);

// The process environment the web views are made in; set before GTK and WebKit start.
void set_local_ui_environment();

// The web context and view settings of every window (new references, owned by the caller).
WebKitWebContext* local_ui_context();
WebKitSettings* local_ui_settings();

}  // namespace korvelan::shell
