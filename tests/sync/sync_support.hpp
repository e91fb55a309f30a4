#pragma once
// A storage fixture with the synced workspace of fixtures/sync/workspace.sql, its data key in the
// process keychain, a recorder of the events the application broadcasts, and the yjs check of
// queued updates (tests/peers/apply_check.mjs).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>

#include "commands/sync/sync_status.hpp"
#include "keychain/keychain.hpp"
#include "sync/with_synced_doc.hpp"
#include "platform/crypto/seal.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/ids.hpp"
#include "storage/support.hpp"
#include "support/event_recorder.hpp"
#include "support/files.hpp"
#include "support/node_peer.hpp"
#include "sync/document.hpp"

namespace sync_test {

using storage_test::Json;
inline constexpr const char* kWs = "6f1c1a52-3b7e-4c59-9a51-0a4c2d8e7b10";

using Recorder = korvelan::test_support::EventRecorder;

// The process-wide handles are set once; every test of the process shares them.
inline Recorder& recorder() {
  static std::shared_ptr<Recorder> r = [] {
    auto x = std::make_shared<Recorder>();
    korvelan::sync::set_sync_app_handle(x);
    return x;
  }();
  return *r;
}
inline korvelan::keychain::Keychain& process_keychain() {
  static std::shared_ptr<korvelan::keychain::Keychain> kc = [] {
    auto k = korvelan::keychain::make_keychain();
    korvelan::keychain::set_global_keychain(k);
    return korvelan::keychain::global_keychain();
  }();
  return *kc;
}

struct Triple {
  std::string prev, update, next;  // standard base64
};

class SyncedDb : public storage_test::StorageDb {
 protected:
  void SetUp() override {
    StorageDb::SetUp();
    korvelan::commands::sync::register_sync_commands(*dispatcher_);
    exec(korvelan::test_support::read_file(std::string(KORVELAN_FIXTURES) + "/sync/workspace.sql"));
    key_ = korvelan::crypto::random_key();
    korvelan::keychain::keychain_set_data_key(process_keychain(), *korvelan::text::parse_uuid(kWs), key_);
    recorder().take();
  }

  korvelan::db::Blob state() {
    auto g = state_->db->lock();
    auto b = (*g)->query_row<std::optional<korvelan::db::Blob>>(
        "SELECT ydoc_state FROM workspaces WHERE uuid = ?1", {kWs},
        [](const korvelan::db::Row& r) { return r.get<std::optional<korvelan::db::Blob>>(0); });
    return b && *b ? **b : korvelan::db::Blob{};
  }
  std::vector<korvelan::db::Blob> payloads() {
    auto g = state_->db->lock();
    auto v = (*g)->query_map<korvelan::db::Blob>("SELECT payload FROM pending_updates WHERE workspace_uuid = ?1 ORDER BY seq",
                                                  {kWs}, [](const korvelan::db::Row& r) { return r.get<korvelan::db::Blob>(0); });
    return v ? *v : std::vector<korvelan::db::Blob>{};
  }
  static std::string b64(const korvelan::db::Blob& b) {
    return korvelan::text::base64_encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  int rebuilt_events() {
    int n = 0;
    for (const auto& [name, payload] : recorder().take()) {
      EXPECT_EQ(name, "sync:rebuilt");
      EXPECT_EQ(payload, Json(kWs));
      ++n;
    }
    return n;
  }

  // Runs the command and returns the number of updates it queued. A single update is kept in
  // `triples` with the states around it, for check_with_yjs; the answer's text in `last_error`.
  std::size_t run_queued(const std::string& cmd, const Json& args, bool expect_ok = true) {
    const auto before_state = state();
    const auto before = payloads().size();
    auto r = call(cmd, args);
    EXPECT_EQ(r.ok, expect_ok) << cmd << " " << r.text();
    last_error = r.text();
    const auto rows = payloads();
    if (rows.size() == before + 1)
      triples.push_back({before_state.empty() ? "" : b64(before_state), b64(rows.back()), b64(state())});
    return rows.size() - before;
  }
  std::vector<Triple> triples;
  std::string last_error;

  // Applies each update with npm yjs to its previous state and compares with the next state.
  void check_with_yjs(const std::vector<Triple>& checks) {
    Json cases = Json::array();
    for (const auto& t : checks) cases.push_back({{"prev", t.prev}, {"update", t.update}, {"next", t.next}});
    const std::string out = korvelan::test_support::run_node_script("peers/apply_check.mjs", cases.dump(),
                                                                     *dir_ / "triples.json");
    auto results = Json::parse(out, nullptr, false);
    ASSERT_TRUE(results.is_array()) << out;
    ASSERT_EQ(results.size(), checks.size());
    for (std::size_t i = 0; i < results.size(); ++i) EXPECT_TRUE(results[i]["ok"].get<bool>()) << i << " " << results[i].dump();
  }

  korvelan::crypto::Key key_;
};

}  // namespace sync_test
