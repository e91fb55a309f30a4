// Document layer against npm yjs. Runs the node side (tests/peers/ydoc_bench.mjs) in the same run
// and prints both timings and the ratios (yjs time / our time):
// - applying 10,000 single-key map updates one by one (target >= 2);
// - encoding the state of a document with 5,000 nested entries (target >= 2);
// - 1,000 one-key local transactions, observed, in a document that knows 10,000 clients
//   (target >= 10: a transaction costs what it touches, not what the document knows);
// - 8,000 clients, each sending its second update before its first, so that a struct waits and
//   then becomes applicable, in a document that comes to know all of them (target >= 10);
// - the second updates of 1,000 clients first, then all the first ones, so that 1,000 structs
//   wait at once and each first update makes one of them applicable (retries linear in what
//   becomes applicable, not in what waits).
// and, ours alone, the JSON of a map with 100,000 keys (linear: well under a second).
//   usage: bench-ydoc [path/to/ydoc_bench.mjs]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/crdt/doc.hpp"

namespace crdt = korvelan::crdt;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string run_node(const std::filesystem::path& script) {
  std::string cmd = "node '" + script.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

using Bytes = std::vector<std::uint8_t>;

// The updates of `client` setting each of `values` at key `key` of root map "m", in turn.
std::vector<Bytes> edits_of(std::uint64_t client, const std::string& key, std::initializer_list<const char*> values) {
  std::vector<Bytes> out;
  crdt::Doc d(client);
  auto sub = d.observe_update_v1([&](std::span<const std::uint8_t> u) { out.emplace_back(u.begin(), u.end()); });
  auto m = d.get_or_insert_map("m");
  for (const char* v : values) {
    auto tx = d.transact();
    m.set_string(*tx, key, v);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr int kApply = 10000, kEntries = 5000, kEncodeRepeat = 20;
  constexpr int kKnownClients = 10000, kLocalEdits = 1000, kLateClients = 8000, kWaitingClients = 1000,
                kWideKeys = 100000;

  // 10,000 single-key map updates from one writer.
  std::vector<std::vector<std::uint8_t>> updates;
  {
    crdt::Doc src(1);
    auto sub = src.observe_update_v1([&](std::span<const std::uint8_t> u) { updates.emplace_back(u.begin(), u.end()); });
    auto m = src.get_or_insert_map("m");
    for (int i = 0; i < kApply; ++i) {
      auto tx = src.transact();
      m.set_string(*tx, "key" + std::to_string(i), "value " + std::to_string(i));
    }
  }
  crdt::Doc target(9);
  auto t0 = Clock::now();
  for (const auto& u : updates)
    if (!target.apply_update_v1(u)) return 1;
  double apply_ms = ms_since(t0);
  if (target.root_map("m")->size() != static_cast<std::size_t>(kApply)) return 1;

  crdt::Doc big(2);
  {
    auto tx = big.transact();
    auto requests = big.get_or_insert_map("requests");
    for (int i = 0; i < kEntries; ++i) {
      auto e = requests.insert_map(*tx, "entry-" + std::to_string(i));
      e.set_string(*tx, "name", "Request " + std::to_string(i));
      e.set_string(*tx, "url", "https://api.test/items/" + std::to_string(i));
      e.set_number(*tx, "position", i);
    }
  }
  std::size_t bytes = 0;
  t0 = Clock::now();
  for (int r = 0; r < kEncodeRepeat; ++r) bytes = big.encode_state_as_update().value().size();
  double encode_ms = ms_since(t0) / kEncodeRepeat;

  // 1,000 local transactions in a document that knows 10,000 clients.
  crdt::Doc many(1u << 30);
  {
    std::vector<Bytes> seed;
    for (int c = 1; c <= kKnownClients; ++c) seed.push_back(edits_of(c, "c" + std::to_string(c), {"x"})[0]);
    auto tx = many.transact();
    for (const auto& u : seed)
      if (!tx->apply_update(crdt::Update::decode_v1(u).value())) return 1;
  }
  std::size_t observed = 0;
  auto watch = many.observe_update_v1([&](std::span<const std::uint8_t> u) { observed += u.size(); });
  auto mm = many.get_or_insert_map("m");
  t0 = Clock::now();
  for (int i = 0; i < kLocalEdits; ++i) {
    auto tx = many.transact();
    mm.set_number(*tx, "local" + std::to_string(i % 50), i);
  }
  double local_ms = ms_since(t0);
  if (observed == 0) return 1;

  // Second updates before first ones: one client at a time, then all seconds before all firsts.
  auto late_run = [&](int clients, bool interleaved) -> double {
    std::vector<Bytes> firsts, seconds;
    for (int c = 1; c <= clients; ++c) {
      auto ups = edits_of(c, "late" + std::to_string(c), {"first", "second"});
      firsts.push_back(std::move(ups[0]));
      seconds.push_back(std::move(ups[1]));
    }
    crdt::Doc late(1u << 30);
    auto start = Clock::now();
    for (int c = 0; c < clients; ++c) {
      if (!late.apply_update_v1(seconds[c])) return -1;
      if (interleaved && !late.apply_update_v1(firsts[c])) return -1;
    }
    for (int c = 0; !interleaved && c < clients; ++c)
      if (!late.apply_update_v1(firsts[c])) return -1;
    double ms = ms_since(start);
    if (late.has_pending() || late.root_map("m")->size() != static_cast<std::size_t>(clients)) return -1;
    return ms;
  };
  double late_ms = late_run(kLateClients, true), waiting_ms = late_run(kWaitingClients, false);
  if (late_ms < 0 || waiting_ms < 0) return 1;

  crdt::Doc wide(3);
  {
    auto tx = wide.transact();
    auto m = wide.get_or_insert_map("wide");
    for (int i = 0; i < kWideKeys; ++i) m.set_number(*tx, "key-" + std::to_string(i), i);
  }
  t0 = Clock::now();
  auto wide_json = wide.to_json();
  double json_ms = ms_since(t0);
  if (wide_json["wide"].size() != static_cast<std::size_t>(kWideKeys)) return 1;

  std::filesystem::path script = argc > 1 ? std::filesystem::path(argv[1])
                                          : std::filesystem::path(__FILE__).parent_path().parent_path() / "tests" / "peers" / "ydoc_bench.mjs";
  auto js = nlohmann::json::parse(run_node(script), nullptr, false);
  std::printf("apply %d updates:   ours %8.2f ms\n", kApply, apply_ms);
  std::printf("encode %d entries:  ours %8.3f ms (%zu bytes)\n", kEntries, encode_ms, bytes);
  std::printf("local edits, %d known clients:  ours %8.2f ms\n", kKnownClients, local_ms);
  std::printf("late structs of %d clients:    ours %8.2f ms\n", kLateClients, late_ms);
  std::printf("%d structs waiting at once:    ours %8.2f ms\n", kWaitingClients, waiting_ms);
  std::printf("to_json of %d map keys:       ours %8.2f ms\n", kWideKeys, json_ms);
  if (js.is_discarded() || !js.contains("apply_ms")) {
    std::printf("node yjs side unavailable (run npm ci in tests/peers)\n");
    return 0;
  }
  double js_apply = js["apply_ms"].get<double>(), js_encode = js["encode_ms"].get<double>();
  std::printf("apply %d updates:   yjs  %8.2f ms  ratio %.2fx\n", kApply, js_apply, js_apply / apply_ms);
  std::printf("encode %d entries:  yjs  %8.3f ms (%d bytes)  ratio %.2fx\n", kEntries, js_encode,
              js["state_bytes"].get<int>(), js_encode / encode_ms);
  double js_local = js["local_ms"].get<double>(), js_late = js["late_ms"].get<double>(),
         js_waiting = js["waiting_ms"].get<double>();
  std::printf("local edits, %d known clients:  yjs  %8.2f ms  ratio %.2fx\n", kKnownClients, js_local, js_local / local_ms);
  std::printf("late structs of %d clients:    yjs  %8.2f ms  ratio %.2fx\n", kLateClients, js_late, js_late / late_ms);
  std::printf("%d structs waiting at once:    yjs  %8.2f ms  ratio %.2fx\n", kWaitingClients, js_waiting, js_waiting / waiting_ms);
  return 0;
}
