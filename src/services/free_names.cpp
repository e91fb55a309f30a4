/*
 * Picks the first name not yet used by an environment or root folder of a workspace, probing the
 * database with one SELECT per candidate. Both public functions share first_free and differ only
 * in the probe query and the label put into the exhaustion error.
 */
#include "services/free_names.hpp"

#include <functional>

#include <fmt/format.h>

#include "platform/text/quote.hpp"

namespace korvelan::services {

namespace {

// A base whose every suffix is taken costs 10001 lookups before the failure is returned.
constexpr int kMaxSuffix = 10000;

Result<std::string> first_free(db::Connection& conn, std::string_view probe, std::string_view what,
                               const std::string& base, std::int64_t workspace_id) {
  // The probe binds ?1 to the candidate and ?2 to the workspace; a name counts as taken only when
  // a row comes back as a value.
  auto taken = [&](const std::string& name) {
    return conn.query_row<std::int64_t>(probe, {name, workspace_id}, [](const db::Row& r) { return r.get<std::int64_t>(0); })
        .has_value();
  };
  // Example: with "Dev" and "Dev (1)" taken, the loop stops at n=2 and returns "Dev (2)".
  if (!taken(base)) return base;
  for (int n = 1; n <= kMaxSuffix; ++n) {
    std::string candidate = fmt::format("{} ({})", base, n);
    if (!taken(candidate)) return candidate;
  }
  return fail(fmt::format("{}: exhausted {} suffixes for base={}", what, kMaxSuffix,
                          text::debug_quoted(base, text::QuoteControls::c0)));
}

}  // namespace

Result<std::string> unique_env_name(db::Connection& conn, const std::string& base, std::int64_t workspace_id) {
  return first_free(conn, "SELECT 1 FROM environments WHERE name = ?1 AND workspace_id = ?2", "unique_env_name", base,
                    workspace_id);
}

Result<std::string> unique_root_folder_name(db::Connection& conn, const std::string& base, std::int64_t workspace_id) {
  return first_free(conn, "SELECT 1 FROM folders WHERE name = ?1 AND parent_folder_id IS NULL AND workspace_id = ?2",
                    "unique_root_folder_name", base, workspace_id);
}

}  // namespace korvelan::services
