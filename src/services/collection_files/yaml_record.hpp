#pragma once
// Typed reading of YAML nodes for the collection file records: the value rules by kind and the
// field walk of a record mapping (duplicates, unknown keys, missing required keys), each error
// carrying the node's path and position.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/yaml/reader.hpp"

namespace korvelan::services::collection_files {

// "{parent}.{key}", or the key at the top.
std::string child_path(std::string_view parent, std::string_view key);

std::string type_error(const yaml::Node& node, std::string_view path, std::string_view expected);

// The null forms of an optional value: a plain "", "~", "null", "Null" or "NULL".
bool is_null_node(const yaml::Node& node);

Result<std::string> read_text(const yaml::Node& node, std::string_view path);
Result<std::optional<std::string>> read_opt_text(const yaml::Node& node, std::string_view path);
Result<bool> read_bool(const yaml::Node& node, std::string_view path);
Result<std::optional<bool>> read_opt_bool(const yaml::Node& node, std::string_view path);
Result<std::int64_t> read_i64(const yaml::Node& node, std::string_view path);
Result<std::optional<std::uint64_t>> read_opt_u64(const yaml::Node& node, std::string_view path);

// A sequence (a plain empty value is the empty list); each item read by `item` with the path
// "{path}[i]".
template <class T, class F>
Result<std::vector<T>> read_list(const yaml::Node& node, std::string_view path, F&& item) {
  std::vector<T> out;
  if (node.kind == yaml::NodeKind::Scalar && node.plain && node.text.empty()) return out;
  if (node.kind != yaml::NodeKind::Sequence) return fail(type_error(node, path, "a sequence"));
  out.reserve(node.items.size());
  for (std::size_t i = 0; i < node.items.size(); ++i) {
    auto v = item(*node.items[i], std::string(path) + "[" + std::to_string(i) + "]");
    TRY(v);
    out.push_back(std::move(*v));
  }
  return out;
}

// Walks a record mapping. `keys` is the record's table in order; `on_field` gets the index of a
// known key, its value and the value's path. A plain empty scalar is an empty mapping; any other
// non-mapping fails with the invalid-type error naming `expected` ("struct FolderFile"). After the
// walk the first key of `required` (indices, in table order) not met fails with the missing-field
// error.
Result<void> read_record(const yaml::Node& node, std::string_view path, std::string_view expected,
                         std::initializer_list<std::string_view> keys, std::initializer_list<int> required,
                         const std::function<Result<void>(int, const yaml::Node&, const std::string&)>& on_field);

}  // namespace korvelan::services::collection_files
