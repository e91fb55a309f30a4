// The pass every sign-in runs over the synced workspaces of this machine, against the fake server:
// data keys fetched and opened or created and posted, secret values moved out of the documents
// (checked with npm yjs), local workspaces and failing workspaces left as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "auth/migration.hpp"
#include "auth_support.hpp"
#include "platform/crypto/seal.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/ids.hpp"
#include "support/node_peer.hpp"
#include "sync/api_client.hpp"
#include "sync/document.hpp"

namespace auth_test {
namespace {

namespace crypto = korvelan::crypto;

// Encodes raw bytes as base64url text, the form the fake server uses for wrapped keys and public
// keys.
std::string b64url_bytes(std::span<const std::uint8_t> b) {
  return korvelan::text::base64url_encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
// Decodes base64url text into a fixed 32-byte key. At most 32 bytes are copied, and if the text
// decodes shorter the remaining bytes stay zero.
crypto::Key key_from_b64url(const std::string& s) {
  crypto::Key k{};
  auto raw = *korvelan::text::base64url_decode(s);
  std::copy_n(raw.begin(), std::min<std::size_t>(raw.size(), 32), k.begin());
  return k;
}

class MigrationTest : public AuthFixture {
 protected:
  // Synced workspace `id` (uuid ws(id)) with one environment and the secret variable var(id), its
  // value not known here (empty and locked), and a stored document in which the variable carries
  // `doc_value`.
  void add_synced(int id, const std::string& doc_value) {
    // Workspace id gets environment id 10*id (for example, workspace 3 gets environment 30). The
    // environment's secret token row is stored empty and locked.
    ASSERT_TRUE(db().execute_batch(fmt::format(
        "INSERT INTO workspaces (id, name, uuid, org_uuid) VALUES ({0}, 'W{0}', '{1}', 'org-m');"
        "INSERT INTO environments (id, name, workspace_id, uuid) VALUES ({2}, 'Dev', {0}, '{1}-env');"
        "INSERT INTO env_vars (env_id, key, value, is_secret, is_locked, uuid) VALUES ({2}, 'token', '', 1, 1, '{3}');",
        id, ws(id), 10 * id, var(id))));
    // The document is built from the rows just inserted, then the variable's value is set only in
    // the document. The stored document therefore carries a value the row lacks.
    auto built = korvelan::sync::build_doc_from_sqlite(db(), ws(id));
    ASSERT_TRUE(built.has_value()) << built.error();
    {
      auto tx = (*built)->doc.transact();
      auto vars = *(*built)->doc.root_map("env_vars");
      vars.get(var(id))->as_map()->set_string(*tx, "value", doc_value);
      tx->commit();
    }
    // The saved state goes into the workspace's row, which is where the pass reads it from.
    ASSERT_TRUE(korvelan::sync::save_doc_state(db(), ws(id), **built).has_value());
  }
  // ws(3) ends in the twelve digits 000000000003. ws and var differ only in their first group, so
  // a workspace uuid never equals a variable uuid.
  static std::string ws(int id) { return fmt::format("7c000000-0000-4000-8000-{:012d}", id); }
  static std::string var(int id) { return fmt::format("7d000000-0000-4000-8000-{:012d}", id); }
  // The local default workspace (id 1) with a secret variable whose value this machine holds.
  void add_local_secret() {
    // The local workspace gets a uuid so the server log can be searched for it. Its variable holds
    // a real value and is unlocked, unlike the synced ones.
    ASSERT_TRUE(db().execute_batch(
        "UPDATE workspaces SET uuid = '7c000000-0000-4000-8000-00000000000a' WHERE id = 1;"
        "INSERT INTO environments (id, name, workspace_id, uuid) VALUES (5, 'Local', 1, 'local-env');"
        "INSERT INTO env_vars (env_id, key, value, is_secret, is_locked, uuid) VALUES (5, 'pw', 'local-secret', 1, 0, 'local-var');"));
  }
  // Returns the value and lock flag of one variable row, the two things a moved secret changes.
  std::pair<std::string, std::int64_t> row(const std::string& var_uuid) {
    return {*sql_text("SELECT value FROM env_vars WHERE uuid = '" + var_uuid + "'"),
            sql_count("SELECT is_locked FROM env_vars WHERE uuid = '" + var_uuid + "'")};
  }
  // Counts the updates queued for the workspace; each document the pass rewrites adds one.
  std::int64_t pending(int id) { return sql_count("SELECT COUNT(*) FROM pending_updates WHERE workspace_uuid = '" + ws(id) + "'"); }
  // Returns the data key the keychain holds for the workspace, or empty when none was stored.
  std::optional<korvelan::keychain::Key32> data_key(int id) {
    return korvelan::keychain::keychain_data_key(*state_->keychain, *korvelan::text::parse_uuid(ws(id)));
  }
  // The env_vars map of each workspace's stored document, as npm yjs reads it.
  std::map<int, Json> stored_env_vars(const std::vector<int>& ids) {
    // Each stored state is handed to a node script as base64, together with the root to read. The
    // documents are thus checked by yjs itself, not by the code under test.
    Json cases = Json::array();
    for (int id : ids) {
      auto b = db().query_row<korvelan::db::Blob>("SELECT ydoc_state FROM workspaces WHERE id = ?1", {id},
                                                  [](const korvelan::db::Row& r) { return r.get<korvelan::db::Blob>(0); });
      EXPECT_TRUE(b.has_value()) << id;
      cases.push_back({{"state", b ? korvelan::text::base64_encode(std::string_view(reinterpret_cast<const char*>(b->data()), b->size()))
                                   : std::string()},
                       {"roots", {"env_vars"}}});
    }
    // Parsing with exceptions off turns broken script output into a discarded value. The array
    // check below then fails instead of throwing.
    auto out = Json::parse(korvelan::test_support::run_node_script("peers/state_json.mjs", cases.dump(), *dir_ / "states.json"),
                           nullptr, false);
    std::map<int, Json> docs;
    EXPECT_TRUE(out.is_array() && out.size() == ids.size()) << out;
    if (!out.is_array() || out.size() != ids.size()) return docs;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // The script marks a document as pending; no stored state may be pending.
      EXPECT_FALSE(out[i]["pending"].get<bool>()) << ids[i];
      docs[ids[i]] = out[i]["json"]["env_vars"];
    }
    return docs;
  }
  // Counts the hits of needle in the log text. Each search restarts one character after the
  // previous hit, so overlapping hits count too.
  std::size_t log_count(const std::string& needle) {
    const std::string text = log_text();
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
};

TEST_F(MigrationTest, EachSyncedWorkspaceGetsItsKeyAndGivesUpItsSecretsAndFailuresAreSkipped) {
  const std::string user = "user-migration";
  // Our keypair goes into the keychain so the pass can open keys wrapped for our public key. The
  // second pair plays the user who wrapped them.
  const crypto::Key own_private = crypto::random_key(), own_public = *crypto::x25519_public_key(own_private);
  const crypto::Key sender_private = crypto::random_key(), sender_public = *crypto::x25519_public_key(sender_private);
  // Only the public half is kept, so a key wrapped for it cannot be opened by anyone here.
  const crypto::Key stranger_public = *crypto::x25519_public_key(crypto::random_key());
  korvelan::keychain::keychain_set_keypair(*state_->keychain, own_private, own_public);
  const crypto::Key key_a = crypto::random_key();
  // Builds workspace id's my-key answer: key_a wrapped for recipient with the sender's private
  // key. The sender public key is passed in as bytes, so a case can shorten it.
  auto my_key = [&](int id, const crypto::Key& recipient, std::vector<std::uint8_t> sender) {
    return Json{{"workspace_uuid", ws(id)},
                {"wrapped_data_key", b64url_bytes(*crypto::wrap_data_key(key_a, recipient, sender_private))},
                {"sender_pubkey", b64url_bytes(sender)},
                {"key_version", 1}};
  };
  const std::vector<std::uint8_t> sender(sender_public.begin(), sender_public.end());
  // 2: a key wrapped for us; 3: no key anywhere yet; 4: a sender key of 31 bytes; 5: a key wrapped
  // for somebody else; 6: no key and unknown to the server, so the new key cannot be posted; 7: an
  // answer without its sender key.
  server().control("seed",
                   {{"workspaces", Json::array({{{"uuid", ws(2)}, {"name", "A"}, {"org_uuid", "org-m"}},
                                                {{"uuid", ws(3)}, {"name", "B"}, {"org_uuid", "org-m"}},
                                                {{"uuid", ws(4)}, {"name", "C"}, {"org_uuid", "org-m"}},
                                                {{"uuid", ws(5)}, {"name", "D"}, {"org_uuid", "org-m"}}})},
                    {"myKeys", {{ws(2), my_key(2, own_public, sender)},
                                {ws(4), my_key(4, own_public, std::vector<std::uint8_t>(sender.begin(), sender.end() - 1))},
                                {ws(5), my_key(5, stranger_public, sender)},
                                {ws(7), R"({"workspace_uuid":")" + ws(7) + R"(","wrapped_data_key":"AAAA","key_version":1})"}}},
                    {"tokenUsers", {{"tok", user}}}});
  add_local_secret();
  // Workspaces 2 to 7 each get a stored document carrying secret-N (workspace 4 carries secret-4),
  // while their rows stay empty and locked.
  for (int id = 2; id <= 7; ++id) add_synced(id, fmt::format("secret-{}", id));
  // Workspace 2's document also seals a second value with its key; workspace 3's names the local
  // workspace's variable, whose row this pass must not touch.
  {
    // Environment 20 is workspace 2's, so the sealed entry added below has a local row in the same
    // workspace.
    ASSERT_TRUE(db().execute("INSERT INTO env_vars (env_id, key, value, is_secret, is_locked, uuid) VALUES (20, 'sealed', '', 1, 1, 'sealed-var')"));
    auto doc = **korvelan::sync::load_doc_state(db(), ws(2));
    auto tx = doc->doc.transact();
    auto e = doc->doc.root_map("env_vars")->insert_map(*tx, "sealed-var");
    e.set_string(*tx, "key", "sealed");
    e.set_string(*tx, "env_uuid", ws(2) + "-env");
    e.set_number(*tx, "is_secret", 1);
    // The value is sealed with key_a, the key wrapped for workspace 2, so it opens once the pass
    // unwraps that key.
    e.set_string(*tx, "encrypted_value", *crypto::seal_string(key_a, "sealed-2"));
    tx->commit();
    ASSERT_TRUE(korvelan::sync::save_doc_state(db(), ws(2), *doc));
    auto doc3 = **korvelan::sync::load_doc_state(db(), ws(3));
    auto tx3 = doc3->doc.transact();
    // local-var's row lives in the local workspace's environment, so from workspace 3's document
    // it has no local row to receive the value.
    auto f = doc3->doc.root_map("env_vars")->insert_map(*tx3, "local-var");
    f.set_string(*tx3, "key", "pw");
    f.set_string(*tx3, "env_uuid", "local-env");
    f.set_number(*tx3, "is_secret", 1);
    f.set_string(*tx3, "value", "foreign");
    tx3->commit();
    ASSERT_TRUE(korvelan::sync::save_doc_state(db(), ws(3), *doc3));
  }
  // This workspace's uuid does not parse. It must produce neither a request nor a log line.
  ASSERT_TRUE(db().execute("INSERT INTO workspaces (id, name, uuid, org_uuid) VALUES (9, 'Odd', 'not-a-uuid', 'org-m')"));
  // Clearing the log leaves only the pass's own requests to inspect.
  server().control("clear_log", Json::object());

  auto client = *korvelan::sync::new_sync_api_client(server().url());
  auto pass = [&] {
    // The pass as a whole must succeed even though four workspaces fail. Their failures are
    // logged, not returned.
    auto r = korvelan::auth::run_first_login_migration(client, "tok", *state_->keychain, *state_->db, *state_->doc_registry, user);
    EXPECT_TRUE(r.has_value()) << r.error();
  };
  pass();

  // Keys: opened for 2; created for 3, posted as one record wrapped by and for us; none elsewhere.
  auto to_key32 = [](const crypto::Key& k) { return korvelan::keychain::Key32(k); };
  EXPECT_EQ(data_key(2), to_key32(key_a));
  ASSERT_TRUE(data_key(3));
  // The fake server's state lists the keys posted for workspace 3, and exactly one must be there.
  auto posted = server().control("state")[ws(3)]["keys"];
  ASSERT_EQ(posted.size(), 1u) << posted;
  EXPECT_EQ(posted[0]["user_id"], user);
  EXPECT_EQ(posted[0]["sender_pubkey"], b64url_bytes(own_public));
  auto wrapped = *korvelan::text::base64url_decode(posted[0]["wrapped_data_key"].get<std::string>());
  // Unwrapping with our public key as the sender's and our private key as the recipient's proves
  // the record was wrapped by us and for us.
  auto opened = crypto::unwrap_data_key(std::vector<std::uint8_t>(wrapped.begin(), wrapped.end()), own_public, own_private);
  ASSERT_TRUE(opened);
  EXPECT_EQ(data_key(3), to_key32(*opened));
  // A short sender key (4), a wrap for someone else (5), a refused post (6) and a missing sender
  // key (7) each leave no data key.
  for (int id : {4, 5, 6, 7}) EXPECT_FALSE(data_key(id)) << id;

  // Rows and documents.
  EXPECT_EQ(row(var(2)), (std::pair<std::string, std::int64_t>{"secret-2", 0}));
  // The sealed entry is opened with key_a, and its plain text lands in the row, unlocked.
  EXPECT_EQ(row("sealed-var"), (std::pair<std::string, std::int64_t>{"sealed-2", 0}));
  EXPECT_EQ(row(var(3)), (std::pair<std::string, std::int64_t>{"secret-3", 0}));
  // Rows of failed workspaces keep their empty, locked value.
  for (int id : {4, 5, 6, 7}) EXPECT_EQ(row(var(id)), (std::pair<std::string, std::int64_t>{"", 1})) << id;
  EXPECT_EQ(row("local-var"), (std::pair<std::string, std::int64_t>{"local-secret", 0}));
  // The local workspace still has no stored document, so the pass never built one for it.
  EXPECT_EQ(sql_count("SELECT ydoc_state IS NULL FROM workspaces WHERE id = 1"), 1);
  auto docs = stored_env_vars({2, 3, 4, 5, 6, 7});
  // Each moved entry keeps its key name in the document but loses both value members.
  for (const auto& [id, uuid] : std::vector<std::pair<int, std::string>>{{2, var(2)}, {2, "sealed-var"}, {3, var(3)}}) {
    const Json& e = docs[id][uuid];
    EXPECT_EQ(e["key"].is_string(), true) << id << " " << e;
    EXPECT_FALSE(e.contains("value")) << id << " " << e;
    EXPECT_FALSE(e.contains("encrypted_value")) << id << " " << e;
  }
  // local-var had no row in workspace 3, so its value stays in that document.
  EXPECT_EQ(docs[3]["local-var"]["value"], "foreign");
  for (int id : {4, 5, 6, 7}) EXPECT_EQ(docs[id][var(id)]["value"], fmt::format("secret-{}", id)) << id;
  // Each rewritten document queues exactly one update, and the failed workspaces queue none.
  EXPECT_EQ(pending(2), 1);
  EXPECT_EQ(pending(3), 1);
  for (int id : {4, 5, 6, 7}) EXPECT_EQ(pending(id), 0) << id;

  // What was asked of the server, and what was logged.
  std::map<std::string, int> my_key_gets;
  std::vector<std::string> key_posts;
  for (const auto& r : server().log()) {
    const std::string url = r["url"];
    // Request urls carry the workspace uuid right after a fixed 12-character prefix, so substr(12,
    // 36) takes the 36-character uuid.
    if (r["method"] == "GET" && url.ends_with("/my-key")) ++my_key_gets[url.substr(12, 36)];
    if (r["method"] == "POST" && url.ends_with("/keys")) key_posts.push_back(url.substr(12, 36));
    EXPECT_EQ(url.find("not-a-uuid"), std::string::npos);
    EXPECT_EQ(url.find("7c000000-0000-4000-8000-00000000000a"), std::string::npos) << "the local workspace reached the server";
  }
  // Each of workspaces 2 to 7 asks for its key exactly once. The unparsable workspace and the
  // local one never ask.
  EXPECT_EQ(my_key_gets, (std::map<std::string, int>{{ws(2), 1}, {ws(3), 1}, {ws(4), 1}, {ws(5), 1}, {ws(6), 1}, {ws(7), 1}}));
  // Only workspaces 3 and 6 had no key on the server, so only they create and post one. Workspace
  // 6's post is refused because the server does not know it.
  EXPECT_EQ(key_posts, (std::vector<std::string>{ws(3), ws(6)}));
  const std::string retry = " (will retry next login)";
  // Each failure line names the workspace and the reason, and ends with the retry note.
  EXPECT_EQ(log_count("migration of workspace " + ws(4) + " failed: sender_pubkey length 31 != 32" + retry), 1u) << log_text();
  EXPECT_EQ(log_count("migration of workspace " + ws(5) + " failed: unwrap: "), 1u) << log_text();
  EXPECT_EQ(log_count("migration of workspace " + ws(6) + " failed: post_keys: "), 1u) << log_text();
  EXPECT_EQ(log_count("migration of workspace " + ws(7) + " failed: my_key fetch: "), 1u) << log_text();
  // Workspace 7's failure must mention the missing sender_pubkey somewhere after its line's start.
  EXPECT_NE(log_text().find("sender_pubkey", log_text().find("migration of workspace " + ws(7))), std::string::npos) << log_text();
  // Four failing workspaces give exactly four lines, with none for workspace 9.
  EXPECT_EQ(log_count("migration of workspace "), 4u) << log_text();
  // The foreign local-var entry in workspace 3 is reported once, as having no local row.
  EXPECT_EQ(log_count("purge: secret local-var has no local row yet; leaving doc value for a later pass"), 1u) << log_text();
  EXPECT_EQ(log_text().find("not-a-uuid"), std::string::npos);

  // The next sign-in repeats the pass: the same keys (3's now comes from the server), nothing new
  // posted or queued, the failing workspaces tried and skipped again.
  const auto key3 = data_key(3);
  server().control("clear_log", Json::object());
  pass();
  EXPECT_EQ(data_key(2), to_key32(key_a));
  EXPECT_EQ(data_key(3), key3);
  EXPECT_EQ(server().control("state")[ws(3)]["keys"].size(), 1u);
  int posts = 0;
  for (const auto& r : server().log()) posts += r["method"] == "POST";
  // Workspace 3 now finds its posted key through my-key, so only workspace 6 posts again.
  EXPECT_EQ(posts, 1) << "only workspace 6's key is posted again";
  // The second pass moves nothing new, so the queue counts stay at one.
  EXPECT_EQ(pending(2), 1);
  EXPECT_EQ(pending(3), 1);
  // Only the server log was cleared, not the log file, so the four failures now appear 4 + 4 = 8
  // times.
  EXPECT_EQ(log_count("migration of workspace "), 8u) << log_text();
  EXPECT_EQ(row(var(3)), (std::pair<std::string, std::int64_t>{"secret-3", 0}));
}

TEST_F(MigrationTest, WithoutItsKeysThePassDoesNotStart) {
  add_synced(2, "secret-2");
  auto client = *korvelan::sync::new_sync_api_client(server().url());
  server().control("clear_log", Json::object());
  auto r = korvelan::auth::run_first_login_migration(client, "tok", *state_->keychain, *state_->db, *state_->doc_registry, "u");
  ASSERT_FALSE(r.has_value());
  // Without our private key in the keychain the pass stops with this error before sending any
  // request.
  EXPECT_EQ(r.error(), "no privkey in keychain");
  EXPECT_TRUE(server().log().empty());
  // The row stays empty and locked because the pass never began.
  EXPECT_EQ(row(var(2)), (std::pair<std::string, std::int64_t>{"", 1}));
}

// Through a real sign-in: the key the server holds for the user opens, the synced workspace's
// secret moves into its row and out of the stored document, the local workspace keeps its own.
TEST_F(MigrationTest, SignInMovesTheSecretsOfSyncedWorkspacesOnly) {
  // The registered account has a keypair whose public key is given in base64url.
  Account a = register_account("migrate");
  const crypto::Key sender_private = crypto::random_key(), sender_public = *crypto::x25519_public_key(sender_private);
  const crypto::Key data = crypto::random_key();
  // The data key is wrapped for the account's public key, so only the keys sign-in brings can open
  // it.
  const auto wrapped = *crypto::wrap_data_key(data, key_from_b64url(a.public_key), sender_private);
  server().control("seed", {{"workspaces", Json::array({{{"uuid", ws(2)}, {"name", "A"}, {"org_uuid", "org-m"}}})},
                            {"myKeys", {{ws(2), {{"workspace_uuid", ws(2)},
                                                 {"wrapped_data_key", b64url_bytes(wrapped)},
                                                 {"sender_pubkey", b64url_bytes(sender_public)},
                                                 {"key_version", 1}}}}}});
  add_local_secret();
  add_synced(2, "synced-secret");

  // Signing in runs the migration, using the keys this account's sign-in provides.
  login(a);
  EXPECT_EQ(data_key(2), korvelan::keychain::Key32(data));
  EXPECT_EQ(row(var(2)), (std::pair<std::string, std::int64_t>{"synced-secret", 0}));
  EXPECT_EQ(row("local-var"), (std::pair<std::string, std::int64_t>{"local-secret", 0}));
  auto docs = stored_env_vars({2});
  EXPECT_EQ(docs[2][var(2)]["key"], "token");
  EXPECT_FALSE(docs[2][var(2)].contains("value")) << docs[2];
  // No workspace failed, so neither a per-workspace line nor the partial summary is logged.
  EXPECT_EQ(log_text().find("migration of workspace"), std::string::npos) << log_text();
  EXPECT_EQ(log_text().find("first-login migration partial"), std::string::npos) << log_text();
  (void)korvelan::auth::secret_service_delete(*korvelan::auth::open_keychain_entry("korvelan", a.user_id));
}

}  // namespace
}  // namespace auth_test
