// run_request as the UI calls it, against the plain libcurl loop of the HTTP engine benchmark:
// 2,000 sequential run_request calls through the dispatcher (argument decoding, cookie jar and
// client-certificate reads from the database, the send, the answer's JSON text) to the same
// local keep-alive server, in one run. Prints the ratio ours / plain (target at most 1.3), then the
// latency of the same sequential calls through the headless driver process against the same anchor.
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "app/commands.hpp"
#include "context/paths.hpp"
#include "app/setup.hpp"
#include "dispatch/app_handle.hpp"
#include "dispatch/dispatcher.hpp"
#include "local_http.hpp"
#include "platform/http/http.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

using korvelan_bench::Clock;
constexpr int kRequests = 2000;
constexpr int kRounds = 5;  // the best round counts: other load on the machine only adds time

class NoEvents : public korvelan::dispatch::AppHandle {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
};

// One call at a time: dispatch, wait for its answer.
class Caller {
 public:
  explicit Caller(korvelan::dispatch::Dispatcher& d) : d_(d) {}
  bool call(const std::string& name, const nlohmann::ordered_json& args) {
    korvelan::dispatch::Call c;
    c.name = name;
    c.payload = korvelan::dispatch::Payload::json(args);
    c.app = app_;
    c.reply = [this](bool ok, std::string text) {
      std::lock_guard lock(m_);
      ok_ = ok;
      if (!ok) fmt::print(stderr, "run_request failed: {}\n", text);
      done_ = true;
      cv_.notify_all();
    };
    {
      std::lock_guard lock(m_);
      done_ = false;
    }
    d_.dispatch_or_reject(std::move(c));
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return done_; });
    return ok_;
  }

 private:
  korvelan::dispatch::Dispatcher& d_;
  std::shared_ptr<NoEvents> app_ = std::make_shared<NoEvents>();
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false, ok_ = false;
};

double call_loop(Caller& caller, const std::string& name, const nlohmann::ordered_json& args, int count) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i)
    if (!caller.call(name, args)) return 1e9;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double run_loop(Caller& caller, const std::string& url, int count) {
  const nlohmann::ordered_json args = {{"request", {{"method", "GET"}, {"url", url}}}, {"workspaceId", 1}};
  return call_loop(caller, "run_request", args, count);
}

// The headless driver as a process of its own, driven as the window drives the native side: one
// run_request line, then a wait for its answer line before the next. Seconds for `count` calls;
// a negative value when the driver cannot be run.
class DriverProcess {
 public:
  DriverProcess(const std::string& program, const std::filesystem::path& data) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string env = "XDG_DATA_HOME=" + data.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execl("/usr/bin/env", "env", env.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~DriverProcess() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  // Sends one line and reads until the answer line; false when the driver is gone.
  bool call(const std::string& line) {
    for (std::size_t sent = 0; sent < line.size();) {
      const auto n = ::write(to_, line.data() + sent, line.size() - sent);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        const bool ok = std::string_view(buf_).substr(0, nl).starts_with("{\"id\":1,\"ok\":true");
        buf_.erase(0, nl + 1);
        return ok;
      }
      char tmp[65536];
      const auto n = ::read(from_, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

double driver_loop(DriverProcess& driver, const std::string& url, int count) {
  const nlohmann::ordered_json line = {
      {"id", 1}, {"cmd", "run_request"}, {"args", {{"request", {{"method", "GET"}, {"url", url}}}, {"workspaceId", 1}}}};
  const std::string text = line.dump() + "\n";
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i)
    if (!driver.call(text)) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  using namespace korvelan;
  char tmpl[] = "/tmp/korvelan-bench-run-XXXXXX";
  const std::filesystem::path home = ::mkdtemp(tmpl);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("no_proxy", "*", 1);
  ::setenv("NO_PROXY", "*", 1);
  // The product writes its log file; so does the benchmark (the console stays quiet).
  if (auto r = log::install({context::app_log_file(), log::Console::None}); !r) fmt::print(stderr, "log: {}\n", r.error());

  auto states = std::make_shared<dispatch::ManagedStates>();
  if (auto setup = app::setup_app(*states); !setup) {
    fmt::print(stderr, "{}\n", app::setup_failure_message(setup.error()));
    return 1;
  }
  dispatch::Options options;
  options.spawn = [](std::function<void()> task) { runtime::global().spawn(std::move(task)); };
  auto dispatcher = app::make_dispatcher(states, std::move(options));
  Caller caller(*dispatcher);

  korvelan_bench::Server server;
  const std::string url = server.url("/small");
  std::size_t sink = 0;
  korvelan_bench::plain_loop(url, 50, &sink);
  run_loop(caller, url, 50);

  // What the dispatcher's hand-offs alone cost: a task command that sends nothing (the cancel of
  // an unknown id), for reading the ratio.
  const nlohmann::ordered_json no_such_token = {{"cancelTokenId", 987654321}};
  double best_plain = 1e9, best_ours = 1e9, best_bare = 1e9;
  for (int r = 0; r < kRounds; ++r) {
    std::size_t bytes = 0;
    best_plain = std::min(best_plain, korvelan_bench::plain_loop(url, kRequests, &bytes));
    best_ours = std::min(best_ours, run_loop(caller, url, kRequests));
    best_bare = std::min(best_bare, call_loop(caller, "cancel_request", no_such_token, kRequests));
  }
  fmt::print("a task command that sends nothing (cancel_request): {:.1f} us per call; a plain request: {:.1f} us\n",
             best_bare * 1e6 / kRequests, best_plain * 1e6 / kRequests);
  fmt::print("run_request: {} sequential calls through the dispatcher, plain libcurl loop {:.1f} ms, run_request {:.1f} ms, "
             "ratio {:.3f} (target <= 1.3)\n",
             kRequests, best_plain * 1000, best_ours * 1000, best_ours / best_plain);

  // The same sequence through the headless driver, a process of its own (beside this one).
  const std::filesystem::path driver_program = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "korvelan-driver";
  if (std::filesystem::exists(driver_program)) {
    DriverProcess driver(driver_program.string(), home / "driver-data");
    double best_driver = driver_loop(driver, url, 50) < 0 ? -1 : 1e9;
    for (int r = 0; r < kRounds && best_driver > 0; ++r) {
      const double t = driver_loop(driver, url, kRequests);
      best_driver = t < 0 ? -1 : std::min(best_driver, t);
    }
    if (best_driver > 0)
      fmt::print("run_request sequential latency through korvelan-driver: {:.1f} us per call, plain libcurl request "
                 "{:.1f} us, ratio {:.3f}\n",
                 best_driver * 1e6 / kRequests, best_plain * 1e6 / kRequests, best_driver / best_plain);
    else
      fmt::print("run_request sequential latency through korvelan-driver: the driver failed\n");
  } else {
    fmt::print("run_request sequential latency through korvelan-driver: skipped (build korvelan-driver first)\n");
  }

  app::shutdown_app(*states);
  dispatcher->request_stop();
  http::shutdown_engine();
  runtime::shutdown_global();
  log::uninstall();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
