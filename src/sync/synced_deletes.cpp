#include "sync/synced_deletes.hpp"

#include <fmt/format.h>

#include "sync/entries.hpp"
#include "sync/with_synced_doc.hpp"

namespace korvelan::sync {

Result<void> delete_environment_synced(db::Connection& conn, DocRegistry& registry, std::string_view workspace_uuid,
                                       std::string_view env_uuid) {
  auto r = with_synced_doc(conn, registry, workspace_uuid,
                           [&](db::Connection&, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
                             auto envs = doc_root(doc, "environments");
                             if (!envs) return fail(envs.error());
                             if (!envs->contains(env_uuid))
                               return fail(fmt::format("environment {} not found in synced doc", env_uuid));
                             if (auto vars = doc.root_map("env_vars"); vars && vars->is_map()) {
                               // Keys first, removals after: the walk never sees a changing map.
                               for (const auto& key : find_env_var_entries(*vars, env_uuid)) vars->remove(tx, key);
                             }
                             envs->remove(tx, env_uuid);
                             return {};
                           });
  if (!r) return fail("delete_environment synced: " + r.error());
  return {};
}

}  // namespace korvelan::sync
