// Pushing a local workspace to an organisation: what the server receives (the workspace, a
// wrapped key per member, one first update that npm yjs decodes to the workspace's content), and
// a failure at any step leaving the workspace local.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "auth_support.hpp"
#include "platform/crypto/seal.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/ids.hpp"

namespace auth_test {
namespace {

namespace crypto = korvelan::crypto;

std::string b64url(const crypto::Key& k) { return korvelan::text::base64url_encode(std::string(k.begin(), k.end())); }

// Fixture that registers and logs in one account, then seeds the fake server with a team
// organisation, a personal organisation holding that account plus one other member, and both
// users' public keys. It also gives workspace 1 a name and an environment with one plain and one
// secret variable.
class PushTest : public AuthFixture {
 protected:
  void SetUp() override {
    AuthFixture::SetUp();
    // A fatal failure in the base fixture leaves no server or account to seed, so the rest of the
    // set-up is skipped.
    if (HasFatalFailure()) return;
    me_ = register_account("push");
    login(me_);
    // The member's key pair is made here rather than on the server, so the test can later open the
    // key that was wrapped for this member's public key.
    member_private_ = crypto::random_key();
    member_public_ = *crypto::x25519_public_key(member_private_);
    // The process id makes the member's user id differ from one test process to another; the
    // failure case for the pubkey endpoint therefore matches only on the "member-" prefix.
    const std::string member = "member-" + std::to_string(::getpid());
    // The push is expected to land in this personal organisation, not in "org-team", and later
    // checks compare org_uuid against it.
    org_ = "org-" + me_.user_id;
    server().control("seed",
                     {{"orgs", {{{"id", "org-team"}, {"name", "Team"}, {"is_personal", false}, {"is_owner", true}, {"member_count", 2}, {"created_at", "t"}},
                                {{"id", org_}, {"name", "Me"}, {"is_personal", true}, {"is_owner", true}, {"member_count", 2}, {"created_at", "t"}}}},
                      {"members", {{org_, {{{"user_id", me_.user_id}, {"email", me_.email}, {"is_owner", true}, {"joined_at", "t"}},
                                           {{"user_id", member}, {"email", "m@x"}, {"is_owner", false}, {"joined_at", "t"}}}}}},
                      {"pubkeys", {{me_.user_id, {{"public_key_x25519", me_.public_key}}},
                                   {member, {{"public_key_x25519", b64url(member_public_)}}}}}});
    member_ = member;
    // The name "Pushed" is later read back both from the server's workspace record and from the
    // decoded first update.
    ok("rename_workspace", {{"id", 1}, {"name", "Pushed"}});
    auto env = ok("create_environment", {{"name", "Dev"}, {"workspaceId", 1}});
    // The "token" value is marked secret; the decoded update must carry its key but never this
    // value.
    ok("save_env_vars", {{"envId", env["id"]},
                         {"vars", Json::array({{{"key", "host"}, {"value", "example.test"}, {"is_secret", false}},
                                               {{"key", "token"}, {"value", "s3cret-value"}, {"is_secret", true}}})}});
  }
  void TearDown() override {
    // Removes the keychain entry stored for the registered account, so a later test starts without
    // it; it is skipped when set-up never registered one.
    if (!me_.user_id.empty()) (void)korvelan::auth::secret_service_delete(*korvelan::auth::open_keychain_entry("korvelan", me_.user_id));
    AuthFixture::TearDown();
  }
  std::string uuid() { return *sql_text("SELECT uuid FROM workspaces WHERE id = 1"); }
  // Local means the query yields no value; an empty-string org_uuid still counts as a value.
  bool local() { return !sql_text("SELECT org_uuid FROM workspaces WHERE id = 1"); }

  // The one update posted for the workspace, decoded by yjs.
  Json decoded_first_update() {
    // Collects every update POST for this workspace from the server log; each must carry exactly
    // one update and no non-null metadata, and the last one is decoded.
    std::vector<std::string> posted;
    for (const auto& r : server().log())
      if (r["method"] == "POST" && r["url"] == "/workspaces/" + uuid() + "/updates") {
        auto body = Json::parse(r["body"].get<std::string>());
        EXPECT_EQ(body["updates"].size(), 1u);
        EXPECT_FALSE(body.contains("metadata") && !body["metadata"].is_null());
        posted.push_back(body["updates"][0]);
      }
    // Only the first 2000 characters of the log are printed, which keeps a failure message
    // readable.
    EXPECT_FALSE(posted.empty()) << server().log().dump().substr(0, 2000);
    if (posted.empty()) return nullptr;
    // The base64 update goes through a file to the Node decoder script, which answers with one
    // JSON line describing the decoded document.
    const fs::path file = *dir_ / "update.b64";
    std::ofstream(file) << posted.back();
    korvelan::test_support::Child node({KORVELAN_NODE, std::string(KORVELAN_SOURCE_DIR) + "/tests/peers/decode_update.mjs", file.string()});
    auto line = node.read_line();
    EXPECT_TRUE(line) << "decode_update.mjs wrote nothing for " << posted.back().substr(0, 80);
    // A null result lets callers fail with ASSERT_TRUE(doc.is_object()) instead of parsing
    // nothing.
    return line ? Json::parse(*line) : Json(nullptr);
  }

  Account me_;
  std::string org_, member_;
  crypto::Key member_private_{}, member_public_{};
};

TEST_F(PushTest, AFailureAtAnyStepLeavesTheWorkspaceLocalAndARetryRecovers) {
  struct Case {
    std::string method, path, want_prefix;
  };
  const Case cases[] = {
      {"GET", "^/orgs$", "server 500"},
      {"GET", "^/orgs/[^/]+/members$", "list_org_members: server 500"},
      {"GET", "^/users/member-[^/]+/pubkey$", "get_user_pubkey(member-"},
      {"POST", "^/workspaces$", "server 500"},
      {"POST", "^/workspaces/[^/]+/updates$", "server 500"},
  };
  // Each case makes one endpoint answer 500; the push must fail with an error starting with that
  // case's prefix and leave org_uuid unset.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    server().control("fail", {{"method", c.method}, {"path", c.path}, {"status", 500}, {"body", R"({"error":{"code":"boom"}})"}});
    auto e = err("push_workspace_to_sync", {{"workspaceId", 1}});
    // rfind with start position 0 can only match at the beginning, so this is a starts-with test.
    EXPECT_EQ(e.get<std::string>().rfind(c.want_prefix, 0), 0u) << e;
    EXPECT_TRUE(local());
  }
  // The key post failing does not fail the push (the engine supplies the keys later).
  server().control("fail", {{"method", "POST"}, {"path", "^/workspaces/[^/]+/keys$"}, {"status", 500}, {"body", "{}"}});
  EXPECT_EQ(ok("push_workspace_to_sync", {{"workspaceId", 1}}), uuid());
  EXPECT_EQ(sql_text("SELECT org_uuid FROM workspaces WHERE id = 1"), org_);
  // The retry found the workspace already created on the server by an earlier attempt and
  // recovered org_uuid from the list instead of failing.
  EXPECT_NE(log_text().find("push_workspace_to_sync: server already has uuid=" + uuid() + ", recovering org_uuid via list"),
            std::string::npos);
  EXPECT_NE(log_text().find("created server-side but post_workspace_keys failed"), std::string::npos);
  // Once org_uuid is set, a second push is refused; an unknown workspace id fails with the
  // database's own no-rows message.
  EXPECT_EQ(err("push_workspace_to_sync", {{"workspaceId", 1}}), "already_synced");
  EXPECT_EQ(err("push_workspace_to_sync", {{"workspaceId", 99}}), "Query returned no rows");
}

TEST_F(PushTest, TheServerGetsTheWorkspaceAKeyPerMemberAndOneFirstUpdate) {
  const std::string ws = uuid();
  // The push returns the workspace's existing local uuid, so the server copy keeps the same
  // identity.
  EXPECT_EQ(ok("push_workspace_to_sync", {{"workspaceId", 1}}), ws);
  EXPECT_EQ(sql_text("SELECT org_uuid FROM workspaces WHERE id = 1"), org_);
  EXPECT_GT(sql_count("SELECT last_synced_seq FROM workspaces WHERE id = 1"), 0);
  // members_wrapped=2 means one wrapped data key for our own account and one for the seeded
  // member.
  EXPECT_NE(log_text().find("workspace pushed-to-sync uuid=" + ws + " org=" + org_ + " members_wrapped=2"), std::string::npos);

  auto st = server().control("state")[ws];
  ASSERT_TRUE(st.is_object());
  EXPECT_EQ(st["name"], "Pushed");
  ASSERT_EQ(st["keys"].size(), 2u);
  // The member opens its copy with its own private key and the sender's (our) public key.
  const auto& theirs = st["keys"][1];
  EXPECT_EQ(theirs["user_id"], member_);
  EXPECT_EQ(theirs["sender_pubkey"], me_.public_key);
  auto wrapped = *korvelan::text::base64url_decode(theirs["wrapped_data_key"].get<std::string>());
  // The sender key is rebuilt from our base64url public key by copying its bytes into a fixed-size
  // Key.
  crypto::Key sender{};
  auto sender_raw = *korvelan::text::base64url_decode(me_.public_key);
  std::copy(sender_raw.begin(), sender_raw.end(), sender.begin());
  auto opened = crypto::unwrap_data_key(std::vector<std::uint8_t>(wrapped.begin(), wrapped.end()), sender, member_private_);
  ASSERT_TRUE(opened) << opened.error().debug();
  // The member's unwrapped key must equal the data key our keychain holds for this workspace uuid,
  // so both sides read the same encrypted content.
  auto kept = korvelan::keychain::keychain_data_key(*state_->keychain, *korvelan::text::parse_uuid(ws));
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, *opened);

  Json doc = decoded_first_update();
  ASSERT_TRUE(doc.is_object());
  EXPECT_FALSE(doc["pending"].get<bool>());
  EXPECT_EQ(doc["workspace_metadata"]["name"], "Pushed");
  bool dev = false;
  // Environments are keyed by an id not known here, so any entry named "Dev" counts.
  for (const auto& [k, v] : doc["environments"].items()) dev |= v["name"] == "Dev";
  EXPECT_TRUE(dev) << doc.dump();
  std::set<std::string> keys;
  for (const auto& [k, v] : doc["env_vars"].items()) keys.insert(v["key"].get<std::string>());
  EXPECT_EQ(keys, (std::set<std::string>{"host", "token"}));
  EXPECT_EQ(doc.dump().find("s3cret-value"), std::string::npos) << "a secret value went to the server";
}

// Trace of the check order: with a git path set the push says git_backed; adding org_uuid changes
// the answer to already_synced, so that check comes first; after logout it says not_logged_in, so
// login is checked before both.
TEST_F(PushTest, RefusalsComeBeforeAnyServerCall) {
  db().execute("UPDATE workspaces SET git_repo_path = '/tmp/x' WHERE id = 1");
  EXPECT_EQ(err("push_workspace_to_sync", {{"workspaceId", 1}}), "git_backed");
  db().execute("UPDATE workspaces SET org_uuid = '' WHERE id = 1");
  EXPECT_EQ(err("push_workspace_to_sync", {{"workspaceId", 1}}), "already_synced");
  ok("auth_logout");
  EXPECT_EQ(err("push_workspace_to_sync", {{"workspaceId", 1}}), "not_logged_in");
}

}  // namespace
}  // namespace auth_test
