#pragma once
// Postman collection (v2.0 / v2.1) and environment files: strict readers and the conversion into
// an import tree or an imported environment.
#include <string>
#include <string_view>
#include <vector>

#include "importers/import_tree.hpp"
#include "platform/base/result.hpp"

namespace korvelan::importers {

// The script text put in front of every imported Postman script: it defines `pm` on top of `kz`.
std::string_view postman_compat_layer();
// The layer and the line feed before the user's script: the script prefix of converted nodes.
std::string_view postman_script_prefix();

// The whole collection file as a tree named after info.name, or
// "Invalid Postman collection: {reader message at line L column C}".
Result<ImportTree> parse_postman_collection(std::string_view text);

// The whole environment file: enabled entries with a key, "secret" typed ones secret; or
// "Invalid Postman environment: {reader message}".
Result<ImportEnvironment> parse_postman_environment(std::string_view text);

// "a=1&&b&=x" gives (a, 1), (b, ""): pieces split at the first "=", empty keys dropped.
std::vector<KeyValue> split_query_pairs(std::string_view query);

}  // namespace korvelan::importers
