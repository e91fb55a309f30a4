#pragma once
// Insomnia files: v4 JSON exports (a flat list of resources naming their parents) and v5 YAML
// files (a nested collection and an environment container). A text whose first non-white-space
// character is "{" or "[" is read as v4, every other text as v5.
#include <string>
#include <string_view>
#include <vector>

#include "importers/import_tree.hpp"
#include "platform/base/result.hpp"

namespace korvelan::importers {

// Insomnia's "{{ _.name }}" placeholders become "{{name}}": the inner text of every "{{ ... }}"
// (closed by the first "}}") is trimmed and loses one leading "_.". Template tags stay.
std::string convert_insomnia_template(std::string_view text);

// The collection of the file as one tree, or "Invalid Insomnia export: {}" /
// "Invalid Insomnia v5 YAML: {}".
Result<ImportTree> convert_insomnia_export(std::string_view text);

// The environments of the file (possibly none), or one of the two error texts above.
Result<std::vector<ImportEnvironment>> parse_insomnia_environment(std::string_view text);

// True when the text goes the v4 (JSON) road.
bool is_insomnia_v4_text(std::string_view text);

}  // namespace korvelan::importers
