/*
 * Gives each workspace that has an org_uuid a data key, then strips the secret values out of its
 * synced document. run_first_login_migration reads the key pair from the keychain, lists those
 * workspaces under the database lock and passes each one to migrate_synced_workspace. That
 * function either unwraps the server's key record or creates, wraps and posts a new key, puts the
 * key into the keychain, and then calls purge_doc_secrets. Every copy of a private key or data key
 * is zeroed once it has been used.
 */
#include "auth/migration.hpp"

#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/crdt/doc.hpp"
#include "platform/crypto/seal.hpp"
#include "platform/log/log.hpp"
#include "platform/text/ids.hpp"
#include "sync/with_synced_doc.hpp"

namespace korvelan::auth {

namespace {

constexpr std::string_view kMigrationTarget = "korvelan_lib::sync::migration";

// Reads is_secret loosely: a true boolean, or a nonzero number or bigint, counts as secret. A
// missing member, a string or any other kind does not.
bool marks_secret(const std::optional<crdt::Value>& v) {
  if (!v || v->kind != crdt::Value::Kind::Any) return false;
  if (auto b = v->any.as_bool()) return *b;
  if (auto n = v->any.as_number()) return *n != 0;
  if (auto i = v->any.as_bigint()) return *i != 0;
  return false;
}

// The statement that keeps a secret value locally; only rows of this workspace are touched.
constexpr std::string_view kPreserveEnvVar =
    "UPDATE env_vars SET value = ?1, is_locked = 0 WHERE uuid = ?2 AND env_id IN (SELECT e.id FROM environments e "
    "JOIN workspaces w ON w.id = e.workspace_id WHERE w.uuid = ?3)";
constexpr std::string_view kPreserveFolderVar =
    "UPDATE folder_vars SET value = ?1, is_locked = 0 WHERE uuid = ?2 AND folder_id IN (SELECT f.id FROM folders f "
    "JOIN workspaces w ON w.id = f.workspace_id WHERE w.uuid = ?3)";

}  // namespace

Result<void> purge_doc_secrets(db::DbMutex& db, sync::DocRegistry& registry, const std::string& workspace_uuid,
                               const keychain::Key32& data_key) {
  auto g = db.lock();
  if (!g) return fail("db lock: " + g.error());
  crypto::Key key;
  std::memcpy(key.data(), data_key.data(), key.size());
  auto change = [&](db::Connection& conn, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
    for (std::string_view root_name : {std::string_view("env_vars"), std::string_view("folder_vars")}) {
      auto root = doc.root_map(root_name);
      if (!root) continue;
      // Entries are gathered before any of them is changed, so the walk over root->entries() never
      // sees the map change. A nullopt text marks a value that could not be read.
      std::vector<std::pair<std::string, std::optional<std::string>>> found;
      for (const auto& [k, v] : root->entries()) {
        auto entry = v.as_map();
        if (!entry) continue;
        if (!marks_secret(entry->get("is_secret"))) continue;
        auto plain = entry->get("value");
        auto sealed = entry->get("encrypted_value");
        if (!plain && !sealed) continue;
        std::optional<std::string> text;
        // A plain string value wins over the sealed one. A sealed value that fails to open leaves
        // text empty.
        if (plain && plain->as_string()) {
          text = *plain->as_string();
        } else if (sealed && sealed->as_string()) {
          if (auto opened = crypto::open_sealed_string(*sealed->as_string(), key)) text = std::move(*opened);
        }
        found.emplace_back(k, std::move(text));
      }
      const std::string_view sql = root_name == "env_vars" ? kPreserveEnvVar : kPreserveFolderVar;
      for (auto& [k, text] : found) {
        if (!text) {
          log::warn(kMigrationTarget, "purge: secret {} undecryptable; leaving doc value for a later pass", k);
          continue;
        }
        // Returns the count of changed rows. The plaintext copy is zeroed right after the
        // statement, whether or not it succeeded.
        auto n = conn.execute(sql, {*text, k, workspace_uuid});
        explicit_bzero(text->data(), text->size());
        // A failing statement ends the whole edit with an error instead of skipping just this
        // entry.
        if (!n) return fail(fmt::format("preserve secret {}: {}", k, n.error()));
        if (*n == 0) {
          log::warn(kMigrationTarget, "purge: secret {} has no local row yet; leaving doc value for a later pass", k);
          continue;
        }
        // Only the value members are removed, and only after the local row holds the value, so a
        // secret is never missing from both places at once; is_secret stays in the document.
        if (auto again = root->get(k); again && again->as_map()) {
          auto entry = *again->as_map();
          if (entry.contains("value")) entry.remove(tx, "value");
          if (entry.contains("encrypted_value")) entry.remove(tx, "encrypted_value");
        }
      }
    }
    return {};
  };
  auto r = sync::with_synced_doc(**g, registry, workspace_uuid, change);
  // The local key copy is zeroed whatever the edit returned.
  explicit_bzero(key.data(), key.size());
  return r;
}

Result<void> migrate_synced_workspace(const sync::SyncApiClient& client, const std::string& access_token,
                                      keychain::Keychain& keychain, db::DbMutex& db, sync::DocRegistry& registry,
                                      const std::string& user_uuid, const keychain::Key32& private_key,
                                      const keychain::Key32& public_key, const keychain::Uuid128& workspace) {
  const std::string uuid = text::uuid_to_string(workspace);
  auto mine = client.get_my_key(access_token, uuid);
  if (!mine) return fail("my_key fetch: " + mine.error().display());
  crypto::Key own_private;
  std::memcpy(own_private.data(), private_key.data(), 32);
  crypto::Key data_key;
  if (*mine) {
    const sync::MyKeyResp& k = **mine;
    // A key record for another workspace is never taken as this workspace's key.
    if (k.workspace_uuid != uuid) {
      explicit_bzero(own_private.data(), 32);
      return fail(fmt::format("my_key fetch: key names workspace {}", k.workspace_uuid));
    }
    if (k.sender_pubkey.size() != 32) {
      explicit_bzero(own_private.data(), 32);
      return fail(fmt::format("sender_pubkey length {} != 32", k.sender_pubkey.size()));
    }
    crypto::Key sender;
    std::memcpy(sender.data(), k.sender_pubkey.data(), 32);
    // Unwrapping uses the sender's public key together with the user's private key. The private
    // copy is zeroed right after, whatever the outcome.
    auto opened = crypto::unwrap_data_key(k.wrapped_data_key, sender, own_private);
    explicit_bzero(own_private.data(), 32);
    if (!opened) return fail("unwrap: " + opened.error().debug());
    data_key = *opened;
  } else {
    // The user wraps the new key to their own public key and posts that same key as the sender
    // key, which the branch above needs to unwrap it on a later pass.
    data_key = crypto::random_key();
    crypto::Key own_public;
    std::memcpy(own_public.data(), public_key.data(), 32);
    auto wrapped = crypto::wrap_data_key(data_key, own_public, own_private);
    explicit_bzero(own_private.data(), 32);
    if (!wrapped) {
      explicit_bzero(data_key.data(), 32);
      return fail("wrap: " + wrapped.error().debug());
    }
    sync::KeyWrapEntry entry{user_uuid, std::move(*wrapped), std::vector<std::uint8_t>(own_public.begin(), own_public.end())};
    auto posted = client.post_workspace_keys(access_token, uuid, {entry});
    if (!posted) {
      explicit_bzero(data_key.data(), 32);
      // Nothing reaches the keychain when the post fails, so the next pass starts over with a
      // fresh key.
      return fail("post_keys: " + posted.error().display());
    }
  }
  keychain::Key32 stored;
  std::memcpy(stored.data(), data_key.data(), 32);
  explicit_bzero(data_key.data(), 32);
  // Stored before the purge, so a purge error still leaves the key in the keychain.
  keychain::keychain_set_data_key(keychain, workspace, stored);
  auto r = purge_doc_secrets(db, registry, uuid, stored);
  explicit_bzero(stored.data(), 32);
  return r;
}

Result<void> run_first_login_migration(const sync::SyncApiClient& client, const std::string& access_token,
                                       keychain::Keychain& keychain, db::DbMutex& db, sync::DocRegistry& registry,
                                       const std::string& user_uuid) {
  auto priv = keychain::keychain_private_key(keychain);
  if (!priv) return fail("no privkey in keychain");
  auto pub = keychain::keychain_public_key(keychain);
  if (!pub) {
    explicit_bzero(priv->data(), 32);
    return fail("no pubkey in keychain");
  }
  std::vector<keychain::Uuid128> workspaces;
  {
    // The lock is held only inside this block, because purge_doc_secrets takes it again for each
    // workspace.
    auto g = db.lock();
    if (!g) {
      explicit_bzero(priv->data(), 32);
      return fail("db lock poisoned: " + g.error());
    }
    auto st = (*g)->prepare("SELECT uuid FROM workspaces WHERE org_uuid IS NOT NULL");
    if (!st) {
      explicit_bzero(priv->data(), 32);
      return fail("prepare: " + st.error());
    }
    if (st->bind({})) {
      for (;;) {
        auto has = st->step();
        // A step error ends the list as if the rows had run out. Rows whose uuid is not text or
        // does not parse are skipped.
        if (!has || !*has) break;
        auto text = st->row().get<std::string>(0);
        if (!text) continue;
        if (auto id = text::parse_uuid(*text)) workspaces.push_back(*id);
      }
    }
  }
  for (const auto& w : workspaces) {
    auto r = migrate_synced_workspace(client, access_token, keychain, db, registry, user_uuid, *priv, *pub, w);
    if (!r)
      log::warn(kMigrationTarget, "migration of workspace {} failed: {} (will retry next login)",
                text::uuid_to_string(w), r.error());
  }
  // The pass reports success even when every workspace failed; those failures appear only in the
  // log.
  explicit_bzero(priv->data(), 32);
  return {};
}

}  // namespace korvelan::auth
