#pragma once
// Mutexes that remember a failed holder.
//
//   PoisonMutex<db::Connection> db(std::move(conn));
//   auto guard = db.lock();                       // Result<Guard>
//   TRY(guard);                                   // "poisoned lock: another task failed inside"
//   (*guard)->execute(...);
//
// A guard whose scope is left by an exception (unwinding) marks the mutex poisoned; so does
// poison(). The mark is never cleared. lock() on a poisoned mutex releases it at once (waking the
// next waiter) and fails with kPoisonedText; lock_ignoring_poison() hands out the guard anyway,
// for the few users that recover (they check was_poisoned()).
#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/result.hpp"

namespace korvelan::runtime {

inline constexpr std::string_view kPoisonedText = "poisoned lock: another task failed inside";

namespace detail {
// Marks `flag` when the guard is destroyed during unwinding that began after it was taken.
class PoisonOnUnwind {
 public:
  explicit PoisonOnUnwind(std::atomic<bool>* flag) : flag_(flag), uncaught_(std::uncaught_exceptions()) {}
  PoisonOnUnwind(PoisonOnUnwind&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)), uncaught_(o.uncaught_) {}
  PoisonOnUnwind& operator=(PoisonOnUnwind&& o) noexcept {
    check();
    flag_ = std::exchange(o.flag_, nullptr);
    uncaught_ = o.uncaught_;
    return *this;
  }
  ~PoisonOnUnwind() { check(); }
  // Marks the lock as poisoned by this holder's failure.
  void poison() {
    if (flag_) flag_->store(true);
  }

 private:
  void check() {
    if (flag_ && std::uncaught_exceptions() > uncaught_) flag_->store(true);
  }
  std::atomic<bool>* flag_;
  int uncaught_;
};
}  // namespace detail

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    // Marks the mutex poisoned, for a holder that failed without an exception.
    void poison() { poison_.poison(); }

   private:
    friend class PoisonMutex;
    Guard(std::unique_lock<std::mutex> lock, T* value, std::atomic<bool>* flag)
        : lock_(std::move(lock)), poison_(flag), value_(value) {}
    std::unique_lock<std::mutex> lock_;
    // Declared after the lock, so it marks the flag before the lock is released.
    detail::PoisonOnUnwind poison_;
    T* value_;
  };

  template <class... A>
  explicit PoisonMutex(A&&... args) : value_(std::forward<A>(args)...) {}

  Result<Guard> lock() {
    std::unique_lock lk(mutex_);
    if (poisoned_.load()) {
      lk.unlock();
      return fail(std::string(kPoisonedText));
    }
    return Guard(std::move(lk), &value_, &poisoned_);
  }

  Guard lock_ignoring_poison() { return Guard(std::unique_lock(mutex_), &value_, &poisoned_); }

  bool was_poisoned() const { return poisoned_.load(); }
  void poison() { poisoned_.store(true); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

// Reader-writer form: many readers or one writer. A writer (or reader) that unwinds poisons it.
template <class T>
class PoisonSharedMutex {
 public:
  class WriteGuard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    void poison() { poison_.poison(); }

   private:
    friend class PoisonSharedMutex;
    WriteGuard(std::unique_lock<std::shared_mutex> lock, T* value, std::atomic<bool>* flag)
        : lock_(std::move(lock)), poison_(flag), value_(value) {}
    std::unique_lock<std::shared_mutex> lock_;
    detail::PoisonOnUnwind poison_;
    T* value_;
  };
  class ReadGuard {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class PoisonSharedMutex;
    ReadGuard(std::shared_lock<std::shared_mutex> lock, const T* value, std::atomic<bool>* flag)
        : lock_(std::move(lock)), poison_(flag), value_(value) {}
    std::shared_lock<std::shared_mutex> lock_;
    detail::PoisonOnUnwind poison_;
    const T* value_;
  };

  template <class... A>
  explicit PoisonSharedMutex(A&&... args) : value_(std::forward<A>(args)...) {}

  Result<WriteGuard> write() {
    std::unique_lock lk(mutex_);
    if (poisoned_.load()) {
      lk.unlock();
      return fail(std::string(kPoisonedText));
    }
    return WriteGuard(std::move(lk), &value_, &poisoned_);
  }
  Result<ReadGuard> read() {
    std::shared_lock lk(mutex_);
    if (poisoned_.load()) {
      lk.unlock();
      return fail(std::string(kPoisonedText));
    }
    return ReadGuard(std::move(lk), &value_, &poisoned_);
  }
  WriteGuard write_ignoring_poison() { return WriteGuard(std::unique_lock(mutex_), &value_, &poisoned_); }
  ReadGuard read_ignoring_poison() { return ReadGuard(std::shared_lock(mutex_), &value_, &poisoned_); }

  bool was_poisoned() const { return poisoned_.load(); }
  void poison() { poisoned_.store(true); }

 private:
  std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace korvelan::runtime
