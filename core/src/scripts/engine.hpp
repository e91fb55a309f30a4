#pragma once
// The script engine: runs one user script with its context and returns what it changed.
//
// Scripts run in a worker process (korvelan-script-worker) that the engine starts, reuses and
// replaces. Each run gets a fresh global in a compartment of its own, so nothing of one run is
// visible in the next. The bounds of a run:
//   - time: the budget (2 s) is enforced inside the worker by an uncatchable interrupt; should
//     the worker not answer within the budget plus a grace period, it is killed;
//   - memory: the worker measures its private writable memory every few milliseconds while a
//     script runs and ends the run once it grew by more than the limit (64 MiB); RLIMIT_DATA
//     (baseline + limit + slack) is the hard bound for single large allocations. A worker that
//     ran out of memory, or died, answers the memory text and is replaced;
//   - inputs larger than the memory limit fail before any script runs;
//   - deep recursion hits the engine's native stack quota and is an ordinary error.
// Any number of runs may go at once: each takes an idle worker or starts one.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "scripts/types.hpp"

namespace korvelan::scripts {

inline constexpr std::uint64_t kMemoryLimitBytes = 64ull << 20;
inline constexpr std::chrono::milliseconds kTimeBudget{2000};
inline constexpr std::size_t kMaxOutputEntries = 1000;
// The program the engine starts, looked for next to the running program unless the environment
// variable (or EngineOptions::worker_path) names another.
inline constexpr std::string_view kWorkerProgram = "korvelan-script-worker";
inline constexpr std::string_view kWorkerPathVariable = "KORVELAN_SCRIPT_WORKER";

struct EngineOptions {
  std::string worker_path;  // empty: the environment variable, else next to the running program
  std::chrono::milliseconds time_budget = kTimeBudget;
  std::uint64_t memory_limit = kMemoryLimitBytes;
  std::size_t max_idle_workers = 4;
  // How long past the budget a worker may take to answer before it is killed.
  std::chrono::milliseconds grace{3000};
};

// What the last run on the calling thread saw of its worker (for diagnostics and tests).
struct RunStats {
  int pid = 0;                     // the worker that ran it (0: none)
  std::uint64_t baseline_bytes = 0;  // its resident size when it became ready
  std::uint64_t peak_bytes = 0;      // its peak resident size after the run
  bool replaced = false;           // the worker was retired after the run
};

class Engine {
 public:
  explicit Engine(EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs the script; every outcome, failures included, is a ScriptOutput. Blocks up to the time
  // budget (plus the grace period when a worker hangs).
  ScriptOutput execute(const ScriptInput& input);

  const EngineOptions& options() const { return options_; }

 private:
  struct Pool;
  EngineOptions options_;
  std::unique_ptr<Pool> pool_;
};

RunStats last_run_stats();

// The process-wide engine. configure_engine takes effect only before the first use.
void configure_engine(EngineOptions options);
Engine& default_engine();

// Runs the script on the default engine, on the calling thread.
ScriptOutput execute_script(const ScriptInput& input);
// Runs the script on the default engine as one job of the runtime's blocking pool and waits for
// it. A job that ends abnormally gives "Script worker panicked: {}".
ScriptOutput run_script_blocking(ScriptInput input);
// The same, without waiting: `done` receives the output on the blocking pool.
void run_script_async(ScriptInput input, std::function<void(ScriptOutput)> done);

// ---- the pieces of a run (exposed for tests)

// "(function(){\n" prelude "\n" script "\n;\nreturn JSON.stringify({...});\n})()"
std::string assemble_source(std::string_view script);
// Reads the result text of a run (the JSON the epilogue returns) into the output, or the
// "Failed to parse script result" / "too many output entries" error output.
ScriptOutput read_script_result(std::string_view text);

}  // namespace korvelan::scripts
