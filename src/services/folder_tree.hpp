#pragma once
// The local delete of a folder with everything below it, shared by the folder commands and the
// imports that replace a same-named root folder. The caller holds the database lock.
#include <cstdint>
#include <utility>
#include <vector>

#include "db/connection.hpp"
#include "platform/base/result.hpp"

namespace korvelan::services {

// The folder ids of the subtree (the folder first) and the ids of their requests.
Result<std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>>> subtree_items(db::Connection& conn,
                                                                                     std::int64_t id);

// In one transaction: the folder, every folder below it, their variables, their requests with
// header, parameter and OAuth2 token rows. Logs "folder delete started id={}" and
// "folder delete completed id={}".
Result<void> delete_folder_tree(db::Connection& conn, std::int64_t id);

}  // namespace korvelan::services
