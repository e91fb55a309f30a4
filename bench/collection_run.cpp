// A collection run of 200 requests to a local keep-alive server, each with a pre-script and a
// post-script holding two tests: our runner (in process, the script worker started cold) against
// newman (npm, tests/peers) running the same requests with the equivalent scripts in its own API.
// Anchor: newman's wall time; target: ours at least 5 times faster.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "context/state.hpp"
#include "commands/collection/collection.hpp"
#include "db/connection.hpp"
#include "db/schema.hpp"
#include "platform/runtime/runtime.hpp"

namespace fs = std::filesystem;
using namespace korvelan;

namespace {

// 200 requests with two tests each: the checks below expect 400 passed tests and a final n of
// "200".
constexpr int kRequests = 200;
// Reads n (0 while unset), adds one, stores it back as a string and sends it as header x-n; after
// the 200 requests run in order, n is "200".
const char* kPre = "kz.env.set('n', String(Number(kz.env.get('n') || 0) + 1));\n"
                   "kz.request.headers['x-n'] = kz.env.get('n');\n";
// The second test needs the server's JSON answer to carry a url field.
const char* kPost = "kz.test('status is 200', () => kz.expect(kz.response.status).toBe(200));\n"
                    "kz.test('echoes the url', () => kz.expect(kz.response.json().url).toBeDefined());\n";
const char* kNewmanPre = "pm.environment.set('n', String(Number(pm.environment.get('n') || 0) + 1));\n"
                         "pm.request.headers.add({ key: 'x-n', value: pm.environment.get('n') });\n";
const char* kNewmanPost = "pm.test('status is 200', () => pm.expect(pm.response.code).to.equal(200));\n"
                          "pm.test('echoes the url', () => pm.expect(pm.response.json().url).to.exist);\n";

// The app handle given to the runner: it counts each emitted event and ignores its name and
// payload.
class Counter : public dispatch::AppHandle {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override { ++events; }
  std::atomic<int> events{0};
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  // The source tree root, two levels above this file's compile-time path, locates the test server,
  // the cert script and newman.
  const fs::path source = fs::path(__FILE__).parent_path().parent_path();
  const fs::path dir = fs::temp_directory_path() / ("korvelan-bench-collection-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  // The server: node's keep-alive HTTP server of the collection tests (its TLS half unused).
  const fs::path certs = dir / "certs";
  fs::create_directories(certs);
  // Certificates are made before the fork; a failing script ends the run before any process
  // starts.
  if (std::system(("bash '" + (source / "tests/http/make_certs.sh").string() + "' '" + certs.string() + "'").c_str()) != 0)
    return 1;
  int to_child[2], from_child[2];
  // Close-on-exec, so that no other child (the script worker, newman) keeps the server's stdin open.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return 1;
  // The child swaps its stdin and stdout for the pipe ends and execs node, exiting 127 if exec
  // fails; dup2 copies do not carry close-on-exec, so they survive the exec.
  pid_t server = ::fork();
  if (server == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::execlp("node", "node", (source / "tests/collection/run_server.mjs").c_str(), certs.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  std::string line;
  // Reads one byte at a time up to the first newline, which ends the server's JSON line, so
  // nothing after it is consumed.
  for (char c; ::read(from_child[0], &c, 1) == 1 && c != '\n';) line += c;
  const int port = nlohmann::json::parse(line)["http"];
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  // Ours: the requests in a database file, run by the collection runner.
  auto conn = db::open_database(dir / "korvelan.db");
  if (!conn || !db::init_schema(*conn)) return 1;
  std::vector<std::int64_t> ids;
  // The URL keeps the {{base}} placeholder for the runner to fill from the variables it is given,
  // and ?i= makes each URL distinct.
  for (int i = 0; i < kRequests; ++i) {
    (void)conn->execute("INSERT INTO requests (name, method, url, pre_script, post_script, workspace_id) "
                        "VALUES (?1, 'GET', ?2, ?3, ?4, 1)",
                        {"r" + std::to_string(i), "{{base}}/echo?i=" + std::to_string(i), kPre, kPost});
    ids.push_back(conn->last_insert_rowid());
  }
  context::AppState state;
  state.db = std::make_shared<db::DbMutex>(std::move(*conn));
  auto events = std::make_shared<Counter>();
  // The promise carries the coroutine's result back to this thread, whose get() blocks until the
  // completion handler runs.
  std::promise<Result<runner::CollectionRunResult>> done;
  // The timed span includes starting the script worker cold.
  auto t0 = std::chrono::steady_clock::now();
  boost::asio::co_spawn(runtime::global().executor(),
                        commands::collection::run_collection_loop(state, events, 1, ids, {{"base", base}}, 1),
                        [&](std::exception_ptr, Result<runner::CollectionRunResult> r) { done.set_value(std::move(r)); });
  auto result = done.get_future().get();
  const double ours = seconds_since(t0);
  int passed = 0;
  if (result)
    for (const auto& item : result->results)
      for (const auto& t : item.test_results) passed += t.passed ? 1 : 0;
  // 400 passes and an n equal to "200" show that every pre-script and post-script ran; when the
  // run succeeded but tests failed, the message reads ok beside the short count.
  if (!result || passed != 2 * kRequests || result->env_changes["n"] != std::to_string(kRequests)) {
    std::fprintf(stderr, "our run went wrong: %s, %d tests passed\n", result ? "ok" : result.error().c_str(), passed);
    return 1;
  }

  // newman: the same requests as a Postman collection.
  nlohmann::json items = nlohmann::json::array();
  // Each item mirrors one database request: the same name and URL, plus a prerequest event and a
  // test event, each script given as a one-line exec array.
  for (int i = 0; i < kRequests; ++i)
    items.push_back({{"name", "r" + std::to_string(i)},
                     {"event",
                      {{{"listen", "prerequest"}, {"script", {{"type", "text/javascript"}, {"exec", {kNewmanPre}}}}},
                       {{"listen", "test"}, {"script", {{"type", "text/javascript"}, {"exec", {kNewmanPost}}}}}}},
                     {"request", {{"method", "GET"}, {"url", "{{base}}/echo?i=" + std::to_string(i)}}}});
  nlohmann::json collection = {
      {"info", {{"name", "bench"}, {"schema", "https://schema.getpostman.com/json/collection/v2.1.0/collection.json"}}},
      {"item", items}};
  // The temporary stream is flushed and closed at the end of the statement, before newman reads
  // the file.
  std::ofstream(dir / "collection.json") << collection.dump();
  nlohmann::json env = {{"name", "bench"}, {"values", {{{"key", "base"}, {"value", base}, {"enabled", true}}}}};
  std::ofstream(dir / "env.json") << env.dump();
  const std::string newman = (source / "tests/peers/node_modules/.bin/newman").string();
  // newman's output is discarded; its results come only from the JSON report file.
  const std::string cmd = "'" + newman + "' run '" + (dir / "collection.json").string() + "' -e '" +
                          (dir / "env.json").string() + "' -r json --reporter-json-export '" +
                          (dir / "report.json").string() + "' > /dev/null 2>&1";
  t0 = std::chrono::steady_clock::now();
  const int rc = std::system(cmd.c_str());
  const double theirs = seconds_since(t0);
  // The report is parsed without exceptions: a missing or unparsable report is discarded and
  // counted as -1, which fails the check below.
  auto report = nlohmann::json::parse(std::ifstream(dir / "report.json"), nullptr, false);
  const int their_passed = report.is_discarded() ? -1 : report["run"]["stats"]["assertions"]["total"].get<int>() -
                                                             report["run"]["stats"]["assertions"]["failed"].get<int>();

  ::close(to_child[1]);
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  fs::remove_all(dir);
  if (rc != 0 || their_passed != 2 * kRequests) {
    std::fprintf(stderr, "newman run went wrong (exit %d, %d assertions passed)\n", rc, their_passed);
    return 1;
  }
  std::printf("collection run, %d requests with pre- and post-scripts (%d tests): ours %.3f s, newman %.3f s\n",
              kRequests, passed, ours, theirs);
  // For example, 0.8 s against 8 s prints 0.100 and 10.0 times faster, meeting the target.
  std::printf("ratio against newman: %.3f (target <= 0.20), %.1f times faster\n", ours / theirs, theirs / ours);
  return 0;
}
