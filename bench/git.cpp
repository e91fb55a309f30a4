// Times a round of git work on a workspace of 5,000 requests (50 folders, two headers and a body
// each): git_sync_export, git_status, git_stage of every change and git_commit, against
// `git status` and `git add -A && git commit` of the git CLI on the same tree. Three rounds, each
// after every request's URL changed (the first one commits the whole tree). Target: at most 1.5.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "bench_db.hpp"
#include "commands/git/git.hpp"
#include "db/connection.hpp"
#include "platform/log/log.hpp"

namespace cg = korvelan::commands::git;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFolders = 50;
constexpr int kRequests = 5000;
constexpr int kRounds = 3;

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace

int main() {
  korvelan::log::install({std::nullopt, korvelan::log::Console::None});
  const auto dir = korvelan_bench::scratch_dir("git");
  auto conn = korvelan_bench::open_scratch_database(dir);
  if (!conn) return fmt::print(stderr, "{}\n", conn.error()), 1;
  if (auto r = korvelan_bench::seed_workspace(*conn, 1, kFolders, kRequests, std::nullopt); !r)
    return fmt::print(stderr, "fill: {}\n", r.error()), 1;
  cg::DbMutex mutex(std::move(*conn));
  const fs::path ours = dir / "ours", cli = dir / "cli";
  if (auto r = cg::git_configure(mutex, 1, ours.string(), true); !r) return fmt::print(stderr, "configure: {}\n", r.error()), 1;
  // No automatic gc: it would run detached after a commit and race with the next round.
  const std::string ident = "-c user.name=Bench -c user.email=bench@example.test -c gc.auto=0";
  sh(fmt::format("git init -q '{}' && git -C '{}' config user.name Bench && git -C '{}' config user.email b@x.test",
                 cli.string(), ours.string(), ours.string()));

  double ours_s = 0, cli_s = 0;
  for (int round = 0; round < kRounds; ++round) {
    if (round > 0) {
      auto g = mutex.lock();
      (void)(*g)->execute(fmt::format("UPDATE requests SET url = url || '?r={}'", round));
    }
    auto t0 = Clock::now();
    if (auto r = cg::git_sync_export(mutex, 1); !r) return fmt::print(stderr, "export: {}\n", r.error()), 1;
    auto st = cg::git_status(mutex, 1);
    if (!st) return fmt::print(stderr, "status: {}\n", st.error()), 1;
    std::vector<std::string> files = st->untracked;
    for (const auto& f : st->unstaged) files.push_back(f.path);
    if (auto r = cg::git_stage(mutex, 1, files); !r) return fmt::print(stderr, "stage: {}\n", r.error()), 1;
    if (auto r = cg::git_commit(mutex, 1, fmt::format("round {}", round)); !r)
      return fmt::print(stderr, "commit: {}\n", r.error()), 1;
    auto t1 = Clock::now();
    // The same tree for the CLI (not timed).
    sh(fmt::format("rm -rf '{0}/collections' '{0}/environments' && cp -a '{1}/collections' '{1}/environments' '{0}/'",
                   cli.string(), ours.string()));
    auto t2 = Clock::now();
    if (sh(fmt::format("cd '{}' && git status > /dev/null && git add -A && git {} commit -q -m 'round {}'", cli.string(),
                       ident, round)) != 0)
      return fmt::print(stderr, "git CLI failed\n"), 1;
    auto t3 = Clock::now();
    const double a = std::chrono::duration<double>(t1 - t0).count(), b = std::chrono::duration<double>(t3 - t2).count();
    fmt::print("round {}: {} files, korvelan {:.3f} s, git CLI {:.3f} s\n", round, files.size(), a, b);
    ours_s += a;
    cli_s += b;
  }
  fmt::print("git status/export/stage/commit of {} requests: korvelan {:.3f} s, git CLI {:.3f} s, ratio {:.2f} (target <= 1.5)\n",
             kRequests, ours_s, cli_s, ours_s / cli_s);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
