// Transfers that the calling thread drives over a lane of their client (Client::perform), and
// their hand-off to a carrier thread when they outlast the caller's share (perform_or_hand_off).
#include "platform/http/engine.hpp"

namespace korvelan::http {

// Drives the whole transfer on the calling thread with no time bound. The handler is wrapped in a
// shared_ptr that aliases an empty owner, so nothing deletes the caller's object.
void Engine::perform(const std::shared_ptr<ClientCore>& core, Request request, ResponseHandler& handler,
                     std::stop_token stop) {
  // The caller's handler outlives the call: held without ownership.
  auto d = open_driven(core, std::move(request), std::shared_ptr<ResponseHandler>(std::shared_ptr<void>(), &handler),
                       stop);
  // A null result means open_driven has already given the handler its on_complete.
  if (!d) return;
  // Without an `until`, drive only returns once the transfer has ended, so `*r` always holds a
  // value.
  auto r = drive(*d, std::nullopt);
  complete(std::move(d), std::move(*r));
}

void Engine::perform_or_hand_off(const std::shared_ptr<ClientCore>& core, Request request,
                                 std::shared_ptr<ResponseHandler> handler, std::stop_token stop,
                                 std::chrono::milliseconds inline_for) {
  auto d = open_driven(core, std::move(request), std::move(handler), stop);
  if (!d) return;
  // A value means the transfer ended within `inline_for` on this thread. A nullopt means it is
  // still running and its handle is still on the lane.
  if (auto r = drive(*d, Clock::now() + inline_for)) {
    complete(std::move(d), std::move(*r));
    return;
  }
  // Finished carrier threads are collected under the lock but joined after it is released. Each
  // carrier locks `mutex_` as its last step, so joining while holding the lock could wait forever.
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      ended = take_ended_carriers();
      const std::uint64_t id = d->x.id;
      // `d.release()` hands the Driven to the carrier thread, which resumes it from where drive
      // stopped. `d` becomes null, so the shutdown branch below is skipped. When `stopping_` is
      // set, `d` is kept and finished on this thread.
      carriers_.emplace(id, std::thread([this, id, raw = d.release()] {
                          std::unique_ptr<Driven> owned(raw);
                          auto r = drive(*owned, std::nullopt);
                          complete(std::move(owned), std::move(*r));
                          std::lock_guard lock(mutex_);
                          // The carrier records its own id. A later hand-off's take_ended_carriers
                          // then moves the thread out, so it can be joined.
                          ended_carriers_.push_back(id);
                        }));
    }
  }
  for (auto& t : ended) t.join();
  // Shutting down: the transfer is already cancelled and ends at once, here.
  if (d) {
    auto r = drive(*d, std::nullopt);
    complete(std::move(d), std::move(*r));
  }
}

// Gives the transfer a fresh id and a lane, then registers its run in `blocking_` unless the
// engine is stopping. On both failure paths the handler hears on_complete and null is returned, so
// callers only need to return.
std::unique_ptr<Engine::Driven> Engine::open_driven(const std::shared_ptr<ClientCore>& core, Request request,
                                                    std::shared_ptr<ResponseHandler> handler,
                                                    const std::stop_token& stop) {
  auto d = std::make_unique<Driven>();
  d->x.id = next_xfer_id();
  d->x.core = core;
  d->x.req = std::move(request);
  d->lane = take_lane(*core);
  if (!d->lane) {
    handler->on_complete(failure(ErrorKind::other, "Failed to initialize HTTP client: out of memory"));
    return nullptr;
  }
  d->x.handler = std::move(handler);
  d->run.emplace(&d->x, d->lane->multi);
  bool registered = false;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) registered = blocking_.insert(&*d->run).second;
  }
  if (!registered) {
    // The lane goes back to the pool before the handler hears the cancellation.
    give_lane(*core, std::move(d->lane));
    auto h = std::move(d->x.handler);
    h->on_complete(failure(ErrorKind::cancelled, "HTTP engine shut down"));
    return nullptr;
  }
  ++active_;
  // The stop callback sets the cancelled flag and wakes the lane's multi handle. A curl_multi_poll
  // sleeping in drive then returns, and the loop sees the flag.
  if (stop.stop_possible()) {
    CURLM* multi = d->lane->multi;
    auto flag = d->x.cancelled;
    d->on_stop.emplace(stop, std::function<void()>([multi, flag] {
                         flag->store(true);
                         curl_multi_wakeup(multi);
                       }));
  }
  return d;
}

// The steps run in a fixed order. The stop callback is dropped first so it cannot wake a lane that
// has been handed back. The run is then removed from `blocking_`, and the lane returned. The
// handler is told last, before `d` is destroyed.
void Engine::complete(std::unique_ptr<Driven> d, std::expected<void, Error> result) {
  d->on_stop.reset();  // no wake-up of the lane after this
  {
    std::lock_guard lock(mutex_);
    blocking_.erase(&*d->run);
  }
  --active_;
  // The easy handle belongs to the lane and stays with it.
  d->x.easy = nullptr;  // the lane's own
  give_lane(*d->x.core, std::move(d->lane));
  auto handler = std::move(d->x.handler);
  handler->on_complete(std::move(result));
  // The transfer (and with it its client's core) goes after the handler has heard.
  d.reset();
}

// Called with `mutex_` held. Ids that have no entry in `carriers_` are skipped. The id list is
// emptied every time.
std::vector<std::thread> Engine::take_ended_carriers() {
  std::vector<std::thread> out;
  for (std::uint64_t id : ended_carriers_) {
    auto it = carriers_.find(id);
    if (it == carriers_.end()) continue;
    out.push_back(std::move(it->second));
    carriers_.erase(it);
  }
  ended_carriers_.clear();
  return out;
}

// Reuses the most recently returned idle lane. Otherwise it builds a new lane outside the lock,
// and returns null when curl_multi_init fails.
std::unique_ptr<Lane> Engine::take_lane(ClientCore& c) {
  {
    std::lock_guard lock(c.lanes_mutex);
    if (!c.lanes.empty()) {
      auto lane = std::move(c.lanes.back());
      c.lanes.pop_back();
      return lane;
    }
  }
  auto lane = std::make_unique<Lane>();
  lane->multi = curl_multi_init();
  if (!lane->multi) return nullptr;
  return lane;
}

void Engine::give_lane(ClientCore& c, std::unique_ptr<Lane> lane) {
  std::lock_guard lock(c.lanes_mutex);
  // At most kIdleLanes idle lanes are kept; a lane beyond that is not kept.
  if (c.lanes.size() < kIdleLanes) c.lanes.push_back(std::move(lane));
}

// Returns the outcome once the transfer ends. It returns nullopt only when `until` passes while
// the transfer still runs. `begun`, `added` and the lane's easy handle persist in `d`, so a later
// call resumes the same transfer.
std::optional<std::expected<void, Error>> Engine::drive(Driven& d, std::optional<Clock::time_point> until) {
  Xfer& x = d.x;
  Lane& lane = *d.lane;
  auto cancelled = [&] {
    return failure(ErrorKind::cancelled, d.run->down.load() ? "HTTP engine shut down" : "request cancelled");
  };
  auto leave = [&]() {
    curl_multi_remove_handle(lane.multi, x.easy);
    d.added = false;
  };
  // begin runs once per transfer, even when drive is called again after a hand-off.
  if (!d.begun) {
    d.begun = true;
    if (x.cancelled->load()) return cancelled();
    if (auto refused = begin(&x)) return std::move(*refused);
  }
  for (;;) {
    if (!d.added) {
      // configure receives the lane's easy handle and may replace it. The handle is stored back so
      // the lane keeps the one that is in use.
      x.easy = lane.easy;
      const bool configured = configure(&x);
      lane.easy = x.easy;
      if (!configured) return failure(ErrorKind::other, "Failed to initialize HTTP client: out of memory");
      if (curl_multi_add_handle(lane.multi, x.easy) != CURLM_OK)
        return failure(ErrorKind::other, "could not start the transfer");
      d.added = true;
    }
    std::optional<CURLcode> done;
    std::optional<std::expected<void, Error>> ended;
    for (;;) {
      int running = 0;
      curl_multi_perform(lane.multi, &running);
      int left = 0;
      // Every queued message is drained. Only a DONE message ends the inner loop.
      while (CURLMsg* m = curl_multi_info_read(lane.multi, &left))
        if (m->msg == CURLMSG_DONE) done = m->data.result;
      if (done) break;
      if (x.cancelled->load()) {
        ended = cancelled();
        break;
      }
      const auto now = Clock::now();
      if (auto e = expiry(&x, now)) {
        ended = std::unexpected(std::move(*e));
        break;
      }
      // The handle stays added to the multi handle, so a resuming call goes straight back to
      // curl_multi_perform.
      if (until && now >= *until) return std::nullopt;
      long wait_ms = -1;
      curl_multi_timeout(lane.multi, &wait_ms);
      // When libcurl has no timer pending (-1), the wait is capped at one second.
      if (wait_ms < 0) wait_ms = 1000;
      std::optional<Clock::time_point> next;
      next_deadline(&x, next);
      // The sleep ends at the earlier of the request's own next deadline and the caller's `until`.
      if (until && (!next || *until < *next)) next = until;
      if (next) {
        // The remaining time is rounded up, so the loop does not wake just short of a deadline.
        // Example: 2.3 ms left gives 3. A deadline already passed gives 0.
        const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
        wait_ms = std::min<long>(wait_ms, std::max<long>(0, static_cast<long>(left_ms)));
      }
      // A zero wait skips polling, and the loop checks state again at once.
      if (wait_ms > 0) curl_multi_poll(lane.multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    }
    if (ended) {
      leave();
      return std::move(*ended);
    }
    // For a redirect to follow, the handle is removed and next_hop prepares the next URL.
    // `continue` then configures the handle and adds it again for that hop.
    if (wants_redirect(&x, *done)) {
      leave();
      if (auto refused = next_hop(&x)) return std::move(*refused);
      continue;
    }
    auto result = outcome(&x, *done);
    leave();
    return result;
  }
}

}  // namespace korvelan::http
