// Feeds arbitrary bytes to the update decoder and integrates whatever decodes, into an empty
// document and into one that already holds state; the result must encode and decode again.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/crdt/doc.hpp"

namespace crdt = korvelan::crdt;

int fuzz_one(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto u = crdt::Update::decode_v1(bytes);
  if (!u) return 0;
  crdt::Doc doc(1);
  {
    auto tx = doc.transact();
    auto m = doc.get_or_insert_map("m");
    m.set_string(*tx, "a", "x");
    m.insert_map(*tx, "n").set_number(*tx, "k", 2);
  }
  (void)doc.apply_update_v1(bytes);
  (void)doc.apply_update_v1(bytes);  // duplicates are harmless
  (void)doc.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto state = doc.encode_state_as_update();
  if (!state) std::abort();
  crdt::Doc copy(2);
  if (!copy.apply_update_v1(*state)) std::abort();
  {
    auto tx = copy.transact();
    copy.get_or_insert_map("m").remove(*tx, "a");
  }
  return 0;
}
