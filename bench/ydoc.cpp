// Document layer against npm yjs: applying 10,000 single-key map updates one by one, and encoding
// the state of a document with 5,000 nested entries. Runs the node side (tests/peers/ydoc_bench.mjs)
// in the same run and prints both timings and the ratios (yjs time / our time; target >= 2).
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

}  // namespace

int main(int argc, char** argv) {
  constexpr int kApply = 10000, kEntries = 5000, kEncodeRepeat = 20;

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

  std::filesystem::path script = argc > 1 ? std::filesystem::path(argv[1])
                                          : std::filesystem::path(__FILE__).parent_path().parent_path() / "tests" / "peers" / "ydoc_bench.mjs";
  auto js = nlohmann::json::parse(run_node(script), nullptr, false);
  std::printf("apply %d updates:   ours %8.2f ms\n", kApply, apply_ms);
  std::printf("encode %d entries:  ours %8.3f ms (%zu bytes)\n", kEntries, encode_ms, bytes);
  if (js.is_discarded() || !js.contains("apply_ms")) {
    std::printf("node yjs side unavailable (run npm ci in tests/peers)\n");
    return 0;
  }
  double js_apply = js["apply_ms"].get<double>(), js_encode = js["encode_ms"].get<double>();
  std::printf("apply %d updates:   yjs  %8.2f ms  ratio %.2fx\n", kApply, js_apply, js_apply / apply_ms);
  std::printf("encode %d entries:  yjs  %8.3f ms (%d bytes)  ratio %.2fx\n", kEntries, js_encode,
              js["state_bytes"].get<int>(), js_encode / encode_ms);
  return 0;
}
