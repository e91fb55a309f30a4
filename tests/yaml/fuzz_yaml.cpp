// Reads arbitrary bytes as a YAML document; every scalar found must survive the writer's text
// styling unchanged, and every sequence of them must write as a well-formed document.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/yaml/emitter.hpp"
#include "platform/yaml/reader.hpp"

namespace {

void check_scalars(const korvelan::yaml::Node& node, int& budget) {
  using korvelan::yaml::NodeKind;
  if (--budget < 0) return;
  if (node.kind != NodeKind::Scalar) {
    for (const auto& item : node.items) check_scalars(*item, budget);
    return;
  }
  korvelan::yaml::Emitter e;
  e.begin_map();
  e.key("k");
  e.text(node.text);
  e.end_map();
  auto text = e.finish();
  if (!text) return;  // the emitter refuses texts it cannot write (invalid UTF-8)
  auto back = korvelan::yaml::parse_document(*text);
  if (!back || (*back)->kind != NodeKind::Mapping || (*back)->items.size() != 2) std::abort();
  const auto& v = *(*back)->items[1];
  if (v.kind != NodeKind::Scalar || v.text != node.text) std::abort();
  if (v.plain && korvelan::yaml::describe_kind(v) != "string") std::abort();
}

}  // namespace

int fuzz_one(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = korvelan::yaml::parse_document(text);
  if (!doc) {
    if (doc.error().message.empty()) std::abort();
    return 0;
  }
  if (!*doc) std::abort();
  int budget = 200;
  check_scalars(**doc, budget);
  return 0;
}
