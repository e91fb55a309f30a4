// The sync engine loop: the one-time metadata back-fill, then cycles started by the back-off
// timer or, after a debounce, by the wake-up signal, and the tick work every tick period.
#include "sync/engine.hpp"

#include <condition_variable>
#include <mutex>
#include <random>

#include "platform/log/log.hpp"
#include "sync/engine_ops.hpp"
#include "sync/engine_loop.hpp"
#include "sync/sse_client.hpp"
#include "sync/with_synced_doc.hpp"

namespace korvelan::sync {

namespace {
constexpr std::string_view kLoopTarget = "korvelan_lib::sync";

// Waits for `d` or until stopped; false when stopped.
bool loop_pause(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}
}  // namespace

void BackoffState::count_unproductive(bool focused, const EngineTimings& t) {
  if (unproductive_cycles != UINT32_MAX) ++unproductive_cycles;
  if (unproductive_cycles < 3) return;
  const auto cap = focused ? t.focused_cap : t.unfocused_cap;
  const auto doubled = delay > std::chrono::milliseconds::max() / 2 ? std::chrono::milliseconds::max() : delay * 2;
  delay = std::min(doubled, cap);
}

void BackoffState::reset(const EngineTimings& t) {
  unproductive_cycles = 0;
  delay = t.backoff_base;
}

void sync_engine_loop(EngineInputs in, std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  const EngineTimings& t = in.timings;
  runtime::WakeSignal& wake = in.wake ? *in.wake : sync_wake_signal();
  auto token = [&]() -> std::optional<std::string> { return in.token ? in.token() : std::nullopt; };

  if (auto tok = token()) {
    if (auto r = backfill_workspace_metadata(in, *tok); !r) log::warn(kLoopTarget, "metadata backfill failed: {}", r.error());
  }
  BackoffState backoff;
  backoff.reset(t);
  auto next_tick = Clock::now() + t.tick;  // the first tick, due at once, has no work before the loop
  std::minstd_rand pick(std::random_device{}());
  bool arm = true;
  Clock::time_point backoff_deadline;
  enum class Event { Stop, Backoff, Wake, Tick };

  for (;;) {
    if (arm) backoff_deadline = Clock::now() + backoff.delay;
    const bool woken = wake.wait_until(std::min(backoff_deadline, next_tick), stop);
    const auto now = Clock::now();
    // Every event that is ready now; one of them, chosen at random, is handled in this pass.
    std::vector<Event> ready;
    if (stop.stop_requested()) ready.push_back(Event::Stop);
    if (now >= backoff_deadline) ready.push_back(Event::Backoff);
    if (woken) ready.push_back(Event::Wake);
    if (now >= next_tick) ready.push_back(Event::Tick);
    if (ready.empty()) {
      arm = false;
      continue;
    }
    const Event ev = ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(pick)];
    if (woken && ev != Event::Wake) wake.notify();  // still pending for the next pass
    switch (ev) {
      case Event::Stop:
        return;
      case Event::Backoff: {
        auto tok = token();
        if (tok && run_sync_cycle(in, *tok))
          backoff.reset(t);
        else
          backoff.count_unproductive(in.app_focused && in.app_focused->load(), t);
        arm = true;
        break;
      }
      case Event::Wake: {
        if (!loop_pause(t.debounce, stop)) return;
        if (auto tok = token()) {
          (void)run_sync_cycle(in, *tok);
          backoff.reset(t);
        }
        arm = true;
        break;
      }
      case Event::Tick: {
        // A tick missed while busy is not made up; the grid keeps its phase.
        while (next_tick <= now) next_tick += t.tick;
        if (auto tok = token()) {
          process_pending_shares(in, *tok);
          hydrate_missing_data_keys(in, *tok);
          refresh_orgs_cache_into_sqlite(in, *tok);
        }
        arm = false;
        break;
      }
    }
  }
}

void sse_client_task(std::shared_ptr<dispatch::AppHandle>, std::string base_url, AccessTokenSource token,
                     std::stop_token stop) {
  sse_client_run(std::move(base_url), std::move(token), SseOptions{}, stop);
}

}  // namespace korvelan::sync
