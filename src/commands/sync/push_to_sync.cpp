/*
 * Runs the push as one long sequence on the calling thread and returns the workspace uuid or the
 * first error. The database lock is taken in three short scopes and released before every server
 * call, and the auth lock is held only long enough to copy the token. Secret keys live in locals
 * that scope guards zero on every exit. fetch_member_keys fans the key lookups out to the blocking
 * pool and shares its state with those jobs through a shared_ptr, so jobs that finish after an
 * early return still write to live memory.
 */
#include "commands/sync/push_to_sync.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "context/server_url.hpp"
#include "context/state.hpp"
#include "db/schema.hpp"
#include "keychain/keychain.hpp"
#include "platform/crypto/seal.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/ids.hpp"
#include "sync/api_client.hpp"
#include "sync/document.hpp"

namespace korvelan::commands::sync {

namespace {

// The log target for every log call in this file.
constexpr std::string_view kPushTarget = "korvelan_lib::commands::sync";

// One workspaces row; the two optional fields turn NULL columns into none.
struct PushRow {
  std::string uuid, name;
  std::optional<std::string> org_uuid, git_repo_path;
};

// Every member's public key, fetched at the same time; the first failure (in time) ends the wait
// and the requests still outstanding are left to finish on their own.
Result<std::vector<std::vector<std::uint8_t>>> fetch_member_keys(std::shared_ptr<const korvelan::sync::SyncApiClient> client,
                                                                 const std::string& token,
                                                                 const std::vector<korvelan::sync::OrgMemberItem>& members) {
  // Owned jointly by this call and every job, since jobs may finish after an early return on
  // failure.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    // One slot per member index, so the results keep member order whatever order the jobs finish
    // in; a slot stays empty until its job ends.
    std::vector<std::optional<korvelan::sync::ApiResult<std::vector<std::uint8_t>>>> results;
    std::size_t remaining = 0;
    std::optional<std::size_t> failed;
  };
  auto shared = std::make_shared<Shared>();
  shared->results.resize(members.size());
  shared->remaining = members.size();
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Captures a copy of token and the client pointer, so neither depends on this frame once it
    // returns.
    runtime::global().spawn_blocking([shared, client, token, i, user = members[i].user_id] {
      auto r = client->get_user_pubkey(token, user);
      std::lock_guard lock(shared->m);
      // Only the first failure in time is kept: if member 2 fails and then member 0, failed stays
      // 2.
      if (!r && !shared->failed) shared->failed = i;
      shared->results[i] = std::move(r);
      --shared->remaining;
      // Wakes the waiter after every finished job; the wait predicate decides whether to stop.
      shared->cv.notify_all();
    });
  }
  std::unique_lock lock(shared->m);
  // With zero members, remaining starts at 0, so the wait returns at once and an empty list comes
  // back.
  shared->cv.wait(lock, [&] { return shared->remaining == 0 || shared->failed.has_value(); });
  if (shared->failed) {
    const std::size_t i = *shared->failed;
    return fail(fmt::format("get_user_pubkey({}): {}", members[i].user_id, shared->results[i]->error().display()));
  }
  std::vector<std::vector<std::uint8_t>> out;
  // Reached only when every job finished and none failed, so every slot holds a success and the
  // double dereference is valid.
  for (auto& r : shared->results) out.push_back(std::move(**r));
  return out;
}

}  // namespace

Result<std::string> push_workspace_to_sync(context::AppState& state, context::AuthState& auth, std::int64_t workspace_id,
                                           const std::optional<std::string>& org_uuid) {
  // 1. The access token, copied once for every call of this run.
  std::string token;
  {
    auto g = auth.slot().lock();
    if (!g) return fail("auth lock: " + g.error());
    if (!**g) return fail(std::string("not_logged_in"));
    // Copied so that the auth lock is released before any network call.
    token = (**g)->access_token;
  }
  // 2. One client for the whole run.
  auto made = korvelan::sync::new_sync_api_client(context::resolve_server_url());
  TRY(made);
  // Shared and const, so the worker jobs can hold it past this function's return.
  auto client = std::make_shared<const korvelan::sync::SyncApiClient>(std::move(*made));
  // 3. The workspace row.
  PushRow row;
  {
    auto g = state.db->lock();
    if (!g) return fail("db lock: " + g.error());
    auto r = (*g)->query_row<PushRow>(
        "SELECT uuid, name, org_uuid, git_repo_path FROM workspaces WHERE id = ?1", {workspace_id},
        [](const db::Row& r) -> Result<PushRow> {
          auto all = r.get_all<std::string, std::string, std::optional<std::string>, std::optional<std::string>>();
          TRY(all);
          auto& [u, n, o, g] = *all;
          return PushRow{std::move(u), std::move(n), std::move(o), std::move(g)};
        });
    TRY(r);
    row = std::move(*r);
  }
  // 4. Refusals: the organisation test first.
  if (row.org_uuid) return fail(std::string("already_synced"));
  if (row.git_repo_path) return fail(std::string("git_backed"));
  // 5. The organisation: the one asked for, else the first personal one.
  std::string org;
  if (org_uuid) {
    org = *org_uuid;
  } else {
    auto orgs = client->list_orgs(token);
    if (!orgs) return fail(orgs.error().display());
    // Takes the first personal organisation in the order list_orgs returns.
    auto it = std::find_if(orgs->begin(), orgs->end(), [](const auto& o) { return o.is_personal; });
    if (it == orgs->end()) return fail(std::string("no personal org found"));
    org = it->id;
  }
  // 6. The user's own key pair.
  if (!state.keychain) return fail(std::string("not_logged_in: keychain has no pubkey"));
  auto own_public = keychain::keychain_public_key(*state.keychain);
  if (!own_public) return fail(std::string("not_logged_in: keychain has no pubkey"));
  auto own_private = keychain::keychain_private_key(*state.keychain);
  if (!own_private) return fail(std::string("not_logged_in: keychain has no privkey"));
  // Zeroes the private key on every return path; explicit_bzero is not removed by the optimiser.
  struct Wipe {
    keychain::Key32& k;
    ~Wipe() { explicit_bzero(k.data(), k.size()); }
  } wipe_private{*own_private};
  // 7. The members.
  auto members = client->list_org_members(token, org);
  if (!members) return fail("list_org_members: " + members.error().display());
  // 8. A new data key.
  crypto::Key data_key = crypto::random_key();
  // The same guard, for the data key.
  struct WipeKey {
    crypto::Key& k;
    ~WipeKey() { explicit_bzero(k.data(), k.size()); }
  } wipe_data{data_key};
  // 9, 10. Every member's key, then the data key wrapped for each.
  auto keys = fetch_member_keys(client, token, *members);
  TRY(keys);
  std::vector<korvelan::sync::KeyWrapEntry> wraps;
  for (std::size_t i = 0; i < members->size(); ++i) {
    const auto& user = (*members)[i].user_id;
    const auto& pub = (*keys)[i];
    // A member key must be exactly 32 bytes before it is copied into a crypto::Key; any other size
    // stops the whole push.
    if (pub.size() != 32) return fail(fmt::format("wrap for {}: {}", user, crypto::CryptoError::invalid_input_length().debug()));
    crypto::Key recipient;
    std::memcpy(recipient.data(), pub.data(), 32);
    auto wrapped = crypto::wrap_data_key(data_key, recipient, *own_private);
    if (!wrapped) return fail(fmt::format("wrap for {}: {}", user, wrapped.error().debug()));
    // Each entry carries the member id, the wrapped key and the sender's own public key bytes.
    wraps.push_back({user, std::move(*wrapped), std::vector<std::uint8_t>(own_public->begin(), own_public->end())});
  }
  // 11. The key stays here before the server knows the workspace.
  auto id = text::parse_uuid(row.uuid);
  // An unparsable uuid stops the run before the key is stored or the server is contacted.
  if (!id) return fail(fmt::format("invalid workspace uuid: {}", row.uuid));
  keychain::keychain_set_data_key(*state.keychain, *id, data_key);
  // 12. The workspace on the server (recovering the organisation of an earlier, failed run).
  std::string server_org;
  auto created = client->create_server_workspace(token, row.uuid, row.name, org);
  if (created) {
    server_org = created->org_uuid;
  } else {
    const auto& e = created.error();
    // Only a Server error with status 409 and text workspace_already_exists takes the recovery
    // branch; every other failure ends the run.
    if (e.kind == korvelan::sync::SyncApiError::Kind::Server && e.status == 409 && e.text == "workspace_already_exists") {
      log::warn(kPushTarget, "push_workspace_to_sync: server already has uuid={}, recovering org_uuid via list", row.uuid);
      auto list = client->list_server_workspaces(token);
      if (!list) return fail("recover list_workspaces: " + list.error().display());
      auto it = std::find_if(list->begin(), list->end(), [&](const auto& w) { return w.uuid == row.uuid; });
      if (it == list->end())
        return fail(std::string("server reports workspace_already_exists but it isn't in this user's workspace list"));
      // The organisation recorded at the end comes from the server's list, so it can differ from
      // the one chosen in step 5.
      server_org = it->org_uuid;
    } else {
      return fail(e.display());
    }
  }
  // 13. A fresh document of the whole workspace: its state is the first update.
  std::vector<std::uint8_t> first_update;
  {
    auto g = state.db->lock();
    if (!g) return fail("db lock: " + g.error());
    // Schema initialisation runs before the document is built, and its failure is reported with
    // the prefix backfill.
    if (auto s = db::init_schema(**g); !s) return fail("backfill: " + s.error());
    auto doc = korvelan::sync::build_doc_from_sqlite(**g, row.uuid, state.keychain.get());
    TRY(doc);
    auto encoded = (*doc)->doc.encode_state_as_update();
    TRY(encoded);
    first_update = std::move(*encoded);
    // The document state is saved and registered while the lock is still held, before the server
    // receives anything.
    TRY(korvelan::sync::save_doc_state(**g, row.uuid, **doc));
    korvelan::sync::doc_registry_insert(*state.doc_registry, row.uuid, *doc);
  }
  // 14. The first post.
  auto posted = client->post_updates(token, row.uuid, {first_update}, std::nullopt);
  if (!posted) return fail(posted.error().display());
  std::int64_t max_seq = 0;
  // The largest applied sequence; an empty applied_seqs leaves 0.
  for (std::int64_t s : posted->applied_seqs) max_seq = std::max(max_seq, s);
  // 15. The members' keys; a failure is left to the engine's pending-shares pass.
  if (auto k = client->post_workspace_keys(token, row.uuid, wraps); !k)
    log::error(kPushTarget,
               "push_workspace_to_sync: workspace {} created server-side but post_workspace_keys failed: {}. The "
               "workspace is in an inconsistent state (no member keys); tick_pending_shares will recover on the next "
               "iteration.",
               row.uuid, k.error().display());
  // 16. Only now is the row synced.
  {
    auto g = state.db->lock();
    if (!g) return fail("db lock: " + g.error());
    // This is the only write of org_uuid in this function. Any earlier failure therefore leaves
    // the row unsynced, and a later run passes the step 4 test again. If the server already holds
    // the uuid, the recovery branch handles it.
    auto r = (*g)->execute("UPDATE workspaces SET org_uuid = ?1, last_synced_seq = ?2 WHERE uuid = ?3",
                           {server_org, max_seq, row.uuid});
    TRY(r);
  }
  log::info(kPushTarget, "workspace pushed-to-sync uuid={} org={} members_wrapped={} max_seq={}", row.uuid, server_org,
            members->size(), max_seq);
  return row.uuid;
}

}  // namespace korvelan::commands::sync
