/*
 * Runs a user script in a separate worker process and turns the worker's answer into a
 * ScriptOutput. The script is wrapped between the prelude and an epilogue, and four JSON input
 * globals travel with it as a job over a socket pair. execute takes an idle worker from the
 * engine's mutex-guarded pool, or spawns one, then sends the job and waits up to the budget plus
 * the grace period. Afterwards it returns the worker to the pool, or reaps it when it retired,
 * failed to answer or the pool is full. Each failure comes back as a failure output with fixed
 * text. The calling thread's RunStats record what the run saw of its worker.
 */
#include "scripts/engine.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/utf8.hpp"
#include "scripts/prelude.hpp"
#include "scripts/records.hpp"
#include "scripts/wire.hpp"

extern char** environ;

namespace korvelan::scripts {
namespace {

using Clock = std::chrono::steady_clock;

// Closes the user's script with ";" so that a script without a final semicolon still ends before
// the return. It then returns the JSON of the collections the prelude created and closes and calls
// the wrapper that assemble_source opens; request_url and request_headers are null when there is
// no request.
constexpr std::string_view kEpilogue =
    "\n;\nreturn JSON.stringify({env_changes:__env_changes,test_results:__test_results,"
    "cookie_changes:__cookie_changes,request_url:(__req?__req.url:null),request_headers:(__req?"
    "__req.headers:null)});\n})()";
// How long spawn_worker waits for the worker's ready message before it kills the process.
constexpr auto kStartTimeout = std::chrono::seconds(20);

// Thread-local so that runs on different threads each read their own stats through last_run_stats;
// execute resets it at the start of every call.
thread_local RunStats t_last_stats;

// Whole seconds print without a fraction: 2000 ms gives "2s", 1500 ms gives "1.5s".
std::string time_text(const EngineOptions& o) {
  auto ms = o.time_budget.count();
  std::string secs = ms % 1000 == 0 ? std::to_string(ms / 1000) : fmt::format("{}", ms / 1000.0);
  return fmt::format("Script exceeded the {}s execution limit", secs);
}
// Shifting by 20 gives whole MiB and drops any remainder: 64 << 20 prints 64, and 1.5 MiB would
// print 1.
std::string memory_text(const EngineOptions& o) {
  return fmt::format("Script exceeded the {} MiB memory limit", o.memory_limit >> 20);
}

// Resolution order: the option, then a non-empty environment variable, then the directory of
// /proc/self/exe. If readlink fails, `self` is empty and has no slash, so the program is looked
// for under "." relative to the working directory.
std::string worker_path(const EngineOptions& o) {
  if (!o.worker_path.empty()) return o.worker_path;
  if (const char* env = std::getenv(std::string(kWorkerPathVariable).c_str()); env && *env)
    return env;
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  auto slash = self.rfind('/');
  std::string dir = slash == std::string::npos ? "." : self.substr(0, slash);
  return dir + "/" + std::string(kWorkerProgram);
}

// pid 0 means no process and fd -1 means no socket; baseline is taken from the worker's ready
// message. Workers are copied by value between the pool and execute.
struct Worker {
  int pid = 0;
  int fd = -1;
  std::uint64_t baseline = 0;
};

// Waits for a worker that was told to go (or killed) and returns its peak resident size.
std::uint64_t reap(Worker& w) {
  // The socket is closed before waiting because, as the pool destructor notes, closing it is what
  // ends an idle worker; waiting first could block on a worker still reading.
  if (w.fd >= 0) ::close(w.fd);
  w.fd = -1;
  std::uint64_t peak = 0;
  if (w.pid > 0) {
    int status = 0;
    rusage usage{};
    // wait4 is retried on EINTR and has no timeout, so callers must have ended the worker by
    // closing the socket or sending SIGKILL.
    while (::wait4(w.pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    // ru_maxrss counts kilobytes, hence the shift to bytes: 70000 becomes 71,680,000. If wait4
    // fails for another reason, usage stays zero and the peak is 0.
    peak = static_cast<std::uint64_t>(usage.ru_maxrss) << 10;
  }
  w.pid = 0;
  return peak;
}

// SIGKILL cannot be caught, so the wait in reap returns even for a worker that hung.
std::uint64_t kill_and_reap(Worker& w) {
  if (w.pid > 0) ::kill(w.pid, SIGKILL);
  return reap(w);
}

Result<Worker> spawn_worker(const EngineOptions& o) {
  std::string path = worker_path(o);
  int sv[2];
  // Close-on-exec keeps both ends out of every spawned program; only the dup2 action below gives
  // the child its end as fd 3 without the flag.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return fail(fmt::format("cannot start {}: {}", path, std::strerror(errno)));
  int child_end = sv[1];
  if (child_end == 3) {  // dup2 onto itself would keep close-on-exec set
    // The lowest free descriptor at or above 4 becomes the child end, so the later dup2 onto 3 is
    // a real copy that drops close-on-exec.
    child_end = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 4);
    ::close(sv[1]);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The worker's stdin is /dev/null, so it cannot read the host's input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, child_end, 3);
  std::string memory = std::to_string(o.memory_limit);
  std::vector<char*> argv = {path.data(), const_cast<char*>("--fd"), const_cast<char*>("3"),
                             const_cast<char*>("--memory"), memory.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn reports failure through its return value rather than errno, which is why rc is
  // passed to strerror below.
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(child_end);
  if (rc != 0) {
    ::close(sv[0]);
    return fail(fmt::format("cannot start {}: {}", path, std::strerror(rc)));
  }
  Worker w{pid, sv[0], 0};
  // A worker that sends no ready message before the timeout is killed and reaped, and spawning
  // fails.
  auto ready = wire::read_ready(w.fd, Clock::now() + kStartTimeout);
  if (!ready) {
    kill_and_reap(w);
    return fail(fmt::format("{} did not start", path));
  }
  w.baseline = ready->baseline_bytes;
  return w;
}

// Scripts that are empty or whitespace only are never sent to a worker.
bool blank(std::string_view s) { return text::trim(s).empty(); }

// ordered_json keeps the map's iteration order in the text.
template <class Map>
std::string json_object_text(const Map& m) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return json::dump(o);
}

// ---- reading the result

struct RawResult {
  VariableMap env_changes;
  std::vector<TestResult> test_results;
  std::vector<CookieChange> cookie_changes;
  std::optional<std::string> request_url;
  std::optional<StringMap> request_headers;
};

Result<TestResult> decode_test(const json::Value& v) {
  TestResult t;
  auto ok = json::Record("RawTestResult")
                .field("name", t.name)
                .field("passed", t.passed)
                .field("error", t.error)
                .decode(v);
  TRY(ok);
  return t;
}

Result<CookieChange> decode_cookie(const json::Value& v) {
  CookieChange c;
  auto ok = json::Record("RawCookieChange")
                .field("name", c.name)
                .field("value", c.value)
                .field("domain", c.domain)
                .field("path", c.path)
                .field("delete", c.del)
                .decode(v);
  TRY(ok);
  return c;
}

// Builds a field decoder that appends each element to `out`; `out` is captured by reference and
// must outlive the record's decode. The first element that fails stops decoding, and the elements
// decoded before it stay in `out`.
template <class T, class F>
json::Record::FieldFn list_of(std::vector<T>& out, F decode_one) {
  return [&out, decode_one](const json::Value& v) -> Result<void> {
    if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
    out.reserve(v.size());
    for (const auto& e : v) {
      auto r = decode_one(e);
      TRY(r);
      out.push_back(std::move(*r));
    }
    return {};
  };
}

// Every env_changes value must decode as a string. A null cookie_changes is accepted as no
// changes.
Result<RawResult> decode_raw(const json::Value& v) {
  RawResult r;
  json::Record record("RawResult");
  record
      .field_with("env_changes", false,
                  [&r](const json::Value& e) -> Result<void> {
                    if (!e.is_object()) return fail(json::invalid_type(e, "a map"));
                    for (const auto& [k, val] : e.items()) {
                      auto s = json::decode<std::string>(val);
                      TRY(s);
                      r.env_changes.insert_or_assign(k, std::move(*s));
                    }
                    return {};
                  })
      .field_with("test_results", false, list_of(r.test_results, decode_test))
      .field_with("cookie_changes", true,
                  [&r](const json::Value& e) -> Result<void> {
                    if (e.is_null()) return {};
                    return list_of(r.cookie_changes, decode_cookie)(e);
                  })
      .field("request_url", r.request_url)
      .field("request_headers", r.request_headers);
  // An array of 2 to 4 values is padded with nulls to the five fields before decoding. For
  // example, [env, tests] decodes with cookie_changes, request_url and request_headers null; other
  // sizes and objects are decoded unchanged.
  if (v.is_array() && v.size() >= 2 && v.size() < 5) {
    json::Value padded = v;  // missing trailing values take their defaults
    while (padded.size() < 5) padded.push_back(nullptr);
    auto ok = record.decode(padded);
    TRY(ok);
    return r;
  }
  auto ok = record.decode(v);
  TRY(ok);
  return r;
}

}  // namespace

// The script sits inside a function, so the prelude's declarations stay local to one run. The
// extra 16 bytes reserved cover the 13-character opener plus the '\n'.
std::string assemble_source(std::string_view script) {
  std::string s;
  s.reserve(16 + kPrelude.size() + script.size() + kEpilogue.size());
  s += "(function(){\n";
  s += kPrelude;
  s += '\n';
  s += script;
  s += kEpilogue;
  return s;
}

ScriptOutput read_script_result(std::string_view text) {
  json::Reader reader(text);
  // Duplicate keys are rejected, so a result cannot name the same variable twice.
  auto value = reader.read_value(json::ParseOptions{.reject_duplicate_keys = true});
  if (!value) return ScriptOutput::failure("Failed to parse script result: " + value.error());
  auto raw = decode_raw(*value);
  // Decoding errors are reported through reader.error_here.
  if (!raw)
    return ScriptOutput::failure("Failed to parse script result: " + reader.error_here(raw.error()));
  // The text must also end cleanly after the value (reader.finish) before any output counts.
  if (auto end = reader.finish(); !end)
    return ScriptOutput::failure("Failed to parse script result: " + end.error());
  // Any one list above kMaxOutputEntries (1000) fails the whole output: 1000 test results pass,
  // 1001 fail.
  if (raw->env_changes.size() > kMaxOutputEntries || raw->test_results.size() > kMaxOutputEntries ||
      raw->cookie_changes.size() > kMaxOutputEntries)
    return ScriptOutput::failure(fmt::format(
        "Script produced too many output entries (limit {} each for env/test/cookie changes)",
        kMaxOutputEntries));
  ScriptOutput out;
  out.env_changes = std::move(raw->env_changes);
  out.test_results = std::move(raw->test_results);
  out.cookie_changes = std::move(raw->cookie_changes);
  out.request_url = std::move(raw->request_url);
  out.request_headers = std::move(raw->request_headers);
  return out;
}

// ---- the worker pool

struct Engine::Pool {
  // The mutex guards only `idle`. Reaping happens outside it, except in the destructor.
  std::mutex mutex;
  std::vector<Worker> idle;

  // Only idle workers are reaped here; those checked out by running executes are not in the list.
  ~Pool() {
    for (auto& w : idle) reap(w);  // closing the socket ends the worker
  }
};

Engine::Engine(EngineOptions options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {}
Engine::~Engine() = default;

ScriptOutput Engine::execute(const ScriptInput& input) {
  // Resetting first means a run that returns early (blank or too large) reports pid 0.
  t_last_stats = {};
  if (blank(input.script)) return ScriptOutput{};

  // Inputs that cannot fit the memory limit fail before anything runs. Their JSON texts are at
  // least as long as the raw texts, so the raw sizes decide large inputs before any copy is made.
  auto too_large = [this](std::uint64_t bytes) { return bytes > options_.memory_limit; };
  std::uint64_t raw_bytes = input.script.size();
  for (const auto& [k, v] : input.variables) raw_bytes += k.size() + v.size();
  for (const auto& [k, v] : input.cookies) raw_bytes += k.size() + v.size();
  if (input.request) raw_bytes += input.request->url.size() + input.request->body.value_or("").size();
  if (input.response)
    raw_bytes += input.response->body.size() + input.response->stream_data.value_or("").size();
  // This is the same text a globals_failed outcome gives, so an oversized input reads alike
  // whether it is caught here or in the worker.
  if (too_large(raw_bytes)) return ScriptOutput::failure("Exception generated by QuickJS");

  wire::Job job;
  // The default budget of 2000 ms goes to the worker as milliseconds.
  job.budget_ms = static_cast<std::uint32_t>(options_.time_budget.count());
  job.globals.reserve(4);
  job.globals.emplace_back("__ENV_JSON", json_object_text(input.variables));
  // A missing request or response is sent as the text "null", which the prelude compares against
  // to get null.
  job.globals.emplace_back("__REQ_JSON", input.request ? json::dump(to_json(*input.request)) : "null");
  job.globals.emplace_back("__RESP_JSON",
                           input.response ? json::dump(to_json(*input.response)) : "null");
  job.globals.emplace_back("__COOKIES_JSON", json_object_text(input.cookies));
  // The second check measures the actual JSON texts, which escaping can make longer than the raw
  // sizes: a value full of quotes roughly doubles.
  std::uint64_t input_bytes = input.script.size();
  for (const auto& [name, text] : job.globals) input_bytes += text.size();
  if (too_large(input_bytes)) return ScriptOutput::failure("Exception generated by QuickJS");
  // The source is assembled only after both checks, so an oversized script is never copied.
  job.source = assemble_source(input.script);

  // Take an idle worker or start one; a worker found dead on sending is replaced once.
  std::optional<wire::Reply> reply;
  Worker w;
  bool timed_out = false;
  // At most two attempts. A send failure kills that worker and loops to take another idle one or
  // spawn a new one; a missing reply is not retried.
  for (int attempt = 0; attempt < 2 && !reply; ++attempt) {
    {
      std::lock_guard lock(pool_->mutex);
      if (!pool_->idle.empty()) {
        // The most recently returned worker is reused first.
        w = pool_->idle.back();
        pool_->idle.pop_back();
      } else {
        w = Worker{};
      }
    }
    if (w.pid == 0) {
      auto started = spawn_worker(options_);
      // A failed spawn ends the run with the spawn error behind the "panicked" prefix.
      if (!started) return ScriptOutput::failure("Script worker panicked: " + started.error());
      w = *started;
    }
    // If both sends fail, `reply` stays empty and `w` was already reaped (pid 0). With timed_out
    // false, the run reports the memory text and stats show pid 0.
    if (!wire::send_job(w.fd, job)) {
      kill_and_reap(w);
      continue;
    }
    // With the defaults this deadline is 2000 + 3000 ms = 5 s from now.
    auto deadline = Clock::now() + options_.time_budget + options_.grace;
    reply = wire::read_reply(w.fd, deadline);
    if (!reply) {
      // No reply before the deadline means the worker ended early, which is reported with the
      // memory text below.
      timed_out = Clock::now() >= deadline;
      break;
    }
  }
  t_last_stats.pid = w.pid;
  t_last_stats.baseline_bytes = w.baseline;
  if (!reply) {
    // The worker hung past the budget or died (a failed allocation it could not report).
    t_last_stats.peak_bytes = kill_and_reap(w);
    t_last_stats.replaced = true;
    return ScriptOutput::failure(timed_out ? time_text(options_) : memory_text(options_));
  }
  t_last_stats.peak_bytes = reply->peak_bytes;
  // A worker that asks to retire is reaped instead of pooled.
  if (reply->retire) {
    t_last_stats.replaced = true;
    reap(w);
  } else {
    std::unique_lock lock(pool_->mutex);
    // The pool holds at most max_idle_workers (4 by default). A surplus worker is reaped after
    // unlocking, so its wait does not hold the pool mutex.
    if (pool_->idle.size() < options_.max_idle_workers) {
      pool_->idle.push_back(w);
    } else {
      lock.unlock();
      reap(w);
    }
  }

  switch (reply->outcome) {
    case wire::Outcome::value:
      // Only the value outcome carries result JSON; the error outcome's text is the failure
      // message itself.
      return read_script_result(reply->text);
    case wire::Outcome::error:
      return ScriptOutput::failure(std::move(reply->text));
    case wire::Outcome::time_limit:
      return ScriptOutput::failure(time_text(options_));
    case wire::Outcome::memory_limit:
      return ScriptOutput::failure(memory_text(options_));
    case wire::Outcome::globals_failed:
      return ScriptOutput::failure("Exception generated by QuickJS");
    case wire::Outcome::setup_failed:
      return ScriptOutput::failure("Allocation failed while creating object");
  }
  // Reached only when the outcome holds a value outside the listed enumerators.
  return ScriptOutput::failure("Allocation failed while creating object");
}

RunStats last_run_stats() { return t_last_stats; }

namespace {
// Read once, when default_engine first builds its static engine; later configure_engine calls
// store new options that the engine never sees.
std::mutex g_default_mutex;
std::optional<EngineOptions> g_default_options;
}  // namespace

void configure_engine(EngineOptions options) {
  std::lock_guard lock(g_default_mutex);
  g_default_options = std::move(options);
}

// Static local initialisation runs once even under concurrent first calls; the lambda reads the
// options under their lock.
Engine& default_engine() {
  static Engine engine([] {
    std::lock_guard lock(g_default_mutex);
    return g_default_options.value_or(EngineOptions{});
  }());
  return engine;
}

ScriptOutput execute_script(const ScriptInput& input) { return default_engine().execute(input); }

void run_script_async(ScriptInput input, std::function<void(ScriptOutput)> done) {
  // `done` is shared so that the posted job and the fallback below can both call it. If posting
  // fails, `done` runs on the caller's thread before this returns.
  auto shared_done = std::make_shared<std::function<void(ScriptOutput)>>(std::move(done));
  bool posted = runtime::global().spawn_blocking(
      [input = std::move(input), shared_done]() {
        ScriptOutput out;
        try {
          // An exception from the run becomes a failure output, so `done` is called once either
          // way.
          out = execute_script(input);
        } catch (const std::exception& e) {
          out = ScriptOutput::failure(std::string("Script worker panicked: ") + e.what());
        }
        (*shared_done)(std::move(out));
      });
  if (!posted) (*shared_done)(ScriptOutput::failure("Script worker panicked: the runtime is shutting down"));
}

ScriptOutput run_script_blocking(ScriptInput input) {
  auto rx = runtime::global().spawn_blocking_result([input = std::move(input)]() {
    try {
      return execute_script(input);
    } catch (const std::exception& e) {
      return ScriptOutput::failure(std::string("Script worker panicked: ") + e.what());
    }
  });
  // recv waits for the job. An empty result means the job ended without producing an output.
  auto out = rx.recv();
  if (!out) return ScriptOutput::failure("Script worker panicked: the job ended without a result");
  return std::move(*out);
}

}  // namespace korvelan::scripts
