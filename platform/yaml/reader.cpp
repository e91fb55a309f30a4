/*
 * Turns libyaml's event stream into a tree of Node values. parse_document pulls events one at a
 * time, and Builder keeps the collections that are still open on a stack. Each finished scalar,
 * collection or alias is attached by add to the innermost open collection, or becomes the root.
 * Anchors are recorded when their node finishes, along with its height and node count, so an alias
 * can be checked against the depth cap and the alias budget before its node is shared.
 */
#include "platform/yaml/reader.hpp"

#include <yaml.h>

#include <fmt/format.h>

#include <map>

#include "platform/yaml/scalars.hpp"

namespace korvelan::yaml {

namespace {

// libyaml marks are 0-based; Mark is 1-based.
Mark to_mark(const yaml_mark_t& m) { return Mark{m.line + 1, m.column + 1}; }

struct Builder {
  // A collection between its start and end events. Its node is still mutable so that items can be
  // appended.
  struct Open {
    std::shared_ptr<Node> node;
    std::string anchor;
    std::size_t height = 0;  // levels below this node so far
    std::size_t count = 1;   // nodes in this subtree, aliases counted by what they stand for
  };
  // What an alias needs: the finished node to share, plus its height and count for the limits.
  struct Anchored {
    NodePtr node;
    std::size_t height = 0;
    std::size_t count = 1;
  };
  std::vector<Open> stack;
  // An anchor defined again replaces the earlier entry, so an alias uses the latest definition
  // before it.
  std::map<std::string, Anchored, std::less<>> anchors;
  NodePtr root;
  std::size_t root_count = 0;
  // Running total, across the whole document, of the nodes that aliases have stood for.
  std::size_t expanded = 0;

  // Adds a finished child (of `height` levels and `count` nodes) to the open collection or makes
  // it the root.
  std::optional<ParseError> add(NodePtr node, std::size_t height, std::size_t count, const std::string& anchor) {
    // The anchor is recorded only here, once its node is complete. An alias inside its own
    // anchored collection therefore finds no anchor and fails as unknown, so no cycle can be
    // built.
    if (!anchor.empty()) anchors[anchor] = Anchored{node, height, count};
    if (stack.empty()) {
      root = std::move(node);
      root_count = count;
      return std::nullopt;
    }
    Open& parent = stack.back();
    // Example: a mapping holding a sequence of scalars gets height 2, with the scalars at 0 and
    // the sequence at 1.
    parent.height = std::max(parent.height, height + 1);
    parent.count += count;
    parent.node->items.push_back(std::move(node));
    return std::nullopt;
  }
};

}  // namespace

std::expected<NodePtr, ParseError> parse_document(std::string_view text) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return std::unexpected(ParseError{"yaml parser: cannot initialize", {}});
  // libyaml reads straight from text, which stays alive because the parser is deleted before this
  // function returns.
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  struct Guard {
    yaml_parser_t* p;
    ~Guard() { yaml_parser_delete(p); }
  } guard{&parser};

  Builder b;
  int documents = 0;
  for (;;) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&parser, &ev)) {
      std::string msg = parser.problem ? parser.problem : "syntax error";
      if (parser.context) msg = fmt::format("{} {}", msg, parser.context);
      return std::unexpected(ParseError{std::move(msg), to_mark(parser.problem_mark)});
    }
    // Frees each event at the end of its iteration or on an early return. Node text and anchor
    // names are copied out of the event before that.
    struct EventGuard {
      yaml_event_t* e;
      ~EventGuard() { yaml_event_delete(e); }
    } eg{&ev};
    Mark mark = to_mark(ev.start_mark);
    auto anchor_of = [](yaml_char_t* a) { return a ? std::string(reinterpret_cast<const char*>(a)) : std::string(); };
    switch (ev.type) {
      case YAML_STREAM_END_EVENT:
        // Carries the default mark 1:1, which format_error prints without a position.
        if (documents == 0) return std::unexpected(ParseError{"EOF while parsing a value", {}});
        return b.root;
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1)
          return std::unexpected(
              ParseError{"deserializing from YAML containing more than one document is not supported", mark});
        break;
      case YAML_SCALAR_EVENT: {
        auto node = std::make_shared<Node>();
        node->kind = NodeKind::Scalar;
        // Only the plain style is remembered; single-quoted, double-quoted and block scalars all
        // count as not plain.
        node->plain = ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        node->text.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
        node->mark = mark;
        // Depth counts the open collections plus the scalar itself. Inside 127 nested collections
        // a scalar is level 128 and allowed; inside 128 it fails.
        if (b.stack.size() + 1 > kMaxDepth) return std::unexpected(ParseError{"recursion limit exceeded", mark});
        b.add(std::move(node), 0, 1, anchor_of(ev.data.scalar.anchor));
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // The check runs before the push, so the stack never holds more than 128 collections.
        if (b.stack.size() + 1 > kMaxDepth) return std::unexpected(ParseError{"recursion limit exceeded", mark});
        auto node = std::make_shared<Node>();
        bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
        node->kind = seq ? NodeKind::Sequence : NodeKind::Mapping;
        node->mark = mark;
        b.stack.push_back({std::move(node), anchor_of(seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor)});
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Builder::Open done = std::move(b.stack.back());
        b.stack.pop_back();
        b.add(std::move(done.node), done.height, done.count, done.anchor);
        break;
      }
      case YAML_ALIAS_EVENT: {
        std::string name = anchor_of(ev.data.alias.anchor);
        auto it = b.anchors.find(name);
        // libyaml's parser leaves unknown anchors to the composer, which is this code.
        if (it == b.anchors.end()) return std::unexpected(ParseError{"unknown anchor", mark});
        // The alias counts as if its node were copied here. Inside 120 open collections, an alias
        // of a node of height 8 reaches 129 and fails.
        if (b.stack.size() + 1 + it->second.height > kMaxDepth)
          return std::unexpected(ParseError{"recursion limit exceeded", mark});
        // Each use charges the node's full count, which already includes the aliases inside it.
        // Example: an anchored list of ten scalars counts 11. A list of ten aliases to it counts 1
        // + 110 = 111, and ten aliases to that add 1110. Growing tenfold per level, the total
        // passes 1,048,576 within a few levels.
        b.expanded += it->second.count;
        if (b.expanded > kAliasBudget) return std::unexpected(ParseError{"repetition limit exceeded", mark});
        // Passed without an anchor, so the shared node is not recorded again.
        b.add(it->second.node, it->second.height, it->second.count, "");
        break;
      }
      // Stream start, document end and any other event add nothing to the tree.
      default:
        break;
    }
  }
}

std::string format_error(std::string_view path, std::string_view message, Mark mark) {
  std::string out;
  if (!path.empty()) out = fmt::format("{}: ", path);
  out += message;
  if (mark.line != 1 || mark.column != 1) out += fmt::format(" at line {} column {}", mark.line, mark.column);
  return out;
}

std::string_view describe_kind(const Node& node) {
  switch (node.kind) {
    case NodeKind::Sequence:
      return "sequence";
    case NodeKind::Mapping:
      return "map";
    case NodeKind::Scalar:
      break;
  }
  // Quoted and block scalars are always strings. Plain ones are named by how they resolve: "~" is
  // a unit value, "0x1F" an integer, ".nan" floating point.
  if (!node.plain) return "string";
  switch (classify_plain(node.text)) {
    case PlainKind::Null:
      return "unit value";
    case PlainKind::Bool:
      return "boolean";
    case PlainKind::Int:
      return "integer";
    case PlainKind::Float:
      return "floating point";
    case PlainKind::Text:
      break;
  }
  return "string";
}

}  // namespace korvelan::yaml
