/*
 * Both deletes run as the synced change of an `Edit` and work only on the document, inside the
 * transaction that `Edit::change` supplies. Each one first checks that its entry exists in the
 * root map and fails with a "not found" text otherwise, before removing anything. Keys to remove
 * are always collected before any removal, so no map is changed while it is being iterated. The
 * folder delete gathers the whole subtree of folder keys, then removes the entries in `requests`
 * and `folder_vars` that point into it, and removes the folders last.
 */
#include "sync/synced_deletes.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sync/entries.hpp"

namespace korvelan::sync {

Result<void> delete_environment_synced(const Edit& edit, std::string_view env_uuid) {
  return edit.change([&](db::Connection&, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
                             // `doc_root` fails when the `environments` root map is missing, so
                             // that error comes before the "not found" check.
                             auto envs = doc_root(doc, "environments");
                             TRY(envs);
                             if (!envs->contains(env_uuid))
                               return fail(fmt::format("environment {} not found in synced doc", env_uuid));
                             // A missing `env_vars` root, or one that is not a map, is not an
                             // error: there are simply no variables to remove.
                             if (auto vars = doc.root_map("env_vars"); vars && vars->is_map()) {
                               // Keys first, removals after: the walk never sees a changing map.
                               for (const auto& key : find_env_var_entries(*vars, env_uuid)) vars->remove(tx, key);
                             }
                             // The environment entry goes after its variables, so a failure
                             // earlier in the lambda leaves the environment in place.
                             envs->remove(tx, env_uuid);
                             return {};
                           });
}

namespace {

// The keys of the entries (nested maps) of `root` whose `folder_uuid` is one of `set`.
std::vector<std::string> entries_in(const crdt::MapRef& root, const std::vector<std::string>& set) {
  // Values that are not nested maps are skipped. Matching is a linear search of `set`, so the cost
  // is entries times subtree size.
  std::vector<std::string> keys;
  for (const auto& [key, value] : root.entries()) {
    auto m = value.as_map();
    if (!m) continue;
    const std::string f = doc_field_text(*m, "folder_uuid");
    if (std::find(set.begin(), set.end(), f) != set.end()) keys.push_back(key);
  }
  return keys;
}

}  // namespace

Result<void> delete_folder_synced(const Edit& edit, std::string_view folder_uuid) {
  return edit.change([&](db::Connection&, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
                             auto folders = doc_root(doc, "folders");
                             TRY(folders);
                             if (!folders->contains(folder_uuid))
                               return fail(fmt::format("folder {} not found in synced doc", folder_uuid));
                             // The set starts with the folder itself and grows to a fixed point.
                             // With A→B→C, where A is the deleted folder, the first pass adds B,
                             // the second adds C, and the third finds nothing and stops the loop.
                             std::vector<std::string> set{std::string(folder_uuid)};
                             for (bool grew = true; grew;) {
                               std::vector<std::string> found;
                               for (const auto& [key, value] : folders->entries()) {
                                 auto m = value.as_map();
                                 if (!m) continue;
                                 const std::string parent = doc_field_text(*m, "parent_folder_uuid");
                                 // An empty parent means a top-level folder. Such a folder can
                                 // never be a child of the set.
                                 if (parent.empty() || std::find(set.begin(), set.end(), parent) == set.end()) continue;
                                 // Keys already in the set are skipped, so each folder is added
                                 // once and the loop still ends if the parents form a cycle.
                                 if (std::find(set.begin(), set.end(), key) != set.end()) continue;
                                 // Stops a key from being listed twice within one pass.
                                 if (std::find(found.begin(), found.end(), key) == found.end()) found.push_back(key);
                               }
                               grew = !found.empty();
                               set.insert(set.end(), found.begin(), found.end());
                             }
                             // Keys first, removals after: no map changes while it is walked.
                             for (const char* name : {"requests", "folder_vars"}) {
                               auto root = doc.root_map(name);
                               if (!root || !root->is_map()) continue;
                               for (const auto& key : entries_in(*root, set)) root->remove(tx, key);
                             }
                             // The folder set includes `folder_uuid` itself, so the deleted folder
                             // goes together with its descendants.
                             for (const auto& key : set) folders->remove(tx, key);
                             return {};
                           });
}

}  // namespace korvelan::sync
