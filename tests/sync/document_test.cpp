// The workspace document built from rows, its stored state, the registry and the entry helpers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/crypto/seal.hpp"
#include "platform/text/ids.hpp"
#include "sync/document.hpp"
#include "sync/entries.hpp"

#include "doc_fixture.hpp"

namespace crdt = korvelan::crdt;
namespace ksync = korvelan::sync;
namespace db = korvelan::db;
namespace keychain = korvelan::keychain;
using json = nlohmann::ordered_json;

namespace {

// The workspace the fixture rows belong to; the data key is stored under this uuid, and the build,
// save and load tests all address it.
constexpr const char* kWs = sync_test::kDocWs;

// Adds the workspace rows from the fixture SQL and a fresh random data key for kWs to the base
// fixture, so a build has a key to seal request auth with.
class SyncDoc : public sync_test::SchemaDb {
 protected:
  void SetUp() override {
    SchemaDb::SetUp();
    // A failed ASSERT in SchemaDb::SetUp only returns from that method, so without this check the
    // batch would run against an empty conn_.
    if (HasFatalFailure()) return;
    std::ifstream in(std::string(KORVELAN_FIXTURES) + "/sync/workspace.sql");
    std::stringstream sql;
    sql << in.rdbuf();
    auto r = conn_->execute_batch(sql.str());
    ASSERT_TRUE(r.has_value()) << r.error();
    // Kept in key_ so a test can open the sealed auth strings that the build writes.
    key_ = korvelan::crypto::random_key();
    keychain::keychain_set_data_key(*kc_, *korvelan::text::parse_uuid(kWs), key_);
  }
  korvelan::crypto::Key key_;
};

}  // namespace

// Builds the document from the fixture rows and checks its roots, the exact fields of every entry,
// and that no secret text is in the encoded state.
TEST_F(SyncDoc, BuildsTheSixMapsWithTheExactFields) {
  auto built = ksync::build_doc_from_sqlite(*conn_, kWs, kc_.get());
  ASSERT_TRUE(built.has_value()) << built.error();
  crdt::Doc& doc = (*built)->doc;
  std::vector<std::string> roots = doc.root_names();
  EXPECT_EQ(roots.size(), 6u);
  for (auto name : ksync::kRootMaps) EXPECT_TRUE(doc.root_map(name).has_value()) << name;

  // 2^53 is beyond the float range of the number rule: a big integer.
  auto pos = doc.root_map("workspace_metadata")->get("position");
  // 9007199254740992 is 2^53, so the position must come back as a big integer, not a plain number.
  ASSERT_TRUE(pos && pos->any.is_bigint());

  auto requests = *doc.root_map("requests");
  // Request ...020 has an auth in its row, so its entry holds auth_encrypted, and opening that
  // with key_ gives back the original JSON.
  auto list = requests.get("r0000000-0000-4000-8000-000000000020")->as_map().value();
  auto sealed = list.get("auth_encrypted");
  ASSERT_TRUE(sealed && sealed->as_string());
  EXPECT_EQ(korvelan::crypto::open_sealed_string(*sealed->as_string(), key_).value(),
            R"({"type":"bearer","token":"request-secret"})");

  json j = doc.to_json();
  // The sealed text was already checked above, so it is dropped before the exact comparison.
  j["requests"]["r0000000-0000-4000-8000-000000000020"].erase("auth_encrypted");
  // Fields the rows leave empty are absent here: the secret variables have no value, Prod has no
  // color, and only ...020 has timeout_ms.
  json expected = json::parse(R"({
    "workspace_metadata": {"name": "Team API", "position": 9007199254740992},
    "folders": {
      "f0000000-0000-4000-8000-000000000010": {"name": "Users", "parent_folder_uuid": "", "position": 0,
        "slug": "users", "doc": "About users", "pre_script": "pre();", "post_script": ""},
      "f0000000-0000-4000-8000-000000000011": {"name": "Admin",
        "parent_folder_uuid": "f0000000-0000-4000-8000-000000000010", "position": 1, "slug": "", "doc": "",
        "pre_script": "", "post_script": "post();"}},
    "requests": {
      "r0000000-0000-4000-8000-000000000020": {"name": "List", "method": "GET", "url": "{{base}}/users", "body": "",
        "body_type": "json", "folder_uuid": "f0000000-0000-4000-8000-000000000010", "position": 0,
        "pre_script": "", "post_script": "", "ssl_verify": 0, "timeout_ms": 2500, "slug": "list",
        "protocol": "http", "subprotocols": "[]",
        "headers": {
          "h0000000-0000-4000-8000-000000000001": {"key": "Accept", "value": "application/json", "position": 0, "enabled": 1},
          "h0000000-0000-4000-8000-000000000002": {"key": "X-Off", "value": "v", "position": 1, "enabled": 0}},
        "params": {"p0000000-0000-4000-8000-000000000001": {"key": "page", "value": "1", "position": 0, "enabled": 1}}},
      "r0000000-0000-4000-8000-000000000021": {"name": "Socket", "method": "GET", "url": "wss://ws.test", "body": "hi",
        "body_type": "text", "folder_uuid": "", "position": 1, "pre_script": "", "post_script": "", "auth": "",
        "ssl_verify": 1, "slug": "", "protocol": "ws", "subprotocols": "[\"chat\"]", "headers": {}, "params": {}}},
    "environments": {
      "e0000000-0000-4000-8000-000000000030": {"name": "Dev", "position": 0, "color": "#ff0000"},
      "e0000000-0000-4000-8000-000000000031": {"name": "Prod", "position": 1}},
    "env_vars": {
      "ev000000-0000-4000-8000-000000000001": {"env_uuid": "e0000000-0000-4000-8000-000000000030", "key": "host",
        "value": "dev.test", "is_secret": 0, "position": 0},
      "ev000000-0000-4000-8000-000000000002": {"env_uuid": "e0000000-0000-4000-8000-000000000031", "key": "password",
        "is_secret": 1, "position": 0}},
    "folder_vars": {
      "fv000000-0000-4000-8000-000000000001": {"folder_uuid": "f0000000-0000-4000-8000-000000000010", "key": "base",
        "value": "https://api.test", "position": 0, "is_secret": 0},
      "fv000000-0000-4000-8000-000000000002": {"folder_uuid": "f0000000-0000-4000-8000-000000000010", "key": "token",
        "position": 1, "is_secret": 1}}
  })");
  // Compare as unordered objects: entries are keyed, not ordered.
  EXPECT_EQ(nlohmann::json::parse(j.dump()), nlohmann::json::parse(expected.dump()));
  // No secret value anywhere in the stored bytes.
  auto state = doc.encode_state_as_update().value();
  std::string raw(state.begin(), state.end());
  // Each secret plaintext must be missing from the raw update bytes: secret variables carry no
  // value, and request auth is sealed.
  for (const char* secret : {"request-secret", "folder-secret", "env-secret"}) EXPECT_EQ(raw.find(secret), std::string::npos);
}

// Each failure yields an error rather than a partial document.
TEST_F(SyncDoc, BuildFailures) {
  // No data key: the build fails rather than writing the auth in clear.
  auto empty = keychain::make_keychain();
  // A keychain with no data key for kWs makes the build fail with this exact message.
  auto r = ksync::build_doc_from_sqlite(*conn_, kWs, empty.get());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::string("no data_key for ws ") + kWs);

  r = ksync::build_doc_from_sqlite(*conn_, "00000000-0000-4000-8000-000000000000", kc_.get());
  EXPECT_EQ(r.error(), "Query returned no rows");

  // A parent id that matches no folder makes the parent lookup fail, and that failure ends the
  // build.
  ASSERT_TRUE(conn_->execute("UPDATE folders SET parent_folder_id = 77 WHERE id = 11").has_value());
  r = ksync::build_doc_from_sqlite(*conn_, kWs, kc_.get());
  EXPECT_EQ(r.error(), "Query returned no rows");

  // The name column is set to a BLOB, so reading it as text fails, and the database's type error
  // is passed through.
  ASSERT_TRUE(conn_->execute("UPDATE folders SET parent_folder_id = NULL, name = x'41' WHERE id = 11").has_value());
  r = ksync::build_doc_from_sqlite(*conn_, kWs, kc_.get());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("Invalid column type Blob"), std::string::npos) << r.error();
}

TEST_F(SyncDoc, SaveThenLoadRoundTrips) {
  auto built = ksync::build_doc_from_sqlite(*conn_, kWs, kc_.get()).value();
  // Before anything is stored there is no document; an empty BLOB counts the same.
  EXPECT_FALSE(ksync::load_doc_state(*conn_, kWs).value().has_value());
  ASSERT_TRUE(conn_->execute("UPDATE workspaces SET ydoc_state = x'' WHERE uuid = ?1", {kWs}).has_value());
  EXPECT_FALSE(ksync::load_doc_state(*conn_, kWs).value().has_value());

  // save_doc_state returns the number of updated rows: 1 for kWs, and 0 with no error for an
  // unknown uuid.
  EXPECT_EQ(ksync::save_doc_state(*conn_, kWs, *built).value(), 1u);
  EXPECT_EQ(ksync::save_doc_state(*conn_, "no-such-ws", *built).value(), 0u);
  // Loading twice gives two documents with the same content but different client ids.
  auto a = ksync::load_doc_state(*conn_, kWs).value().value();
  auto b = ksync::load_doc_state(*conn_, kWs).value().value();
  EXPECT_EQ(a->doc.to_json(), built->doc.to_json());
  EXPECT_EQ(b->doc.to_json(), built->doc.to_json());
  EXPECT_NE(a->doc.client_id(), b->doc.client_id());

  // An unknown workspace is an error, not an empty optional.
  EXPECT_EQ(ksync::load_doc_state(*conn_, "no-such-ws").error(), "Query returned no rows");
  // Bytes that are not a valid update fail with a message that starts with "decode: ".
  ASSERT_TRUE(conn_->execute("UPDATE workspaces SET ydoc_state = x'0102ff' WHERE uuid = ?1", {kWs}).has_value());
  auto bad = ksync::load_doc_state(*conn_, kWs);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().rfind("decode: ", 0), 0u) << bad.error();

  // A state with only one root map opens with all six.
  crdt::Doc partial(5);
  {
    // The transaction is scoped to this block, so it has ended before the state is encoded.
    auto tx = partial.transact();
    partial.get_or_insert_map("folders").set_string(*tx, "k", "v");
  }
  ASSERT_TRUE(conn_->execute("UPDATE workspaces SET ydoc_state = ?1 WHERE uuid = ?2",
                             {db::Blob(partial.encode_state_as_update().value()), kWs})
                  .has_value());
  // The loaded document gains the five root maps the stored state lacked; requests is present but
  // empty.
  auto opened = ksync::load_doc_state(*conn_, kWs).value().value();
  for (auto name : ksync::kRootMaps) EXPECT_TRUE(opened->doc.root_map(name).has_value()) << name;
  EXPECT_EQ(opened->doc.root_map("requests")->size(), 0u);
}

// The registry maps a workspace uuid to a shared OpenDoc.
TEST(SyncRegistry, InsertReplaceRemoveAndPoison) {
  ksync::DocRegistry reg;
  auto first = std::make_shared<ksync::OpenDoc>();
  auto second = std::make_shared<ksync::OpenDoc>();
  EXPECT_FALSE(ksync::doc_registry_get(reg, "w").has_value());
  ksync::doc_registry_insert(reg, "w", first);
  EXPECT_EQ(ksync::doc_registry_get(reg, "w").value(), first);
  ksync::doc_registry_insert(reg, "w", second);
  EXPECT_EQ(ksync::doc_registry_get(reg, "w").value(), second);
  // After the replace, the registry holds no reference to first, so only the local pointer
  // remains.
  EXPECT_EQ(first.use_count(), 1);  // the replaced handle stays usable by its holder
  // Removing a key that is not present is a no-op.
  ksync::doc_registry_remove(reg, "absent");
  ksync::doc_registry_remove(reg, "w");
  EXPECT_FALSE(ksync::doc_registry_get(reg, "w").has_value());
  // Once poisoned, the registry ignores inserts and get finds nothing.
  reg.poison();
  ksync::doc_registry_insert(reg, "w", first);
  EXPECT_FALSE(ksync::doc_registry_get(reg, "w").has_value());
}

// doc_field_text renders every value kind as text.
TEST(SyncEntries, DocValueToString) {
  crdt::Doc doc(1);
  auto m = doc.get_or_insert_map("m");
  {
    auto tx = doc.transact();
    m.set_string(*tx, "s", "abc");
    m.set_number(*tx, "n", 2);
    m.set_number(*tx, "f", 0.1);
    m.set_number(*tx, "e", 1e21);
    m.set_bigint(*tx, "b", -9007199254740993);
    m.set(*tx, "t", crdt::Any::boolean(true));
    m.set(*tx, "z", crdt::Any::null());
    m.set(*tx, "a", crdt::Any::array({crdt::Any::string("x"), crdt::Any::number(1)}));
    auto nested = m.insert_map(*tx, "map");
    nested.set_string(*tx, "k", "v");
  }
  struct Case {
    const char* key;
    const char* text;
  } cases[] = {{"s", "abc"}, {"n", "2"}, {"f", "0.1"}, {"e", "1000000000000000000000"}, {"b", "-9007199254740993"},
               {"t", "true"}, {"z", "null"}, {"a", "[x, 1]"}, {"map", "{k: v}"}, {"absent", ""}};
  for (const auto& c : cases) EXPECT_EQ(ksync::doc_field_text(m, c.key), c.text) << c.key;
}

TEST(SyncEntries, VarEntryAndAuthProtection) {
  crdt::Doc doc(1);
  auto m = doc.get_or_insert_map("env_vars");
  auto ws = *korvelan::text::parse_uuid(kWs);
  auto kc = keychain::make_keychain();
  // One transaction spans every write in this test.
  auto tx = doc.transact();
  auto e = m.insert_map(*tx, "v1");
  e.set_string(*tx, "encrypted_value", "old");
  // A non-secret value is written to "value", the old encrypted_value is removed, and is_secret is
  // stored as a number.
  ksync::put_var_entry_in_doc(e, *tx, "plain", false);
  EXPECT_EQ(ksync::doc_field_text(e, "value"), "plain");
  EXPECT_FALSE(e.contains("encrypted_value"));
  EXPECT_TRUE(e.get("is_secret")->any.is_number());
  // A secret drops "value" and sets is_secret to 1; its text is not written to the entry.
  ksync::put_var_entry_in_doc(e, *tx, "hidden", true);
  EXPECT_FALSE(e.contains("value"));
  EXPECT_EQ(ksync::doc_field_text(e, "is_secret"), "1");

  auto r = m.insert_map(*tx, "req");
  r.set_string(*tx, "auth_encrypted", "stale");
  // An empty auth needs no key: it is stored as "" and the stale auth_encrypted is removed.
  ASSERT_TRUE(ksync::protect_request_auth(r, *tx, ws, kc.get(), "").has_value());
  EXPECT_EQ(ksync::doc_field_text(r, "auth"), "");
  EXPECT_FALSE(r.contains("auth_encrypted"));
  // A non-empty auth with no data key fails before anything in the entry changes.
  auto no_key = ksync::protect_request_auth(r, *tx, ws, kc.get(), R"({"type":"basic"})");
  EXPECT_EQ(no_key.error(), std::string("no data_key for ws ") + kWs);
  EXPECT_EQ(ksync::doc_field_text(r, "auth"), "");  // unchanged
  auto key = korvelan::crypto::random_key();
  keychain::keychain_set_data_key(*kc, ws, key);
  // With the key present, the plain auth field is removed, and auth_encrypted opens to the given
  // JSON.
  ASSERT_TRUE(ksync::protect_request_auth(r, *tx, ws, kc.get(), R"({"type":"basic"})").has_value());
  EXPECT_FALSE(r.contains("auth"));
  EXPECT_EQ(korvelan::crypto::open_sealed_string(ksync::doc_field_text(r, "auth_encrypted"), key).value(),
            R"({"type":"basic"})");
}
