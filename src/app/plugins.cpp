/*
 * Maps the web view's plugin calls onto the program's dispatcher. register_plugin_commands binds
 * each plugin key to a shell function, filling in defaults for the UI's optional arguments.
 * plugin_access_list builds the shell's allow list once, by registering those same bindings into a
 * throwaway dispatcher and reading its names back, so the list and the bindings cannot drift
 * apart. At run time plugin_handler turns each admitted call into a dispatcher call. The Supply
 * specialisations recover the Shell and Window from the invocation's application handle, which
 * works only when that handle is a ShellAppHandle.
 */
#include "app/plugins.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/updater/updater.hpp"
#include "platform/json/writer.hpp"
#include "platform/shell/access.hpp"
#include "platform/shell/plugins.hpp"

namespace korvelan::app {

namespace {

using dispatch::Mode;
namespace p = shell::plugins;
namespace updater = commands::updater;
using Json = nlohmann::ordered_json;

// Commands of the plugins this shell does not build (menu, tray): the UI may call them,
// and each answers a refusal.
constexpr std::string_view kNotBuilt[] = {
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new", "plugin:menu|popup",
    "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at", "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked", "plugin:menu|set_enabled",
    "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_menu", "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path", "plugin:tray|set_title", "plugin:tray|set_tooltip", "plugin:tray|set_visible",
};

// Every plugin command is granted to the main window's own content. Two permissions of the
// dialog group grant its message command, so the access list holds that grant twice.
constexpr shell::Grant kMain[] = {{"main", true}};
constexpr shell::Grant kMainTwice[] = {{"main", true}, {"main", true}};
// Compared against each key while the access list is built; every other key gets kMain.
constexpr std::string_view kGrantedTwice = "plugin:dialog|message";

// The refusal names the called command, for example "plugin:tray|new: not supported by this
// shell". plugin_handler words its refusal of unbound keys the same way.
Result<void> not_supported(const dispatch::Invocation& in) {
  return fail(fmt::format("{}: not supported by this shell", in.command()));
}

// The dialogs' filters as the UI sends them: [{"name", "extensions": [...]}]; other entries are
// passed over.
std::vector<p::FileFilter> file_filters(const std::optional<Json>& filters) {
  std::vector<p::FileFilter> out;
  // A missing or non-array value gives an empty filter list, not an error.
  if (!filters || !filters->is_array()) return out;
  for (const auto& f : *filters) {
    if (!f.is_object()) continue;
    p::FileFilter filter;
    auto name = f.find("name");
    // Example: [{"extensions": ["json", 1]}, "x"] yields one filter named "Files" with extensions
    // ["json"]. The non-object "x" and the number 1 are skipped.
    filter.name = name != f.end() && name->is_string() ? name->get<std::string>() : "Files";
    if (auto ex = f.find("extensions"); ex != f.end() && ex->is_array()) {
      // Non-string extensions are dropped, and a filter is kept even when none of its extensions
      // remain.
      for (const auto& e : *ex)
        if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
    }
    out.push_back(std::move(filter));
  }
  return out;
}

void message(shell::Shell& s, const dispatch::Invocation& in, std::optional<std::string> text,
             std::optional<std::string> title, std::optional<std::string> kind, std::optional<std::string> buttons,
             dispatch::Reply<bool> done) {
  // The UI's argument "message" fills `text`. Missing values default to an empty title and text,
  // kind "info" and buttons "Ok". The dialog's answer arrives in the callback and is handed on to
  // `done`.
  p::MessageDialog d{title.value_or(""), text.value_or(""), kind.value_or("info"), buttons.value_or("Ok")};
  p::message_dialog(s, in.window(), std::move(d), [done](bool chosen) { done(chosen); });
}

void open_dialog(shell::Shell& s, const dispatch::Invocation& in, std::optional<std::string> title,
                 std::optional<bool> directory, std::optional<bool> multiple, std::optional<Json> filters,
                 std::optional<std::string> default_path, dispatch::Reply<Json> done) {
  // Missing flags mean a single file rather than a directory. The default path is passed on as
  // given, even when absent.
  p::FileDialog d{false, title.value_or(""), directory.value_or(false), multiple.value_or(false), file_filters(filters),
                  std::move(default_path)};
  p::file_dialog(s, in.window(), std::move(d), [done](Json chosen) { done(std::move(chosen)); });
}

void save_dialog(shell::Shell& s, const dispatch::Invocation& in, std::optional<std::string> title,
                 std::optional<Json> filters, std::optional<std::string> default_path, dispatch::Reply<Json> done) {
  // Like open_dialog, but with the leading flag true and never a directory or multiple files; the
  // UI sends neither argument.
  p::FileDialog d{true, title.value_or(""), false, false, file_filters(filters), std::move(default_path)};
  p::file_dialog(s, in.window(), std::move(d), [done](Json chosen) { done(std::move(chosen)); });
}

Result<void> open_url(shell::Shell& s, const std::string& url) {
  // Fails with a message rather than dropping the URL when the shell configuration has no opener.
  // Otherwise the result is the opener's own.
  if (!s.config().open_url) return fail("no URL opener is available");
  return s.config().open_url(url);
}

}  // namespace

void ShellAppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  // Serializes the payload to JSON text, the form the shell's emit takes.
  shell_.emit(event, json::dump(payload));
}

void register_plugin_commands(dispatch::Dispatcher& d) {
  using shell::Shell;
  using shell::Window;
  using p::WindowAction;
  using p::WindowFlag;
  // Helper factories. act and flag fix a window action or flag into a handler that takes the
  // calling Window. config reads one string field of the shell configuration at call time. rid
  // turns a missing resource id into 0 before calling fn.
  auto act = [](WindowAction a) { return [a](Window& w) { return p::window_act(w, a); }; };
  auto flag = [](WindowFlag f) { return [f](Window& w) { return p::window_flag(w, f); }; };
  auto config = [](std::string shell::ShellConfig::*field) { return [field](Shell& s) { return s.config().*field; }; };
  auto rid = [](auto fn) { return [fn](std::optional<std::uint32_t> id) { return fn(id.value_or(0)); }; };

  d.bind("plugin:app|bundle_type", [] { return nullptr; }, Mode::sync);
  d.bind("plugin:app|identifier", config(&shell::ShellConfig::app_id), Mode::sync);
  d.bind("plugin:app|name", config(&shell::ShellConfig::app_name), Mode::sync);
  d.bind("plugin:app|register_listener", [] {}, Mode::sync);  // nothing to listen for in this shell
  d.bind("plugin:app|remove_listener", [] {}, Mode::sync);
  d.bind("plugin:app|shell_version", config(&shell::ShellConfig::version), Mode::sync);
  d.bind("plugin:app|version", config(&shell::ShellConfig::version), Mode::sync);
  d.bind("plugin:deep-link|get_current", [](Shell& s) { return p::current_links(s); }, Mode::sync);

  // The names after the mode are the UI's argument names, in the order of the handler's parameters
  // that follow the shell and invocation and come before the reply. So "message" reaches `text`.
  d.bind("plugin:dialog|message", message, Mode::task, "message", "title", "kind", "buttons");
  d.bind("plugin:dialog|open", open_dialog, Mode::task, "title", "directory", "multiple", "filters", "defaultPath");
  d.bind("plugin:dialog|save", save_dialog, Mode::task, "title", "filters", "defaultPath");

  // A missing payload is sent as JSON null. emit goes through the shell's broadcast, while emit_to
  // is addressed to `target`.
  d.bind("plugin:event|emit", [](Shell& s, const std::string& event, std::optional<Json> payload) {
    s.emit(event, json::dump(payload.value_or(nullptr)));
  }, Mode::sync, "event", "payload");
  d.bind("plugin:event|emit_to", [](Shell& s, const std::string& event, const std::string& target, std::optional<Json> payload) {
    s.emit_to(target, event, json::dump(payload.value_or(nullptr)));
  }, Mode::sync, "event", "target", "payload");
  // No listener table is kept. listen echoes the handler id back (0 when missing), and unlisten
  // does nothing.
  d.bind("plugin:event|listen", [](std::optional<std::uint64_t> handler) { return handler.value_or(0); }, Mode::sync,
         "handler");
  d.bind("plugin:event|unlisten", [] {}, Mode::sync);

  d.bind("plugin:image|from_bytes", p::image_from_bytes, Mode::sync, "bytes");
  d.bind("plugin:image|from_path", p::image_from_path, Mode::sync, "path");
  // A missing width or height becomes 0; image_new receives the values as they are.
  d.bind("plugin:image|new", [](std::vector<std::uint8_t> rgba, std::optional<std::uint64_t> w, std::optional<std::uint64_t> h) {
    return p::image_new(std::move(rgba), w.value_or(0), h.value_or(0));
  }, Mode::sync, "rgba", "width", "height");
  d.bind("plugin:image|rgba", rid(p::image_rgba), Mode::sync, "rid");
  d.bind("plugin:image|size", rid(p::image_size), Mode::sync, "rid");
  d.bind("plugin:resources|close", rid(p::close_resource), Mode::sync, "rid");

  // Level 3 is used when the UI sends none; the location is passed on, even when absent.
  d.bind("plugin:log|log", [](const std::string& message, std::optional<std::int32_t> level, const std::optional<std::string>& location) {
    p::webview_log(level.value_or(3), message, location);
  }, Mode::sync, "message", "level", "location");
  d.bind("plugin:opener|open_url", open_url, Mode::sync, "url");

  d.bind("plugin:path|basename", p::path_basename, Mode::sync, "path", "ext");
  d.bind("plugin:path|dirname", p::path_dirname, Mode::sync, "path");
  d.bind("plugin:path|extname", p::path_extname, Mode::sync, "path");
  d.bind("plugin:path|is_absolute", p::is_absolute_path, Mode::sync, "path");
  // join and resolve share join_paths. Its flag is false for plain joining and true for resolving.
  d.bind("plugin:path|join", [](const std::vector<std::string>& paths) { return p::join_paths(paths, false); },
         Mode::sync, "paths");
  d.bind("plugin:path|normalize", p::normalize_path, Mode::sync, "path");
  d.bind("plugin:path|resolve", [](const std::vector<std::string>& paths) { return p::join_paths(paths, true); },
         Mode::sync, "paths");
  d.bind("plugin:path|resolve_directory", [](Shell& s, const std::optional<std::string>& dir, const std::optional<std::string>& path) {
    // A missing directory reaches resolve_directory as the empty text.
    return p::resolve_directory(s.config(), dir.value_or(""), path);
  }, Mode::sync, "directory", "path");

  d.bind("plugin:updater|check", updater::updater_check, Mode::task);
  d.bind("plugin:updater|download", updater::updater_download, Mode::task);
  d.bind("plugin:updater|download_and_install", updater::updater_download_and_install, Mode::task);
  d.bind("plugin:updater|install", updater::updater_install, Mode::task);

  d.bind("plugin:webview|get_all_webviews", [](Shell& s) { return p::all_webviews(s); }, Mode::sync);
  d.bind("plugin:webview|internal_toggle_devtools", p::toggle_devtools, Mode::sync);
  d.bind("plugin:webview|webview_position", p::webview_position, Mode::sync);
  d.bind("plugin:webview|webview_size", p::webview_size, Mode::sync);

  d.bind("plugin:window|available_monitors", p::available_monitors, Mode::sync);
  d.bind("plugin:window|close", act(WindowAction::close), Mode::sync);
  d.bind("plugin:window|current_monitor", p::current_monitor, Mode::sync);
  d.bind("plugin:window|cursor_position", p::cursor_position, Mode::sync);
  d.bind("plugin:window|get_all_windows", [](Shell& s) { return s.window_labels(); }, Mode::sync);
  // inner_position and outer_position both answer window_position. Only the size commands tell
  // inner from outer, through window_size's flag.
  d.bind("plugin:window|inner_position", p::window_position, Mode::sync);
  d.bind("plugin:window|inner_size", [](Window& w) { return p::window_size(w, true); }, Mode::sync);
  d.bind("plugin:window|internal_toggle_maximize", act(WindowAction::toggle_maximize), Mode::sync);
  d.bind("plugin:window|is_always_on_top", flag(WindowFlag::always_on_top), Mode::sync);
  d.bind("plugin:window|is_closable", flag(WindowFlag::closable), Mode::sync);
  d.bind("plugin:window|is_decorated", flag(WindowFlag::decorated), Mode::sync);
  d.bind("plugin:window|is_enabled", flag(WindowFlag::enabled), Mode::sync);
  d.bind("plugin:window|is_focused", flag(WindowFlag::focused), Mode::sync);
  d.bind("plugin:window|is_fullscreen", flag(WindowFlag::fullscreen), Mode::sync);
  d.bind("plugin:window|is_maximizable", flag(WindowFlag::maximizable), Mode::sync);
  d.bind("plugin:window|is_maximized", flag(WindowFlag::maximized), Mode::sync);
  d.bind("plugin:window|is_minimizable", flag(WindowFlag::minimizable), Mode::sync);
  d.bind("plugin:window|is_minimized", flag(WindowFlag::minimized), Mode::sync);
  d.bind("plugin:window|is_resizable", flag(WindowFlag::resizable), Mode::sync);
  d.bind("plugin:window|is_visible", flag(WindowFlag::visible), Mode::sync);
  d.bind("plugin:window|minimize", act(WindowAction::minimize), Mode::sync);
  // Missing coordinates become 0.
  d.bind("plugin:window|monitor_from_point", [](Window& w, std::optional<double> x, std::optional<double> y) {
    return p::monitor_from_point(w, x.value_or(0), y.value_or(0));
  }, Mode::sync, "x", "y");
  d.bind("plugin:window|outer_position", p::window_position, Mode::sync);
  d.bind("plugin:window|outer_size", [](Window& w) { return p::window_size(w, false); }, Mode::sync);
  d.bind("plugin:window|primary_monitor", p::primary_monitor, Mode::sync);
  d.bind("plugin:window|scale_factor", p::window_scale_factor, Mode::sync);
  d.bind("plugin:window|start_dragging", act(WindowAction::start_dragging), Mode::sync);
  d.bind("plugin:window|theme", p::window_theme, Mode::sync);
  d.bind("plugin:window|title", p::window_title, Mode::sync);
  d.bind("plugin:window|toggle_maximize", act(WindowAction::toggle_maximize), Mode::sync);

  // Bound after the built commands, each key of kNotBuilt with the same refusal. They are ordinary
  // bindings, so they appear in plugin_access_list as well.
  for (const std::string_view key : kNotBuilt) d.bind(key, not_supported, Mode::sync);
}

std::span<const shell::AllowedCommand> plugin_access_list() {
  // The keys are the plugin commands the dispatcher binds, in byte order (the shell looks them up
  // by bisection); they are copied out of a dispatcher made only to read them.
  struct List {
    std::vector<std::string> keys;
    std::vector<shell::AllowedCommand> commands;
  };
  // Built once, on the first call; C++ runs this initialiser only once even when threads race to
  // that first call. The static keeps keys and commands alive for the program's life, and the
  // returned span points into it.
  static const List list = [] {
    List l;
    // The dispatcher has no managed states. It is only registered into and read, never asked to
    // run a command.
    dispatch::Dispatcher d(nullptr);
    register_plugin_commands(d);
    // Names are copied into strings owned by `l`, because `d` is destroyed when this lambda
    // returns.
    for (const auto& c : d.commands()) l.keys.emplace_back(c.name);
    for (const auto& key : l.keys) {
      l.commands.push_back({key, key == kGrantedTwice ? std::span<const shell::Grant>(kMainTwice)
                                                      : std::span<const shell::Grant>(kMain)});
    }
    return l;
  }();
  return list.commands;
}

shell::PluginHandler plugin_handler(std::shared_ptr<dispatch::Dispatcher> d,
                                    std::function<std::shared_ptr<dispatch::AppHandle>()> app) {
  return [d = std::move(d), app = std::move(app)](shell::Shell& s, shell::Window& from, const std::string& key,
                                                  const std::string& args_json, shell::Reply reply) {
    // Keys the dispatcher lacks are refused here, before any argument is read, with the same
    // wording as not_supported.
    if (!d->has_handler(key)) {
      reply.error_text(fmt::format("{}: not supported by this shell", key));
      return;
    }
    // `app` may be empty, or may return null before the program's own handle exists. Then a
    // ShellAppHandle for the calling shell is used, so commands that need the shell still find it
    // through Supply.
    dispatch::Caller caller{app ? app() : nullptr, from.label};
    if (!caller.app) caller.app = std::make_shared<ShellAppHandle>(s);
    // The call carries the calling window's label, and its answer goes back through reply.send.
    d->submit_json(key, args_json, reply.send, std::move(caller));
  };
}

}  // namespace korvelan::app

namespace korvelan::dispatch {

Result<shell::Shell*> Supply<shell::Shell>::get(const Invocation& in) {
  // dynamic_cast yields null for a null handle and for any other AppHandle type. Commands that
  // take a Shell therefore fail for callers without the window shell.
  auto* handle = dynamic_cast<app::ShellAppHandle*>(in.app().get());
  if (!handle) return fail(fmt::format("command {} needs the window shell, but the caller has none", in.command()));
  return &handle->shell();
}

Result<shell::Window*> Supply<shell::Window>::get(const Invocation& in) {
  auto s = Supply<shell::Shell>::get(in);
  TRY(s);
  // The window is looked up by label on each call. A window closed since the call was made gives
  // the error below instead of a stale pointer.
  shell::Window* w = (*s)->window(in.window());
  if (!w) return fail("the window is gone");
  return w;
}

}  // namespace korvelan::dispatch
