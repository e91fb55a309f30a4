#pragma once
// Environment rows written and deleted outside the environment commands' own edits: the local
// delete of one environment and the store of imported environments. The caller holds the lock.
#include <cstdint>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "platform/base/result.hpp"

namespace korvelan::services {

// BEGIN, delete the variables and the environment, COMMIT (ROLLBACK on failure); logs
// "environment deleted id={}".
Result<void> delete_environment_rows(db::Connection& conn, std::int64_t id);

struct ImportedEnvVar {
  std::string key;
  std::string value;
  bool is_secret = false;
};
struct ImportedEnvironment {
  std::string name;
  std::vector<ImportedEnvVar> vars;
};
// Stores imported environments (those with variables) under free names, each after the
// workspace's last environment; inside the caller's transaction.
Result<void> insert_environment_with_vars(db::Connection& conn, const std::vector<ImportedEnvironment>& envs,
                                          std::int64_t workspace_id);

}  // namespace korvelan::services
