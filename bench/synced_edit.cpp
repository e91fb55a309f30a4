// Times 1,000 save_env_vars edits of 20 variables on a synced workspace of 2,000 requests with 10
// headers each (the anchor: the same edits on an identical local workspace, in the same run), then
// the same at 10,000 requests. Prints the mean and the median of one edit, the first synced edit
// (it builds the document from the rows) and the ratio synced / local.
// Target: a synced edit under 10 ms and under 3 times the local edit.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "bench_db.hpp"
#include "context/state.hpp"
#include "commands/environments/environments.hpp"
#include "db/access.hpp"
#include "db/connection.hpp"
#include "db/schema.hpp"
#include "keychain/keychain.hpp"
#include "platform/crypto/seal.hpp"
#include "platform/log/log.hpp"
#include "platform/text/ids.hpp"

namespace db = korvelan::db;
namespace env = korvelan::commands::environments;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kHeaders = 10;
// Not const, because main may lower it from argv[1].
int kEdits = 1000;  // argv[1] may give fewer, for a quick look
constexpr int kVars = 20;

// A workspace (synced when org is given) with its requests, headers and one environment.
korvelan::Result<std::int64_t> fill(db::Connection& c, std::int64_t ws, const std::string& uuid, bool synced, int requests) {
  return db::with_transaction(c, [&](db::Connection& conn) -> korvelan::Result<std::int64_t> {
    if (auto r = conn.execute("INSERT INTO workspaces (id, name, position, uuid, org_uuid) VALUES (?1, 'Bench', ?1, ?2, ?3)",
                              {ws, uuid, synced ? db::Param("org-1") : db::Param(nullptr)});
        !r)
      return korvelan::fail(r.error());
    // The request and header statements are prepared once and executed for every row.
    auto req = conn.prepare(
        "INSERT INTO requests (name, method, url, position, workspace_id, slug, uuid, auth, subprotocols) VALUES "
        "(?1, 'GET', ?2, ?3, ?4, ?5, ?6, '{\"type\":\"bearer\",\"token\":\"{{token}}\"}', '[]')");
    if (!req) return korvelan::fail(req.error());
    auto hdr = conn.prepare(
        "INSERT INTO request_headers (request_id, key, value, enabled, position, uuid) VALUES (?1, ?2, ?3, 1, ?4, ?5)");
    if (!hdr) return korvelan::fail(hdr.error());
    for (int i = 0; i < requests; ++i) {
      if (auto r = req->execute({fmt::format("Request {}", i), fmt::format("https://example.com/items/{}", i), i, ws,
                                 fmt::format("request-{}", i), db::new_uuid()});
          !r)
        return korvelan::fail(r.error());
      // The id of the request just inserted, which its header rows refer to.
      const std::int64_t id = conn.last_insert_rowid();
      for (int h = 0; h < kHeaders; ++h) {
        if (auto r = hdr->execute({id, fmt::format("X-Header-{}", h), fmt::format("value {}", h), h, db::new_uuid()}); !r)
          return korvelan::fail(r.error());
      }
    }
    if (auto r = conn.execute("INSERT INTO environments (name, position, workspace_id, uuid) VALUES ('Env', 0, ?1, ?2)",
                              {ws, db::new_uuid()});
        !r)
      return korvelan::fail(r.error());
    // Read right after the environment insert, so it is the environment's id, returned through the
    // transaction's result.
    return conn.last_insert_rowid();
  });
}

// The names var_0 to var_19 stay the same on every edit, while each value includes the edit
// number, so every edit changes all 20 values. The third field is true for var_0, var_5, var_10
// and var_15, 4 of the 20.
std::vector<env::EnvVarInput> vars_for(int edit) {
  std::vector<env::EnvVarInput> out;
  for (int v = 0; v < kVars; ++v)
    out.push_back({fmt::format("var_{}", v), fmt::format("value {} of edit {}", v, edit), v % 5 == 0});
  return out;
}

// Per-edit times in milliseconds.
std::vector<double> run(korvelan::context::AppState& state, std::int64_t env_id) {
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(kEdits));
  for (int e = 0; e < kEdits; ++e) {
    const auto t0 = Clock::now();
    // Only the save_env_vars call is inside the timed span, not building the variables.
    auto r = env::save_env_vars(*state.db, *state.doc_registry, env_id, vars_for(e));
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // The time is recorded before the check, and a failure ends the whole process.
    if (!r) {
      fmt::print(stderr, "save_env_vars: {}\n", r.error());
      std::exit(1);
    }
  }
  return times;
}

struct Figures {
  double mean = 0, median = 0, first = 0;
};

// Takes the vector by value, so sorting leaves the caller's copy alone. first is read before the
// sort, so it is the first edit's time. For an even count the median is the mean of the two middle
// values, e.g. for 1,000 edits times[499] and times[500].
Figures figures(std::vector<double> times) {
  Figures f;
  f.first = times.front();
  for (double t : times) f.mean += t;
  f.mean /= static_cast<double>(times.size());
  std::sort(times.begin(), times.end());
  const std::size_t n = times.size();
  f.median = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
  return f;
}

// One workspace size: local edits, then synced edits, in one database. False on a failure.
bool measure(int requests) {
  // Each workspace size gets its own scratch directory and database.
  const auto dir = korvelan_bench::scratch_dir(fmt::format("synced-{}", requests));
  auto conn = korvelan_bench::open_scratch_database(dir);
  if (!conn) {
    fmt::print(stderr, "database setup failed: {}\n", conn.error());
    return false;
  }
  const std::string synced_uuid = korvelan::text::uuid_v4();
  // The synced workspace gets id 2 and the local one id 3, with the same number of requests, in
  // the same database.
  auto synced_env = fill(*conn, 2, synced_uuid, true, requests);
  auto local_env = fill(*conn, 3, korvelan::text::uuid_v4(), false, requests);
  if (!synced_env || !local_env) {
    fmt::print(stderr, "fill failed\n");
    return false;
  }
  // A random data key is stored in the global keychain under the synced workspace's uuid before
  // any edit runs.
  korvelan::keychain::keychain_set_data_key(*korvelan::keychain::global_keychain(),
                                            *korvelan::text::parse_uuid(synced_uuid), korvelan::crypto::random_key());

  korvelan::context::AppState state;
  state.db = std::make_shared<db::DbMutex>(std::move(*conn));

  // All local edits run first, then all synced edits, against the same state and database.
  const Figures local = figures(run(state, *local_env));
  const Figures synced = figures(run(state, *synced_env));
  std::int64_t queued = 0;
  std::int64_t state_bytes = 0;
  {
    auto g = state.db->lock();
    // After all the edits: the number of rows in pending_updates, and the byte length of workspace
    // 2's ydoc_state.
    queued = *(*g)->query_row<std::int64_t>("SELECT COUNT(*) FROM pending_updates", {},
                                            [](const db::Row& r) { return r.get<std::int64_t>(0); });
    state_bytes = *(*g)->query_row<std::int64_t>("SELECT length(ydoc_state) FROM workspaces WHERE id = 2", {},
                                                 [](const db::Row& r) { return r.get<std::int64_t>(0); });
  }
  fmt::print("{} save_env_vars edits of {} variables, workspace of {} requests x {} headers ({} bytes of state)\n",
             kEdits, kVars, requests, kHeaders, state_bytes);
  fmt::print("  local workspace: mean {:.3f} ms, median {:.3f} ms per edit\n", local.mean, local.median);
  fmt::print("  synced workspace: mean {:.3f} ms, median {:.3f} ms per edit (target < 10 ms); first edit {:.1f} ms; {} updates queued\n",
             synced.mean, synced.median, synced.first, queued);
  fmt::print("  ratio synced / local: mean {:.2f}, median {:.2f} (target < 3)\n", synced.mean / local.mean,
             synced.median / local.median);
  std::filesystem::remove_all(dir);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi returns 0 for text that is not a number, and max raises it to at least 1 edit.
  if (argc > 1) kEdits = std::max(1, std::atoi(argv[1]));
  korvelan::log::install({std::nullopt, korvelan::log::Console::None});
  // The keychain is made global before measure runs, since measure stores the data key through
  // global_keychain.
  auto kc = korvelan::keychain::make_keychain();
  korvelan::keychain::set_global_keychain(kc);
  // The 2,000-request size runs first, and the first failure stops the program.
  for (int requests : {2000, 10000})
    if (!measure(requests)) return 1;
  return 0;
}
