// The secrets pass of one synced workspace on a real database file: which document entries give
// their value to the local row, which stay for a later pass, and that a failure keeps nothing.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/migration.hpp"
#include "db/connection.hpp"
#include "db/schema.hpp"
#include "platform/crypto/seal.hpp"
#include "platform/log/log.hpp"
#include "support/files.hpp"
#include "sync/document.hpp"
#include "sync/with_synced_doc.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace crdt = korvelan::crdt;
namespace crypto = korvelan::crypto;

// The events the sync code broadcasts, by name and workspace.
class PurgeEvents : public korvelan::dispatch::AppHandle {
 public:
  // Records each event with its payload as plain text when the payload is a JSON string, and as
  // its dump otherwise, so count can compare it with a workspace uuid.
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lk(m_);
    seen_.emplace_back(std::string(event), payload.is_string() ? payload.get<std::string>() : payload.dump());
  }
  // Counts recorded events whose name is event and whose payload equals ws.
  int count(const std::string& event, const std::string& ws) {
    std::lock_guard lk(m_);
    int n = 0;
    for (const auto& [e, w] : seen_) n += e == event && w == ws;
    return n;
  }

 private:
  // Both emit and count take this lock before touching seen_.
  std::mutex m_;
  std::vector<std::pair<std::string, std::string>> seen_;
};

// Created and installed as the sync app handle on the first call only. Later calls and later tests
// share it, so counts accumulate and each case must use its own workspace uuid.
PurgeEvents& purge_events() {
  static std::shared_ptr<PurgeEvents> e = [] {
    auto x = std::make_shared<PurgeEvents>();
    korvelan::sync::set_sync_app_handle(x);
    return x;
  }();
  return *e;
}

std::string ws_uuid(int n) { return fmt::format("5a000000-0000-4000-8000-{:012d}", n); }
// var_uuid(3, 2) gives 5b000000-0000-4000-8000-000000030002: the workspace number in eight digits,
// then the index in four.
std::string var_uuid(int n, int i = 0) { return fmt::format("5b000000-0000-4000-8000-{:08d}{:04d}", n, i); }

class PurgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)purge_events();
    // Logging goes to a file in the temp directory so tests can search it for the pass's warnings.
    log_file_ = dir_ / "korvelan.log";
    ASSERT_TRUE(korvelan::log::install({log_file_, korvelan::log::Console::None}));
    auto c = korvelan::db::open_database(dir_ / "korvelan.db");
    ASSERT_TRUE(c.has_value()) << c.error();
    ASSERT_TRUE(korvelan::db::init_schema(*c).has_value());
    // The connection is placed behind DbMutex, the lock the pass takes itself.
    db_ = std::make_shared<korvelan::db::DbMutex>(std::move(*c));
    // Each test gets a fresh workspace key, used both for sealing values and for the pass.
    key_ = crypto::random_key();
  }
  void TearDown() override {
    // The database is released first and logging removed after it.
    db_.reset();
    korvelan::log::uninstall();
  }

  // lock_ignoring_poison lets helpers keep reading the database after a test poisons the mutex.
  korvelan::db::Connection& conn() { return *db_->lock_ignoring_poison(); }
  void exec(const std::string& sql) {
    auto r = conn().execute_batch(sql);
    ASSERT_TRUE(r.has_value()) << r.error() << "\n" << sql;
  }
  template <class T>
  T one(const std::string& sql) {
    // On failure one records a failed expectation and returns T{}, so a missing row reads as empty
    // text or zero.
    auto r = conn().query_row<T>(sql, {}, [](const korvelan::db::Row& row) { return row.get<T>(0); });
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error()) << " " << sql;
    return r ? *r : T{};
  }

  // Synced workspace n (id 1000 + n) with one environment and one folder (ids 100n and 100n+1).
  void add_workspace(int n) {
    // Workspace 3 gets id 1003, environment 300 and folder 301.
    exec(fmt::format(
        "INSERT INTO workspaces (id, name, uuid, org_uuid) VALUES ({0}, 'W{4}', '{1}', 'org-1');"
        "INSERT INTO environments (id, name, workspace_id, uuid) VALUES ({2}, 'Dev', {0}, '{1}-env');"
        "INSERT INTO folders (id, name, workspace_id, uuid) VALUES ({3}, 'F', {0}, '{1}-folder');",
        1000 + n, ws_uuid(n), 100 * n, 100 * n + 1, n));
  }
  // A variable row of workspace n: its value empty and locked when secret, as a machine that has
  // not learnt the value holds it.
  void add_var(int n, const std::string& table, const std::string& uuid, bool secret = true) {
    // env_vars rows hang on the environment and folder_vars rows on the folder. A non-secret row
    // holds the visible value shown and is unlocked.
    const bool env = table == "env_vars";
    exec(fmt::format("INSERT INTO {} ({}, key, value, is_secret, is_locked, uuid) VALUES ({}, 'k-{}', '{}', {}, {}, '{}')", table,
                     env ? "env_id" : "folder_id", env ? 100 * n : 100 * n + 1, uuid, secret ? "" : "shown", secret ? 1 : 0,
                     secret ? 1 : 0, uuid));
  }
  // One change of a variable's document entry.
  struct EntryEdit {
    std::string table, var;
    std::function<void(crdt::Transaction&, crdt::MapRef&)> edit;
  };
  // Builds workspace n's document from its rows, applies `edits` and stores the state (the
  // registry stays empty: the pass reads the stored state).
  void store_doc(int n, const std::vector<EntryEdit>& edits) {
    auto built = korvelan::sync::build_doc_from_sqlite(conn(), ws_uuid(n));
    ASSERT_TRUE(built.has_value()) << built.error();
    {
      auto tx = (*built)->doc.transact();
      ASSERT_TRUE(tx.has_value());
      for (const auto& e : edits) {
        // The entry must already be in the built document, because add_var wrote its row before
        // the build.
        auto entry = (*built)->doc.root_map(e.table)->get(e.var);
        ASSERT_TRUE(entry && entry->as_map()) << e.var;
        auto m = *entry->as_map();
        e.edit(*tx, m);
      }
      tx->commit();
    }
    // Only the saved state is written, and the registry is left alone.
    ASSERT_TRUE(korvelan::sync::save_doc_state(conn(), ws_uuid(n), **built).has_value());
  }
  // The raw stored state, or an empty blob when there is no row. It is compared byte for byte to
  // prove a pass left the document alone.
  korvelan::db::Blob stored_state(int n) {
    auto b = conn().query_row<korvelan::db::Blob>("SELECT ydoc_state FROM workspaces WHERE uuid = ?1", {ws_uuid(n)},
                                                  [](const korvelan::db::Row& r) { return r.get<korvelan::db::Blob>(0); });
    return b ? *b : korvelan::db::Blob{};
  }
  // The stored document's entry, as JSON (null when absent).
  Json stored_entry(int n, const std::string& table, const std::string& var) {
    auto loaded = korvelan::sync::load_doc_state(conn(), ws_uuid(n));
    // A missing document returns a text marker instead of null, so it compares unequal to a
    // document that lacks only the entry.
    if (!loaded || !*loaded) return "no stored document";
    auto e = (**loaded)->doc.root_map(table)->get(var);
    if (!e || !e->as_map()) return nullptr;
    return e->as_map()->to_json();
  }
  std::pair<std::string, std::int64_t> row(const std::string& table, const std::string& var) {
    return {one<std::string>(fmt::format("SELECT value FROM {} WHERE uuid = '{}'", table, var)),
            one<std::int64_t>(fmt::format("SELECT is_locked FROM {} WHERE uuid = '{}'", table, var))};
  }
  std::int64_t pending(int n) {
    return one<std::int64_t>(fmt::format("SELECT COUNT(*) FROM pending_updates WHERE workspace_uuid = '{}'", ws_uuid(n)));
  }
  std::string log_text() { return korvelan::test_support::read_file(log_file_); }

  korvelan::test_support::TempDir dir_{"korvelan-purge-"};
  std::filesystem::path log_file_;
  std::shared_ptr<korvelan::db::DbMutex> db_;
  korvelan::sync::DocRegistry registry_;
  crypto::Key key_{};
};

TEST_F(PurgeTest, MovesReadableValuesOfSecretEntriesThatHaveALocalRow) {
  const crypto::Key other = crypto::random_key();
  auto sealed = [](const crypto::Key& k, const std::string& text) { return *crypto::seal_string(k, text); };
  // Says what happens to the row after the document is stored: it is kept, deleted, or moved into
  // workspace 99's environment.
  enum class After { Keep, Remove, MoveToOther };
  struct Case {
    std::string name;
    std::string table;
    std::function<void(crdt::Transaction&, crdt::MapRef&)> edit;
    std::optional<std::string> moved;  // the value the row gets; none: entry and row unchanged
    std::string warning;               // the warning the pass logs for the entry, "{}" its uuid
    After after = After::Keep;         // what happens to the row once the document is stored
  };
  // Both warnings are format strings with {} standing for the variable uuid and are filled per
  // case below.
  const std::string undecryptable = "purge: secret {} undecryptable; leaving doc value for a later pass";
  const std::string no_row = "purge: secret {} has no local row yet; leaving doc value for a later pass";
  // Built documents mark secrets with the number 1.
  const Case cases[] = {
      {"plain value", "env_vars", [&](auto& tx, auto& e) { e.set_string(tx, "value", "plain-1"); }, "plain-1", ""},
      {"sealed with the workspace key", "env_vars",
       [&](auto& tx, auto& e) { e.set_string(tx, "encrypted_value", sealed(key_, "sealed-2")); }, "sealed-2", ""},
      {"sealed with another key", "env_vars",
       [&](auto& tx, auto& e) { e.set_string(tx, "encrypted_value", sealed(other, "x")); }, std::nullopt, undecryptable},
      {"plain value wins over a sealed one", "env_vars",
       [&](auto& tx, auto& e) {
         // When both members are set, the plain value goes to the row, and the sealed one, which
         // this key cannot open, is dropped with it.
         e.set_string(tx, "value", "plain-4");
         e.set_string(tx, "encrypted_value", sealed(other, "x"));
       },
       "plain-4", ""},
      {"value a number", "env_vars", [&](auto& tx, auto& e) { e.set_number(tx, "value", 5); }, std::nullopt, undecryptable},
      {"secret as true", "env_vars",
       [&](auto& tx, auto& e) {
         // A boolean true and a big integer 1 both count as secret. The text true in the next case
         // does not, and it is skipped without a warning.
         e.set(tx, "is_secret", crdt::Any::boolean(true));
         e.set_string(tx, "value", "v6");
       },
       "v6", ""},
      {"secret as big integer 1", "env_vars",
       [&](auto& tx, auto& e) {
         e.set_bigint(tx, "is_secret", 1);
         e.set_string(tx, "value", "v7");
       },
       "v7", ""},
      {"secret as the text true", "env_vars",
       [&](auto& tx, auto& e) {
         e.set_string(tx, "is_secret", "true");
         e.set_string(tx, "value", "v8");
       },
       std::nullopt, ""},
      {"not secret", "env_vars",
       [&](auto& tx, auto& e) {
         // A non-secret entry is left in the document even though it has a value.
         e.set_number(tx, "is_secret", 0);
         e.set_string(tx, "value", "v9");
       },
       std::nullopt, ""},
      {"neither value member", "env_vars", [](auto&, auto&) {}, std::nullopt, ""},
      {"no local row", "env_vars", [&](auto& tx, auto& e) { e.set_string(tx, "value", "v11"); }, std::nullopt, no_row, After::Remove},
      {"row of another workspace", "env_vars", [&](auto& tx, auto& e) { e.set_string(tx, "value", "v12"); }, std::nullopt, no_row,
       After::MoveToOther},
      {"folder variable", "folder_vars", [&](auto& tx, auto& e) { e.set_string(tx, "value", "folder-13"); }, "folder-13", ""},
      {"folder variable sealed", "folder_vars",
       [&](auto& tx, auto& e) { e.set_string(tx, "encrypted_value", sealed(key_, "folder-14")); }, "folder-14", ""},
  };
  // Workspace 99's environment has id 9900, the one the MoveToOther case moves its row into.
  add_workspace(99);  // the other workspace
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    // Each case gets workspace n and variable var_uuid(n), so its stored state, queue and events
    // belong to it alone.
    const std::string var = var_uuid(n);
    add_workspace(n);
    add_var(n, c.table, var);
    store_doc(n, {{c.table, var, c.edit}});
    if (c.after == After::Remove) exec(fmt::format("DELETE FROM {} WHERE uuid = '{}'", c.table, var));
    if (c.after == After::MoveToOther) exec(fmt::format("UPDATE env_vars SET env_id = 9900 WHERE uuid = '{}'", var));
    // The snapshots are taken after the row changes, so they show exactly what the pass starts
    // from.
    const Json entry_before = stored_entry(n, c.table, var);
    const auto state_before = stored_state(n);

    // The registry is empty, so the pass works on the stored state.
    auto r = korvelan::auth::purge_doc_secrets(*db_, registry_, ws_uuid(n), key_);
    ASSERT_TRUE(r.has_value()) << r.error();

    const Json entry = stored_entry(n, c.table, var);
    if (c.moved) {
      EXPECT_EQ(row(c.table, var), (std::pair<std::string, std::int64_t>{*c.moved, 0}));
      EXPECT_FALSE(entry.contains("value")) << entry;
      EXPECT_FALSE(entry.contains("encrypted_value")) << entry;
      // Apart from the two value members, the entry must be unchanged, so key and is_secret
      // survive.
      Json rest = entry_before;
      rest.erase("value");
      rest.erase("encrypted_value");
      EXPECT_EQ(entry, rest);
      EXPECT_EQ(pending(n), 1);
      // A moved value rebuilds the document, which is announced once with the workspace uuid.
      EXPECT_EQ(purge_events().count("sync:rebuilt", ws_uuid(n)), 1);
    } else {
      // Nothing changed: the stored state, the rows and the queue are as they were.
      EXPECT_EQ(entry, entry_before);
      // The stored bytes are identical, which shows a pass that moves nothing does not rewrite the
      // document.
      EXPECT_EQ(stored_state(n), state_before);
      EXPECT_EQ(pending(n), 0);
      EXPECT_EQ(purge_events().count("sync:rebuilt", ws_uuid(n)), 0);
      if (c.after == After::Keep) {
        EXPECT_EQ(row(c.table, var), (std::pair<std::string, std::int64_t>{"", 1}));
      }
    }
    // fmt::runtime is required because the format strings are runtime values, not literals.
    const std::string warned = fmt::format(fmt::runtime(undecryptable), var);
    const std::string no_row_line = fmt::format(fmt::runtime(no_row), var);
    // Each warning appears exactly when the case expects it. The uuid is unique to the case, so
    // other cases' lines never match.
    EXPECT_EQ(log_text().find(warned) != std::string::npos, c.warning == undecryptable) << log_text();
    EXPECT_EQ(log_text().find(no_row_line) != std::string::npos, c.warning == no_row) << log_text();
  }
  // The row moved into workspace 99 keeps its empty, locked value, because the pass only looks at
  // its own workspace's rows.
  EXPECT_EQ(one<std::int64_t>("SELECT COUNT(*) FROM env_vars WHERE env_id = 9900 AND value = '' AND is_locked = 1"), 1);
}

TEST_F(PurgeTest, AFailedRowUpdateKeepsNothingAndTheNextPassMovesEverything) {
  add_workspace(1);
  const std::string first = var_uuid(1, 1), second = var_uuid(1, 2);
  add_var(1, "env_vars", first);
  add_var(1, "env_vars", second);
  // This folder variable gets no document value, so it must stay empty through every pass.
  add_var(1, "folder_vars", var_uuid(1, 3));
  store_doc(1, {{"env_vars", first, [](auto& tx, auto& e) { e.set_string(tx, "value", "one"); }},
               {"env_vars", second, [](auto& tx, auto& e) { e.set_string(tx, "value", "two"); }}});
  ASSERT_EQ(stored_entry(1, "env_vars", first)["value"], "one");
  ASSERT_EQ(stored_entry(1, "env_vars", second)["value"], "two");
  const auto before = stored_state(1);
  // The trigger aborts only an update of the second row, which makes the pass fail partway through
  // its row writes.
  exec(fmt::format("CREATE TRIGGER refuse BEFORE UPDATE ON env_vars WHEN NEW.uuid = '{}' BEGIN SELECT RAISE(ABORT, 'refused'); END",
                   second));

  auto r = korvelan::auth::purge_doc_secrets(*db_, registry_, ws_uuid(1), key_);
  ASSERT_FALSE(r.has_value());
  // The error names the variable whose row could not be written, followed by the database's
  // message.
  EXPECT_EQ(r.error().rfind("preserve secret " + second + ": ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("refused"), std::string::npos) << r.error();
  // The first row's update went with the roll-back, and the changed document left the registry.
  EXPECT_EQ(row("env_vars", first), (std::pair<std::string, std::int64_t>{"", 1}));
  EXPECT_EQ(stored_state(1), before);
  EXPECT_EQ(pending(1), 0);
  // After the failure the registry holds no document for the workspace, so the next pass starts
  // again from the stored state.
  EXPECT_FALSE(korvelan::sync::doc_registry_get(registry_, ws_uuid(1)));
  // The failure leaves no transaction open on the connection.
  EXPECT_FALSE(conn().in_transaction());

  exec("DROP TRIGGER refuse");
  // With the trigger gone, the same stored state moves both values in one pass.
  ASSERT_TRUE(korvelan::auth::purge_doc_secrets(*db_, registry_, ws_uuid(1), key_).has_value());
  EXPECT_EQ(row("env_vars", first), (std::pair<std::string, std::int64_t>{"one", 0}));
  EXPECT_EQ(row("env_vars", second), (std::pair<std::string, std::int64_t>{"two", 0}));
  EXPECT_EQ(row("folder_vars", var_uuid(1, 3)).first, "");
  EXPECT_FALSE(stored_entry(1, "env_vars", first).contains("value"));
  EXPECT_FALSE(stored_entry(1, "env_vars", second).contains("value"));
  // The successful pass queued one update; the failed one queued none.
  EXPECT_EQ(pending(1), 1);
  // Again, with the document now open in the registry: nothing left to move, nothing queued.
  ASSERT_TRUE(korvelan::sync::doc_registry_get(registry_, ws_uuid(1)));
  // The values have already left the document, so this pass changes no rows and queues nothing.
  ASSERT_TRUE(korvelan::auth::purge_doc_secrets(*db_, registry_, ws_uuid(1), key_).has_value());
  EXPECT_EQ(pending(1), 1);
  EXPECT_EQ(row("env_vars", first), (std::pair<std::string, std::int64_t>{"one", 0}));

  // Poisoning the mutex makes the pass fail at its lock with a db lock error, while the helpers
  // still get in through lock_ignoring_poison.
  db_->poison();
  auto poisoned = korvelan::auth::purge_doc_secrets(*db_, registry_, ws_uuid(1), key_);
  ASSERT_FALSE(poisoned.has_value());
  EXPECT_EQ(poisoned.error().rfind("db lock: ", 0), 0u) << poisoned.error();
}

}  // namespace
