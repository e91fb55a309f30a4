#pragma once
// Internal to platform/http: what the files of the HTTP engine share. Callers use http.hpp.
//
// The engine thread: every client's libcurl multi handle is driven by one thread through
// libcurl's socket interface on one epoll set. Other threads hand work over a queue and wake the
// thread through an eventfd. All curl calls on those handles happen on that thread. The one
// exception is Client::perform: a waiting caller drives its transfer on its own thread over a
// lane, a multi and easy handle pair that only the thread holding it touches (a transfer that
// outlasts its caller's share in perform_or_hand_off moves on, lane and all, to a carrier thread).
//
//   engine.cpp    the engine thread and its event loop, transfers started with Client::send
//   transfer.cpp  setting an easy handle up for a hop, reading the head, redirects, errors, deadlines
//   lanes.cpp     transfers driven by the calling thread (perform) and their hand-off to carriers
//   client.cpp    Client
//   fetch.cpp     collecting a whole response
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/http/http.hpp"

namespace korvelan::http {

using Clock = std::chrono::steady_clock;

// A redirect's own body is read and dropped so its connection can be reused; past this much it
// is cut off and the connection given up.
constexpr std::size_t kMaxRedirectBody = 1 << 20;
// "No limit" for libcurl's connect phase (its default would be 300 s): the OS decides.
constexpr long kNoConnectLimitMs = INT_MAX;

inline Error make_error(ErrorKind kind, std::string message) {
  Error e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

inline std::unexpected<Error> failure(ErrorKind kind, std::string message) {
  return std::unexpected(make_error(kind, std::move(message)));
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

// One transfer: the request, its handler, and the state of its current hop.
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

// ---- the engine

class Engine {
 public:
  // Never destroyed (like the task runtime): shutdown_engine() stops and joins the thread, and
  // a client released during static destruction still finds the engine.
  static Engine& get();
  static bool created() { return created_.load(); }

  Engine();

  // Runs `fn` on the engine thread. False when the engine has stopped (nothing runs).
  bool post(std::move_only_function<void()> fn);
  void shutdown();

  std::uint32_t next_core_id() { return next_core_.fetch_add(1) + 1; }
  std::uint64_t next_xfer_id() { return next_xfer_.fetch_add(1) + 1; }
  std::size_t active() const { return active_.load(); }

  // Runs one transfer on the calling thread over a lane of the client (Client::perform).
  void perform(const std::shared_ptr<ClientCore>& core, Request request, ResponseHandler& handler,
               std::stop_token stop);
  // Drives the transfer on the calling thread until it ends or `inline_for` has passed; then a
  // thread of the engine's own carries it on (Client::perform_or_hand_off).
  void perform_or_hand_off(const std::shared_ptr<ClientCore>& core, Request request,
                           std::shared_ptr<ResponseHandler> handler, std::stop_token stop,
                           std::chrono::milliseconds inline_for);

  // Engine thread.
  void add_core(std::shared_ptr<ClientCore> core);
  void close_core(const std::shared_ptr<ClientCore>& core);
  void start(std::unique_ptr<Xfer> owned);
  void cancel(std::uint64_t id);

  // Checks the request and sets the first hop up; the error when it cannot be sent.
  static std::optional<std::expected<void, Error>> begin(Xfer* x);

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

  // ---- lanes (lanes.cpp)

  // Sets a driven transfer up: a lane, the shutdown registration, the stop callback. Null when it
  // cannot run; the handler has then heard on_complete.
  std::unique_ptr<Driven> open_driven(const std::shared_ptr<ClientCore>& core, Request request,
                                      std::shared_ptr<ResponseHandler> handler, const std::stop_token& stop);
  // Ends a driven transfer: its lane goes back to the client, then the handler hears the result.
  void complete(std::unique_ptr<Driven> d, std::expected<void, Error> result);
  // The carrier threads that have finished, taken out of the list to be joined (under mutex_).
  std::vector<std::thread> take_ended_carriers();
  static std::unique_ptr<Lane> take_lane(ClientCore& c);
  static void give_lane(ClientCore& c, std::unique_ptr<Lane> lane);
  // The transfer's hops on the lane, on this thread, until it ends (its result) or `until` has
  // passed (nothing: it is still running, and a later call carries on where this one stopped).
  static std::optional<std::expected<void, Error>> drive(Driven& d, std::optional<Clock::time_point> until);

  // ---- the event loop (engine.cpp)

  void wake();
  // curl callbacks (engine thread, inside curl calls: never finish a transfer here)
  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*);
  static int on_timer(CURLM*, long timeout_ms, void* userp);
  void launch(Xfer* x);
  // Takes the easy handle out of the multi handle and gives it back to the client's pool.
  void detach(Xfer* x);
  void finish(Xfer* x, std::expected<void, Error> result);
  void release_if_idle(ClientCore* core);
  void follow(Xfer* x);
  void on_done(Xfer* x, CURLcode rc);
  void drain_messages(ClientCore* core);
  void check_deadlines(Clock::time_point now);
  int wait_timeout_ms(Clock::time_point now) const;
  void run();

  // ---- one transfer's hops (transfer.cpp)

  static std::size_t on_header(char* buf, std::size_t size, std::size_t n, void* userp);
  static std::size_t on_write(char* buf, std::size_t size, std::size_t n, void* userp);
  static void end_of_head(Xfer* x);
  // Sets the easy handle up for the current hop (creating one when the transfer has none).
  static bool configure(Xfer* x);
  // Moves the transfer on to its redirect target (the easy handle is set up again by the caller),
  // or gives the error that ends it.
  static std::optional<std::expected<void, Error>> next_hop(Xfer* x);
  static Error classify(Xfer* x, CURLcode rc);
  // Whether a finished hop is a redirect to follow.
  static bool wants_redirect(const Xfer* x, CURLcode rc);
  // How a finished hop that is not followed ends the transfer.
  static std::expected<void, Error> outcome(Xfer* x, CURLcode rc);
  // The timeout error of a transfer whose deadline has passed.
  static std::optional<Error> expiry(const Xfer* x, Clock::time_point now);
  // The transfer's next deadline, folded into `next`.
  static void next_deadline(const Xfer* x, std::optional<Clock::time_point>& next);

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

}  // namespace korvelan::http
