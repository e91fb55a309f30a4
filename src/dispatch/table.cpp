/*
 * Finds commands in a table by exact name and splits a command's argument description into its
 * keys.
 */
#include "dispatch/table.hpp"

#include <algorithm>

namespace korvelan::dispatch {

const CommandInfo* find_command(CommandTable table, std::string_view name) {
  // A linear scan of whole-name comparisons: fast enough for ~200 names and obviously exact.
  auto it = std::find_if(table.begin(), table.end(), [name](const CommandInfo& c) { return c.name == name; });
  return it == table.end() ? nullptr : &*it;
}

// Items are separated by "; " and each key runs up to the first space, so "id string; name string"
// gives id and name; an empty description gives no keys.
std::vector<std::string_view> argument_keys(const CommandInfo& info) {
  std::vector<std::string_view> keys;
  std::string_view rest = info.args;
  while (!rest.empty()) {
    const auto end = rest.find("; ");
    std::string_view item = rest.substr(0, end);
    keys.push_back(item.substr(0, item.find(' ')));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  return keys;
}

}  // namespace korvelan::dispatch
