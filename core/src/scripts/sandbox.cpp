// Only this file includes the SpiderMonkey headers (they ship their own ICU headers, which must
// never meet the system's in one translation unit).
#include "scripts/sandbox.hpp"

#include <jsapi.h>
#include <jsfriendapi.h>
#include <js/Array.h>
#include <js/BigInt.h>
#include <js/CharacterEncoding.h>
#include <js/CompilationAndEvaluation.h>
#include <js/CompileOptions.h>
#include <js/Context.h>
#include <js/ContextOptions.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/experimental/JSStencil.h>
#include <js/friend/ErrorMessages.h>
#include <js/GCAPI.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/MemoryCallbacks.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/RealmOptions.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/String.h>
#include <js/Symbol.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <list>
#include <malloc.h>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "platform/text/quote.hpp"
#include "scripts/wire.hpp"

namespace korvelan::scripts {
namespace {

using Clock = std::chrono::steady_clock;

// Memory the worker may hold above its baseline besides a run's own share: the job's input
// buffers while the globals are built, compiled code, the engine's own bookkeeping.
constexpr std::uint64_t kSlackBytes = 16ull << 20;
// After a run the worker retires when it holds more than this above its baseline (garbage
// collected and the allocator trimmed): a fresh worker is cheaper than carrying a large heap.
constexpr std::uint64_t kRetireAboveBaseline = 24ull << 20;
// After a collection, freed memory is handed back to the system once the process holds this
// much above its baseline.
constexpr std::uint64_t kTrimAboveBaseline = 16ull << 20;
// Garbage of earlier runs is collected between runs once the collected heap holds this much.
constexpr std::uint32_t kCollectAboveBytes = 8u << 20;
// Native stack for script code; the main thread's stack is at least this plus a reserve.
constexpr std::size_t kStackQuota = 4u << 20;
// How often a running job's memory is measured.
constexpr auto kMemoryPollInterval = std::chrono::milliseconds(5);

std::uint64_t status_field_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  std::size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
      return std::strtoull(line.c_str() + n + 1, nullptr, 10);
  }
  return 0;
}
std::uint64_t rss_bytes() { return status_field_kb("VmRSS") << 10; }
std::uint64_t peak_rss_bytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<std::uint64_t>(u.ru_maxrss) << 10;
}

// Promise reactions are never run: the queue takes every job and drops it.
class DroppingJobQueue final : public JS::JobQueue {
 public:
  JSObject* getIncumbentGlobal(JSContext* cx) override { return JS::CurrentGlobalOrNull(cx); }
  bool enqueuePromiseJob(JSContext*, JS::HandleObject, JS::HandleObject, JS::HandleObject,
                         JS::HandleObject) override {
    return true;
  }
  void runJobs(JSContext*) override {}
  bool empty() const override { return true; }

 private:
  class Saved final : public SavedJobQueue {};
  js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext*) override {
    return js::UniquePtr<SavedJobQueue>(js_new<Saved>());
  }
};

// Memory the process holds: its private writable mappings (what RLIMIT_DATA bounds), read from
// /proc/self/statm, whose sixth field counts them in pages. Reading it costs a few microseconds.
std::uint64_t memory_in_use() {
  static int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  char buf[256];
  ssize_t n = fd < 0 ? -1 : ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  buf[n] = '\0';
  unsigned long long f[6] = {};
  if (std::sscanf(buf, "%llu %llu %llu %llu %llu %llu", &f[0], &f[1], &f[2], &f[3], &f[4],
                  &f[5]) != 6)
    return 0;
  return f[5] * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// What the watchdog found; the interrupt callback (on the engine's thread) turns it into the end
// of the evaluation.
std::atomic<bool> g_time_up{false};
std::atomic<bool> g_memory_exceeded{false};
std::atomic<bool> g_interrupted{false};  // the callback ended the run for the time budget
std::atomic<bool> g_engine_oom{false};   // the engine reported an allocation it could not make

// Watches the running job from a thread of its own: every few milliseconds it measures the
// process's memory, and it fires the engine's interrupt once the run grew past the memory limit
// or reached its deadline (again every few milliseconds until the job ends, so a request made
// while the engine was in a stretch without polls is seen at its next poll). Only then is the
// engine interrupted: an interrupt request also cuts regular-expression matching short.
class Watchdog {
 public:
  Watchdog(JSContext* cx, std::uint64_t limit)
      : cx_(cx), limit_(limit), thread_([this] { loop(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void arm(Clock::time_point deadline, std::uint64_t base) {
    {
      std::lock_guard lock(mutex_);
      deadline_ = deadline;
      base_ = base;
      armed_ = true;
    }
    cv_.notify_all();
  }
  void disarm() {
    std::lock_guard lock(mutex_);
    armed_ = false;
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    while (!quit_) {
      if (!armed_) {
        cv_.wait(lock);
        continue;
      }
      cv_.wait_until(lock, std::min(deadline_, Clock::now() + kMemoryPollInterval));
      if (!armed_ || quit_) continue;
      if (Clock::now() >= deadline_) {
        g_time_up.store(true);
        JS_RequestInterruptCallback(cx_);
        continue;
      }
      std::uint64_t used = memory_in_use();
      if (used > base_ && used - base_ > limit_) {
        g_memory_exceeded.store(true);
        JS_RequestInterruptCallback(cx_);
      }
    }
  }

  JSContext* cx_;
  std::uint64_t limit_;
  std::mutex mutex_;
  std::condition_variable cv_;
  Clock::time_point deadline_{};
  std::uint64_t base_ = 0;
  bool armed_ = false;
  bool quit_ = false;
  std::thread thread_;
};

bool on_interrupt(JSContext*) {
  if (g_time_up.load()) {
    g_interrupted.store(true);
    return false;  // uncatchable: the evaluation ends without a pending exception
  }
  return !g_memory_exceeded.load();
}

void on_out_of_memory(JSContext*, void*) { g_engine_oom.store(true); }

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps,
                              nullptr, nullptr, nullptr};

std::string to_utf8(JSContext* cx, JS::HandleString s) {
  JS::UniqueChars chars = JS_EncodeStringToUTF8(cx, s);
  if (!chars) {
    JS_ClearPendingException(cx);
    return {};
  }
  return std::string(chars.get());
}

// Reads a property of an error object; a failing getter counts as absent.
bool get_string_property(JSContext* cx, JS::HandleObject obj, const char* name, std::string& out,
                         bool& present) {
  bool has = false;
  present = false;
  if (!JS_HasProperty(cx, obj, name, &has)) {
    JS_ClearPendingException(cx);
    return false;
  }
  if (!has) return true;
  present = true;
  JS::RootedValue v(cx);
  if (!JS_GetProperty(cx, obj, name, &v)) {
    JS_ClearPendingException(cx);
    return false;
  }
  if (!v.isString()) return false;
  JS::RootedString s(cx, v.toString());
  out = to_utf8(cx, s);
  return true;
}

std::string number_text(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}

// The type name of a value as conversion errors write it.
std::string type_name(JSContext* cx, JS::HandleValue v) {
  if (v.isUndefined()) return "undefined";
  if (v.isNull()) return "null";
  if (v.isBoolean()) return "bool";
  if (v.isInt32()) return "int";
  if (v.isDouble()) return "float";
  if (v.isString()) return "string";
  if (v.isSymbol()) return "symbol";
  if (v.isBigInt()) return "big_int";
  if (v.isObject()) {
    JS::RootedObject obj(cx, &v.toObject());
    bool is_array = false;
    if (JS::IsArrayObject(cx, obj, &is_array) && is_array) return "array";
    JS_ClearPendingException(cx);
    if (JS::IsCallable(obj)) return "function";
    return "object";
  }
  return "value";
}

// A short description of a thrown value that is not an error object: its type and, for texts
// and numbers, the value.
std::string describe(JSContext* cx, JS::HandleValue v) {
  if (v.isString()) {
    JS::RootedString s(cx, v.toString());
    return "String(" + text::debug_quoted(to_utf8(cx, s), text::QuoteControls::c0_and_c1) + ")";
  }
  if (v.isInt32()) return "Int(" + std::to_string(v.toInt32()) + ")";
  if (v.isDouble()) return "Float(" + number_text(v.toDouble()) + ")";
  if (v.isBoolean()) return v.toBoolean() ? "Bool(true)" : "Bool(false)";
  if (v.isNull()) return "Null";
  if (v.isUndefined()) return "Undefined";
  if (v.isBigInt()) {
    JS::RootedString s(cx, JS::ToString(cx, v));
    if (!s) {
      JS_ClearPendingException(cx);
      return "BigInt";
    }
    return "BigInt(" + to_utf8(cx, s) + ")";
  }
  if (v.isSymbol()) return "Symbol";
  std::string t = type_name(cx, v);
  if (t == "array") return "Array";
  if (t == "function") return "Function";
  return "Object";
}

// The end of a failed evaluation: a limit, told by the engine's own signals (the interrupt that
// ended it, the watchdog's memory finding, the engine's out-of-memory report or its own
// allocation-overflow error), or the raw error text of the thrown value. A script's own error is
// never a limit, whatever its message says.
struct Failure {
  wire::Outcome outcome;
  std::string text;
};

Failure failure_of(JSContext* cx) {
  const auto limit = [cx](wire::Outcome o) {
    JS_ClearPendingException(cx);
    return Failure{o, {}};
  };
  if (g_memory_exceeded.load() || g_engine_oom.load() || JS_IsThrowingOutOfMemory(cx))
    return limit(wire::Outcome::memory_limit);
  if (g_interrupted.load()) return limit(wire::Outcome::time_limit);
  JS::RootedValue exc(cx);
  // Ended without an exception: the engine gave up for lack of memory.
  if (!JS_IsExceptionPending(cx) || !JS_GetPendingException(cx, &exc)) return limit(wire::Outcome::memory_limit);
  JS_ClearPendingException(cx);
  if (exc.isObject()) {
    JS::RootedObject obj(cx, &exc.toObject());
    JSErrorReport* report = JS_ErrorFromException(cx, obj);
    if (report) {
      // The engine's own report of a size it cannot allocate; a script-made error carries the
      // number of a user-defined error.
      if (report->errorNumber == JSMSG_ALLOC_OVERFLOW || report->errorNumber == JSMSG_OUT_OF_MEMORY)
        return Failure{wire::Outcome::memory_limit, {}};
      std::string text = "Error:";
      std::string message, stack;
      bool present = false;
      if (get_string_property(cx, obj, "message", message, present)) text += " " + message;
      bool stack_string = get_string_property(cx, obj, "stack", stack, present);
      if (present) {
        // Errors raised while compiling carry no frames: name the position they point at.
        if (stack_string && stack.empty() && report->filename)
          stack = "@" + std::string(report->filename) + ":" + std::to_string(report->lineno) +
                  ":" + std::to_string(report->column + 1) + "\n";
        text += "\n" + stack;
      }
      if (g_interrupted.load()) return Failure{wire::Outcome::time_limit, {}};
      return Failure{wire::Outcome::error, std::move(text)};
    }
  }
  std::string d = describe(cx, exc);
  if (g_interrupted.load()) return Failure{wire::Outcome::time_limit, {}};
  return Failure{wire::Outcome::error, "Exception generated by quickjs: " + d + "\n"};
}

// Every run's global sits in a compartment of its own inside one shared zone, which the first
// (empty) global names: a fresh global then reuses the zone's arenas instead of faulting in new
// ones. A compartment reaches nothing of another without a wrapper, and the engine hands none out.
JS::PersistentRootedObject* g_zone_anchor = nullptr;

// A new global; nullptr when the engine cannot create it. Its standard objects are made as the
// script first touches them.
JSObject* new_global(JSContext* cx) {
  JS::RealmOptions options;
  if (g_zone_anchor && *g_zone_anchor)
    options.creationOptions().setNewCompartmentInExistingZone(*g_zone_anchor);
  else
    options.creationOptions().setNewCompartmentAndZone();
  JSObject* global =
      JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::DontFireOnNewGlobalHook, options);
  if (!global) JS_ClearPendingException(cx);
  return global;
}

// Compiled sources, kept by their text: a stencil is the engine's realm-free form of compiled
// code, instantiated afresh into each run's global, so a run shares no object with another. Most
// runs repeat a source (a request's script in a collection run, the same script sent again), and
// compiling it is the larger part of a short run. Small and bounded: a few sources, a few MiB.
class StencilCache {
 public:
  static constexpr std::size_t kMaxEntries = 32;
  static constexpr std::size_t kMaxSourceBytes = 256u << 10;
  static constexpr std::size_t kMaxTotalBytes = 8u << 20;

  JS::Stencil* find(std::string_view source) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->source == source) {
        entries_.splice(entries_.begin(), entries_, it);
        return entries_.front().stencil.get();
      }
    }
    return nullptr;
  }
  void add(std::string_view source, RefPtr<JS::Stencil> stencil) {
    if (source.size() > kMaxSourceBytes) return;
    std::size_t bytes = source.size() + JS::SizeOfStencil(stencil.get(), malloc_usable_size_of);
    if (bytes > kMaxTotalBytes / 4) return;
    entries_.push_front(Entry{std::string(source), std::move(stencil), bytes});
    total_ += bytes;
    while (entries_.size() > kMaxEntries || total_ > kMaxTotalBytes) {
      total_ -= entries_.back().bytes;
      entries_.pop_back();
    }
  }
  void clear() {
    entries_.clear();
    total_ = 0;
  }

 private:
  static std::size_t malloc_usable_size_of(const void* p) {
    return ::malloc_usable_size(const_cast<void*>(p));
  }
  struct Entry {
    std::string source;
    RefPtr<JS::Stencil> stencil;
    std::size_t bytes = 0;
  };
  std::list<Entry> entries_;
  std::size_t total_ = 0;
};

StencilCache* g_stencils = nullptr;

// Compiles (or finds) the source and instantiates it in the current realm's global.
JSScript* instantiate(JSContext* cx, const JS::CompileOptions& co, std::string_view source) {
  JS::InstantiateOptions io(co);
  if (JS::Stencil* cached = g_stencils->find(source))
    return JS::InstantiateGlobalStencil(cx, io, cached);
  JS::SourceText<mozilla::Utf8Unit> text;
  if (!text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed)) return nullptr;
  RefPtr<JS::Stencil> stencil = JS::CompileGlobalScriptToStencil(cx, co, text);
  if (!stencil) return nullptr;
  JSScript* script = JS::InstantiateGlobalStencil(cx, io, stencil);
  if (script) g_stencils->add(source, std::move(stencil));
  return script;
}

wire::Reply run_job(JSContext* cx, Watchdog& watchdog, wire::ReceivedJob& job, std::uint64_t base) {
  wire::Reply reply;
  g_interrupted.store(false);
  g_engine_oom.store(false);
  g_memory_exceeded.store(false);
  g_time_up.store(false);
  auto deadline = Clock::now() + std::chrono::milliseconds(job.budget_ms);
  watchdog.arm(deadline, base);

  JS::RootedObject global(cx, new_global(cx));
  if (!global) {
    watchdog.disarm();
    reply.outcome = wire::Outcome::setup_failed;
    return reply;
  }
  {
    JSAutoRealm realm(cx, global);
    bool defined = true;
    for (const auto& [name, value] : job.globals) {
      JS::RootedString s(cx, JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(value.data(), value.size())));
      std::string key(name);
      if (!s || !JS_DefineProperty(cx, global, key.c_str(), s, JSPROP_ENUMERATE)) {
        defined = false;
        break;
      }
    }
    // The inputs now live in the engine; the frame's copy is released before the script runs.
    std::string source(job.source);
    bool large = job.body && job.body->size() > (1u << 20);
    job.globals.clear();
    job.source = {};
    job.body.reset();
    if (large) malloc_trim(0);

    if (!defined) {
      JS_ClearPendingException(cx);
      reply.outcome = wire::Outcome::globals_failed;
    } else {
      JS::CompileOptions co(cx);
      co.setFileAndLine("eval_script", 1).setForceStrictMode();
      // Every function compiled at once: the stencil is reused, so no run parses one again.
      co.setEagerDelazificationStrategy(JS::DelazificationOption::ParseEverythingEagerly);
      JS::RootedValue result(cx);
      JS::RootedScript script(cx, instantiate(cx, co, source));
      bool ok = script && JS_ExecuteScript(cx, script, &result);
      if (ok && result.isString()) {
        JS::RootedString s(cx, result.toString());
        JS::UniqueChars chars = JS_EncodeStringToUTF8(cx, s);
        if (chars) {
          reply.outcome = wire::Outcome::value;
          reply.text = chars.get();
        } else {
          auto f = failure_of(cx);
          reply.outcome = f.outcome;
          reply.text = std::move(f.text);
        }
      } else if (ok) {
        reply.outcome = wire::Outcome::error;
        reply.text = "Error converting from js '" + type_name(cx, result) + "' into type 'string'";
      } else {
        auto f = failure_of(cx);
        reply.outcome = f.outcome;
        reply.text = std::move(f.text);
      }
    }
  }
  watchdog.disarm();
  global = nullptr;
  return reply;
}

}  // namespace

int worker_main(int argc, char** argv) {
  int fd = 3;
  std::uint64_t memory = 64ull << 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--fd") fd = std::atoi(argv[i + 1]);
    if (flag == "--memory") memory = std::strtoull(argv[i + 1], nullptr, 10);
  }

  // One allocator arena for every thread, and freed memory kept rather than handed back at once:
  // per-thread arenas grow by changing page protections, which a short run pays for dearly.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  if (!JS_Init()) return 2;
  // The collected heap may grow a little past the limit, so that the run's own measurement (not
  // the collector's last-ditch cycles) ends a script that fills it.
  JSContext* cx = JS_NewContext(static_cast<uint32_t>(memory + kSlackBytes));
  if (!cx) return 3;
  JS::ContextOptionsRef(cx).setWasm(false).setWasmBaseline(false).setWasmIon(false).setAsmJS(false);
  rlimit stack{};
  std::size_t quota = kStackQuota;
  if (getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY &&
      stack.rlim_cur < quota + (1u << 20))
    quota = stack.rlim_cur > (512u << 10) ? stack.rlim_cur - (256u << 10) : stack.rlim_cur / 2;
  JS_SetNativeStackQuota(cx, quota);
  // Scripts are short and every run compiles afresh in a new compartment: code generation
  // (whose page-protection changes dominate a short run) costs more than it saves. The
  // interpreters stay.
  JS_SetGlobalJitCompilerOption(cx, JSJITCOMPILER_BASELINE_ENABLE, 0);
  JS_SetGlobalJitCompilerOption(cx, JSJITCOMPILER_ION_ENABLE, 0);
  JS_SetGlobalJitCompilerOption(cx, JSJITCOMPILER_NATIVE_REGEXP_ENABLE, 0);
  if (!JS::InitSelfHostedCode(cx)) return 4;
  DroppingJobQueue queue;
  JS::SetJobQueue(cx, &queue);
  JS_AddInterruptCallback(cx, on_interrupt);
  JS::SetOutOfMemoryCallback(cx, on_out_of_memory, nullptr);
  int exit_code = 0;
  StencilCache stencils;
  g_stencils = &stencils;
  g_zone_anchor = new JS::PersistentRootedObject(cx, new_global(cx));
  {
    Watchdog watchdog(cx, memory);

    // The bound on everything the process allocates from here on: a run may use the memory
    // limit, plus a fixed slack for the job's buffers and the engine's own needs.
    std::uint64_t baseline_data = memory_in_use();
    wire::Ready ready;
    ready.baseline_bytes = rss_bytes();
    ready.data_limit = baseline_data + memory + kSlackBytes;
    rlimit data{ready.data_limit, ready.data_limit};
    setrlimit(RLIMIT_DATA, &data);
    if (!wire::send_ready(fd, ready)) exit_code = 5;

    while (exit_code == 0) {
      std::uint64_t idle = memory_in_use();
      auto job = wire::read_job(fd);
      if (!job) break;  // the engine went away or closed the socket: done
      wire::Reply reply = run_job(cx, watchdog, *job, idle);
      // A worker that ran out of memory, or holds much more than it started with, is replaced
      // rather than kept.
      reply.retire = memory_in_use() > baseline_data + kRetireAboveBaseline ||
                     reply.outcome == wire::Outcome::memory_limit;
      reply.peak_bytes = peak_rss_bytes();
      if (!wire::send_reply(fd, reply)) break;
      if (reply.retire) break;
      // After answering: drop the garbage of the runs so far once it adds up.
      if (JS_GetGCParameter(cx, JSGC_BYTES) > kCollectAboveBytes ||
          reply.outcome != wire::Outcome::value) {
        JS_GC(cx);
        // Handing freed memory back page by page costs far more than the collection (tens of
        // milliseconds): do it only once the process holds much more than it started with.
        if (memory_in_use() > baseline_data + kTrimAboveBaseline) malloc_trim(0);
      }
    }
  }
  // Leaving without tearing the engine down: the process ends here anyway.
  std::fflush(nullptr);
  _exit(exit_code);
}

}  // namespace korvelan::scripts
