// Times import_postman through the dispatcher on a Postman collection of 10,000 requests (100
// folders of 100, two headers, a query parameter, a JSON body, bearer auth and a test script
// each), against node's JSON.parse of the same file plus one INSERT per folder, request, header
// and parameter row in one transaction. Target: at most 2 times that anchor.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/commands.hpp"
#include "bench_db.hpp"
#include "context/state.hpp"
#include "db/access.hpp"
#include "db/connection.hpp"
#include "dispatch/dispatcher.hpp"
#include "platform/log/log.hpp"

namespace db = korvelan::db;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The 100 × 100 layout gives the 10,000 requests, and both the generated collection and
// plain_inserts loop over these two constants, so the two sides always cover the same number of
// folders and requests.
constexpr int kFolders = 100;
constexpr int kPerFolder = 100;

// Builds the whole collection text in memory: a top-level "item" array of kFolders folder objects,
// each with its own "item" array of kPerFolder request objects. A comma goes before every element
// except the first of its array.
std::string collection() {
  std::string out = R"({"info":{"name":"Bench","schema":"https://schema.getpostman.com/json/collection/v2.1.0/collection.json"},"item":[)";
  for (int f = 0; f < kFolders; ++f) {
    if (f) out += ',';
    // In fmt format strings a doubled brace is a literal brace, so "{{" writes "{" and the single
    // "{}" is the folder number.
    out += fmt::format(R"({{"name":"Folder {}","item":[)", f);
    for (int i = 0; i < kPerFolder; ++i) {
      if (i) out += ',';
      // n is the request's index across all folders, e.g. folder 3, item 7 gives 307. It names the
      // request and fills the X-Id header, the URL path segment and the page query value.
      const int n = f * kPerFolder + i;
      // Every {0} repeats n. "{{{{token}}}}" comes out as "{{token}}" in the text, and the \n and
      // \" inside the raw body stay JSON escapes in the file, not real newlines.
      out += fmt::format(
          R"({{"name":"Request {0}","event":[{{"listen":"test","script":{{"type":"text/javascript","exec":["pm.test(\"ok\", function () {{","  pm.response.to.have.status(200);","}});"]}}}}],)"
          R"("request":{{"method":"post","header":[{{"key":"Content-Type","value":"application/json"}},{{"key":"X-Id","value":"{0}"}}],)"
          R"("auth":{{"type":"bearer","bearer":[{{"key":"token","value":"{{{{token}}}}","type":"string"}}]}},)"
          R"("body":{{"mode":"raw","raw":"{{\n  \"id\": {0},\n  \"name\": \"item\"\n}}","options":{{"raw":{{"language":"json"}}}}}},)"
          R"("url":{{"raw":"https://example.com/items/{0}?page={0}","protocol":"https","host":["example","com"],"path":["items","{0}"],"query":[{{"key":"page","value":"{0}"}}]}}}}}})",
          n);
    }
    // Closes the folder's item array and the folder object.
    out += "]}";
  }
  // Closes the top-level item array and the collection object.
  out += "]}";
  return out;
}

// ok starts false and is only set by the reply callback, so a reply that has not arrived by the
// time dispatch returns reads as a failure.
bool call(korvelan::dispatch::Dispatcher& d, const char* cmd, const nlohmann::ordered_json& args) {
  bool ok = false;
  std::string answer;
  d.dispatch(korvelan::dispatch::Call{cmd, korvelan::dispatch::Payload::json(args),
                                      [&](bool good, std::string text) {
                                        ok = good;
                                        answer = std::move(text);
                                      },
                                      nullptr,
                                      {}});
  if (!ok) fmt::print(stderr, "{}: {}\n", cmd, answer);
  return ok;
}

// node's own time for JSON.parse of the file (read outside the timed part), in ms.
double node_parse_ms(const fs::path& file) {
  // The script reads the file before the first hrtime sample, so only JSON.parse is timed. It
  // exits with 2 when the parsed value has no item field and prints nanoseconds / 1e6, i.e.
  // milliseconds. The path reaches it as process.argv[1] inside single quotes.
  const std::string cmd = fmt::format(
      "node -e 'const fs=require(\"fs\");const t=fs.readFileSync(process.argv[1],\"utf8\");"
      "const a=process.hrtime.bigint();const c=JSON.parse(t);const b=process.hrtime.bigint();"
      "if(!c.item)process.exit(2);console.log(Number(b-a)/1e6)' '{}'",
      file.string());
  // popen runs the command through the shell, and only the first output line, up to 127
  // characters, is read.
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[128] = {};
  const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
  // A nonzero exit status (node not found, a parse error, the exit 2 check) or no output gives -1,
  // which main reports as a failure.
  if (::pclose(p) != 0 || !got) return -1;
  // stod reads the leading number and stops at the trailing newline.
  return std::stod(buf);
}

// One INSERT per row the import writes, in one transaction.
korvelan::Result<void> plain_inserts(db::Connection& conn) {
  // The first failing TRY returns its error from the lambda, ending the loops at that row.
  return db::with_transaction(conn, [&](db::Connection& c) -> korvelan::Result<void> {
    // The workspace id is written as the literal 4 so every later row can name it the same way.
    // Each row gets a fresh uuid.
    TRY(c.execute("INSERT INTO workspaces (id, name, position, uuid) VALUES (4, 'Plain', 3, ?1)", {db::new_uuid()}));
    // One extra folder row, beside the kFolders rows written below.
    TRY(c.execute("INSERT INTO folders (name, position, workspace_id, uuid) VALUES ('Bench', 0, 4, ?1)", {db::new_uuid()}));
    for (int f = 0; f < kFolders; ++f) {
      TRY(c.execute("INSERT INTO folders (name, position, workspace_id, uuid) VALUES (?1, ?2, 4, ?3)",
                    {fmt::format("Folder {}", f), f, db::new_uuid()}));
      // Read right after the folder insert, so it is that folder's id, used as folder_id for its
      // kPerFolder requests.
      const std::int64_t folder = c.last_insert_rowid();
      for (int i = 0; i < kPerFolder; ++i) {
        const int n = f * kPerFolder + i;
        // Auth and post_script are fixed literal strings and the body is "{}", not the
        // collection's values; only the number of rows matches the import.
        TRY(c.execute("INSERT INTO requests (name, method, url, body, folder_id, position, workspace_id, uuid, auth, "
                      "post_script) VALUES (?1, 'POST', ?2, ?3, ?4, ?5, 4, ?6, '{\"type\":\"bearer\",\"token\":\"t\"}', "
                      "'pm.test();')",
                      {fmt::format("Request {}", n), fmt::format("https://example.com/items/{}", n), "{}", folder, i,
                       db::new_uuid()}));
        const std::int64_t id = c.last_insert_rowid();
        // Two header rows, at positions 0 and 1, as each collection request has two headers.
        for (int h = 0; h < 2; ++h)
          TRY(c.execute("INSERT INTO request_headers (request_id, key, value, enabled, position, uuid) VALUES (?1, ?2, "
                        "'v', 1, ?3, ?4)",
                        {id, fmt::format("X-Header-{}", h), h, db::new_uuid()}));
        // One parameter row, key page with value n, matching the query of each collection URL.
        TRY(c.execute("INSERT INTO request_params (request_id, key, value, enabled, position, uuid) VALUES (?1, 'page', "
                      "?2, 1, 0, ?3)",
                      {id, fmt::format("{}", n), db::new_uuid()}));
      }
    }
    return {};
  });
}

}  // namespace

int main() {
  korvelan::log::install({std::nullopt, korvelan::log::Console::None});
  const auto dir = korvelan_bench::scratch_dir("import");
  auto conn = korvelan_bench::open_scratch_database(dir);
  // The comma operator prints the error, then returns 1.
  if (!conn) return fmt::print(stderr, "{}\n", conn.error()), 1;
  const fs::path file = dir / "collection.json";
  const std::string text = collection();
  // The temporary stream is written in binary mode and closes at the end of the statement, so the
  // file is complete before the import opens it.
  std::ofstream(file, std::ios::binary) << text;

  auto state = std::make_shared<korvelan::context::AppState>();
  // The connection moves behind the PoisonMutex in the shared state. The dispatcher reaches it
  // through the managed state, and the plain inserts later lock this same mutex.
  state->db = std::make_shared<korvelan::runtime::PoisonMutex<db::Connection>>(std::move(*conn));
  auto states = std::make_shared<korvelan::dispatch::ManagedStates>();
  states->manage(state);
  korvelan::dispatch::Dispatcher dispatcher(states);
  korvelan::app::register_all_commands(dispatcher);

  const auto t0 = Clock::now();
  // The command gets only a path, so the timed span includes its own read of the file, while
  // node's read is outside its timed part.
  if (!call(dispatcher, "import_postman", {{"path", file.string()}, {"workspaceId", 1}})) return 1;
  const auto t1 = Clock::now();

  // node runs after the import and outside both timed spans.
  const double parse = node_parse_ms(file);
  if (parse < 0) return fmt::print(stderr, "node JSON.parse failed (is node on PATH?)\n"), 1;
  // The lock is taken before t2, so waiting for it is not counted in the insert time.
  auto guard = state->db->lock();
  const auto t2 = Clock::now();
  if (auto r = plain_inserts(**guard); !r) return fmt::print(stderr, "plain: {}\n", r.error()), 1;
  const auto t3 = Clock::now();

  const double ours = std::chrono::duration<double, std::milli>(t1 - t0).count();
  const double inserts = std::chrono::duration<double, std::milli>(t3 - t2).count();
  fmt::print("import_postman ({} requests, {:.1f} MB): {:.1f} ms\n", kFolders * kPerFolder, text.size() / 1e6, ours);
  fmt::print("node JSON.parse: {:.1f} ms + one INSERT per row: {:.1f} ms = {:.1f} ms\n", parse, inserts,
             parse + inserts);
  // For example, 300 ms against 120 + 60 = 180 ms gives 1.67, within the target of 2.
  fmt::print("ratio: {:.2f} (target <= 2.00)\n", ours / (parse + inserts));
  // Only reached on success; the early returns leave the scratch directory in place.
  fs::remove_all(dir);
  return 0;
}
