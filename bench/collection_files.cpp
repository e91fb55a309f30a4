// Times export_collections and import_collections through the dispatcher on a workspace of 5,000
// requests (50 folders, two headers and a body each), against the same bytes written with plain
// write() calls, read back with read() calls, plus one INSERT per folder, request and header row
// in one transaction. Target: at most 3 times the plain work.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <vector>

#include "app/commands.hpp"
#include "bench_db.hpp"
#include "context/state.hpp"
#include "db/access.hpp"
#include "db/connection.hpp"
#include "dispatch/dispatcher.hpp"
#include "platform/log/log.hpp"

namespace db = korvelan::db;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// seed_workspace puts request i in folder i % 50 + 1, so each folder holds 100 requests.
constexpr int kFolders = 50;
constexpr int kRequests = 5000;

// Workspace 2 holds the requests; workspace 3 receives the import.
korvelan::Result<void> fill(db::Connection& conn) {
  // Workspace ids are fixed: main exports 2, imports into 3, and plain_work adds 4.
  TRY(conn.execute("INSERT INTO workspaces (id, name, position, uuid) VALUES (2, 'Bench', 1, ?1)", {db::new_uuid()}));
  TRY(conn.execute("INSERT INTO workspaces (id, name, position, uuid) VALUES (3, 'Into', 2, ?1)", {db::new_uuid()}));
  // Every request gets this bearer auth text, so the export writes an auth value for each one.
  return korvelan_bench::seed_workspace(conn, 2, kFolders, kRequests, R"({"type":"bearer","token":"t"})");
}

// Maps each regular file under root to its contents, keyed by its path relative to root; the
// relative keys let plain_work replay the tree under another root.
std::map<fs::path, std::string> read_tree(const fs::path& root) {
  std::map<fs::path, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    int fd = ::open(e.path().c_str(), O_RDONLY);
    std::string text;
    char buf[65536];
    // Appends 64 KiB chunks until read returns 0 at end of file.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    out[fs::relative(e.path(), root)] = std::move(text);
  }
  return out;
}

// The anchor: write every file, read every file, one INSERT per row.
korvelan::Result<void> plain_work(db::Connection& conn, const std::map<fs::path, std::string>& files,
                                  const fs::path& out) {
  for (const auto& [rel, text] : files) {
    fs::create_directories((out / rel).parent_path());
    int fd = ::open((out / rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return korvelan::fail("write");
    ::close(fd);
  }
  // Reading the tree back matches the import's reads; only the file count is compared.
  auto back = read_tree(out);
  if (back.size() != files.size()) return korvelan::fail("read");
  // One workspace, 50 folders, 5,000 requests and 10,000 headers match the seeded rows, all inside
  // one transaction so the commit cost is paid once.
  return db::with_transaction(conn, [&](db::Connection& c) -> korvelan::Result<void> {
    TRY(c.execute("INSERT INTO workspaces (id, name, position, uuid) VALUES (4, 'Plain', 3, ?1)", {db::new_uuid()}));
    for (int f = 0; f < kFolders; ++f)
      TRY(c.execute("INSERT INTO folders (name, position, workspace_id, uuid) VALUES (?1, ?2, 4, ?3)",
                    {fmt::format("Folder {}", f), f, db::new_uuid()}));
    for (int i = 0; i < kRequests; ++i) {
      // These rows carry no folder, slug or auth and a constant body, so only the row count
      // matches the import.
      TRY(c.execute("INSERT INTO requests (name, method, url, body, position, workspace_id, uuid) VALUES (?1, 'POST', "
                    "?2, ?3, ?4, 4, ?5)",
                    {fmt::format("Request {}", i), fmt::format("https://example.com/items/{}", i), "{}", i,
                     db::new_uuid()}));
      // This is read right after the insert, before any header row changes it, so the headers
      // point at this request.
      const std::int64_t id = c.last_insert_rowid();
      for (int h = 0; h < 2; ++h)
        TRY(c.execute("INSERT INTO request_headers (request_id, key, value, enabled, position, uuid) VALUES (?1, ?2, "
                      "?3, 1, ?4, ?5)",
                      {id, fmt::format("X-Header-{}", h), "v", h, db::new_uuid()}));
    }
    return {};
  });
}

}  // namespace

int main() {
  korvelan::log::install({std::nullopt, korvelan::log::Console::None});
  const auto dir = korvelan_bench::scratch_dir("collection-files");
  auto conn = korvelan_bench::open_scratch_database(dir);
  if (!conn) return fmt::print(stderr, "{}\n", conn.error()), 1;
  if (auto r = fill(*conn); !r) return fmt::print(stderr, "fill: {}\n", r.error()), 1;

  // The connection is moved into the app; from here on the database is reached only through
  // app.state->db.
  auto app = korvelan_bench::bench_app(std::move(*conn), korvelan::app::register_all_commands);

  const fs::path out = dir / "export";
  const auto t0 = Clock::now();
  // Export and import share one timed span; the import reads the directory the export just wrote,
  // into workspace 3.
  if (!app.call("export_collections", {{"dir", out.string()}, {"workspaceId", 2}})) return 1;
  if (!app.call("import_collections", {{"dir", out.string()}, {"workspaceId", 3}})) return 1;
  const auto t1 = Clock::now();

  const auto files = read_tree(out);
  // The lock is taken before t2 so waiting for it is not counted, and it is held to the end of
  // main.
  auto guard = app.state->db->lock();
  const auto t2 = Clock::now();
  if (auto r = plain_work(**guard, files, dir / "plain"); !r) return fmt::print(stderr, "plain: {}\n", r.error()), 1;
  const auto t3 = Clock::now();

  const double ours = std::chrono::duration<double, std::milli>(t1 - t0).count();
  const double plain = std::chrono::duration<double, std::milli>(t3 - t2).count();
  fmt::print("export_collections + import_collections ({} requests, {} files): {:.1f} ms\n", kRequests, files.size(),
             ours);
  fmt::print("plain write() + read() of the same bytes + one INSERT per row: {:.1f} ms\n", plain);
  // For example, 600 ms against 250 ms prints 2.40, within the target.
  fmt::print("ratio: {:.2f} (target <= 3.00)\n", ours / plain);
  // This is reached only on success; the error returns above leave the scratch directory in place.
  fs::remove_all(dir);
  return 0;
}
