#include "platform/shell/access.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace korvelan::shell {

namespace {

constexpr Grant kMain[] = {{"main", true}};
// The message command is granted by two permissions of the dialog group; both entries are equal.
constexpr Grant kMainTwice[] = {{"main", true}, {"main", true}};

#define K(key) AllowedCommand{key, kMain}
constexpr AllowedCommand kAllowed[] = {
    K("plugin:app|bundle_type"), K("plugin:app|identifier"), K("plugin:app|name"),
    K("plugin:app|register_listener"), K("plugin:app|remove_listener"), K("plugin:app|shell_version"),
    K("plugin:app|version"),
    K("plugin:deep-link|get_current"),
    AllowedCommand{"plugin:dialog|message", kMainTwice}, K("plugin:dialog|open"), K("plugin:dialog|save"),
    K("plugin:event|emit"), K("plugin:event|emit_to"), K("plugin:event|listen"), K("plugin:event|unlisten"),
    K("plugin:image|from_bytes"), K("plugin:image|from_path"), K("plugin:image|new"), K("plugin:image|rgba"),
    K("plugin:image|size"),
    K("plugin:log|log"),
    K("plugin:menu|append"), K("plugin:menu|create_default"), K("plugin:menu|get"), K("plugin:menu|insert"),
    K("plugin:menu|is_checked"), K("plugin:menu|is_enabled"), K("plugin:menu|items"), K("plugin:menu|new"),
    K("plugin:menu|popup"), K("plugin:menu|prepend"), K("plugin:menu|remove"), K("plugin:menu|remove_at"),
    K("plugin:menu|set_accelerator"), K("plugin:menu|set_as_app_menu"), K("plugin:menu|set_as_help_menu_for_nsapp"),
    K("plugin:menu|set_as_window_menu"), K("plugin:menu|set_as_windows_menu_for_nsapp"),
    K("plugin:menu|set_checked"), K("plugin:menu|set_enabled"), K("plugin:menu|set_icon"),
    K("plugin:menu|set_text"), K("plugin:menu|text"),
    K("plugin:opener|open_url"),
    K("plugin:path|basename"), K("plugin:path|dirname"), K("plugin:path|extname"), K("plugin:path|is_absolute"),
    K("plugin:path|join"), K("plugin:path|normalize"), K("plugin:path|resolve"), K("plugin:path|resolve_directory"),
    K("plugin:resources|close"),
    K("plugin:tray|get_by_id"), K("plugin:tray|new"), K("plugin:tray|remove_by_id"), K("plugin:tray|set_icon"),
    K("plugin:tray|set_icon_as_template"), K("plugin:tray|set_menu"), K("plugin:tray|set_show_menu_on_left_click"),
    K("plugin:tray|set_temp_dir_path"), K("plugin:tray|set_title"), K("plugin:tray|set_tooltip"),
    K("plugin:tray|set_visible"),
    K("plugin:updater|check"), K("plugin:updater|download"), K("plugin:updater|download_and_install"),
    K("plugin:updater|install"),
    K("plugin:webview|get_all_webviews"), K("plugin:webview|internal_toggle_devtools"),
    K("plugin:webview|webview_position"), K("plugin:webview|webview_size"),
    K("plugin:window|available_monitors"), K("plugin:window|close"), K("plugin:window|current_monitor"),
    K("plugin:window|cursor_position"), K("plugin:window|get_all_windows"), K("plugin:window|inner_position"),
    K("plugin:window|inner_size"), K("plugin:window|internal_toggle_maximize"), K("plugin:window|is_always_on_top"),
    K("plugin:window|is_closable"), K("plugin:window|is_decorated"), K("plugin:window|is_enabled"),
    K("plugin:window|is_focused"), K("plugin:window|is_fullscreen"), K("plugin:window|is_maximizable"),
    K("plugin:window|is_maximized"), K("plugin:window|is_minimizable"), K("plugin:window|is_minimized"),
    K("plugin:window|is_resizable"), K("plugin:window|is_visible"), K("plugin:window|minimize"),
    K("plugin:window|monitor_from_point"), K("plugin:window|outer_position"), K("plugin:window|outer_size"),
    K("plugin:window|primary_monitor"), K("plugin:window|scale_factor"), K("plugin:window|start_dragging"),
    K("plugin:window|theme"), K("plugin:window|title"), K("plugin:window|toggle_maximize"),
};
#undef K

}  // namespace

std::span<const AllowedCommand> allowed_commands() { return kAllowed; }

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Result<void> admit_plugin_call(std::string_view key, std::string_view window_label, bool local_content) {
  return admit_plugin_call(allowed_commands(), key, window_label, local_content);
}

Result<void> admit_plugin_call(std::span<const AllowedCommand> table, std::string_view key,
                               std::string_view window_label, bool local_content) {
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const AllowedCommand& c, std::string_view k) { return c.key < k; });
  if (it == table.end() || it->key != key) {
    return fail(fmt::format("{} not allowed: the command is not in the access list", key));
  }
  for (const Grant& g : it->grants) {
    if ((local_content || !g.local_only) && glob_match(g.window_pattern, window_label)) return {};
  }
  return fail(fmt::format("{} not allowed on window \"{}\" for this content", key, window_label));
}

}  // namespace korvelan::shell
