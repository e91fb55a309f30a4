/*
 * Tests for the runtime library: the Runtime pool with its worker and blocking threads, the
 * oneshot, Broadcast and WakeSignal primitives, the timers, and the poisoning mutexes. Each test
 * drives one primitive through its normal path and its failure paths. Stop tokens tie the parts
 * together: Runtime shutdown requests stop on the tokens its tasks receive, and sleep_for,
 * recv_for and wait all return early once their token is stopped. The poison tests show that a
 * task's exception, whether thrown on the caller's thread or inside the pool, is recorded in the
 * lock that task held.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/runtime/poison.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/signals.hpp"
#include "platform/runtime/timers.hpp"

using namespace korvelan::runtime;
using namespace std::chrono_literals;

// Shutdown must still run every already-queued task, 50 plain and 10 blocking for 60 in total, and
// it must not wait out a task that is watching its stop token.
TEST(Runtime, ShutdownRunsQueuedTasksStopsTokenAndJoins) {
  std::atomic<int> done{0};
  std::atomic<bool> saw_stop{false};
  {
    Runtime rt({.workers = 2, .blocking = 2});
    for (int i = 0; i < 50; ++i) rt.spawn([&] { done.fetch_add(1); });
    for (int i = 0; i < 10; ++i) rt.spawn_blocking([&] { done.fetch_add(1); });
    // A long-running task that honours the stop token ends at shutdown instead of hanging it.
    rt.spawn([&](std::stop_token st) {
      // sleep_for returns false when its token is stopped before the time is up, so saw_stop shows
      // that shutdown requested stop on this task's token.
      if (!sleep_for(60s, st)) saw_stop = true;
    });
    std::this_thread::sleep_for(20ms);
    const auto t0 = Clock::now();
    rt.shutdown();
    // The bound is far below the task's 60s sleep, so passing it shows that shutdown cut the sleep
    // short rather than joining a sleeping thread.
    EXPECT_LT(Clock::now() - t0, 5s);
    EXPECT_EQ(done.load(), 60);
    EXPECT_TRUE(saw_stop.load());
    // After shutdown, spawn refuses new work by returning false, and the count stays at 60.
    EXPECT_FALSE(rt.spawn([&] { done.fetch_add(1); }));
    rt.shutdown();  // idempotent
  }
  EXPECT_EQ(done.load(), 60);
}

TEST(Runtime, BlockingResultAndThrowingTask) {
  Runtime rt({.workers = 2, .blocking = 1});
  auto rx = rt.spawn_blocking_result([] { return 42; });
  EXPECT_EQ(rx.recv_for(5s).value(), 42);
  auto bad = rt.spawn_blocking_result([]() -> int { throw std::runtime_error("boom"); });
  // A task that throws sends no value: its receiver sees Closed, not a value or a timeout.
  EXPECT_EQ(bad.recv_for(5s).error(), RecvError::Closed);
  // The pool survives a throwing task.
  auto again = rt.spawn_blocking_result([] { return 7; });
  EXPECT_EQ(again.recv_for(5s).value(), 7);
}

TEST(Signals, OneShot) {
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
    EXPECT_EQ(rx.recv_for(10ms).error(), RecvError::Timeout);
    // The sender is moved into the thread, so only that thread can complete the channel.
    std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(5)); });
    EXPECT_EQ(rx.recv().value(), 5);
    t.join();
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.recv().error(), RecvError::Closed);
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(rx); }
    // With the receiver gone, send reports false instead of storing the value.
    EXPECT_FALSE(tx.send(1));
  }
  {
    auto [tx, rx] = oneshot<int>();
    std::stop_source src;
    std::thread t([&] {
      std::this_thread::sleep_for(10ms);
      src.request_stop();
    });
    // The 10s limit is never reached: the stop requested after 10ms ends the wait with Stopped, a
    // result distinct from Timeout.
    EXPECT_EQ(rx.recv_for(10s, src.get_token()).error(), RecvError::Stopped);
    t.join();
  }
}

TEST(Signals, BroadcastReachesEveryReceiverAndCountsLag) {
  // Each receiver buffers at most 2 values, and send returns the number of live receivers it
  // reached.
  Broadcast<int> b(2);
  auto r1 = b.subscribe();
  auto r2 = b.subscribe();
  EXPECT_EQ(b.send(1), 2u);
  EXPECT_EQ(r1.recv_for(1s).value(), 1);
  EXPECT_EQ(b.send(2), 2u);
  EXPECT_EQ(b.send(3), 2u);
  EXPECT_EQ(r1.recv_for(1s).value(), 2);
  // r2 held 1, 2, 3 against a capacity of 2: the oldest was dropped.
  EXPECT_EQ(r2.recv_for(1s).value(), 2);
  // take_lagged reports how many values this receiver lost, here the single value 1 that was
  // pushed out.
  EXPECT_EQ(r2.take_lagged(), 1u);
  {
    auto r3 = b.subscribe();
  }
  // r3 was destroyed at the end of its block, so the count is back to r1 and r2.
  EXPECT_EQ(b.send(4), 2u);  // dropped receivers no longer count
  b.close();
  // After close, r1 still drains its buffered 3 and 4, and only then reports Closed.
  EXPECT_EQ(r1.recv().value(), 3);
  EXPECT_EQ(r1.recv().value(), 4);
  EXPECT_EQ(r1.recv().error(), RecvError::Closed);
}

TEST(Signals, WakeCoalesces) {
  WakeSignal w;
  EXPECT_FALSE(w.wait_for(5ms));
  w.notify();
  w.notify();
  w.notify();
  // The three notifies collapse into one pending wake: one wait succeeds, and the next one at 308
  // times out.
  EXPECT_TRUE(w.wait_for(1s));
  EXPECT_FALSE(w.wait_for(5ms));
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    w.notify();
  });
  EXPECT_TRUE(w.wait());
  t.join();
  std::stop_source src;
  src.request_stop();
  // A wait whose token is already stopped returns false at once, without a notify.
  EXPECT_FALSE(w.wait(src.get_token()));
}

TEST(Timers, SleepAndDeadline) {
  const auto t0 = Clock::now();
  EXPECT_TRUE(sleep_for(15ms));
  EXPECT_GE(Clock::now() - t0, 15ms);
  std::stop_source src;
  src.request_stop();
  EXPECT_FALSE(sleep_for(10s, src.get_token()));
  Deadline d(50ms);
  EXPECT_FALSE(d.expired());
  EXPECT_LE(d.remaining(), 50ms);
  // A deadline made with a negative duration is already expired, and remaining clamps to zero
  // rather than going negative.
  Deadline past(-1ms);
  EXPECT_TRUE(past.expired());
  EXPECT_EQ(past.remaining(), Clock::duration::zero());
}

TEST(Poison, UnwindingHolderPoisonsAndLaterLockersFail) {
  PoisonMutex<int> m(1);
  {
    auto g = m.lock();
    ASSERT_TRUE(g);
    **g = 2;
  }  // an ordinary exit does not poison
  EXPECT_FALSE(m.was_poisoned());
  // The guard is destroyed while the exception unwinds, and that is what marks the mutex poisoned.
  // The write of 3 made before the throw stays in place.
  try {
    auto g = m.lock();
    **g = 3;
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.was_poisoned());
  // Two failed locks in a row show that the poison stays and that each failed lock releases the
  // mutex, so the next lock does not block.
  for (int i = 0; i < 2; ++i) {
    auto g = m.lock();
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error(), "poisoned lock: another task failed inside");
  }
  // The failed lock released the mutex: another thread can take it (and sees the poison too).
  std::thread t([&] { EXPECT_FALSE(m.lock()); });
  t.join();
  // The poison check is bypassed here, which exposes the 3 written by the holder that failed.
  auto recovered = m.lock_ignoring_poison();
  EXPECT_EQ(*recovered, 3);
}

TEST(Poison, ThrowingTaskPoisonsTheLockItHeld) {
  PoisonMutex<int> m(0);
  {
    Runtime rt({.workers = 1, .blocking = 1});
    // The guard is taken inside a pool task, so the throw unwinds on a worker thread. The poison
    // it leaves is still visible to the test thread after shutdown.
    rt.spawn([&] {
      auto g = m.lock();
      throw std::runtime_error("task failed inside");
    });
    rt.shutdown();
  }
  EXPECT_EQ(m.lock().error(), kPoisonedText);
}

TEST(Poison, SharedVariant) {
  PoisonSharedMutex<std::vector<int>> m;
  {
    auto w = m.write();
    ASSERT_TRUE(w);
    (*w)->push_back(1);
  }
  {
    auto r1 = m.read();
    auto r2 = m.read();  // readers share
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ((*r1)->size(), 1u);
  }
  // A writer that unwinds poisons the shared mutex for both later writers and later readers.
  try {
    auto w = m.write();
    throw std::logic_error("x");
  } catch (const std::logic_error&) {
  }
  EXPECT_EQ(m.write().error(), kPoisonedText);
  EXPECT_EQ(m.read().error(), kPoisonedText);
  // Ignoring poison still gives write access, and the vector still holds the 1 pushed before the
  // failure.
  auto w = m.write_ignoring_poison();
  EXPECT_EQ(w->size(), 1u);
}
