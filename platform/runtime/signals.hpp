#pragma once
// Signals between tasks:
//   oneshot<T>()   one value from one sender to one receiver; the receiver may wait with a timeout
//   Broadcast<T>   every value to every current receiver (bounded per receiver: the oldest values
//                  are dropped and counted as lagged when a receiver falls behind)
//   WakeSignal     a coalescing wake-up: any number of notify() calls before a wait wake it once
// Waits take a std::stop_token and end early when it is stopped.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace korvelan::runtime {

// A code, not a text: receivers tell a timeout from a stop or a closed channel.
enum class RecvError {
  Closed,   // the sender side is gone and nothing is left to receive
  Timeout,  // the wait's time ran out
  Stopped,  // the stop token was stopped
  Empty,    // try_recv(): nothing there yet
};

using Clock = std::chrono::steady_clock;

// ---- one-shot

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::optional<T> value;
  bool sent = false;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    release();
    state_ = std::move(o.state_);
    return *this;
  }
  ~OneShotSender() { release(); }

  // Delivers the value. False when it was sent before or the receiver is gone.
  bool send(T value) {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (state_->sent || state_->receiver_gone) return false;
    state_->value.emplace(std::move(value));
    state_->sent = true;
    state_->cv.notify_all();
    return true;
  }
  bool receiver_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
    state_->cv.notify_all();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    release();
    state_ = std::move(o.state_);
    return *this;
  }
  ~OneShotReceiver() { release(); }

  // Waits for the value; Closed when the sender went away without sending.
  std::expected<T, RecvError> recv(std::stop_token stop = {}) { return wait(stop, std::nullopt); }
  std::expected<T, RecvError> recv_for(Clock::duration timeout, std::stop_token stop = {}) {
    return wait(stop, Clock::now() + timeout);
  }
  std::expected<T, RecvError> recv_until(Clock::time_point deadline, std::stop_token stop = {}) {
    return wait(stop, deadline);
  }
  std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take();
  }

 private:
  std::expected<T, RecvError> take() {
    if (state_->value) {
      T v = std::move(*state_->value);
      state_->value.reset();
      return v;
    }
    if (state_->sender_gone || state_->sent) return std::unexpected(RecvError::Closed);
    return std::unexpected(RecvError::Empty);
  }
  std::expected<T, RecvError> wait(std::stop_token stop, std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(state_->mutex);
    auto ready = [&] { return state_->value.has_value() || state_->sender_gone || state_->sent; };
    if (deadline) {
      if (!state_->cv.wait_until(lock, stop, *deadline, ready))
        return std::unexpected(stop.stop_requested() ? RecvError::Stopped : RecvError::Timeout);
    } else if (!state_->cv.wait(lock, stop, ready)) {
      return std::unexpected(RecvError::Stopped);
    }
    return take();
  }
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

// ---- broadcast

template <class T>
class Broadcast {
  struct Queue {
    std::deque<T> items;
    std::uint64_t lagged = 0;
  };
  struct State {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::vector<std::weak_ptr<Queue>> queues;
    std::size_t capacity;
    bool closed = false;
  };

 public:
  class Receiver {
   public:
    std::expected<T, RecvError> recv(std::stop_token stop = {}) { return wait(stop, std::nullopt); }
    std::expected<T, RecvError> recv_for(Clock::duration timeout, std::stop_token stop = {}) {
      return wait(stop, Clock::now() + timeout);
    }
    std::expected<T, RecvError> try_recv() {
      std::lock_guard lock(state_->mutex);
      return take();
    }
    // Values dropped for this receiver because it fell behind; reading resets the count.
    std::uint64_t take_lagged() {
      std::lock_guard lock(state_->mutex);
      return std::exchange(queue_->lagged, 0);
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> s, std::shared_ptr<Queue> q) : state_(std::move(s)), queue_(std::move(q)) {}
    std::expected<T, RecvError> take() {
      if (!queue_->items.empty()) {
        T v = std::move(queue_->items.front());
        queue_->items.pop_front();
        return v;
      }
      return std::unexpected(state_->closed ? RecvError::Closed : RecvError::Empty);
    }
    std::expected<T, RecvError> wait(std::stop_token stop, std::optional<Clock::time_point> deadline) {
      std::unique_lock lock(state_->mutex);
      auto ready = [&] { return !queue_->items.empty() || state_->closed; };
      if (deadline) {
        if (!state_->cv.wait_until(lock, stop, *deadline, ready))
          return std::unexpected(stop.stop_requested() ? RecvError::Stopped : RecvError::Timeout);
      } else if (!state_->cv.wait(lock, stop, ready)) {
        return std::unexpected(RecvError::Stopped);
      }
      return take();
    }
    std::shared_ptr<State> state_;
    std::shared_ptr<Queue> queue_;
  };

  explicit Broadcast(std::size_t capacity = 256) : state_(std::make_shared<State>()) {
    state_->capacity = capacity > 0 ? capacity : 1;
  }
  ~Broadcast() { close(); }

  // A receiver that sees every value sent from now on.
  Receiver subscribe() {
    auto q = std::make_shared<Queue>();
    std::lock_guard lock(state_->mutex);
    state_->queues.push_back(q);
    return Receiver(state_, q);
  }

  // Sends to every live receiver; returns how many got it.
  std::size_t send(const T& value) {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return 0;
    std::size_t n = 0;
    auto& qs = state_->queues;
    for (auto it = qs.begin(); it != qs.end();) {
      auto q = it->lock();
      if (!q) {
        it = qs.erase(it);
        continue;
      }
      if (q->items.size() >= state_->capacity) {
        q->items.pop_front();
        ++q->lagged;
      }
      q->items.push_back(value);
      ++n;
      ++it;
    }
    state_->cv.notify_all();
    return n;
  }

  // Ends the channel: receivers drain what they hold, then see Closed.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->cv.notify_all();
  }

 private:
  std::shared_ptr<State> state_;
};

// ---- wake

class WakeSignal {
 public:
  // Raises the signal; notifications before the next wait coalesce into one wake-up.
  void notify() {
    std::lock_guard lock(mutex_);
    pending_ = true;
    cv_.notify_all();
  }
  // Waits until notified (true, and the signal is consumed) or stopped (false).
  bool wait(std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait(lock, stop, [&] { return pending_; })) return false;
    pending_ = false;
    return true;
  }
  // As wait(), giving up (false) when the timeout passes.
  bool wait_for(Clock::duration timeout, std::stop_token stop = {}) { return wait_until(Clock::now() + timeout, stop); }
  bool wait_until(Clock::time_point deadline, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_until(lock, stop, deadline, [&] { return pending_; })) return false;
    pending_ = false;
    return true;
  }
  // Consumes a pending notification without waiting.
  bool take() {
    std::lock_guard lock(mutex_);
    return std::exchange(pending_, false);
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

}  // namespace korvelan::runtime
