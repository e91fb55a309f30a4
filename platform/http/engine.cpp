// The engine thread: its epoll loop over the sockets and timers of every client's multi handle,
// the work queue other threads post to, and the transfers started with Client::send.
#include "platform/http/engine.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace korvelan::http {

namespace {

// The epoll key of the eventfd. Socket keys pack a core id and a descriptor instead, and core ids
// start at 1.
constexpr std::uint64_t kWakeKey = ~std::uint64_t{0};

}  // namespace

Engine& Engine::get() {
  // The pointer is never deleted. created_ is set inside the one-time static initialisation,
  // before the engine is constructed.
  static Engine* engine = (created_ = true, new Engine);
  return *engine;
}

Engine::Engine() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  // Non-blocking, so wake() never stalls a posting thread.
  evfd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  epoll_ctl(epfd_, EPOLL_CTL_ADD, evfd_, &ev);
  // The thread starts last, once the epoll set and eventfd exist.
  thread_ = std::thread([this] { run(); });
}

// stopping_ is checked and wake() called under mutex_. Because shutdown closes the descriptors
// under the same mutex, no post can write to a closed eventfd.
bool Engine::post(std::move_only_function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  queue_.push_back(std::move(fn));
  wake();
  return true;
}

// Once stopping_ is set, run() does one more full pass, running the work queued so far, and then
// ends every remaining transfer. Blocking transfers are flagged and their multi handles woken so
// their threads stop waiting.
void Engine::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    wake();
    // Transfers that waiting callers drive end as cancelled too.
    for (Blocking* b : blocking_) {
      b->down.store(true);
      b->x->cancelled->store(true);
      curl_multi_wakeup(b->multi);
    }
  }
  // Skips the join when shutdown is called from a handler on the engine thread, where joining
  // itself would fail.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  // Carrier threads end their (cancelled) transfers at once; a carrier that is itself shutting
  // the engine down (from a handler) is left to return on its own.
  std::vector<std::thread> carriers;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, t] : carriers_) carriers.push_back(std::move(t));
    carriers_.clear();
    ended_carriers_.clear();
  }
  for (auto& t : carriers) {
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
  std::lock_guard lock(mutex_);
  ::close(std::exchange(evfd_, -1));
  ::close(std::exchange(epfd_, -1));
}

// The callbacks get the raw core pointer, which stays valid while cores_ holds the core.
void Engine::add_core(std::shared_ptr<ClientCore> core) {
  curl_multi_setopt(core->multi, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
  curl_multi_setopt(core->multi, CURLMOPT_SOCKETDATA, core.get());
  curl_multi_setopt(core->multi, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
  curl_multi_setopt(core->multi, CURLMOPT_TIMERDATA, core.get());
  cores_[core->id] = std::move(core);
}

void Engine::close_core(const std::shared_ptr<ClientCore>& core) {
  core->closed = true;
  release_if_idle(core.get());
}

// The counters go up before begin, so finish's decrements balance even when the request is
// refused.
void Engine::start(std::unique_ptr<Xfer> owned) {
  Xfer* x = owned.get();
  xfers_[x->id] = std::move(owned);
  ++active_;
  ++x->core->running;
  if (auto refused = begin(x)) return finish(x, std::move(*refused));
  launch(x);
}

// An unknown id means the transfer has not started yet or has already finished.
void Engine::cancel(std::uint64_t id) {
  auto it = xfers_.find(id);
  if (it == xfers_.end()) return;
  finish(it->second.get(), failure(ErrorKind::cancelled, "request cancelled"));
}

void Engine::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(evfd_, &one, sizeof one);
}

// Each socket's epoll key is the core id in the high 32 bits and the descriptor in the low 32. For
// example, core 3 with fd 17 gives 0x0000000300000011. When the sockets set and epoll disagree,
// the failed ADD or MOD is retried as the other.
int Engine::on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
  auto* core = static_cast<ClientCore*>(userp);
  Engine& self = get();
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(self.epfd_, EPOLL_CTL_DEL, s, nullptr);
    core->sockets.erase(s);
    return 0;
  }
  epoll_event ev{};
  ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
  ev.data.u64 = (std::uint64_t{core->id} << 32) | static_cast<std::uint32_t>(s);
  const bool known = core->sockets.count(s) > 0;
  if (epoll_ctl(self.epfd_, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s, &ev) != 0) {
    if (errno == EEXIST) epoll_ctl(self.epfd_, EPOLL_CTL_MOD, s, &ev);
    else if (errno == ENOENT) epoll_ctl(self.epfd_, EPOLL_CTL_ADD, s, &ev);
  }
  core->sockets.insert(s);
  return 0;
}

// Only records the due time; run() waits for it and fires it. A timeout of -1 clears it, and 0
// makes it due on the next pass.
int Engine::on_timer(CURLM*, long timeout_ms, void* userp) {
  auto* core = static_cast<ClientCore*>(userp);
  if (timeout_ms < 0) core->timer.reset();
  else core->timer = Clock::now() + std::chrono::milliseconds(timeout_ms);
  return 0;
}

// Reuses the client's most recently idled easy handle when the transfer has none; configure
// creates one otherwise.
void Engine::launch(Xfer* x) {
  ClientCore& c = *x->core;
  if (!x->easy && !c.idle.empty()) {
    x->easy = c.idle.back();
    c.idle.pop_back();
  }
  if (!configure(x)) return finish(x, failure(ErrorKind::other, "Failed to initialize HTTP client: out of memory"));
  if (curl_multi_add_handle(x->core->multi, x->easy) != CURLM_OK)
    return finish(x, failure(ErrorKind::other, "could not start the transfer"));
}

void Engine::detach(Xfer* x) {
  if (!x->easy) return;
  curl_multi_remove_handle(x->core->multi, x->easy);
  // The handle goes back to the client's pool for the next launch instead of being cleaned up.
  x->core->idle.push_back(std::exchange(x->easy, nullptr));
}

// The entry is erased and the Xfer destroyed before the handler runs, so the handler may start new
// transfers. A cancel or deadline pass for this id then finds nothing. The core is copied first
// because the Xfer no longer exists when release_if_idle runs.
void Engine::finish(Xfer* x, std::expected<void, Error> result) {
  detach(x);
  auto handler = std::move(x->handler);
  auto core = x->core;
  auto it = xfers_.find(x->id);
  std::unique_ptr<Xfer> owned = std::move(it->second);
  xfers_.erase(it);
  --active_;
  --core->running;
  owned.reset();
  if (handler) handler->on_complete(std::move(result));
  release_if_idle(core.get());
}

// Dropping the engine's reference lets the core's destructor clean up its easy handles and multi
// handle once the Client's reference is gone too.
void Engine::release_if_idle(ClientCore* core) {
  if (core->closed && core->running == 0) cores_.erase(core->id);
}

void Engine::follow(Xfer* x) {
  if (auto refused = next_hop(x)) return finish(x, std::move(*refused));
  // The handle must leave the multi before launch adds it again, reconfigured for the redirect
  // target.
  curl_multi_remove_handle(x->core->multi, x->easy);
  launch(x);
}

void Engine::on_done(Xfer* x, CURLcode rc) {
  if (wants_redirect(x, rc)) return follow(x);
  finish(x, outcome(x, rc));
}

void Engine::drain_messages(ClientCore* core) {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(core->multi, &left)) {
    // Only completion messages matter, and a completion is acted on only while its transfer is
    // still listed in xfers_.
    if (m->msg != CURLMSG_DONE) continue;
    Xfer* x = nullptr;
    curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &x);
    const CURLcode rc = m->data.result;
    if (x && xfers_.count(x->id)) on_done(x, rc);
  }
}

void Engine::check_deadlines(Clock::time_point now) {
  // Expired transfers are collected first, because finish erases from xfers_ and would break the
  // iteration.
  std::vector<std::pair<Xfer*, Error>> expired;
  for (auto& [id, owned] : xfers_)
    if (auto e = expiry(owned.get(), now)) expired.emplace_back(owned.get(), std::move(*e));
  for (auto& [x, e] : expired) finish(x, std::unexpected(std::move(e)));
}

// Picks the earliest of the core timers and transfer deadlines, where -1 means wait indefinitely.
// The wait is rounded up, so 1.3 ms left gives 2 rather than 1 and avoids an early wake with
// nothing due. It is capped at 60 s.
int Engine::wait_timeout_ms(Clock::time_point now) const {
  std::optional<Clock::time_point> next;
  auto consider = [&](const std::optional<Clock::time_point>& t) {
    if (t && (!next || *t < *next)) next = t;
  };
  for (const auto& [id, core] : cores_) consider(core->timer);
  for (const auto& [id, x] : xfers_) next_deadline(x.get(), next);
  if (!next) return -1;
  if (*next <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

void Engine::run() {
  std::vector<std::move_only_function<void()>> work;
  epoll_event events[64];
  for (;;) {
    const int n = epoll_wait(epfd_, events, 64, wait_timeout_ms(Clock::now()));
    for (int i = 0; i < n; ++i) {
      const std::uint64_t key = events[i].data.u64;
      if (key == kWakeKey) {
        std::uint64_t count;
        [[maybe_unused]] auto r = ::read(evfd_, &count, sizeof count);
        continue;
      }
      // Events for a core already released are ignored.
      auto it = cores_.find(static_cast<std::uint32_t>(key >> 32));
      if (it == cores_.end()) continue;
      const int fd = static_cast<int>(key & 0xffffffffu);
      int flags = 0;
      if (events[i].events & EPOLLIN) flags |= CURL_CSELECT_IN;
      if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
      if (events[i].events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
      int running = 0;
      curl_multi_socket_action(it->second->multi, fd, flags, &running);
    }
    bool stop = false;
    {
      std::lock_guard lock(mutex_);
      // The queue is swapped under the lock but run outside it, so the posted functions may post
      // again. stopping_ is read in the same lock, so work posted before shutdown still runs in
      // this pass.
      work.swap(queue_);
      stop = stopping_;
    }
    for (auto& fn : work) fn();
    work.clear();
    const auto now = Clock::now();
    std::vector<ClientCore*> due;
    for (auto& [id, core] : cores_)
      if (core->timer && *core->timer <= now) due.push_back(core.get());
    for (ClientCore* core : due) {
      // Cleared before the call, since libcurl may set a new timer through on_timer during it.
      core->timer.reset();
      int running = 0;
      curl_multi_socket_action(core->multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    // Shared copies keep each core alive while finish inside drain_messages may erase it from
    // cores_.
    std::vector<std::shared_ptr<ClientCore>> busy;
    for (auto& [id, core] : cores_)
      if (core->running > 0) busy.push_back(core);
    for (auto& core : busy) drain_messages(core.get());
    check_deadlines(Clock::now());
    if (stop) break;
  }
  // Shutting down: every running transfer ends as cancelled; queued work is dropped.
  std::vector<Xfer*> left;
  for (auto& [id, x] : xfers_) left.push_back(x.get());
  for (Xfer* x : left) finish(x, failure(ErrorKind::cancelled, "HTTP engine shut down"));
  std::lock_guard lock(mutex_);
  queue_.clear();
  // Drops the engine's references to every core.
  cores_.clear();
}

}  // namespace korvelan::http
