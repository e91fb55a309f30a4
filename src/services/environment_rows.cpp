/*
 * Writes and deletes environment rows on the caller's connection: a transactional delete of one
 * environment with its variables, and the insert of imported environments with their variables.
 * The delete opens its own transaction; the insert runs inside the caller's transaction.
 */
#include "services/environment_rows.hpp"

#include "db/access.hpp"
#include "db/rows.hpp"
#include "db/identity.hpp"
#include "platform/log/log.hpp"
#include "services/free_names.hpp"

namespace korvelan::services {

namespace {
constexpr std::string_view kEnvRowsTarget = "korvelan_lib::commands::environments";
}  // namespace

// Variables go before their environment, and with_transaction undoes both if either statement
// fails.
Result<void> delete_environment_rows(db::Connection& conn, std::int64_t id) {
  return db::with_transaction(conn, [&](db::Connection& c) -> Result<void> {
    TRY(c.execute("DELETE FROM env_vars WHERE env_id = ?1", {id}));
    TRY(c.execute("DELETE FROM environments WHERE id = ?1", {id}));
    log::info(kEnvRowsTarget, "environment deleted id={}", id);
    return {};
  });
}

Result<void> insert_environment_with_vars(db::Connection& conn, const std::vector<ImportedEnvironment>& envs,
                                          std::int64_t workspace_id) {
  for (const auto& env : envs) {
    // An environment with no variables is skipped whole, and gets no row.
    if (env.vars.empty()) continue;
    auto name = unique_env_name(conn, env.name, workspace_id);
    TRY(name);
    // Positions 0, 1 and 2 give 3; a workspace without environments gives 0.
    auto pos = conn.query_row<std::int64_t>(
        "SELECT COALESCE(MAX(position), -1) + 1 FROM environments WHERE workspace_id = ?1", {workspace_id}, db::read_i64);
    TRY(pos);
    auto ins = conn.execute("INSERT INTO environments (name, position, workspace_id, uuid) VALUES (?1, ?2, ?3, ?4)",
                            {*name, *pos, workspace_id, db::new_uuid()});
    TRY(ins);
    // Taken right after the insert, so it is the new environment's id.
    const std::int64_t env_id = conn.last_insert_rowid();
    // Variable positions follow list order from 0, and each row gets a fresh uuid.
    for (std::size_t i = 0; i < env.vars.size(); ++i) {
      const auto& v = env.vars[i];
      auto vi = conn.execute(
          "INSERT INTO env_vars (env_id, key, value, is_secret, position, uuid) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
          {env_id, v.key, v.value, v.is_secret ? 1 : 0, static_cast<std::int64_t>(i), db::new_uuid()});
      // A failure returns at once, so rows already written stay for the caller's transaction to
      // keep or roll back.
      TRY(vi);
    }
  }
  return {};
}

}  // namespace korvelan::services
