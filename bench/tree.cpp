// Times list_requests and list_folders through the dispatcher (rows read, grouped and written as
// the JSON answer) on a workspace of 10,000 requests in 500 folders, next to the plain SELECTs of
// the same columns with every value read. Best of several runs each. Target: at most 2 times.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "bench_db.hpp"
#include "app/commands.hpp"
#include "context/state.hpp"
#include "commands/requests/requests.hpp"
#include "db/access.hpp"
#include "db/connection.hpp"
#include "db/schema.hpp"
#include "dispatch/dispatcher.hpp"
#include "platform/log/log.hpp"

namespace db = korvelan::db;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFolders = 500;
constexpr int kRequests = 10000;
constexpr int kHeaders = 3;
constexpr int kRuns = 7;

// All rows go in one transaction for workspace 2: 500 folders, then 10,000 requests, each with
// kHeaders headers and one parameter.
korvelan::Result<void> fill(db::Connection& c) {
  return db::with_transaction(c, [](db::Connection& conn) -> korvelan::Result<void> {
    TRY(conn.execute("INSERT INTO workspaces (id, name, position, uuid) VALUES (2, 'Bench', 1, ?1)", {db::new_uuid()}));
    auto fol = conn.prepare(
        "INSERT INTO folders (name, parent_folder_id, position, workspace_id, slug, uuid, pre_script) VALUES (?1, ?2, ?3, 2, "
        "?4, ?5, 'kz.test()')");
    TRY(fol);
    for (int f = 0; f < kFolders; ++f) {
      // Folders 0 to 49 have no parent. Every later folder gets parent id 1 + f % 50, e.g. f = 120
      // gives 21.
      const std::optional<std::int64_t> parent = f < 50 ? std::nullopt : std::optional<std::int64_t>(1 + f % 50);
      TRY(fol->execute({fmt::format("Folder {}", f), parent, f, fmt::format("folder-{}", f), db::new_uuid()}));
    }
    auto req = conn.prepare(
        "INSERT INTO requests (name, method, url, body, folder_id, position, workspace_id, slug, uuid, auth, body_type, "
        "subprotocols) VALUES (?1, 'POST', ?2, '{\"a\":1}', ?3, ?4, 2, ?5, ?6, '{\"type\":\"bearer\",\"token\":\"{{t}}\"}', "
        "'json', '[]')");
    TRY(req);
    auto hdr = conn.prepare(
        "INSERT INTO request_headers (request_id, key, value, enabled, position, uuid) VALUES (?1, ?2, ?3, 1, ?4, ?5)");
    TRY(hdr);
    auto prm = conn.prepare(
        "INSERT INTO request_params (request_id, key, value, enabled, position, uuid) VALUES (?1, 'page', ?2, 1, 0, ?3)");
    TRY(prm);
    for (int i = 0; i < kRequests; ++i) {
      // Request i goes to folder id 1 + i % kFolders at position i / kFolders, so each folder id
      // gets 20 requests at positions 0 to 19; e.g. i = 1234 gives folder id 235, position 2.
      TRY(req->execute({fmt::format("Request {}", i), fmt::format("https://example.com/items/{}", i), 1 + i % kFolders,
                        i / kFolders, fmt::format("request-{}", i), db::new_uuid()}));
      const std::int64_t id = conn.last_insert_rowid();
      for (int h = 0; h < kHeaders; ++h)
        TRY(hdr->execute({id, fmt::format("X-Header-{}", h), fmt::format("value {}", h), h, db::new_uuid()}));
      // One parameter row per request, with value i as text.
      TRY(prm->execute({id, std::to_string(i), db::new_uuid()}));
    }
    return {};
  });
}

// The anchor: the same statements, every column of every row read as its value.
korvelan::Result<std::size_t> plain_select(db::Connection& conn) {
  std::size_t bytes = 0;
  for (const char* sql :
       {"SELECT request_id, key, value, enabled FROM request_headers WHERE request_id IN (SELECT id FROM requests WHERE "
        "workspace_id = ?1) ORDER BY request_id, position",
        "SELECT request_id, key, value, enabled FROM request_params WHERE request_id IN (SELECT id FROM requests WHERE "
        "workspace_id = ?1) ORDER BY request_id, position",
        "SELECT id, slug, name, method, url, body, folder_id, position, pre_script, post_script, auth, body_type, "
        "ssl_verify, workspace_id, timeout_ms, COALESCE(auth_locked, 0), protocol, COALESCE(subprotocols, '[]') FROM "
        "requests WHERE workspace_id = ?1 ORDER BY position ASC, created_at ASC",
        "SELECT id, slug, name, parent_folder_id, position, COALESCE(pre_script, ''), COALESCE(post_script, ''), "
        "workspace_id FROM folders WHERE workspace_id = ?1 ORDER BY position ASC, created_at ASC"}) {
    auto st = conn.prepare(sql);
    TRY(st);
    TRY(st->bind({2}));
    while (true) {
      auto has = st->step();
      TRY(has);
      if (!*has) break;
      const auto row = st->row();
      for (int i = 0; i < row.column_count(); ++i) {
        // When reading the column as text succeeds, its length is added, with NULL counting 0.
        // Otherwise it is read as an integer and only its lowest bit is added, with NULL or a
        // failed read counting 0.
        auto t = row.get<std::optional<std::string>>(i);
        if (t) bytes += t->value_or("").size();
        else bytes += static_cast<std::size_t>(row.get<std::optional<std::int64_t>>(i).value_or(0).value_or(0) & 1);
      }
    }
  }
  return bytes;
}

}  // namespace

int main() {
  korvelan::log::install({std::nullopt, korvelan::log::Console::None});
  const auto dir = korvelan_bench::scratch_dir("tree");
  auto conn = korvelan_bench::open_scratch_database(dir);
  if (!conn) return fmt::print(stderr, "{}\n", conn.error()), 1;
  if (auto r = fill(*conn); !r) return fmt::print(stderr, "fill: {}\n", r.error()), 1;

  // Only the request commands are registered with this app.
  auto app = korvelan_bench::bench_app(std::move(*conn), korvelan::commands::requests::register_request_commands);
  // Adds the answer's length to size and reports whether an answer came back.
  auto call = [&](const char* name, std::size_t& size) {
    auto answer = app.call(name, {{"workspaceId", 2}});
    if (answer) size += answer->size();
    return answer.has_value();
  };
  // Starts at 1e18 so the first run always sets both bests.
  double best_cmd = 1e18, best_plain = 1e18;
  std::size_t answer_bytes = 0, plain_bytes = 0;
  for (int run = 0; run < kRuns; ++run) {
    std::size_t size = 0;
    const auto t0 = Clock::now();
    // Both commands are timed together as one span.
    if (!call("list_requests", size) || !call("list_folders", size)) return 1;
    const auto t1 = Clock::now();
    answer_bytes = size;
    {
      // The lock is taken before t2, so waiting for it is not timed, and it is released at the end
      // of the block, before the next run's commands.
      auto guard = app.state->db->lock();
      const auto t2 = Clock::now();
      auto b = plain_select(**guard);
      const auto t3 = Clock::now();
      if (!b) return fmt::print(stderr, "plain select: {}\n", b.error()), 1;
      plain_bytes = *b;
      best_plain = std::min(best_plain, std::chrono::duration<double, std::milli>(t3 - t2).count());
    }
    best_cmd = std::min(best_cmd, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  fmt::print("list_requests + list_folders ({} requests, {} folders): {:.1f} ms ({} bytes of JSON)\n", kRequests,
             kFolders, best_cmd, answer_bytes);
  fmt::print("plain SELECT of the same columns: {:.1f} ms ({} bytes read)\n", best_plain, plain_bytes);
  // The ratio uses the best command time over the best plain time, e.g. 90 ms against 50 ms gives
  // 1.80.
  fmt::print("ratio: {:.2f} (target <= 2.00)\n", best_cmd / best_plain);
  std::filesystem::remove_all(dir);
  return 0;
}
