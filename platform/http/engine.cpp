// The engine thread: every client's libcurl multi handle is driven by one thread through
// libcurl's socket interface on one epoll set. Other threads hand work over a queue and wake the
// thread through an eventfd. All curl calls on those handles happen on that thread. The one
// exception is Client::perform: a waiting caller drives its transfer on its own thread over a
// lane, a multi and easy handle pair that only the thread holding it touches (a transfer that
// outlasts its caller's share in perform_or_hand_off moves on, lane and all, to a carrier thread).
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/x509.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/http/http.hpp"
#include "platform/url/url.hpp"

namespace korvelan::http {

namespace {

using Clock = std::chrono::steady_clock;

// A redirect's own body is read and dropped so its connection can be reused; past this much it
// is cut off and the connection given up.
constexpr std::size_t kMaxRedirectBody = 1 << 20;
// "No limit" for libcurl's connect phase (its default would be 300 s): the OS decides.
constexpr long kNoConnectLimitMs = INT_MAX;
constexpr std::uint64_t kWakeKey = ~std::uint64_t{0};

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool has_header(const Pairs& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return ieq(h.first, name); });
}

std::string trim_blanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  return std::string(v);
}

std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string origin_of(const url::Url& u) {
  const auto port = u.port_or_default();
  return fmt::format("{}://{}:{}", u.scheme(), u.host_text(), port ? *port : 0);
}

Error make_error(ErrorKind kind, std::string message) {
  Error e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

std::unexpected<Error> failure(ErrorKind kind, std::string message) {
  return std::unexpected(make_error(kind, std::move(message)));
}

}  // namespace

std::vector<std::string_view> Head::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : headers)
    if (ieq(n, name)) out.emplace_back(v);
  return out;
}

std::optional<std::string> method_problem(std::string_view method) {
  if (method.empty()) return std::string("empty method");
  for (unsigned char c : method)
    if (!is_tchar(c)) return std::string("invalid character in method");
  return std::nullopt;
}

std::optional<std::string> header_problem(std::string_view name, std::string_view value) {
  if (name.empty()) return std::string("empty header name");
  for (unsigned char c : name)
    if (!is_tchar(c)) return fmt::format("invalid header name \"{}\"", std::string(name));
  for (unsigned char c : value)
    if (c == '\r' || c == '\n' || c == 0) return fmt::format("invalid header value for \"{}\"", std::string(name));
  return std::nullopt;
}

// ---- one client: its multi handle (connection pool) and settings

// A connection pool of its own for transfers that a waiting caller drives on its own thread
// (Client::perform): a multi handle and its easy handle, used by one thread at a time.
struct Lane {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Lane() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

struct ClientCore {
  ClientOptions options;
  ProxyEnv proxy_env;
  // The system roots followed by the extra roots, handed to libcurl as one bundle (a CA blob
  // replaces the CA file, so the system bundle is carried in it).
  std::string ca_blob;
  std::uint32_t id = 0;
  CURLM* multi = nullptr;
  std::optional<Clock::time_point> timer;
  std::unordered_set<int> sockets;
  std::vector<CURL*> idle;
  std::size_t running = 0;
  bool closed = false;
  // Idle lanes of perform(), taken and given back under the mutex by any thread.
  std::mutex lanes_mutex;
  std::vector<std::unique_ptr<Lane>> lanes;

  ~ClientCore() {
    for (CURL* e : idle) curl_easy_cleanup(e);
    if (multi) curl_multi_cleanup(multi);
  }
};

namespace {

struct Xfer {
  std::uint64_t id = 0;
  std::shared_ptr<ClientCore> core;
  Request req;
  std::shared_ptr<ResponseHandler> handler;
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::stop_callback<std::function<void()>>> stop_cb;

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  curl_mime* mime = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  // The current hop.
  std::string url;
  std::string method;
  bool send_body = false;
  bool send_form = false;
  Pairs headers;
  std::uint32_t hops = 0;

  // The head being read.
  int status = 0;
  std::string version;
  Pairs head_fields;
  bool head_done = false;
  bool redirect_pending = false;
  std::string location;
  std::size_t discarded = 0;
  bool stopped = false;

  std::optional<Clock::time_point> head_deadline, chunk_deadline, total_deadline;

  ~Xfer() {
    if (header_list) curl_slist_free_all(header_list);
    if (resolve_list) curl_slist_free_all(resolve_list);
    if (mime) curl_mime_free(mime);
  }
};

}  // namespace

// ---- the engine

class Engine {
 public:
  // Never destroyed (like the task runtime): shutdown_engine() stops and joins the thread, and
  // a client released during static destruction still finds the engine.
  static Engine& get() {
    static Engine* engine = (created_ = true, new Engine);
    return *engine;
  }
  static bool created() { return created_.load(); }

  Engine() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    evfd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    epoll_ctl(epfd_, EPOLL_CTL_ADD, evfd_, &ev);
    thread_ = std::thread([this] { run(); });
  }

  // Runs `fn` on the engine thread. False when the engine has stopped (nothing runs).
  bool post(std::move_only_function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(fn));
    wake();
    return true;
  }

  void shutdown() {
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

  std::uint32_t next_core_id() { return next_core_.fetch_add(1) + 1; }
  std::uint64_t next_xfer_id() { return next_xfer_.fetch_add(1) + 1; }
  std::size_t active() const { return active_.load(); }

  // Runs one transfer on the calling thread over a lane of the client (Client::perform).
  void perform(const std::shared_ptr<ClientCore>& core, Request request, ResponseHandler& handler,
               std::stop_token stop) {
    // The caller's handler outlives the call: held without ownership.
    auto d = open_driven(core, std::move(request), std::shared_ptr<ResponseHandler>(std::shared_ptr<void>(), &handler),
                         stop);
    if (!d) return;
    auto r = drive(*d, std::nullopt);
    complete(std::move(d), std::move(*r));
  }

  // Drives the transfer on the calling thread until it ends or `inline_for` has passed; then a
  // thread of the engine's own carries it on (Client::perform_or_hand_off).
  void perform_or_hand_off(const std::shared_ptr<ClientCore>& core, Request request,
                           std::shared_ptr<ResponseHandler> handler, std::stop_token stop,
                           std::chrono::milliseconds inline_for) {
    auto d = open_driven(core, std::move(request), std::move(handler), stop);
    if (!d) return;
    if (auto r = drive(*d, Clock::now() + inline_for)) {
      complete(std::move(d), std::move(*r));
      return;
    }
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mutex_);
      if (!stopping_) {
        ended = take_ended_carriers();
        const std::uint64_t id = d->x.id;
        carriers_.emplace(id, std::thread([this, id, raw = d.release()] {
                            std::unique_ptr<Driven> owned(raw);
                            auto r = drive(*owned, std::nullopt);
                            complete(std::move(owned), std::move(*r));
                            std::lock_guard lock(mutex_);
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

  void add_core(std::shared_ptr<ClientCore> core) {
    curl_multi_setopt(core->multi, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(core->multi, CURLMOPT_SOCKETDATA, core.get());
    curl_multi_setopt(core->multi, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(core->multi, CURLMOPT_TIMERDATA, core.get());
    cores_[core->id] = std::move(core);
  }

  void close_core(const std::shared_ptr<ClientCore>& core) {
    core->closed = true;
    release_if_idle(core.get());
  }

  void start(std::unique_ptr<Xfer> owned) {
    Xfer* x = owned.get();
    xfers_[x->id] = std::move(owned);
    ++active_;
    ++x->core->running;
    if (auto refused = begin(x)) return finish(x, std::move(*refused));
    launch(x);
  }

  // Checks the request and sets the first hop up; the error when it cannot be sent.
  static std::optional<std::expected<void, Error>> begin(Xfer* x) {
    if (x->cancelled->load()) return failure(ErrorKind::cancelled, "request cancelled");
    if (auto p = method_problem(x->req.method)) return failure(ErrorKind::invalid_request, *p);
    for (const auto& [n, v] : x->req.headers)
      if (auto p = header_problem(n, v)) return failure(ErrorKind::invalid_request, *p);
    const auto now = Clock::now();
    if (x->req.head_timeout.count() > 0) x->head_deadline = now + x->req.head_timeout;
    if (x->req.total_timeout.count() > 0) x->total_deadline = now + x->req.total_timeout;
    x->url = x->req.url;
    x->method = x->req.method;
    x->send_form = x->req.form.has_value();
    x->send_body = !x->send_form && x->req.body.has_value();
    x->headers = x->req.headers;
    return std::nullopt;
  }

  void cancel(std::uint64_t id) {
    auto it = xfers_.find(id);
    if (it == xfers_.end()) return;
    finish(it->second.get(), failure(ErrorKind::cancelled, "request cancelled"));
  }

 private:
  // A transfer that a waiting caller drives (perform), known here so that shutdown ends it.
  struct Blocking {
    Xfer* x;
    CURLM* multi;
    std::atomic<bool> down{false};
  };
  // Such a transfer with its lane: driven by one thread at a time (the caller, then perhaps a
  // carrier thread).
  struct Driven {
    Xfer x;
    std::unique_ptr<Lane> lane;
    std::optional<Blocking> run;
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    bool begun = false;
    bool added = false;  // the current hop's easy handle is in the lane's multi handle
  };
  static constexpr std::size_t kIdleLanes = 4;

  // Sets a driven transfer up: a lane, the shutdown registration, the stop callback. Null when it
  // cannot run; the handler has then heard on_complete.
  std::unique_ptr<Driven> open_driven(const std::shared_ptr<ClientCore>& core, Request request,
                                      std::shared_ptr<ResponseHandler> handler, const std::stop_token& stop) {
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
      give_lane(*core, std::move(d->lane));
      auto h = std::move(d->x.handler);
      h->on_complete(failure(ErrorKind::cancelled, "HTTP engine shut down"));
      return nullptr;
    }
    ++active_;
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

  // Ends a driven transfer: its lane goes back to the client, then the handler hears the result.
  void complete(std::unique_ptr<Driven> d, std::expected<void, Error> result) {
    d->on_stop.reset();  // no wake-up of the lane after this
    {
      std::lock_guard lock(mutex_);
      blocking_.erase(&*d->run);
    }
    --active_;
    d->x.easy = nullptr;  // the lane's own
    give_lane(*d->x.core, std::move(d->lane));
    auto handler = std::move(d->x.handler);
    handler->on_complete(std::move(result));
    // The transfer (and with it its client's core) goes after the handler has heard.
    d.reset();
  }

  // The carrier threads that have finished, taken out of the list to be joined (under mutex_).
  std::vector<std::thread> take_ended_carriers() {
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

  static std::unique_ptr<Lane> take_lane(ClientCore& c) {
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

  static void give_lane(ClientCore& c, std::unique_ptr<Lane> lane) {
    std::lock_guard lock(c.lanes_mutex);
    if (c.lanes.size() < kIdleLanes) c.lanes.push_back(std::move(lane));
  }

  // The transfer's hops on the lane, on this thread, until it ends (its result) or `until` has
  // passed (nothing: it is still running, and a later call carries on where this one stopped).
  static std::optional<std::expected<void, Error>> drive(Driven& d, std::optional<Clock::time_point> until) {
    Xfer& x = d.x;
    Lane& lane = *d.lane;
    auto cancelled = [&] {
      return failure(ErrorKind::cancelled, d.run->down.load() ? "HTTP engine shut down" : "request cancelled");
    };
    auto leave = [&]() {
      curl_multi_remove_handle(lane.multi, x.easy);
      d.added = false;
    };
    if (!d.begun) {
      d.begun = true;
      if (x.cancelled->load()) return cancelled();
      if (auto refused = begin(&x)) return std::move(*refused);
    }
    for (;;) {
      if (!d.added) {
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
        if (until && now >= *until) return std::nullopt;
        long wait_ms = -1;
        curl_multi_timeout(lane.multi, &wait_ms);
        if (wait_ms < 0) wait_ms = 1000;
        std::optional<Clock::time_point> next;
        next_deadline(&x, next);
        if (until && (!next || *until < *next)) next = until;
        if (next) {
          const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
          wait_ms = std::min<long>(wait_ms, std::max<long>(0, static_cast<long>(left_ms)));
        }
        if (wait_ms > 0) curl_multi_poll(lane.multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
      }
      if (ended) {
        leave();
        return std::move(*ended);
      }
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

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(evfd_, &one, sizeof one);
  }

  // ---- curl callbacks (engine thread, inside curl calls: never finish a transfer here)

  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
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

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* core = static_cast<ClientCore*>(userp);
    if (timeout_ms < 0) core->timer.reset();
    else core->timer = Clock::now() + std::chrono::milliseconds(timeout_ms);
    return 0;
  }

  static std::size_t on_header(char* buf, std::size_t size, std::size_t n, void* userp) {
    auto* x = static_cast<Xfer*>(userp);
    const std::size_t len = size * n;
    std::string_view line(buf, len);
    if (x->head_done) return len;  // trailers
    if (line.starts_with("HTTP/")) {
      x->head_fields.clear();
      x->status = 0;
      const auto sp = line.find(' ');
      x->version = std::string(line.substr(5, sp == std::string_view::npos ? 0 : sp - 5));
      if (sp != std::string_view::npos) {
        int code = 0;
        for (std::size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
          code = code * 10 + (line[i] - '0');
        x->status = code;
      }
      return len;
    }
    if (line == "\r\n" || line == "\n") {
      end_of_head(x);
      return len;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !x->head_fields.empty()) {
      auto& v = x->head_fields.back().second;
      v += ' ';
      v += trim_blanks(line);
      return len;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string name(line.substr(0, colon));
    for (auto& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    x->head_fields.emplace_back(std::move(name), trim_blanks(line.substr(colon + 1)));
    return len;
  }

  static std::size_t on_write(char* buf, std::size_t size, std::size_t n, void* userp) {
    auto* x = static_cast<Xfer*>(userp);
    const std::size_t len = size * n;
    if (x->redirect_pending) {
      x->discarded += len;
      return x->discarded > kMaxRedirectBody ? 0 : len;
    }
    if (x->req.chunk_timeout.count() > 0) x->chunk_deadline = Clock::now() + x->req.chunk_timeout;
    if (!x->handler->on_data(std::string_view(buf, len))) {
      x->stopped = true;
      return 0;
    }
    return len;
  }

  static void end_of_head(Xfer* x) {
    if (x->status >= 100 && x->status < 200) {
      x->head_fields.clear();
      return;
    }
    const int s = x->status;
    const bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    if (redirect && x->req.redirects != RedirectPolicy::none) {
      std::optional<std::string> loc;
      for (const auto& [n, v] : x->head_fields)
        if (n == "location") {
          loc = v;
          break;
        }
      if (loc) {
        auto base = url::Url::parse(x->url);
        std::optional<url::Url> target;
        if (base)
          if (auto t = url::Url::parse(*loc, *base)) target = std::move(*t);
        if (target) {
          const bool same = origin_of(*base) == origin_of(*target);
          if (same || x->req.redirects == RedirectPolicy::follow) {
            x->redirect_pending = true;
            x->location = target->href();
            x->discarded = 0;
            return;
          }
        }
      }
    }
    x->head_done = true;
    x->head_deadline.reset();
    if (x->req.chunk_timeout.count() > 0) x->chunk_deadline = Clock::now() + x->req.chunk_timeout;
    Head head;
    head.status = static_cast<std::uint16_t>(s);
    head.version = x->version;
    head.headers = std::move(x->head_fields);
    head.url = x->url;
    head.redirects = x->hops;
    const bool bodiless = x->method == "HEAD" || s == 204 || s == 304;
    bool coded = false;
    std::optional<std::uint64_t> length;
    for (const auto& [n, v] : head.headers) {
      if (n == "content-encoding" && !v.empty() && !ieq(v, "identity")) coded = true;
      if (n == "content-length" && !v.empty() && v.size() <= 19 &&
          std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
        length = std::stoull(v);
    }
    if (!bodiless && !coded) head.exact_length = length;
    x->handler->on_head(head);
  }

  // ---- transfers

  void launch(Xfer* x) {
    ClientCore& c = *x->core;
    if (!x->easy && !c.idle.empty()) {
      x->easy = c.idle.back();
      c.idle.pop_back();
    }
    if (!configure(x)) return finish(x, failure(ErrorKind::other, "Failed to initialize HTTP client: out of memory"));
    if (curl_multi_add_handle(x->core->multi, x->easy) != CURLM_OK)
      return finish(x, failure(ErrorKind::other, "could not start the transfer"));
  }

  // Sets the easy handle up for the current hop (creating one when the transfer has none).
  static bool configure(Xfer* x) {
    ClientCore& c = *x->core;
    if (!x->easy) x->easy = curl_easy_init();
    if (!x->easy) return false;
    curl_easy_reset(x->easy);
    CURL* e = x->easy;
    if (x->header_list) curl_slist_free_all(std::exchange(x->header_list, nullptr));
    if (x->mime) curl_mime_free(std::exchange(x->mime, nullptr));
    x->errbuf[0] = 0;

    curl_easy_setopt(e, CURLOPT_PRIVATE, x);
    curl_easy_setopt(e, CURLOPT_URL, x->url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x->errbuf);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip,deflate,br");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, x);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, x);
    const long connect_ms = x->req.connect_timeout.count() > 0 ? static_cast<long>(x->req.connect_timeout.count())
                                                                : kNoConnectLimitMs;
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);

    // TLS.
    const long verify = c.options.verify ? 1L : 0L;
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, verify);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, c.options.verify ? 2L : 0L);
    if (!c.ca_blob.empty()) {
      curl_blob blob{c.ca_blob.data(), c.ca_blob.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    } else if (!c.options.system_ca_file.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, c.options.system_ca_file.c_str());
    }
    if (!c.options.system_ca_path.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, c.options.system_ca_path.c_str());
    if (c.options.pem_identity) {
      auto& id = *c.options.pem_identity;
      curl_blob cert{id.cert_chain.data(), id.cert_chain.size(), CURL_BLOB_NOCOPY};
      curl_blob key{id.key.data(), id.key.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
      curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
    } else if (c.options.pkcs12_identity) {
      auto& id = *c.options.pkcs12_identity;
      curl_blob cert{id.archive.data(), id.archive.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "P12");
      curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(e, CURLOPT_KEYPASSWD, id.passphrase.c_str());
    }

    // Proxy: our own choice; the empty texts keep libcurl from reading the environment itself.
    const auto proxy = proxy_for_url(c.proxy_env, x->url);
    curl_easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");

    if (!c.options.resolve.empty() && !x->resolve_list) {
      for (const auto& r : c.options.resolve) x->resolve_list = curl_slist_append(x->resolve_list, r.c_str());
    }
    if (x->resolve_list) curl_easy_setopt(e, CURLOPT_RESOLVE, x->resolve_list);

    // Method and body.
    const bool head = x->method == "HEAD";
    if (head) {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      if (x->send_form) {
        x->mime = curl_mime_init(e);
        for (const auto& [name, value] : *x->req.form) {
          curl_mimepart* part = curl_mime_addpart(x->mime);
          curl_mime_name(part, name.c_str());
          curl_mime_data(part, value.data(), value.size());
        }
        curl_easy_setopt(e, CURLOPT_MIMEPOST, x->mime);
      } else if (x->send_body) {
        const auto& body = *x->req.body;
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
      }
      if (x->method != "GET" || x->send_body || x->send_form)
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, x->method.c_str());
    }

    // Headers, in order; an empty value goes as "Name;" (a bare "Name:" would delete the header).
    for (const auto& [n, v] : x->headers) {
      const std::string line = v.empty() ? n + ";" : n + ": " + v;
      x->header_list = curl_slist_append(x->header_list, line.c_str());
    }
    if (x->send_body && !has_header(x->headers, "content-type"))
      x->header_list = curl_slist_append(x->header_list, "Content-Type:");
    if ((x->send_body || x->send_form) && !has_header(x->headers, "expect"))
      x->header_list = curl_slist_append(x->header_list, "Expect:");
    if (x->header_list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, x->header_list);
    return true;
  }

  // Takes the easy handle out of the multi handle and gives it back to the client's pool.
  void detach(Xfer* x) {
    if (!x->easy) return;
    curl_multi_remove_handle(x->core->multi, x->easy);
    x->core->idle.push_back(std::exchange(x->easy, nullptr));
  }

  void finish(Xfer* x, std::expected<void, Error> result) {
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

  void release_if_idle(ClientCore* core) {
    if (core->closed && core->running == 0) cores_.erase(core->id);
  }

  void follow(Xfer* x) {
    if (auto refused = next_hop(x)) return finish(x, std::move(*refused));
    curl_multi_remove_handle(x->core->multi, x->easy);
    launch(x);
  }

  // Moves the transfer on to its redirect target (the easy handle is set up again by the caller),
  // or gives the error that ends it.
  static std::optional<std::expected<void, Error>> next_hop(Xfer* x) {
    if (x->hops >= x->req.max_redirects)
      return failure(ErrorKind::redirect, fmt::format("Maximum ({}) redirects followed", x->req.max_redirects));
    auto target = url::Url::parse(x->location);
    auto base = url::Url::parse(x->url);
    if (!target || !base) return failure(ErrorKind::redirect, "invalid redirect location");
    if (target->scheme() != "http" && target->scheme() != "https")
      return failure(ErrorKind::redirect,
                     fmt::format("Protocol \"{}\" not supported or disabled in libcurl", target->scheme()));
    const int s = x->status;
    if ((s == 301 || s == 302 || s == 303) && x->method != "GET" && x->method != "HEAD") {
      x->method = "GET";
      x->send_body = false;
      x->send_form = false;
      std::erase_if(x->headers, [](const auto& h) {
        return ieq(h.first, "content-type") || ieq(h.first, "content-length") || ieq(h.first, "content-encoding") ||
               ieq(h.first, "content-language") || ieq(h.first, "content-location") || ieq(h.first, "transfer-encoding");
      });
    }
    if (origin_of(*base) != origin_of(*target)) {
      std::erase_if(x->headers, [](const auto& h) {
        return ieq(h.first, "authorization") || ieq(h.first, "cookie") || ieq(h.first, "proxy-authorization");
      });
    }
    x->url = target->href();
    ++x->hops;
    x->status = 0;
    x->head_fields.clear();
    x->redirect_pending = false;
    x->location.clear();
    return std::nullopt;
  }

  static Error classify(Xfer* x, CURLcode rc) {
    Error e;
    e.curl_code = rc;
    e.message = x->errbuf[0] ? std::string(x->errbuf) : std::string(curl_easy_strerror(rc));
    e.after_head = x->head_done;
    long os_errno = 0;
    curl_easy_getinfo(x->easy, CURLINFO_OS_ERRNO, &os_errno);
    switch (rc) {
      case CURLE_OPERATION_TIMEDOUT:
        e.kind = ErrorKind::timeout;
        e.timeout = TimeoutPhase::connect;
        e.causes.push_back("operation timed out");
        return e;
      case CURLE_COULDNT_CONNECT:
        if (os_errno == ETIMEDOUT) {
          e.kind = ErrorKind::timeout;
          e.timeout = TimeoutPhase::connect;
          e.causes.push_back(std::strerror(ETIMEDOUT));
          return e;
        }
        e.kind = ErrorKind::connect;
        return e;
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        e.kind = ErrorKind::connect;
        return e;
      case CURLE_PEER_FAILED_VERIFICATION: {
        e.kind = ErrorKind::tls;
        long verify = X509_V_OK;
        curl_easy_getinfo(x->easy, CURLINFO_SSL_VERIFYRESULT, &verify);
        if (verify != X509_V_OK)
          e.causes.push_back(fmt::format("certificate verify failed ({})", X509_verify_cert_error_string(verify)));
        else
          e.causes.push_back(e.message);
        return e;
      }
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_CRL_BADFILE:
      case CURLE_SSL_ENGINE_INITFAILED:
      case CURLE_SSL_ENGINE_NOTFOUND:
      case CURLE_SSL_ENGINE_SETFAILED:
      case CURLE_USE_SSL_FAILED:
      case CURLE_SSL_CLIENTCERT: {
        e.kind = ErrorKind::tls;
        e.causes.push_back(e.message);
        const std::string& m = e.message;
        if (m.find("SSL_ERROR_SYSCALL") != std::string::npos || m.find("unexpected eof") != std::string::npos)
          e.causes.push_back("TLS handshake eof");
        return e;
      }
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_URL_MALFORMAT:
        e.kind = x->head_done ? ErrorKind::body : ErrorKind::invalid_request;
        return e;
      default:
        e.kind = x->head_done ? ErrorKind::body : ErrorKind::other;
        return e;
    }
  }

  void on_done(Xfer* x, CURLcode rc) {
    if (wants_redirect(x, rc)) return follow(x);
    finish(x, outcome(x, rc));
  }

  // Whether a finished hop is a redirect to follow.
  static bool wants_redirect(const Xfer* x, CURLcode rc) {
    return x->redirect_pending && (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && x->discarded > kMaxRedirectBody));
  }

  // How a finished hop that is not followed ends the transfer.
  static std::expected<void, Error> outcome(Xfer* x, CURLcode rc) {
    if (x->stopped && rc == CURLE_WRITE_ERROR) return {};
    if (rc == CURLE_OK) {
      if (!x->head_done) return failure(ErrorKind::other, "the server sent no response head");
      return {};
    }
    return std::unexpected(classify(x, rc));
  }

  void drain_messages(ClientCore* core) {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(core->multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      Xfer* x = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &x);
      const CURLcode rc = m->data.result;
      if (x && xfers_.count(x->id)) on_done(x, rc);
    }
  }

  void check_deadlines(Clock::time_point now) {
    std::vector<std::pair<Xfer*, Error>> expired;
    for (auto& [id, owned] : xfers_)
      if (auto e = expiry(owned.get(), now)) expired.emplace_back(owned.get(), std::move(*e));
    for (auto& [x, e] : expired) finish(x, std::unexpected(std::move(e)));
  }

  // The timeout error of a transfer whose deadline has passed.
  static std::optional<Error> expiry(const Xfer* x, Clock::time_point now) {
    auto timed_out = [&](TimeoutPhase phase, std::chrono::milliseconds limit, const char* what) {
      Error e = make_error(ErrorKind::timeout, fmt::format("timed out after {}ms {}", limit.count(), what));
      e.timeout = phase;
      e.after_head = x->head_done;
      e.causes.push_back("operation timed out");
      return e;
    };
    if (x->total_deadline && now >= *x->total_deadline)
      return timed_out(TimeoutPhase::total, x->req.total_timeout, "for the whole exchange");
    if (!x->head_done && x->head_deadline && now >= *x->head_deadline)
      return timed_out(TimeoutPhase::head, x->req.head_timeout, "waiting for the response head");
    if (x->head_done && x->chunk_deadline && now >= *x->chunk_deadline)
      return timed_out(TimeoutPhase::chunk, x->req.chunk_timeout, "waiting for a body chunk");
    return std::nullopt;
  }

  // The transfer's next deadline, folded into `next`.
  static void next_deadline(const Xfer* x, std::optional<Clock::time_point>& next) {
    auto consider = [&](const std::optional<Clock::time_point>& t) {
      if (t && (!next || *t < *next)) next = t;
    };
    consider(x->total_deadline);
    if (!x->head_done) consider(x->head_deadline);
    else consider(x->chunk_deadline);
  }

  int wait_timeout_ms(Clock::time_point now) const {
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

  void run() {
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
        core->timer.reset();
        int running = 0;
        curl_multi_socket_action(core->multi, CURL_SOCKET_TIMEOUT, 0, &running);
      }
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
    cores_.clear();
  }

  static inline std::atomic<bool> created_{false};
  std::thread thread_;
  int epfd_ = -1;
  int evfd_ = -1;
  std::mutex mutex_;
  std::vector<std::move_only_function<void()>> queue_;
  bool stopping_ = false;
  std::atomic<std::uint32_t> next_core_{0};
  std::atomic<std::uint64_t> next_xfer_{0};
  std::atomic<std::size_t> active_{0};
  // Engine-thread state.
  std::unordered_map<std::uint32_t, std::shared_ptr<ClientCore>> cores_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Xfer>> xfers_;
  // Under mutex_.
  std::unordered_set<Blocking*> blocking_;
  // Threads carrying transfers on that outlasted their caller's share (perform_or_hand_off), by
  // transfer id, and the ids of those that have finished and wait to be joined.
  std::unordered_map<std::uint64_t, std::thread> carriers_;
  std::vector<std::uint64_t> ended_carriers_;
};

// ---- Client

Client::Client(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}

Client::~Client() {
  auto core = core_;
  Engine::get().post([core]() mutable { Engine::get().close_core(core); });
}

const ClientOptions& Client::options() const { return core_->options; }

Result<std::shared_ptr<Client>> Client::create(ClientOptions options) {
  Engine& engine = Engine::get();
  auto core = std::make_shared<ClientCore>();
  core->proxy_env = options.proxy_env ? *options.proxy_env : ProxyEnv::from_environment();
  if (!options.extra_ca_pem.empty()) {
    std::string system_file = options.system_ca_file;
    if (system_file.empty()) {
      CURL* probe = curl_easy_init();
      char* path = nullptr;
      if (probe && curl_easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK && path) system_file = path;
      if (probe) curl_easy_cleanup(probe);
    }
    if (!system_file.empty()) core->ca_blob = read_whole_file(system_file);
    if (!core->ca_blob.empty() && core->ca_blob.back() != '\n') core->ca_blob += '\n';
    core->ca_blob += options.extra_ca_pem;
  }
  core->options = std::move(options);
  core->multi = curl_multi_init();
  if (!core->multi) return fail("Failed to initialize HTTP client: curl_multi_init failed");
  core->id = engine.next_core_id();
  auto client = std::make_shared<Client>(core);
  if (!engine.post([core]() mutable { Engine::get().add_core(std::move(core)); }))
    return fail("Failed to initialize HTTP client: the HTTP engine has stopped");
  return client;
}

void Client::send(Request request, std::shared_ptr<ResponseHandler> handler, std::stop_token stop) {
  Engine& engine = Engine::get();
  auto x = std::make_unique<Xfer>();
  x->id = engine.next_xfer_id();
  x->core = core_;
  x->req = std::move(request);
  x->handler = handler;
  if (stop.stop_possible()) {
    const std::uint64_t id = x->id;
    auto flag = x->cancelled;
    x->stop_cb.emplace(stop, std::function<void()>([id, flag] {
                         flag->store(true);
                         Engine::get().post([id] { Engine::get().cancel(id); });
                       }));
  }
  if (!engine.post([x = std::move(x)]() mutable { Engine::get().start(std::move(x)); }))
    handler->on_complete(failure(ErrorKind::cancelled, "HTTP engine shut down"));
}

void Client::perform(Request request, ResponseHandler& handler, std::stop_token stop) {
  Engine::get().perform(core_, std::move(request), handler, std::move(stop));
}

void Client::perform_or_hand_off(Request request, std::shared_ptr<ResponseHandler> handler, std::stop_token stop,
                                 std::chrono::milliseconds inline_for) {
  Engine::get().perform_or_hand_off(core_, std::move(request), std::move(handler), std::move(stop), inline_for);
}

std::size_t active_transfers() { return Engine::get().active(); }

void shutdown_engine() {
  if (Engine::created()) Engine::get().shutdown();
}

// ---- fetch

namespace {

class Collector : public ResponseHandler {
 public:
  Collector(std::size_t max, std::move_only_function<void(std::expected<Response, Error>)> done)
      : max_(max), done_(std::move(done)) {}
  void on_head(const Head& head) override { response_.head = head; }
  bool on_data(std::string_view chunk) override {
    if (response_.body.size() + chunk.size() > max_) {
      too_large_ = true;
      return false;
    }
    response_.body.append(chunk);
    return true;
  }
  void on_complete(std::expected<void, Error> result) override {
    if (too_large_) {
      Error e = make_error(ErrorKind::body, fmt::format("response body exceeded {} bytes", max_));
      e.after_head = true;
      done_(std::unexpected(std::move(e)));
    } else if (!result) {
      done_(std::unexpected(std::move(result.error())));
    } else {
      done_(std::move(response_));
    }
  }

 private:
  std::size_t max_;
  std::move_only_function<void(std::expected<Response, Error>)> done_;
  Response response_;
  bool too_large_ = false;
};

}  // namespace

void fetch(Client& client, Request request, std::size_t max_body,
           std::move_only_function<void(std::expected<Response, Error>)> done, std::stop_token stop) {
  client.send(std::move(request), std::make_shared<Collector>(max_body, std::move(done)), std::move(stop));
}

std::expected<Response, Error> fetch_blocking(Client& client, Request request, std::size_t max_body,
                                              std::stop_token stop) {
  std::optional<std::expected<Response, Error>> out;
  Collector collector(max_body, [&out](std::expected<Response, Error> r) { out = std::move(r); });
  client.perform(std::move(request), collector, std::move(stop));
  return std::move(*out);
}

}  // namespace korvelan::http
