#pragma once
// Free names for items that arrive from outside (imports, copies): the name itself when no item of
// its kind holds it, else "{name} (1)" ... "{name} (10000)".
#include <cstdint>
#include <string>

#include "db/connection.hpp"
#include "platform/base/result.hpp"

namespace korvelan::services {

// Among the environments of the workspace. All taken: "unique_env_name: exhausted 10000 suffixes
// for base={}" with the name quoted. A failing lookup counts as free.
Result<std::string> unique_env_name(db::Connection& conn, const std::string& base, std::int64_t workspace_id);

// Among the root folders of the workspace; "unique_root_folder_name: exhausted ..." as above.
Result<std::string> unique_root_folder_name(db::Connection& conn, const std::string& base, std::int64_t workspace_id);

}  // namespace korvelan::services
