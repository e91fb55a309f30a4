#pragma once
// The headers of a WebSocket opening request: in the order their names were first set (names
// lower-case by the ASCII rule); setting a name again replaces its value in its place. An index by
// name keeps a long list linear to build.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/text/ascii.hpp"

namespace korvelan::websocket {

struct HeaderSet {
  std::vector<std::pair<std::string, std::string>> fields;  // lower-case names
  std::unordered_map<std::string, std::size_t> index;       // name -> its place in `fields`

  void set(std::string_view name, std::string value) {
    std::string key = text::ascii_lower(name);
    auto [it, added] = index.try_emplace(key, fields.size());
    if (!added) {
      fields[it->second].second = std::move(value);
      return;
    }
    fields.emplace_back(std::move(key), std::move(value));
  }
  // The value of a lower-case name, or null.
  const std::string* get(const std::string& name) const {
    auto it = index.find(name);
    return it == index.end() ? nullptr : &fields[it->second].second;
  }
};

}  // namespace korvelan::websocket
