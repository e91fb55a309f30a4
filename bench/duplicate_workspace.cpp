// Times duplicate_workspace through the dispatcher on a workspace of 2,000 requests with 10
// headers each, next to one plain INSERT ... SELECT copy of the same rows in one transaction.
// Target: at most 3 times the plain copy.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "bench_db.hpp"
#include "commands/workspaces/workspaces.hpp"
#include "db/access.hpp"
#include "db/connection.hpp"
#include "db/schema.hpp"
#include "app/commands.hpp"
#include "context/state.hpp"
#include "dispatch/dispatcher.hpp"
#include "platform/log/log.hpp"

namespace db = korvelan::db;
using Clock = std::chrono::steady_clock;

namespace {

// 2,000 requests with 10 headers each give 20,000 header rows for both copies.
constexpr int kRequests = 2000;
constexpr int kHeaders = 10;

// Prints the labelled error on failure and tells main whether to go on.
bool check(const korvelan::Result<void>& r, const char* what) {
  if (!r) fmt::print(stderr, "{}: {}\n", what, r.error());
  return r.has_value();
}

// Workspace 2 is filled in one transaction; the first failing statement's error is returned.
korvelan::Result<void> fill(db::Connection& c) {
  return db::with_transaction(c, [](db::Connection& conn) -> korvelan::Result<void> {
    if (auto r = conn.execute("INSERT INTO workspaces (id, name, position, uuid) VALUES (2, 'Bench', 1, ?1)", {db::new_uuid()}); !r)
      return korvelan::fail(r.error());
    // Both inserts are prepared once and reused for each row, so only binding and execution
    // repeat; every request stores the same auth text with a {{token}} placeholder.
    auto req = conn.prepare(
        "INSERT INTO requests (name, method, url, position, workspace_id, slug, uuid, auth, subprotocols) VALUES "
        "(?1, 'GET', ?2, ?3, 2, ?4, ?5, '{\"type\":\"bearer\",\"token\":\"{{token}}\"}', '[]')");
    if (!req) return korvelan::fail(req.error());
    auto hdr = conn.prepare(
        "INSERT INTO request_headers (request_id, key, value, enabled, position, uuid) VALUES (?1, ?2, ?3, 1, ?4, ?5)");
    if (!hdr) return korvelan::fail(hdr.error());
    for (int i = 0; i < kRequests; ++i) {
      const std::string name = fmt::format("Request {}", i);
      if (auto r = req->execute({name, fmt::format("https://example.com/items/{}", i), i, fmt::format("request-{}", i),
                                 db::new_uuid()});
          !r)
        return korvelan::fail(r.error());
      // The new request's id, read before its headers are inserted, links those 10 rows to it.
      const std::int64_t id = conn.last_insert_rowid();
      for (int h = 0; h < kHeaders; ++h) {
        if (auto r = hdr->execute({id, fmt::format("X-Header-{}", h), fmt::format("value {}", h), h, db::new_uuid()}); !r)
          return korvelan::fail(r.error());
      }
    }
    return {};
  });
}

// The anchor: the same requests and headers copied by two set-based statements.
korvelan::Result<void> plain_copy(db::Connection& c) {
  // This runs after duplicate_workspace, so workspace 2 still holds the 2,000 originals; the
  // command's copy in another workspace is not read.
  return db::with_transaction(c, [](db::Connection& conn) -> korvelan::Result<void> {
    if (auto r = conn.execute("INSERT INTO workspaces (id, name, position, uuid) VALUES (100, 'Plain', 9, 'plain-uuid')"); !r)
      return korvelan::fail(r.error());
    // idmap gives each request of workspace 2 its id plus 1,000,000 (request 37 becomes 1000037),
    // which stays clear of existing ids while every id is below 1,000,000; headers follow their
    // request through the same map, slugs get -plain, and uuids come from 16 random bytes as
    // lowercase hex. The temp table is dropped so the batch could run again.
    if (auto r = conn.execute_batch(
            "CREATE TEMP TABLE idmap AS SELECT id AS old_id, id + 1000000 AS new_id FROM requests WHERE workspace_id = 2;"
            "INSERT INTO requests (id, name, method, url, position, workspace_id, slug, uuid, auth, subprotocols) "
            "SELECT m.new_id, r.name, r.method, r.url, r.position, 100, r.slug || '-plain', lower(hex(randomblob(16))), "
            "r.auth, r.subprotocols FROM requests r JOIN idmap m ON m.old_id = r.id;"
            "INSERT INTO request_headers (request_id, key, value, enabled, position, uuid) "
            "SELECT m.new_id, h.key, h.value, h.enabled, h.position, lower(hex(randomblob(16))) FROM request_headers h "
            "JOIN idmap m ON m.old_id = h.request_id;"
            "DROP TABLE idmap;");
        !r)
      return r;
    return {};
  });
}

}  // namespace

int main() {
  korvelan::log::install({std::nullopt, korvelan::log::Console::None});
  const auto dir = korvelan_bench::scratch_dir("dup");
  auto conn = korvelan_bench::open_scratch_database(dir);
  if (!conn) return fmt::print(stderr, "{}\n", conn.error()), 1;
  if (!check(fill(*conn), "fill")) return 1;

  // Only the workspace commands are registered, which is enough for duplicate_workspace.
  auto app = korvelan_bench::bench_app(std::move(*conn), korvelan::commands::workspaces::register_workspace_commands);
  // Only the dispatched command, run inside call, is timed.
  const auto t0 = Clock::now();
  const bool ok = app.call("duplicate_workspace", {{"id", 2}}).has_value();
  const auto t1 = Clock::now();
  if (!ok) return 1;
  // The lock is taken before t2 so waiting for it is not counted.
  auto guard = app.state->db->lock();
  const auto t2 = Clock::now();
  if (!check(plain_copy(**guard), "plain copy")) return 1;
  const auto t3 = Clock::now();

  const double dup_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  const double plain_ms = std::chrono::duration<double, std::milli>(t3 - t2).count();
  fmt::print("duplicate_workspace ({} requests x {} headers): {:.1f} ms\n", kRequests, kHeaders, dup_ms);
  fmt::print("plain INSERT ... SELECT copy of the same rows: {:.1f} ms\n", plain_ms);
  // For example, 90 ms against 40 ms prints 2.25, within the target.
  fmt::print("ratio: {:.2f} (target <= 3.00)\n", dup_ms / plain_ms);
  // This is reached only when both copies succeeded; the failure returns above leave the directory
  // in place.
  std::filesystem::remove_all(dir);
  return 0;
}
