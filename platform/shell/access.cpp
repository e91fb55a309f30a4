/*
 * Admits or refuses one UI call of a plugin command. The key is found by binary search in a table
 * sorted by key, and the call passes on the first grant whose window glob matches the label and
 * that is either not local-only or is used by local content.
 */
#include "platform/shell/access.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace korvelan::shell {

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
