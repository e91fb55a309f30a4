#include "app/plugins.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/shell/access.hpp"
#include "platform/shell/plugins.hpp"

namespace korvelan::app {

namespace {

using dispatch::CommandInfo;
using dispatch::Mode;
namespace p = shell::plugins;
using Json = nlohmann::ordered_json;

// The commands the shell builds: name, mode, JSON arguments in decoding order. The dialogs answer
// when the user closes them, so they run as tasks.
constexpr auto kBuilt = std::to_array<CommandInfo>({
    {"plugin:app|bundle_type", Mode::sync, ""},
    {"plugin:app|identifier", Mode::sync, ""},
    {"plugin:app|name", Mode::sync, ""},
    {"plugin:app|register_listener", Mode::sync, ""},
    {"plugin:app|remove_listener", Mode::sync, ""},
    {"plugin:app|shell_version", Mode::sync, ""},
    {"plugin:app|version", Mode::sync, ""},
    {"plugin:deep-link|get_current", Mode::sync, ""},
    {"plugin:dialog|message", Mode::task,
     "message (text or null); title (text or null); kind (text or null); buttons (text or null)"},
    {"plugin:dialog|open", Mode::task,
     "title (text or null); directory (bool or null); multiple (bool or null); filters (JSON or null); "
     "defaultPath (text or null)"},
    {"plugin:dialog|save", Mode::task, "title (text or null); filters (JSON or null); defaultPath (text or null)"},
    {"plugin:event|emit", Mode::sync, "event (text); payload (JSON or null)"},
    {"plugin:event|emit_to", Mode::sync, "event (text); target (text); payload (JSON or null)"},
    {"plugin:event|listen", Mode::sync, "handler (integer or null)"},
    {"plugin:event|unlisten", Mode::sync, ""},
    {"plugin:image|from_bytes", Mode::sync, "bytes (list of bytes)"},
    {"plugin:image|from_path", Mode::sync, "path (text)"},
    {"plugin:image|new", Mode::sync, "rgba (list of bytes); width (integer or null); height (integer or null)"},
    {"plugin:image|rgba", Mode::sync, "rid (integer or null)"},
    {"plugin:image|size", Mode::sync, "rid (integer or null)"},
    {"plugin:log|log", Mode::sync, "message (text); level (integer or null); location (text or null)"},
    {"plugin:opener|open_url", Mode::sync, "url (text)"},
    {"plugin:path|basename", Mode::sync, "path (text); ext (text or null)"},
    {"plugin:path|dirname", Mode::sync, "path (text)"},
    {"plugin:path|extname", Mode::sync, "path (text)"},
    {"plugin:path|is_absolute", Mode::sync, "path (text)"},
    {"plugin:path|join", Mode::sync, "paths (list of texts)"},
    {"plugin:path|normalize", Mode::sync, "path (text)"},
    {"plugin:path|resolve", Mode::sync, "paths (list of texts)"},
    {"plugin:path|resolve_directory", Mode::sync, "directory (text or null); path (text or null)"},
    {"plugin:resources|close", Mode::sync, "rid (integer or null)"},
    {"plugin:webview|get_all_webviews", Mode::sync, ""},
    {"plugin:webview|internal_toggle_devtools", Mode::sync, ""},
    {"plugin:webview|webview_position", Mode::sync, ""},
    {"plugin:webview|webview_size", Mode::sync, ""},
    {"plugin:window|available_monitors", Mode::sync, ""},
    {"plugin:window|close", Mode::sync, ""},
    {"plugin:window|current_monitor", Mode::sync, ""},
    {"plugin:window|cursor_position", Mode::sync, ""},
    {"plugin:window|get_all_windows", Mode::sync, ""},
    {"plugin:window|inner_position", Mode::sync, ""},
    {"plugin:window|inner_size", Mode::sync, ""},
    {"plugin:window|internal_toggle_maximize", Mode::sync, ""},
    {"plugin:window|is_always_on_top", Mode::sync, ""},
    {"plugin:window|is_closable", Mode::sync, ""},
    {"plugin:window|is_decorated", Mode::sync, ""},
    {"plugin:window|is_enabled", Mode::sync, ""},
    {"plugin:window|is_focused", Mode::sync, ""},
    {"plugin:window|is_fullscreen", Mode::sync, ""},
    {"plugin:window|is_maximizable", Mode::sync, ""},
    {"plugin:window|is_maximized", Mode::sync, ""},
    {"plugin:window|is_minimizable", Mode::sync, ""},
    {"plugin:window|is_minimized", Mode::sync, ""},
    {"plugin:window|is_resizable", Mode::sync, ""},
    {"plugin:window|is_visible", Mode::sync, ""},
    {"plugin:window|minimize", Mode::sync, ""},
    {"plugin:window|monitor_from_point", Mode::sync, "x (number or null); y (number or null)"},
    {"plugin:window|outer_position", Mode::sync, ""},
    {"plugin:window|outer_size", Mode::sync, ""},
    {"plugin:window|primary_monitor", Mode::sync, ""},
    {"plugin:window|scale_factor", Mode::sync, ""},
    {"plugin:window|start_dragging", Mode::sync, ""},
    {"plugin:window|theme", Mode::sync, ""},
    {"plugin:window|title", Mode::sync, ""},
    {"plugin:window|toggle_maximize", Mode::sync, ""},
});

// Plugins of the access list this shell does not build: each of their commands answers a refusal.
constexpr std::array<std::string_view, 3> kNotBuilt{"menu", "tray", "updater"};

std::string_view plugin_of(std::string_view key) {
  key.remove_prefix(std::string_view("plugin:").size());
  return key.substr(0, key.find('|'));
}

bool not_built(std::string_view key) {
  return std::find(kNotBuilt.begin(), kNotBuilt.end(), plugin_of(key)) != kNotBuilt.end();
}

Result<void> not_supported(const dispatch::Invocation& in) {
  if (plugin_of(in.command()) == "updater")
    return fail(fmt::format("{}: not supported by this shell (the updater is not built)", in.command()));
  return fail(fmt::format("{}: not supported by this shell", in.command()));
}

// The dialogs' filters as the UI sends them: [{"name", "extensions": [...]}]; other entries are
// passed over.
std::vector<p::FileFilter> file_filters(const std::optional<Json>& filters) {
  std::vector<p::FileFilter> out;
  if (!filters || !filters->is_array()) return out;
  for (const auto& f : *filters) {
    if (!f.is_object()) continue;
    p::FileFilter filter;
    auto name = f.find("name");
    filter.name = name != f.end() && name->is_string() ? name->get<std::string>() : "Files";
    if (auto ex = f.find("extensions"); ex != f.end() && ex->is_array()) {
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
  p::MessageDialog d{title.value_or(""), text.value_or(""), kind.value_or("info"), buttons.value_or("Ok")};
  p::message_dialog(s, in.window(), std::move(d), [done](bool chosen) { done(chosen); });
}

void open_dialog(shell::Shell& s, const dispatch::Invocation& in, std::optional<std::string> title,
                 std::optional<bool> directory, std::optional<bool> multiple, std::optional<Json> filters,
                 std::optional<std::string> default_path, dispatch::Reply<Json> done) {
  p::FileDialog d{false, title.value_or(""), directory.value_or(false), multiple.value_or(false), file_filters(filters),
                  std::move(default_path)};
  p::file_dialog(s, in.window(), std::move(d), [done](Json chosen) { done(std::move(chosen)); });
}

void save_dialog(shell::Shell& s, const dispatch::Invocation& in, std::optional<std::string> title,
                 std::optional<Json> filters, std::optional<std::string> default_path, dispatch::Reply<Json> done) {
  p::FileDialog d{true, title.value_or(""), false, false, file_filters(filters), std::move(default_path)};
  p::file_dialog(s, in.window(), std::move(d), [done](Json chosen) { done(std::move(chosen)); });
}

Result<void> open_url(shell::Shell& s, const std::string& url) {
  if (!s.config().open_url) return fail("no URL opener is available");
  return s.config().open_url(url);
}

}  // namespace

void ShellAppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  shell_.emit(event, json::dump(payload));
}

dispatch::CommandTable plugin_command_table() {
  static const std::vector<CommandInfo> table = [] {
    std::vector<CommandInfo> rows(kBuilt.begin(), kBuilt.end());
    for (const auto& allowed : shell::allowed_commands())
      if (not_built(allowed.key)) rows.push_back({allowed.key, Mode::sync, ""});
    return rows;
  }();
  return table;
}

void register_plugin_commands(dispatch::Dispatcher& d) {
  using shell::Shell;
  using shell::Window;
  using p::WindowAction;
  using p::WindowFlag;
  auto act = [](WindowAction a) { return [a](Window& w) { return p::window_act(w, a); }; };
  auto flag = [](WindowFlag f) { return [f](Window& w) { return p::window_flag(w, f); }; };
  auto config = [](std::string shell::ShellConfig::*field) { return [field](Shell& s) { return s.config().*field; }; };
  auto rid = [](auto fn) { return [fn](std::optional<std::uint32_t> id) { return fn(id.value_or(0)); }; };
  d.add_table(plugin_command_table());

  d.bind("plugin:app|bundle_type", [] { return nullptr; });
  d.bind("plugin:app|identifier", config(&shell::ShellConfig::app_id));
  d.bind("plugin:app|name", config(&shell::ShellConfig::app_name));
  d.bind("plugin:app|register_listener", [] {});  // nothing to listen for in this shell
  d.bind("plugin:app|remove_listener", [] {});
  d.bind("plugin:app|shell_version", config(&shell::ShellConfig::version));
  d.bind("plugin:app|version", config(&shell::ShellConfig::version));
  d.bind("plugin:deep-link|get_current", [](Shell& s) { return p::current_links(s); });

  d.bind("plugin:dialog|message", message, "message", "title", "kind", "buttons");
  d.bind("plugin:dialog|open", open_dialog, "title", "directory", "multiple", "filters", "defaultPath");
  d.bind("plugin:dialog|save", save_dialog, "title", "filters", "defaultPath");

  d.bind("plugin:event|emit", [](Shell& s, const std::string& event, std::optional<Json> payload) {
    s.emit(event, json::dump(payload.value_or(nullptr)));
  }, "event", "payload");
  d.bind("plugin:event|emit_to", [](Shell& s, const std::string& event, const std::string& target, std::optional<Json> payload) {
    s.emit_to(target, event, json::dump(payload.value_or(nullptr)));
  }, "event", "target", "payload");
  d.bind("plugin:event|listen", [](std::optional<std::uint64_t> handler) { return handler.value_or(0); }, "handler");
  d.bind("plugin:event|unlisten", [] {});

  d.bind("plugin:image|from_bytes", p::image_from_bytes, "bytes");
  d.bind("plugin:image|from_path", p::image_from_path, "path");
  d.bind("plugin:image|new", [](std::vector<std::uint8_t> rgba, std::optional<std::uint64_t> w, std::optional<std::uint64_t> h) {
    return p::image_new(std::move(rgba), w.value_or(0), h.value_or(0));
  }, "rgba", "width", "height");
  d.bind("plugin:image|rgba", rid(p::image_rgba), "rid");
  d.bind("plugin:image|size", rid(p::image_size), "rid");
  d.bind("plugin:resources|close", rid(p::close_resource), "rid");

  d.bind("plugin:log|log", [](const std::string& message, std::optional<std::int32_t> level, const std::optional<std::string>& location) {
    p::webview_log(level.value_or(3), message, location);
  }, "message", "level", "location");
  d.bind("plugin:opener|open_url", open_url, "url");

  d.bind("plugin:path|basename", p::path_basename, "path", "ext");
  d.bind("plugin:path|dirname", p::path_dirname, "path");
  d.bind("plugin:path|extname", p::path_extname, "path");
  d.bind("plugin:path|is_absolute", p::is_absolute_path, "path");
  d.bind("plugin:path|join", [](const std::vector<std::string>& paths) { return p::join_paths(paths, false); }, "paths");
  d.bind("plugin:path|normalize", p::normalize_path, "path");
  d.bind("plugin:path|resolve", [](const std::vector<std::string>& paths) { return p::join_paths(paths, true); }, "paths");
  d.bind("plugin:path|resolve_directory", [](Shell& s, const std::optional<std::string>& dir, const std::optional<std::string>& path) {
    return p::resolve_directory(s.config(), dir.value_or(""), path);
  }, "directory", "path");

  d.bind("plugin:webview|get_all_webviews", [](Shell& s) { return p::all_webviews(s); });
  d.bind("plugin:webview|internal_toggle_devtools", p::toggle_devtools);
  d.bind("plugin:webview|webview_position", p::webview_position);
  d.bind("plugin:webview|webview_size", p::webview_size);

  d.bind("plugin:window|available_monitors", p::available_monitors);
  d.bind("plugin:window|close", act(WindowAction::close));
  d.bind("plugin:window|current_monitor", p::current_monitor);
  d.bind("plugin:window|cursor_position", p::cursor_position);
  d.bind("plugin:window|get_all_windows", [](Shell& s) { return s.window_labels(); });
  d.bind("plugin:window|inner_position", p::window_position);
  d.bind("plugin:window|inner_size", [](Window& w) { return p::window_size(w, true); });
  d.bind("plugin:window|internal_toggle_maximize", act(WindowAction::toggle_maximize));
  d.bind("plugin:window|is_always_on_top", flag(WindowFlag::always_on_top));
  d.bind("plugin:window|is_closable", flag(WindowFlag::closable));
  d.bind("plugin:window|is_decorated", flag(WindowFlag::decorated));
  d.bind("plugin:window|is_enabled", flag(WindowFlag::enabled));
  d.bind("plugin:window|is_focused", flag(WindowFlag::focused));
  d.bind("plugin:window|is_fullscreen", flag(WindowFlag::fullscreen));
  d.bind("plugin:window|is_maximizable", flag(WindowFlag::maximizable));
  d.bind("plugin:window|is_maximized", flag(WindowFlag::maximized));
  d.bind("plugin:window|is_minimizable", flag(WindowFlag::minimizable));
  d.bind("plugin:window|is_minimized", flag(WindowFlag::minimized));
  d.bind("plugin:window|is_resizable", flag(WindowFlag::resizable));
  d.bind("plugin:window|is_visible", flag(WindowFlag::visible));
  d.bind("plugin:window|minimize", act(WindowAction::minimize));
  d.bind("plugin:window|monitor_from_point", [](Window& w, std::optional<double> x, std::optional<double> y) {
    return p::monitor_from_point(w, x.value_or(0), y.value_or(0));
  }, "x", "y");
  d.bind("plugin:window|outer_position", p::window_position);
  d.bind("plugin:window|outer_size", [](Window& w) { return p::window_size(w, false); });
  d.bind("plugin:window|primary_monitor", p::primary_monitor);
  d.bind("plugin:window|scale_factor", p::window_scale_factor);
  d.bind("plugin:window|start_dragging", act(WindowAction::start_dragging));
  d.bind("plugin:window|theme", p::window_theme);
  d.bind("plugin:window|title", p::window_title);
  d.bind("plugin:window|toggle_maximize", act(WindowAction::toggle_maximize));

  for (const auto& row : plugin_command_table())
    if (not_built(row.name)) d.bind(row.name, not_supported);
}

shell::PluginHandler plugin_handler(std::shared_ptr<dispatch::Dispatcher> d,
                                    std::function<std::shared_ptr<dispatch::AppHandle>()> app) {
  return [d = std::move(d), app = std::move(app)](shell::Shell& s, shell::Window& from, const std::string& key,
                                                  const std::string& args_json, shell::Reply reply) {
    auto args = json::parse(args_json);
    if (!args) {
      reply.error_text(fmt::format("invalid args for command `{}`: {}", key, args.error()));
      return;
    }
    dispatch::Call call;
    call.name = key;
    call.payload = dispatch::Payload::json(std::move(*args));
    call.reply = reply.send;
    call.window = from.label;
    call.app = app ? app() : nullptr;
    if (!call.app) call.app = std::make_shared<ShellAppHandle>(s);
    if (!d->dispatch(std::move(call))) reply.error_text(fmt::format("{}: not supported by this shell", key));
  };
}

}  // namespace korvelan::app

namespace korvelan::dispatch {

Result<shell::Shell*> Supply<shell::Shell>::get(const Invocation& in) {
  auto* handle = dynamic_cast<app::ShellAppHandle*>(in.app().get());
  if (!handle) return fail(fmt::format("command {} needs the window shell, but the caller has none", in.command()));
  return &handle->shell();
}

Result<shell::Window*> Supply<shell::Window>::get(const Invocation& in) {
  auto s = Supply<shell::Shell>::get(in);
  TRY(s);
  shell::Window* w = (*s)->window(in.window());
  if (!w) return fail("the window is gone");
  return w;
}

}  // namespace korvelan::dispatch
