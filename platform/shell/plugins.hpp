#pragma once
// What the shell's plugin commands do (window, event, dialog, app, path, log, deep-link, image,
// resources, webview), as plain functions with typed parameters. The program binds each command
// to one of them as a row of its dispatcher; nothing here reads a call's arguments.
//
// Functions taking a Window run on the main thread. The dialogs may be opened from any thread:
// they move to the main thread and answer through their callback when the user closes them.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"
#include "platform/shell/shell.hpp"

namespace korvelan::shell::plugins {

using Json = nlohmann::ordered_json;

// ---- window
enum class WindowAction { close, minimize, toggle_maximize, start_dragging };
Result<void> window_act(Window& w, WindowAction action);

enum class WindowFlag {
  maximized, minimized, fullscreen, focused, decorated, resizable, visible, enabled,
  maximizable, minimizable, closable, always_on_top,
};
Result<bool> window_flag(Window& w, WindowFlag flag);

Result<std::string> window_title(Window& w);
Result<int> window_scale_factor(Window& w);
// {"width","height"} in device pixels; inner is the web view's area.
Result<Json> window_size(Window& w, bool inner);
// {"x","y"} in device pixels.
Result<Json> window_position(Window& w);
// "dark" or "light", from the GTK setting.
std::string window_theme();

// Monitors as {"name","size","position","scaleFactor"}, null when there is none.
Result<Json> current_monitor(Window& w);
Result<Json> primary_monitor(Window& w);
Result<Json> available_monitors(Window& w);
Result<Json> monitor_from_point(Window& w, double x, double y);
Result<Json> cursor_position(Window& w);

// ---- path
// The base directory by its UI name ("AppData", "Home", "Download", ...) joined with `path`.
Result<std::string> resolve_directory(const ShellConfig& config, const std::string& directory,
                                      const std::optional<std::string>& path);
// The parts joined (resolve: from the working directory), lexically normal.
Result<std::string> join_paths(const std::vector<std::string>& parts, bool from_working_directory);
std::string normalize_path(const std::string& path);
bool is_absolute_path(const std::string& path);
// The last name of the path, less `ext` when it ends with it.
std::string path_basename(const std::string& path, const std::optional<std::string>& ext);
std::string path_dirname(const std::string& path);
// The extension without its dot; fails when the path has none.
Result<std::string> path_extname(const std::string& path);

// ---- dialog
struct MessageDialog {
  std::string title;
  std::string message;
  std::string kind = "info";   // info, warning, error
  std::string buttons = "Ok";  // Ok, OkCancel, YesNo
};
// Answers whether the user chose OK or Yes.
void message_dialog(Shell& shell, const std::string& window_label, MessageDialog dialog,
                    std::function<void(bool)> done);

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};
struct FileDialog {
  bool save = false;
  std::string title;
  bool directory = false;
  bool multiple = false;
  std::vector<FileFilter> filters;
  std::optional<std::string> default_path;
};
// Answers the chosen path (a list when multiple), or null when the user cancelled.
void file_dialog(Shell& shell, const std::string& window_label, FileDialog dialog, std::function<void(Json)> done);

// ---- log
// A log line of the page; levels as the UI numbers them: 1 trace, 2 debug, 3 info, 4 warn, 5 error.
void webview_log(int level, const std::string& message, const std::optional<std::string>& location);

// ---- deep-link
// The start arguments in the program's link scheme; null when there is none.
Json current_links(const Shell& shell);

// ---- image resources
// Each returns the resource id of the new image.
Result<std::uint32_t> image_new(std::vector<std::uint8_t> rgba, std::uint64_t width, std::uint64_t height);
Result<std::uint32_t> image_from_bytes(const std::vector<std::uint8_t>& bytes);
Result<std::uint32_t> image_from_path(const std::string& path);
Result<std::vector<std::uint8_t>> image_rgba(std::uint32_t rid);
Result<Json> image_size(std::uint32_t rid);
void close_resource(std::uint32_t rid);

// ---- webview
Json all_webviews(const Shell& shell);
Result<Json> webview_size(Window& w);
Result<Json> webview_position(Window& w);
Result<void> toggle_devtools(Window& w);

}  // namespace korvelan::shell::plugins
