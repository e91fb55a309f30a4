// Integration of structs into the store: splitting, deleting, garbage collection, merging,
// pending structs and delete sets, and the cleanup at commit.
#include <algorithm>
#include <unordered_set>

#include "platform/crdt/store.hpp"

namespace korvelan::crdt {

// ---------------------------------------------------------------------------------------------
// Delete sets and state vectors

void DeleteSet::add(std::uint64_t client, std::uint64_t clock, std::uint64_t len) {
  // Zero-length ranges are dropped. Ranges are appended as they come, unsorted and possibly
  // overlapping, so sort_and_merge must run before anything that needs the sorted, non-overlapping
  // form.
  if (len == 0) return;
  clients[client].emplace_back(clock, len);
}

namespace {

// Sorts by clock and compacts in place, with j as the write index. Ranges that overlap or merely
// touch become one. Example: (2,3),(5,2),(9,1) gives (2,5),(9,1), because 2+3 >= 5 widens the
// first range to 5+2-2 = 5, and 7 < 9 keeps (9,1) apart.
void sort_and_merge_ranges(std::vector<std::pair<std::uint64_t, std::uint64_t>>& dels) {
  std::sort(dels.begin(), dels.end());
  std::size_t j = 1;
  for (std::size_t i = 1; i < dels.size(); ++i) {
    auto& left = dels[j - 1];
    auto& right = dels[i];
    if (left.first + left.second >= right.first) {
      left.second = std::max(left.second, right.first + right.second - left.first);
    } else {
      dels[j++] = right;
    }
  }
  // An empty vector must stay empty, since j starts at 1 and resizing to it would add a range.
  if (!dels.empty()) dels.resize(j);
}

}  // namespace

void DeleteSet::sort_and_merge() {
  for (auto& [client, dels] : clients) sort_and_merge_ranges(dels);
}

// A linear scan over the client's ranges, so it also answers correctly before sort_and_merge has
// run.
bool DeleteSet::contains(ID id) const {
  auto it = clients.find(id.client);
  if (it == clients.end()) return false;
  for (const auto& [clock, len] : it->second)
    if (id.clock >= clock && id.clock < clock + len) return true;
  return false;
}

// Only the clients of `from` are sorted again: the others in `into` stay as they were.
void merge_delete_sets(DeleteSet& into, const DeleteSet& from) {
  // Clients in `from` with no ranges add nothing, so they do not create an empty entry in `into`.
  for (const auto& [client, ranges] : from.clients) {
    if (ranges.empty()) continue;
    auto& dels = into.clients[client];
    dels.insert(dels.end(), ranges.begin(), ranges.end());
    sort_and_merge_ranges(dels);
  }
}

// ---------------------------------------------------------------------------------------------
// Transaction state

Item* Transaction::State::split(Item* left, std::uint64_t diff) {
  // Cuts `left` at `diff` clocks and returns the new right half. Cached encodings of this client
  // are invalidated from `left` on.
  d->struct_changed(left->id.client, left->id.clock);
  auto right = std::make_unique<Item>();
  right->id = {left->id.client, left->id.clock + diff};
  right->left = left;
  // The right half's origin is the left half's last clock, so the two halves can be merged again
  // later.
  right->origin = ID{left->id.client, left->id.clock + diff - 1};
  right->right = left->right;
  right->right_origin = left->right_origin;
  right->parent = left->parent;
  right->parent_sub = left->parent_sub;
  right->content = left->content.splice(diff);
  right->length = left->length - diff;
  right->deleted = left->deleted;
  left->length = diff;
  left->right = right.get();
  if (right->right) right->right->left = right.get();
  // Recorded so that cleanup tries to merge the halves back together if nothing else keeps them
  // apart.
  merge_structs.push_back(right->id);
  // A map key points at the rightmost item of its chain, so if the split item was that item, the
  // key must move to the new right half.
  if (right->parent_sub && !right->right && right->parent) right->parent->map[*right->parent_sub] = right.get();
  Item* raw = right.get();
  Structs& structs = d->clients[left->id.client];
  auto idx = find_index(structs, left->id.clock);
  // The halves stay adjacent in the client's clock-ordered vector, directly after `left`.
  structs.insert(structs.begin() + static_cast<std::ptrdiff_t>(*idx + 1), std::move(right));
  return raw;
}

// Returns the struct that starts exactly at id.clock, splitting an Item when id.clock falls inside
// it. Example: an Item at clock 5 with length 4 and id.clock 7 gives split(s, 2), which returns
// the half covering 7..8. GC and Skip structs are returned unsplit, so they may start earlier.
// Null means the clock is unknown.
Item* Transaction::State::clean_start(ID id) {
  auto it = d->clients.find(id.client);
  if (it == d->clients.end()) return nullptr;
  auto idx = find_index(it->second, id.clock);
  if (!idx) return nullptr;
  Item* s = it->second[*idx].get();
  if (s->id.clock < id.clock && s->kind == StructKind::Item) return split(s, id.clock - s->id.clock);
  return s;
}

// Returns a struct that ends exactly at id.clock. Example: an Item covering 5..8 with id.clock 6
// is split at 2, and s, now covering 5..6, is returned. GC and Skip structs are not split.
Item* Transaction::State::clean_end(ID id) {
  auto it = d->clients.find(id.client);
  if (it == d->clients.end()) return nullptr;
  auto idx = find_index(it->second, id.clock);
  if (!idx) return nullptr;
  Item* s = it->second[*idx].get();
  if (id.clock != s->end() - 1 && s->kind == StructKind::Item) split(s, id.clock - s->id.clock + 1);
  return s;
}

// Structs must arrive in clock order, one after another, since they are only appended.
void Transaction::State::add_struct(std::unique_ptr<Item> s) {
  std::uint64_t client = s->id.client;
  d->struct_changed(client, s->id.clock);
  Structs& structs = d->clients[client];
  // try_emplace keeps the state from the first struct this transaction added for the client. That
  // state is where the transaction's own update starts and where cleanup begins merging.
  before.try_emplace(client, structs.empty() ? 0 : structs.back()->end());
  // A client is appended again only when it differs from the last one appended since retry_pending
  // last read the list, which avoids long runs of one client.
  if (advanced.size() == advanced_seen || advanced.back() != client) advanced.push_back(client);
  structs.push_back(std::move(s));
}

// Uses an explicit stack instead of recursion, so deeply nested types cannot exhaust the call
// stack. Each deleted item is recorded in the transaction's delete set.
void Transaction::State::delete_item(Item* first) {
  std::vector<Item*> stack{first};
  while (!stack.empty()) {
    Item* it = stack.back();
    stack.pop_back();
    if (it->deleted || it->kind != StructKind::Item) continue;
    // Only countable list entries count toward a parent's length. Map entries are not counted.
    if (it->countable() && !it->parent_sub && it->parent) it->parent->length -= it->length;
    d->struct_changed(it->id.client, it->id.clock);
    it->deleted = true;
    ds.add(it->id.client, it->id.clock, it->length);
    if (it->content.kind == ContentKind::Type && it->content.type) {
      Type* t = it->content.type.get();
      auto visit = [&](Item* c) {
        if (!c->deleted) {
          stack.push_back(c);
        } else {
          // Children that were already deleted and predate the transaction are queued for merging,
          // since their newly deleted neighbours may now merge with them.
          if (c->id.clock < before_state(c->id.client)) merge_structs.push_back(c->id);
        }
      };
      for (Item* c = t->start; c; c = c->right) visit(c);
      // Only each key's current item is visited here. Earlier items of a key's chain were deleted
      // when a newer one was appended.
      for (auto& [k, c] : t->map) visit(c);
    }
  }
}

// The deleted item itself keeps its place and links but its content becomes Deleted of the same
// length. Everything below it becomes unlinked GC structs (parent_gcd true).
void Transaction::State::gc_item(Item* first) {
  std::vector<std::pair<Item*, bool>> stack{{first, false}};
  while (!stack.empty()) {
    auto [it, parent_gcd] = stack.back();
    stack.pop_back();
    if (it->kind != StructKind::Item) continue;
    d->struct_changed(it->id.client, it->id.clock);
    if (it->content.kind == ContentKind::Type && it->content.type) {
      Type* t = it->content.type.get();
      for (Item* c = t->start; c; c = c->right) stack.emplace_back(c, true);
      for (auto& [k, c] : t->map)
        for (Item* x = c; x; x = x->left) stack.emplace_back(x, true);
      t->start = nullptr;
      t->map.clear();
      // A collected type makes later integrations into it delete themselves.
      t->collected = true;
      t->item = nullptr;
      // The type object is moved to the document instead of being freed, so TypeRef handles to it
      // stay valid while the document lives.
      d->collected_types.push_back(std::move(it->content.type));
    }
    if (parent_gcd) {
      it->kind = StructKind::GC;
      it->deleted = true;
      it->content = Content{};
      it->left = it->right = nullptr;
      it->parent = nullptr;
      it->origin.reset();
      it->right_origin.reset();
      it->parent_sub.reset();
    } else {
      Content c;
      c.kind = ContentKind::Deleted;
      c.len = it->length;
      it->content = std::move(c);
    }
  }
}

// Returns true when `right` was folded into `left`. Adjacent GC structs merge on length alone.
// Items need the same client, contiguous clocks, right's origin at left's last id, left linked
// directly to right, equal right origins and content that agrees to merge. Skip structs never
// merge.
bool Transaction::State::merge_pair(Item* left, Item* right) {
  if (left->kind != right->kind || left->deleted != right->deleted) return false;
  if (left->kind == StructKind::GC) {
    left->length += right->length;
    return true;
  }
  if (left->kind != StructKind::Item) return false;
  if (right->origin && *right->origin == left->last_id() && left->right == right &&
      same(left->right_origin, right->right_origin) && left->id.client == right->id.client &&
      left->end() == right->id.clock && left->content.kind == right->content.kind &&
      left->content.merge_with(right->content)) {
    left->right = right->right;
    if (left->right) left->right->left = left;
    left->length += right->length;
    return true;
  }
  return false;
}

// Folds structs[pos] into its left neighbours for as long as they merge, erases what was absorbed
// and returns that count. Example: pos 5 merges into 4 and 4 into 3, so i becomes 3, merged is 2,
// and indices 4..5 are erased.
std::size_t Transaction::State::merge_with_lefts(Structs& structs, std::size_t pos) {
  std::size_t i = pos;
  for (; i > 0; --i) {
    Item* left = structs[i - 1].get();
    Item* right = structs[i].get();
    if (!merge_pair(left, right)) break;
    // If an absorbed item was a map key's current value, the key now points at the survivor.
    if (right->kind == StructKind::Item && right->parent_sub && right->parent) {
      auto m = right->parent->map.find(*right->parent_sub);
      if (m != right->parent->map.end() && m->second == right) m->second = left;
    }
  }
  std::size_t merged = pos - i;
  if (merged) d->struct_changed(structs[i]->id.client, structs[i]->id.clock);
  if (merged)
    structs.erase(structs.begin() + static_cast<std::ptrdiff_t>(pos + 1 - merged),
                  structs.begin() + static_cast<std::ptrdiff_t>(pos + 1));
  return merged;
}

// Returns the client whose struct this one depends on when that struct has not been integrated
// yet, where clock >= state means it is absent. Otherwise it resolves left and right neighbours
// (splitting as needed) and the parent. A null parent makes integrate store a GC struct.
std::optional<std::uint64_t> Transaction::State::get_missing(Item& s) {
  if (s.kind != StructKind::Item) return std::nullopt;
  if (s.origin && s.origin->clock >= d->state(s.origin->client)) return s.origin->client;
  if (s.right_origin && s.right_origin->clock >= d->state(s.right_origin->client)) return s.right_origin->client;
  if (s.parent_id && s.parent_id->clock >= d->state(s.parent_id->client)) return s.parent_id->client;
  bool orphan = false;
  if (s.origin) {
    s.left = clean_end(*s.origin);
    // clean_end may return an unsplit GC struct that reaches further, so the origin is moved to
    // the last id of whatever is now on the left.
    if (s.left) s.origin = s.left->last_id();
    else orphan = true;
  }
  if (s.right_origin) {
    s.right = clean_start(*s.right_origin);
    if (s.right) s.right_origin = s.right->id;
    else orphan = true;
  }
  // An origin that cannot be found, or a neighbour that was collected, leaves no parent to insert
  // under.
  if (orphan || (s.left && s.left->kind == StructKind::GC) || (s.right && s.right->kind == StructKind::GC)) {
    s.parent = nullptr;
  } else if (s.origin || s.right_origin) {
    if (s.left && s.left->kind == StructKind::Item) {
      s.parent = s.left->parent;
      s.parent_sub = s.left->parent_sub;
    }
    if (s.right && s.right->kind == StructKind::Item) {
      // Neighbours under different parents cannot come from a sound document.
      if (s.left && (s.left->parent != s.right->parent || s.left->parent_sub != s.right->parent_sub)) {
        s.parent = nullptr;
      } else {
        s.parent = s.right->parent;
        s.parent_sub = s.right->parent_sub;
      }
    }
  } else if (s.parent_id) {
    // The parent item must hold a live type. Anything else leaves the struct parentless.
    Item* p = d->get_item(*s.parent_id);
    if (p && p->kind == StructKind::Item && p->content.kind == ContentKind::Type && p->content.type)
      s.parent = p->content.type.get();
    else
      s.parent = nullptr;
  } else if (s.parent_root) {
    s.parent = d->root(*s.parent_root);
  }
  return std::nullopt;
}

// `offset` clocks at the front of the struct are already known locally. Those clocks are cut off,
// and the struct's left becomes the struct ending right before the new start.
void Transaction::State::integrate(std::unique_ptr<Item> owned, std::uint64_t offset) {
  Item* s = owned.get();
  if (offset > 0) {
    s->id.clock += offset;
    if (s->kind == StructKind::Item) {
      s->left = clean_end(ID{s->id.client, s->id.clock - 1});
      s->origin = s->left ? std::optional<ID>(s->left->last_id()) : std::nullopt;
      s->content = s->content.splice(offset);
    }
    s->length -= offset;
  }
  // Non-Items and structs without a parent are still stored, as GC, so that the client's clocks
  // stay contiguous.
  if (s->kind != StructKind::Item || !s->parent) {
    s->kind = StructKind::GC;
    s->deleted = true;
    s->content = Content{};
    s->left = s->right = nullptr;
    s->parent = nullptr;
    add_struct(std::move(owned));
    return;
  }
  Type* p = s->parent;
  // A conflict scan is needed when the neighbours are not directly linked: with no left, when
  // right is not the first entry; with a left, when its right is not s->right. Otherwise s fits
  // between them as they stand.
  if ((!s->left && (!s->right || s->right->left)) || (s->left && s->left->right != s->right)) {
    Item* left = s->left;
    Item* o;
    if (left) {
      o = left->right;
    } else if (s->parent_sub) {
      auto m = p->map.find(*s->parent_sub);
      o = m == p->map.end() ? nullptr : m->second;
      while (o && o->left) o = o->left;
    } else {
      o = p->start;
    }
    // `before_origin` holds every item scanned. `conflicting` holds those scanned since the last
    // chosen left.
    std::unordered_set<Item*> conflicting, before_origin;
    while (o && o != s->right) {
      before_origin.insert(o);
      conflicting.insert(o);
      // Items with the same origin are ordered by client id: a lower id goes to the left of s.
      // With an equal right origin as well, s goes before it.
      if (same(s->origin, o->origin)) {
        if (o->id.client < s->id.client) {
          left = o;
          conflicting.clear();
        } else if (same(s->right_origin, o->right_origin)) {
          break;
        }
      } else if (o->origin && before_origin.count(d->get_item(*o->origin))) {
        if (!conflicting.count(d->get_item(*o->origin))) {
          left = o;
          conflicting.clear();
        }
      } else {
        break;
      }
      o = o->right;
    }
    s->left = left;
  }
  // With no left, s becomes the first entry: of its key chain for map entries, or of p->start for
  // list content.
  if (s->left) {
    s->right = s->left->right;
    s->left->right = s;
  } else {
    Item* r;
    if (s->parent_sub) {
      auto m = p->map.find(*s->parent_sub);
      r = m == p->map.end() ? nullptr : m->second;
      while (r && r->left) r = r->left;
    } else {
      r = p->start;
      p->start = s;
    }
    s->right = r;
  }
  // A map item that ends up rightmost becomes the key's value, and the value it replaces is
  // deleted.
  if (s->right) {
    s->right->left = s;
  } else if (s->parent_sub) {
    p->map[*s->parent_sub] = s;
    if (s->left) delete_item(s->left);
  }
  // Only live, countable list content adds to the parent's length.
  if (!s->parent_sub && s->countable() && !s->deleted) p->length += s->length;
  add_struct(std::move(owned));
  // The type learns its item, so deleting the item can reach the type's entries.
  if (s->content.kind == ContentKind::Type && s->content.type) {
    s->content.type->item = s;
    s->content.type->item_id = s->id;
  } else if (s->content.kind == ContentKind::Deleted) {
    ds.add(s->id.client, s->id.clock, s->content.len);
    s->deleted = true;
  }
  // A struct is deleted at once when its parent is collected or deleted, or when a newer value of
  // its key already lies to its right.
  if (p->collected || (p->item && p->item->deleted) || (s->parent_sub && s->right)) delete_item(s);
}

// Integrates every client's decoded structs, depth-first along dependencies, and returns what must
// wait together with the wait records. Clients are taken from the highest id down.
Transaction::State::Rest Transaction::State::integrate_structs(ClientStructs input) {
  struct List {
    Structs refs;
    std::size_t i = 0;
  };
  Rest rest;
  std::map<std::uint64_t, List> lists;
  for (auto& [c, v] : input)
    if (!v.empty()) lists[c].refs = std::move(v);
  std::vector<std::uint64_t> ids;
  for (auto& [c, l] : lists) ids.push_back(c);
  struct Ref {
    std::uint64_t client;
    std::size_t idx;
  };
  auto next_target = [&]() -> std::pair<List*, std::uint64_t> {
    while (!ids.empty()) {
      List& l = lists[ids.back()];
      if (l.i < l.refs.size()) return {&l, ids.back()};
      ids.pop_back();
    }
    return {nullptr, 0};
  };
  auto [cur, cur_client] = next_target();
  if (!cur) return rest;
  std::vector<Ref> stack;
  // The structs on the stack, and everything after them in their clients' lists, wait until
  // `on_client` has passed `past_clock`.
  auto add_stack_to_rest = [&](std::uint64_t on_client, std::uint64_t past_clock) {
    // For each client in the stack, everything from its earliest stacked struct to the end of its
    // list is parked. One wait record is added per client.
    std::map<std::uint64_t, std::size_t> first;
    for (const Ref& r : stack) {
      auto [it, inserted] = first.try_emplace(r.client, r.idx);
      if (!inserted) it->second = std::min(it->second, r.idx);
    }
    for (auto& [client, from] : first) {
      List& l = lists[client];
      Structs& out = rest.clients[client];
      for (std::size_t j = from; j < l.refs.size(); ++j)
        if (l.refs[j]) out.push_back(std::move(l.refs[j]));
      l.i = l.refs.size();  // next_target() passes over the emptied list
      rest.waits.push_back({on_client, past_clock, client});
    }
    stack.clear();
  };
  Ref head{cur_client, cur->i++};
  while (true) {
    Item* s = lists[head.client].refs[head.idx].get();
    if (s && s->kind != StructKind::Skip) {
      std::uint64_t local = d->state(head.client);
      // A gap in the client's own clocks: the struct waits until the client has passed the clock
      // just before it. Example: with local state 10, a struct at 12 waits for the client to pass
      // 11.
      if (s->id.clock > local) {
        stack.push_back(head);
        add_stack_to_rest(head.client, s->id.clock - 1);
      } else if (auto missing = get_missing(*s)) {
        stack.push_back(head);
        auto it = lists.find(*missing);
        if (it == lists.end() || it->second.i >= it->second.refs.size()) {
          add_stack_to_rest(*missing, d->state(*missing));
        } else {
          head = Ref{*missing, it->second.i++};
          continue;
        }
      } else {
        // A struct whose clocks are all known already (offset >= length) is skipped. Only the
        // unknown tail of a partly known struct is integrated.
        std::uint64_t offset = local - s->id.clock;
        if (offset == 0 || offset < s->length) integrate(std::move(lists[head.client].refs[head.idx]), offset);
      }
    }
    // Resume the struct that was waiting on the one just handled before taking new ones.
    if (!stack.empty()) {
      head = stack.back();
      stack.pop_back();
    } else if (cur && cur->i < cur->refs.size()) {
      head = Ref{cur_client, cur->i++};
    } else {
      std::tie(cur, cur_client) = next_target();
      if (!cur) break;
      head = Ref{cur_client, cur->i++};
    }
  }
  return rest;
}

// Deletes what it can and returns the rest, sorted and merged. Clocks at or past a client's state
// are unapplied. Example: with state 10, range (8,5) deletes 8..9 now and returns (10,3).
DeleteSet Transaction::State::apply_delete_set(const DeleteSet& in) {
  DeleteSet unapplied;
  for (const auto& [client, ranges] : in.clients) {
    std::uint64_t st = d->state(client);
    for (const auto& [clock, len] : ranges) {
      std::uint64_t end = clock + len;
      if (clock < st) {
        if (st < end) unapplied.add(client, st, end - st);
        Structs& structs = d->clients[client];
        auto found = find_index(structs, clock);
        // Ranges starting before every stored struct of the client are skipped.
        if (!found) continue;
        std::size_t idx = *found;
        Item* s = structs[idx].get();
        // Splitting makes the deletion start exactly at `clock`. A struct that is already deleted
        // needs no split.
        if (!s->deleted && s->id.clock < clock) {
          split(s, clock - s->id.clock);
          ++idx;
        }
        while (idx < structs.size()) {
          s = structs[idx++].get();
          if (s->id.clock >= end) break;
          if (!s->deleted) {
            // A split at `end` keeps the clocks after the range alive.
            if (end < s->end()) split(s, end - s->id.clock);
            delete_item(s);
          }
        }
      } else {
        unapplied.add(client, clock, len);
      }
    }
  }
  unapplied.sort_and_merge();
  return unapplied;
}

// New pending structs are merged into the existing ones in clock order. Each wait record is tagged
// with the waiter's current generation.
void Transaction::State::add_to_pending(Rest rest) {
  for (auto& [client, structs] : rest.clients) {
    if (structs.empty()) continue;
    Structs& p = d->pending[client];
    auto mid = static_cast<std::ptrdiff_t>(p.size());
    for (auto& s : structs) p.push_back(std::move(s));
    // Both runs are in clock order already; equal clocks keep the older struct first.
    std::inplace_merge(p.begin(), p.begin() + mid, p.end(),
                       [](const auto& x, const auto& y) { return x->id.clock < y->id.clock; });
  }
  for (const Wait& w : rest.waits) {
    // When a waiter's pending list is woken, its generation goes up, so older wait records for
    // that list are recognised as stale.
    std::uint64_t generation = d->pending_generation[w.client];
    d->waiting[w.on_client].emplace(w.past_clock, Doc::Impl::Waiter{w.client, generation});
  }
}

void Transaction::State::add_pending_deletes(DeleteSet unapplied) {
  if (!unapplied.empty()) merge_delete_sets(d->pending_ds, unapplied);
}

// Runs in rounds over the clients whose state advanced. Integrating woken structs can advance more
// clients, which appends them to `advanced` and makes another round.
void Transaction::State::retry_pending() {
  std::vector<std::uint64_t> round;
  while (advanced_seen < advanced.size()) {
    round.assign(advanced.begin() + static_cast<std::ptrdiff_t>(advanced_seen), advanced.end());
    advanced_seen = advanced.size();
    std::sort(round.begin(), round.end());
    round.erase(std::unique(round.begin(), round.end()), round.end());
    ClientStructs woken;
    for (std::uint64_t client : round) {
      std::uint64_t state = d->state(client);
      // Deletions of this client's structs that may have arrived now.
      if (auto pd = d->pending_ds.clients.find(client); pd != d->pending_ds.clients.end() && !pd->second.empty() && pd->second.front().first < state) {
        DeleteSet one;
        one.clients[client] = std::move(pd->second);
        d->pending_ds.clients.erase(pd);
        add_pending_deletes(apply_delete_set(one));
      }
      // Pending structs of any client that wait for this one to pass a clock below its state.
      auto w = d->waiting.find(client);
      if (w == d->waiting.end()) continue;
      auto& waiters = w->second;
      // Waiters whose past_clock is below the client's state fire. Example: a wait for 11 fires
      // once the state is 12.
      auto stop = waiters.lower_bound(state);
      for (auto it = waiters.begin(); it != stop; ++it) {
        auto [waiter, generation] = it->second;
        auto p = d->pending.find(waiter);
        if (p == d->pending.end() || d->pending_generation[waiter] != generation) continue;  // stale
        ++d->pending_generation[waiter];
        woken[waiter] = std::move(p->second);
        d->pending.erase(p);
      }
      waiters.erase(waiters.begin(), stop);
      if (waiters.empty()) d->waiting.erase(w);
    }
    // Integrated together, so that chains among the woken lists resolve in one pass; what
    // still cannot go in waits again (and what does go in starts the next round).
    if (!woken.empty()) add_to_pending(integrate_structs(std::move(woken)));
  }
}

// Structs go first so the delete set can reach structs integrated by the same update. Retrying
// last lets both wake what they unblocked.
void Transaction::State::apply(UpdateData& u) {
  add_to_pending(integrate_structs(std::move(u.clients)));
  add_pending_deletes(apply_delete_set(u.ds));
  retry_pending();
}

void Transaction::State::cleanup() {
  // Sorting first allows the ranges below to be walked from the highest down.
  ds.sort_and_merge();
  // Replace deleted content.
  for (auto& [client, ranges] : ds.clients) {
    auto cit = d->clients.find(client);
    if (cit == d->clients.end()) continue;
    Structs& structs = cit->second;
    // Each deleted Item in a range has its content replaced, and its subtree is collected.
    for (auto r = ranges.rbegin(); r != ranges.rend(); ++r) {
      std::uint64_t end = r->first + r->second;
      auto found = find_index(structs, r->first);
      if (!found) continue;
      for (std::size_t si = *found; si < structs.size() && structs[si]->id.clock < end; ++si) {
        Item* s = structs[si].get();
        if (s->kind == StructKind::Item && s->deleted) gc_item(s);
      }
    }
  }
  // Merge what deletion made mergeable. Both merge loops here walk a client's structs from right
  // to left, and one pass is enough:
  // - merge_with_lefts(structs, i) folds structs[i] into its left neighbours and erases what it
  //   absorbed; that shifts only entries from the survivor on, so the indices still to visit (left
  //   of the survivor, i - m - 1 after m merges) stay valid.
  // - A pair that did not merge cannot merge later either: when the left one is absorbed further
  //   left, the survivor takes over its last id, right neighbour, right origin, kind and content
  //   kind (merge_pair demands equal right origins), which is all that decides the pair.
  // The ranges go from the highest down for the same reason: merging one range never moves the
  // structs of a range below it.
  for (auto& [client, ranges] : ds.clients) {
    auto cit = d->clients.find(client);
    if (cit == d->clients.end()) continue;
    Structs& structs = cit->second;
    for (auto r = ranges.rbegin(); r != ranges.rend(); ++r) {
      if (structs.empty()) break;
      auto last = find_index(structs, r->first + r->second - 1);
      // Starts one struct past the range's last struct, so a struct just after the range can fold
      // into it. The index is clamped to the last struct.
      std::size_t most_right = std::min(structs.size() - 1, 1 + (last ? *last : structs.size() - 1));
      for (std::size_t si = most_right; si > 0 && structs[si]->id.clock >= r->first;) {
        std::size_t m = merge_with_lefts(structs, si);
        if (si < 1 + m) break;
        si -= 1 + m;
      }
    }
  }
  // Merge new structs of every client that changed (from the last down to the first new one,
  // which may merge into the last old one), as above.
  for (const auto& [client, before_clock] : before) {
    Structs& structs = d->clients[client];
    auto found = find_index(structs, before_clock);
    // Index 0 has no left neighbour, so merging starts at 1 at the earliest.
    std::size_t first = std::max<std::size_t>(found ? *found : 0, 1);
    // `i < structs.size()` also ends the loop when the size is zero, where size() - 1 wraps
    // around.
    for (std::size_t i = structs.size() - 1; i >= first && i < structs.size();) {
      std::size_t m = merge_with_lefts(structs, i);
      if (i < 1 + m) break;
      i -= 1 + m;
    }
  }
  for (auto it = merge_structs.rbegin(); it != merge_structs.rend(); ++it) {
    auto cit = d->clients.find(it->client);
    if (cit == d->clients.end()) continue;
    Structs& structs = cit->second;
    auto found = find_index(structs, it->clock);
    if (!found) continue;
    std::size_t pos = *found;
    // When more than one struct was absorbed, the struct at pos has already merged leftward
    // itself.
    if (pos + 1 < structs.size() && merge_with_lefts(structs, pos + 1) > 1) continue;
    if (pos > 0) merge_with_lefts(structs, pos);
  }
  // A remote update that wrote under our client id: take a new one so the clocks never clash.
  if (remote_own_client && before.contains(d->client_id)) d->client_id = Doc::random_client_id();
  // Every client in `before` gained structs, so it changed the document.
  bool changed = !ds.empty() || !before.empty();
  // Cleared before the observers run, so a callback sees no open transaction.
  d->open = false;
  // No update is encoded when nothing changed or no one observes.
  if (!changed || d->observers->callbacks.empty()) return;
  Writer w;
  write_new_structs(w);
  write_delete_set(w, ds);
  auto bytes = w.take();
  std::vector<UpdateCallback> cbs;
  // Callbacks are copied first, so a callback that subscribes or unsubscribes does not alter the
  // list being iterated.
  for (auto& [id, cb] : d->observers->callbacks) cbs.push_back(cb);
  // Holding the observers keeps them alive through the calls even if the document drops them
  // meanwhile.
  auto keep = d->observers;
  for (auto& cb : cbs) cb(bytes);
}

}  // namespace korvelan::crdt
