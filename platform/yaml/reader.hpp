#pragma once
// Reads one YAML document into a tree of nodes that keep their scalar style and position, for
// record readers that need both (a plain 123 is a number, a quoted '123' a text).
//
// - Exactly one document: none fails with "EOF while parsing a value", a second one with
//   "deserializing from YAML containing more than one document is not supported"; a syntax error
//   gives the parser's own message.
// - Aliases share the node their anchor names. Nesting is capped at 128 levels (an alias counts
//   with the depth of its node) and the nodes that aliases stand for count against a budget, so a
//   small text cannot stand for a huge tree.
// - Tags are not interpreted; merge keys are ordinary keys.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"

namespace korvelan::yaml {

// 1-based line and column.
struct Mark {
  std::size_t line = 1;
  std::size_t column = 1;
};

enum class NodeKind { Scalar, Sequence, Mapping };

struct Node {
  NodeKind kind = NodeKind::Scalar;
  bool plain = false;  // a plain scalar (only for Scalar)
  std::string text;    // the scalar's text
  // Sequence: the items. Mapping: key and value alternately.
  std::vector<std::shared_ptr<const Node>> items;
  Mark mark;
};
using NodePtr = std::shared_ptr<const Node>;

struct ParseError {
  std::string message;
  Mark mark;
};

inline constexpr std::size_t kMaxDepth = 128;
inline constexpr std::size_t kAliasBudget = 1u << 20;

std::expected<NodePtr, ParseError> parse_document(std::string_view text);

// "{path}: {message} at line {L} column {C}": the path only when not empty, the position only
// when it is not the very start of the text.
std::string format_error(std::string_view path, std::string_view message, Mark mark);

// The kind of a node as error texts name it: "unit value", "boolean", "integer",
// "floating point" or "string" for a scalar (plain ones by how they resolve), "sequence", "map".
std::string_view describe_kind(const Node& node);

}  // namespace korvelan::yaml
