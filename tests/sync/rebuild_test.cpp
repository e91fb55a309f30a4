// The rebuild of rows from a document: ids by uuid, secrets, defaults, slugs, parent cycles, and
// the incremental rebuild giving exactly the rows of a full rewrite on random edit sequences.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>

#include "platform/crypto/seal.hpp"
#include "platform/text/ids.hpp"
#include "doc_fixture.hpp"
#include "sync/document.hpp"
#include "sync/rebuild.hpp"

namespace crdt = korvelan::crdt;
namespace ksync = korvelan::sync;
namespace db = korvelan::db;
namespace keychain = korvelan::keychain;

namespace {

// The same uuid text is parsed at the point where the data key is stored, so the rebuild finds
// that key for this workspace.
constexpr const char* kRebuildWs = sync_test::kDocWs;

// SchemaDb provides conn_ and kc_; SetUp adds workspace row 2 for the document's uuid and creates
// every root map before any test edits.
class Rebuild : public sync_test::SchemaDb {
 protected:
  void SetUp() override {
    SchemaDb::SetUp();
    // Returning here keeps the insert from running when the base setup already failed fatally.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(conn_->execute("INSERT INTO workspaces (id, name, position, uuid, org_uuid) VALUES (2, 'W', 0, ?1, 'o')", {kRebuildWs}));
    for (auto n : ksync::kRootMaps) doc_.get_or_insert_map(n);
  }
  template <class F>
  void edit(F&& f) {
    auto tx = doc_.transact();
    ASSERT_TRUE(tx.has_value());
    f(*tx);
  }
  // Runs against the fixture's connection, document and keychain; incremental unless a mode is
  // given.
  korvelan::Result<void> rebuild(ksync::RebuildMode mode = ksync::RebuildMode::Incremental) {
    return ksync::rebuild_rows_from_doc(*conn_, doc_, kRebuildWs, mode, kc_.get());
  }
  // Renders a query as text, one line per row with comma-separated values: NULL literally,
  // integers as digits, anything else quoted after reading it as a string ('?' if that read
  // fails). For example an environment row comes out as 7,'Dev',NULL.
  std::string rows(const std::string& sql) {
    std::string out;
    auto st = conn_->prepare(sql);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error());
    EXPECT_TRUE(st->bind({}));
    while (*st->step()) {
      auto r = st->row();
      for (int i = 0; i < r.column_count(); ++i) {
        auto t = r.column_type(i);
        if (t == SQLITE_NULL) {
          out += "NULL";
        } else if (t == SQLITE_INTEGER) {
          out += std::to_string(*r.get<std::int64_t>(i));
        } else {
          out += "'" + r.get<std::string>(i).value_or("?") + "'";
        }
        out += i + 1 < r.column_count() ? "," : "";
      }
      out += "\n";
    }
    return out;
  }
  // Every row the rebuild writes (creation times aside) and the id counters.
  std::string snapshot() {
    // The sqlite_sequence rows are included so that two rebuild modes which produce equal rows but
    // advance the id counters differently still compare unequal.
    return rows("SELECT id, name, position FROM workspaces ORDER BY id") +
           rows("SELECT id, uuid, workspace_id, name, parent_folder_id, position, slug, doc, pre_script, post_script FROM folders ORDER BY id") +
           rows("SELECT id, uuid, name, method, url, body, body_type, folder_id, position, pre_script, post_script, auth, "
                "ssl_verify, timeout_ms, slug, workspace_id, auth_locked, protocol, subprotocols, headers FROM requests ORDER BY id") +
           rows("SELECT id, uuid, request_id, key, value, position, enabled FROM request_headers ORDER BY id") +
           rows("SELECT id, uuid, request_id, key, value, position, enabled FROM request_params ORDER BY id") +
           rows("SELECT id, uuid, name, position, workspace_id, color FROM environments ORDER BY id") +
           rows("SELECT id, uuid, env_id, key, value, is_secret, position, is_locked FROM env_vars ORDER BY id") +
           rows("SELECT id, uuid, folder_id, key, value, position, is_secret, is_locked FROM folder_vars ORDER BY id") +
           rows("SELECT name, seq FROM sqlite_sequence ORDER BY name");
  }
  crdt::Doc doc_;
};

TEST_F(Rebuild, KeepsIdsSecretsAndFillsDefaults) {
  // env-gone has no entry in the document, and var-s holds a secret value known only to this
  // database.
  ASSERT_TRUE(conn_->execute_batch(
      "INSERT INTO environments (id, name, workspace_id, uuid) VALUES (7, 'Old', 2, 'env-a'), (8, 'Gone', 2, 'env-gone');"
      "INSERT INTO env_vars (id, env_id, key, value, is_secret, uuid) VALUES (70, 7, 's', 'local-secret', 1, 'var-s');"
      "INSERT INTO requests (id, name, method, url, workspace_id, uuid) VALUES (5, 'r', 'GET', 'u', 2, 'req-a');"));
  edit([&](crdt::Transaction& tx) {
    auto env = doc_.get_or_insert_map("environments").insert_map(tx, "env-a");
    env.set_string(tx, "name", "Dev");
    // The new environment has no name and an empty color.
    auto fresh = doc_.get_or_insert_map("environments").insert_map(tx, "env-new");
    fresh.set_string(tx, "color", "");
    auto vars = doc_.get_or_insert_map("env_vars");
    // var-s matches a local row, var-unknown is a secret with no local row, and var-orphan belongs
    // to an environment that does not exist.
    for (auto [uuid, owner, secret] : {std::tuple{"var-s", "env-a", 1}, {"var-unknown", "env-a", 1}, {"var-orphan", "env-x", 0}}) {
      auto v = vars.insert_map(tx, uuid);
      v.set_string(tx, "env_uuid", owner);
      v.set_number(tx, "is_secret", secret);
    }
    auto req = doc_.get_or_insert_map("requests").insert_map(tx, "req-a");
    req.set_string(tx, "folder_uuid", "no-such-folder");
    req.set_string(tx, "subprotocols", "not json");
    req.set_string(tx, "auth_encrypted", "sealed-but-no-key");
    for (const char* slug : {"req-b", "req-c", "req-d"}) {
      auto r = doc_.get_or_insert_map("requests").insert_map(tx, slug);
      r.set_string(tx, "slug", "same");
    }
  });
  ASSERT_TRUE(rebuild());
  // env-a keeps id 7, env-gone's row is removed, and env-new gets id 9 rather than the freed 8;
  // the missing name becomes '' and the empty color becomes NULL.
  EXPECT_EQ(rows("SELECT id, name, color FROM environments ORDER BY id"), "7,'Dev',NULL\n9,'',NULL\n");
  // var-s keeps id 70 and its local value; var-unknown gets 71, an empty value and is_locked 1;
  // var-orphan gets no row at all.
  EXPECT_EQ(rows("SELECT id, key, value, is_secret, is_locked FROM env_vars ORDER BY uuid"),
            "70,'','local-secret',1,0\n71,'','',1,1\n");
  // The unknown folder becomes NULL, the unparsable subprotocols become '[]', and sealed
  // authentication without a key gives auth '' with auth_locked 1; the other columns take their
  // defaults.
  EXPECT_EQ(rows("SELECT id, method, body_type, protocol, ssl_verify, timeout_ms, folder_id, subprotocols, auth, auth_locked "
                 "FROM requests WHERE uuid = 'req-a'"),
            "5,'GET','json','http',1,NULL,NULL,'[]','',1\n");
  // Equal slugs are made distinct with -2 and -3 suffixes, given here in uuid order.
  EXPECT_EQ(rows("SELECT uuid, slug FROM requests WHERE slug IS NOT NULL ORDER BY uuid"),
            "'req-b','same'\n'req-c','same-2'\n'req-d','same-3'\n");
  // Once the data key is known the sealed authentication opens and the flag clears.
  const auto key = korvelan::crypto::random_key();
  keychain::keychain_set_data_key(*kc_, *korvelan::text::parse_uuid(kRebuildWs), key);
  edit([&](crdt::Transaction& tx) {
    // The existing request map is fetched rather than inserted again, so its other fields stay as
    // they were.
    auto req = doc_.root_map("requests")->get("req-a")->as_map().value();
    req.set_string(tx, "auth_encrypted", korvelan::crypto::seal_string(key, R"({"type":"bearer","token":"t"})").value());
  });
  ASSERT_TRUE(rebuild());
  EXPECT_EQ(rows("SELECT auth, auth_locked FROM requests WHERE id = 5"), "'{\"type\":\"bearer\",\"token\":\"t\"}',0\n");
}

TEST_F(Rebuild, FolderParentCyclesAreBroken) {
  edit([&](crdt::Transaction& tx) {
    auto folders = doc_.get_or_insert_map("folders");
    // b -> c -> d -> b is a cycle; a hangs below it; e is its own parent.
    for (auto [uuid, parent] : {std::pair{"a", "b"}, {"b", "c"}, {"c", "d"}, {"d", "b"}, {"e", "e"}}) {
      auto f = folders.insert_map(tx, uuid);
      f.set_string(tx, "name", uuid);
      f.set_string(tx, "parent_folder_uuid", parent);
    }
  });
  ASSERT_TRUE(rebuild());
  // The smallest uuid of each cycle becomes top-level; the rest of the links stay.
  EXPECT_EQ(rows("SELECT f.uuid, p.uuid FROM folders f LEFT JOIN folders p ON p.id = f.parent_folder_id ORDER BY f.uuid"),
            "'a','b'\n'b',NULL\n'c','d'\n'd','b'\n'e',NULL\n");
  // A tree walk over the rows ends.
  EXPECT_EQ(rows("WITH RECURSIVE t(id) AS (SELECT id FROM folders WHERE parent_folder_id IS NULL UNION ALL "
                 "SELECT f.id FROM folders f JOIN t ON f.parent_folder_id = t.id) SELECT COUNT(*) FROM t"),
            "5\n");
}

// Each step's update goes to the rebuild of the tables it touched too (the changes of failed
// steps carried on, as an edit that fails leaves the rows as they were).
TEST_F(Rebuild, IncrementalAndTouchedRebuildsGiveTheRowsOfAFullRewrite) {
  // Holds the last update the observer delivered; it is cleared at each step, so an empty buffer
  // afterwards means the step changed nothing.
  std::vector<std::uint8_t> update;
  auto sub = doc_.observe_update_v1([&](std::span<const std::uint8_t> u) { update.assign(u.begin(), u.end()); });
  ASSERT_TRUE(sub.has_value());
  // Collects the touched keys of every step since the last successful rebuild; it is reset only on
  // success, so keys from failed steps carry forward.
  crdt::Doc::TouchedEntries since_rows;
  // The fixed seed makes every run take the same steps, so a step number in a failure message
  // points to the same edits each time.
  std::mt19937 rng(20261215);
  // Returns a value in [0, n), for example pick(4) gives 0 to 3.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // id("f", 8) gives f-0 to f-7, while parents and owners draw from 9, so f-8 is a reference to a
  // folder that never exists.
  auto id = [&](const char* kind, int n) { return std::string(kind) + "-" + std::to_string(pick(n)); };
  // The empty text exercises default filling, and "same" together with the other short values
  // makes slug collisions frequent.
  const char* texts[] = {"", "a", "b", "same"};
  int failures = 0;
  for (int step = 0; step < 150; ++step) {
    update.clear();
    edit([&](crdt::Transaction& tx) {
      // Between 1 and 6 edits go into each step's single transaction.
      for (int k = 0; k < 1 + pick(6); ++k) {
        switch (pick(9)) {
          case 0: {
            auto f = doc_.get_or_insert_map("folders").insert_map(tx, id("f", 8));
            f.set_string(tx, "name", texts[pick(4)]);
            f.set_string(tx, "slug", texts[pick(4)]);
            f.set_string(tx, "parent_folder_uuid", id("f", 9));
            f.set_number(tx, "position", pick(3));
            break;
          }
          // The map and the id prefix are drawn separately, so a folder id can be removed from
          // requests (or the reverse), which leaves the document unchanged.
          case 1: doc_.get_or_insert_map(pick(2) ? "folders" : "requests").remove(tx, id(pick(2) ? "f" : "r", 8)); break;
          case 2:
          case 3: {
            auto key = id("r", 8);
            auto existing = doc_.get_or_insert_map("requests").get(key);
            // An existing request map is reused so its earlier fields stay; otherwise a new entry
            // is inserted.
            auto r = existing && existing->as_map() ? *existing->as_map() : doc_.get_or_insert_map("requests").insert_map(tx, key);
            r.set_string(tx, pick(2) ? "name" : "slug", texts[pick(4)]);
            r.set_string(tx, "folder_uuid", id("f", 9));
            // Removing the field as well as setting it checks that a dropped value reaches the
            // rows.
            if (pick(2)) r.set_number(tx, "timeout_ms", pick(5));
            else r.remove(tx, "timeout_ms");
            // About one time in three the request gets no header edits.
            if (!pick(3)) break;
            auto h = r.insert_map(tx, "headers");
            for (int i = 0; i < pick(4); ++i) {
              // Mostly the request's own header uuids; now and then one another request uses too.
              auto e = h.insert_map(tx, pick(10) ? key + id("-h", 4) : id("h", 2));
              e.set_string(tx, "key", texts[pick(4)]);
              e.set_number(tx, "position", i);
            }
            break;
          }
          case 4: {
            auto e = doc_.get_or_insert_map("environments").insert_map(tx, id("e", 4));
            e.set_string(tx, "name", texts[pick(4)]);
            if (pick(2)) e.set_string(tx, "color", texts[pick(4)]);
            break;
          }
          case 5:
          case 6: {
            // Each variable gets both an environment owner and a folder owner, whichever map it
            // lands in; owners are drawn from e-0 to e-4, although environments only use e-0 to
            // e-3.
            auto v = doc_.get_or_insert_map(pick(2) ? "env_vars" : "folder_vars").insert_map(tx, id("v", 10));
            v.set_string(tx, "env_uuid", id("e", 5));
            v.set_string(tx, "folder_uuid", id("f", 9));
            v.set_number(tx, "is_secret", pick(2));
            v.set_string(tx, "value", texts[pick(4)]);
            break;
          }
          case 7: doc_.get_or_insert_map("environments").remove(tx, id("e", 4)); break;
          default: doc_.get_or_insert_map("workspace_metadata").set_string(tx, "name", texts[pick(4)]); break;
        }
      }
    });
    // Local-only values the rebuild must keep: a secret value known on this machine.
    if (pick(4) == 0) {
      // Changes secret values in the rows only, so every rebuild mode has to keep the local value
      // instead of taking it from the document.
      ASSERT_TRUE(conn_->execute("UPDATE env_vars SET value = 'local' WHERE is_secret = 1"));
    }
    if (!update.empty()) {
      auto t = doc_.touched_entries(update);
      ASSERT_TRUE(t.has_value()) << t.error();
      // Every update here must decode into a complete set of touched keys, otherwise the touched
      // rebuild could miss rows.
      ASSERT_TRUE(t->complete) << "step " << step;
      for (const auto& [root, keys] : t->roots) since_rows.roots[root].insert(keys.begin(), keys.end());
    }
    // The savepoint lets all three rebuilds start from the same rows; ROLLBACK TO undoes a run's
    // writes but leaves the savepoint open.
    ASSERT_TRUE(conn_->execute("SAVEPOINT cmp"));
    auto inc = rebuild(ksync::RebuildMode::Incremental);
    const std::string a = snapshot();
    ASSERT_TRUE(conn_->execute("ROLLBACK TO cmp"));
    auto touched = ksync::rebuild_touched_rows(*conn_, doc_, kRebuildWs, since_rows, kc_.get());
    const std::string c = snapshot();
    ASSERT_TRUE(conn_->execute("ROLLBACK TO cmp"));
    // The full rewrite runs last and is kept on success, so its rows become the starting point for
    // the next step.
    auto full = rebuild(ksync::RebuildMode::Full);
    const std::string b = snapshot();
    // All succeed with the same rows, or all fail alike (the caller then rolls back).
    ASSERT_EQ(inc.has_value(), full.has_value()) << "step " << step << " " << (inc ? full.error() : inc.error());
    ASSERT_EQ(touched.has_value(), full.has_value()) << "step " << step;
    // On failure, the three error texts must match, and the rollback removes whatever the full run
    // wrote before it failed.
    if (!inc) {
      EXPECT_EQ(inc.error(), full.error());
      EXPECT_EQ(touched.error(), full.error());
      ++failures;
      ASSERT_TRUE(conn_->execute("ROLLBACK TO cmp"));
    } else {
      ASSERT_EQ(a, b) << "step " << step;
      ASSERT_EQ(c, b) << "step " << step;
      since_rows = {};
    }
    ASSERT_TRUE(conn_->execute("RELEASE cmp"));
  }
  // At least one step has to succeed, so the row comparison really takes place.
  EXPECT_LT(failures, 150);
}

}  // namespace
