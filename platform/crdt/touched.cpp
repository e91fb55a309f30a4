// The root entries an applied update changed, found by walking each of its structs and deletions
// up to the root.
#include "platform/crdt/lib0.hpp"
#include "platform/crdt/store.hpp"

namespace korvelan::crdt {

Result<Doc::TouchedEntries> Doc::touched_entries(std::span<const std::uint8_t> update) const {
  UpdateData data;
  try {
    data = decode(update);
  } catch (const DecodeError& e) {
    return fail(e.what());
  } catch (const std::bad_alloc&) {
    return fail("update too large");
  }
  TouchedEntries out;
  // Names the root entry that holds `item`. A garbage-collected struct, or one under a collected
  // type, lies in an entry deleted before (or in the same update, whose deletion is then named by
  // the entry's own item).
  auto place = [&](const Item& item) {
    if (item.kind != StructKind::Item) return;
    const std::optional<std::string>* key = &item.parent_sub;
    const Type* parent = item.parent;
    while (parent && !parent->root) {
      if (parent->collected) return;
      const Item* holder = parent->item;
      if (!holder) {
        out.complete = false;
        return;
      }
      key = &holder->parent_sub;
      parent = holder->parent;
    }
    if (!parent || !*key) {
      out.complete = false;
      return;
    }
    out.roots[*parent->root].insert(**key);
  };
  // Every struct of the document in [clock, end) of one client.
  auto place_range = [&](std::uint64_t client, std::uint64_t clock, std::uint64_t end) {
    auto it = impl_->clients.find(client);
    if (it == impl_->clients.end()) {
      out.complete = false;
      return;
    }
    const Structs& structs = it->second;
    auto idx = find_index(structs, clock);
    if (!idx) {
      out.complete = false;
      return;
    }
    for (std::size_t i = *idx; i < structs.size() && structs[i]->id.clock < end; ++i) place(*structs[i]);
  };
  for (const auto& [client, structs] : data.clients)
    for (const auto& s : structs)
      if (s->kind == StructKind::Item) place_range(client, s->id.clock, s->end());
  for (const auto& [client, ranges] : data.ds.clients)
    for (const auto& [clock, len] : ranges) place_range(client, clock, clock + len);
  return out;
}

}  // namespace korvelan::crdt
