#pragma once
// Loading the requests of a collection run with their folder context, straight from the
// database (the caller holds the database lock).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection.hpp"
#include "platform/base/result.hpp"
#include "runner/records.hpp"

namespace korvelan::commands::collection {

inline constexpr std::size_t kMaxFolderChain = 65;

struct FolderInfo {
  std::optional<std::int64_t> parent;
  std::string pre_script;
  std::string post_script;
};

// The folder ids from the top-level folder down to `folder` (which is always included), at most
// 65, keeping those nearest to it on a longer chain or a cycle. None gives an empty list.
std::vector<std::int64_t> folder_chain(const std::map<std::int64_t, FolderInfo>& folders,
                                       std::optional<std::int64_t> folder);

// The enabled rows with a name of "request_headers" or "request_params" for the request, in
// position order.
Result<runner::Pairs> load_enabled_kv_pairs(db::Connection& conn, std::string_view table, std::int64_t request_id);

// The requests.auth text as a record; none when it does not parse.
std::optional<request_auth::AuthConfig> parse_auth_column(std::string_view text);

// The enabled rows with a key of a form-data body ([{"key","value","enabled"}] or [key, value,
// enabled] rows); any fault gives the empty list. None reads as "[]".
runner::Pairs parse_legacy_kv_json(const std::optional<std::string>& text);

// One (id, request) per requested id in run order; ids without a request of the workspace are
// skipped, an id given twice gives two entries.
Result<std::vector<std::pair<std::int64_t, runner::CollectionRequest>>> load_collection_tree(
    db::Connection& conn, std::int64_t workspace_id, const std::vector<std::int64_t>& request_ids);

}  // namespace korvelan::commands::collection
