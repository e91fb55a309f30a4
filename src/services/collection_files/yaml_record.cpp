/*
 * Reads typed values from parsed YAML nodes for the collection records and turns each mismatch
 * into one error text made of the dotted path and the node's position mark. Each optional reader
 * first treats a plain null word as absent, then falls back on the required reader, so both give
 * the same type error. read_record walks a mapping's key and value pairs against a key table. It
 * records each seen key in a bitmask, hands each known value to the caller's callback, and checks
 * the required indices at the end.
 */
#include "services/collection_files/yaml_record.hpp"

#include <fmt/format.h>

#include "platform/yaml/scalars.hpp"

namespace korvelan::services::collection_files {

namespace {

// Every error here goes through this, so each message carries the node's position mark as well as
// the path.
std::string at(const yaml::Node& node, std::string_view path, std::string_view message) {
  return yaml::format_error(path, message, node.mark);
}

}  // namespace

// With parent "" and key "name" this gives "name"; with parent "auth" and key "type" it gives
// "auth.type".
std::string child_path(std::string_view parent, std::string_view key) {
  return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

std::string type_error(const yaml::Node& node, std::string_view path, std::string_view expected) {
  return at(node, path, fmt::format("invalid type: {}, expected {}", yaml::describe_kind(node), expected));
}

// Only a plain (unquoted) scalar can be null, so a quoted "null" stays a string.
bool is_null_node(const yaml::Node& node) {
  return node.kind == yaml::NodeKind::Scalar && node.plain && yaml::is_null_word(node.text);
}

// Any scalar passes, quoted or plain, so a plain 42 or true reads as its text; sequences and
// mappings fail.
Result<std::string> read_text(const yaml::Node& node, std::string_view path) {
  if (node.kind != yaml::NodeKind::Scalar) return fail(type_error(node, path, "a string"));
  return node.text;
}

Result<std::optional<std::string>> read_opt_text(const yaml::Node& node, std::string_view path) {
  if (is_null_node(node)) return std::optional<std::string>();
  auto t = read_text(node, path);
  TRY(t);
  return std::optional<std::string>(std::move(*t));
}

// A quoted scalar is never a boolean, even when its text is a boolean word.
Result<bool> read_bool(const yaml::Node& node, std::string_view path) {
  if (node.kind == yaml::NodeKind::Scalar && node.plain)
    if (auto b = yaml::bool_word(node.text)) return *b;
  return fail(type_error(node, path, "a boolean"));
}

Result<std::optional<bool>> read_opt_bool(const yaml::Node& node, std::string_view path) {
  if (is_null_node(node)) return std::optional<bool>();
  auto b = read_bool(node, path);
  TRY(b);
  return std::optional<bool>(*b);
}

// Likewise only a plain scalar that yaml::parse_int accepts is an integer.
Result<std::int64_t> read_i64(const yaml::Node& node, std::string_view path) {
  if (node.kind == yaml::NodeKind::Scalar && node.plain)
    if (auto v = yaml::parse_int(node.text)) return *v;
  return fail(type_error(node, path, "i64"));
}

// The null test comes first, so a plain empty value is none rather than a u64 type error.
Result<std::optional<std::uint64_t>> read_opt_u64(const yaml::Node& node, std::string_view path) {
  if (is_null_node(node)) return std::optional<std::uint64_t>();
  if (node.kind == yaml::NodeKind::Scalar && node.plain)
    if (auto v = yaml::parse_uint(node.text)) return std::optional<std::uint64_t>(*v);
  return fail(type_error(node, path, "u64"));
}

Result<void> read_record(const yaml::Node& node, std::string_view path, std::string_view expected,
                         std::initializer_list<std::string_view> keys, std::initializer_list<int> required,
                         const std::function<Result<void>(int, const yaml::Node&, const std::string&)>& on_field) {
  // A plain empty scalar, such as a key given no value, stands for a record with no fields.
  bool empty = node.kind == yaml::NodeKind::Scalar && node.plain && node.text.empty();
  if (!empty && node.kind != yaml::NodeKind::Mapping) return fail(type_error(node, path, expected));
  // Bit i marks key i of the table as seen, so the table must hold at most 64 keys for the shifts
  // to stay in range.
  std::uint64_t seen = 0;
  if (!empty) {
    // Items alternate key and value; the bound skips a trailing key that has no value.
    for (std::size_t i = 0; i + 1 < node.items.size(); i += 2) {
      const yaml::Node& key = *node.items[i];
      if (key.kind != yaml::NodeKind::Scalar) return fail(type_error(key, path, "a field identifier"));
      // The index ends at keys.size() when no table entry matches.
      int index = 0;
      for (auto k : keys) {
        if (k == key.text) break;
        ++index;
      }
      if (index == static_cast<int>(keys.size())) continue;  // unknown key: skipped with its value
      // A key met twice fails at the second occurrence's own mark.
      if (seen & (1ull << index))
        return fail(at(key, path, fmt::format("duplicate field `{}`", key.text)));
      seen |= 1ull << index;
      // A failing callback stops the walk and its error is returned as is.
      TRY(on_field(index, *node.items[i + 1], child_path(path, key.text)));
    }
  }
  // With keys {"name", "seq"} and required {0}, an empty node fails with "missing field `name`" at
  // the node itself.
  for (int r : required)
    if (!(seen & (1ull << r)))
      return fail(at(node, path, fmt::format("missing field `{}`", *(keys.begin() + r))));
  return {};
}

}  // namespace korvelan::services::collection_files
