#include "services/folder_tree.hpp"

#include <span>

#include <fmt/format.h>

#include "db/access.hpp"
#include "db/rows.hpp"
#include "platform/log/log.hpp"

namespace korvelan::services {

namespace {
constexpr std::string_view kFolderTreeTarget = "korvelan_lib::commands::folders::crud";
}  // namespace

namespace {
Result<std::vector<std::int64_t>> subtree_ids_in(db::Connection& conn, std::string_view sql_with_list,
                                         const std::vector<std::int64_t>& ids) {
  auto st = conn.prepare(fmt::format(fmt::runtime(sql_with_list), db::id_placeholder_list(ids.size())));
  TRY(st);
  std::vector<db::Param> params(ids.begin(), ids.end());
  TRY(st->bind(std::span<const db::Param>(params)));
  return db::collect_ids(*st);
}
}  // namespace

// The folder ids of the subtree and the ids of their requests.
Result<std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>>> subtree_items(db::Connection& conn,
                                                                                     std::int64_t id) {
  auto folders = db::folder_subtree(conn, id);
  TRY(folders);
  auto reqs = subtree_ids_in(conn, "SELECT id FROM requests WHERE folder_id IN ({})", *folders);
  TRY(reqs);
  return std::pair{std::move(*folders), std::move(*reqs)};
}

// The local delete of a folder with everything below it, in one transaction. The OAuth2 tokens
// of the deleted requests go too, so a later request can never pick up a stale token.
Result<void> delete_folder_tree(db::Connection& conn, std::int64_t id) {
  log::info(kFolderTreeTarget, "folder delete started id={}", id);
  return db::with_transaction(conn, [&](db::Connection& c) -> Result<void> {
    auto items = subtree_items(c, id);
    TRY(items);
    const auto& [folders, reqs] = *items;
    const std::string fl = db::id_placeholder_list(folders.size());
    TRY(db::execute_with_ids(c, fmt::format("DELETE FROM folder_vars WHERE folder_id IN ({})", fl), folders));
    if (!reqs.empty()) {
      const std::string rl = db::id_placeholder_list(reqs.size());
      for (auto sql : {"DELETE FROM request_headers WHERE request_id IN ({})",
                       "DELETE FROM request_params WHERE request_id IN ({})",
                       "DELETE FROM oauth_tokens WHERE request_id IN ({})"})
        TRY(db::execute_with_ids(c, fmt::format(fmt::runtime(sql), rl), reqs));
    }
    TRY(db::execute_with_ids(c, fmt::format("DELETE FROM requests WHERE folder_id IN ({})", fl), folders));
    TRY(db::execute_with_ids(c, fmt::format("DELETE FROM folders WHERE id IN ({})", fl), folders));
    log::info(kFolderTreeTarget, "folder delete completed id={}", id);
    return {};
  });
}


}  // namespace korvelan::services
