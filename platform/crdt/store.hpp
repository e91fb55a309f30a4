#pragma once
// The struct store behind Doc: items, contents and types, the document's internal state and the
// state of an open transaction. Shared by decoding, integration, encoding and the public API.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/crdt/doc.hpp"
#include "platform/crdt/lib0.hpp"

namespace korvelan::crdt {

enum class StructKind : std::uint8_t { Item, GC, Skip };

enum class ContentKind : std::uint8_t {
  Deleted = 1, Json = 2, Binary = 3, String = 4, Embed = 5, Format = 6, Type = 7, Any = 8, Doc = 9
};

struct Type {
  TypeKind kind = TypeKind::Map;
  std::string node_name;             // XML element and hook names
  std::optional<std::string> root;   // set for root types
  Item* item = nullptr;              // the item that holds this type (nested types)
  ID item_id;                        // its id, kept for encoding after the item is collected
  Item* start = nullptr;             // list part
  std::map<std::string, Item*, std::less<>> map;  // rightmost item of each key
  std::uint64_t length = 0;
  bool collected = false;            // the holding item was garbage-collected
};

struct Content {
  ContentKind kind = ContentKind::Deleted;
  std::uint64_t len = 0;              // Deleted
  std::vector<Any> values;            // Any
  std::vector<std::string> json;      // Json (texts; "undefined" kept as is)
  Bytes binary;                       // Binary
  std::u16string text;                // String
  std::string a;                      // Embed JSON / Format key / Doc guid
  std::string b;                      // Format value JSON
  Any opts;                           // Doc options
  std::unique_ptr<Type> type;         // Type

  std::uint64_t length() const {
    switch (kind) {
      case ContentKind::Deleted: return len;
      case ContentKind::Json: return json.size();
      case ContentKind::String: return text.size();
      case ContentKind::Any: return values.size();
      default: return 1;
    }
  }
  bool countable() const { return kind != ContentKind::Deleted && kind != ContentKind::Format; }

  // Keeps [0, offset) here and returns the rest.
  Content splice(std::uint64_t offset) {
    Content right;
    right.kind = kind;
    auto off = static_cast<std::size_t>(offset);
    switch (kind) {
      case ContentKind::Deleted:
        right.len = len - offset;
        len = offset;
        break;
      case ContentKind::Json:
        right.json.assign(json.begin() + static_cast<std::ptrdiff_t>(off), json.end());
        json.resize(off);
        break;
      case ContentKind::Any:
        right.values.assign(values.begin() + static_cast<std::ptrdiff_t>(off), values.end());
        values.resize(off);
        break;
      case ContentKind::String: {
        right.text = text.substr(off);
        text.resize(off);
        // Never leave half of a surrogate pair on either side.
        char16_t last = text.empty() ? 0 : text.back();
        if (last >= 0xd800 && last <= 0xdbff) {
          text.back() = u'\xfffd';
          if (!right.text.empty()) right.text[0] = u'\xfffd';
        }
        break;
      }
      default:
        break;  // length-1 contents are never split
    }
    return right;
  }

  bool merge_with(Content& right) {
    if (kind != right.kind) return false;
    switch (kind) {
      case ContentKind::Deleted: len += right.len; return true;
      case ContentKind::Json:
        json.insert(json.end(), std::make_move_iterator(right.json.begin()), std::make_move_iterator(right.json.end()));
        return true;
      case ContentKind::Any:
        values.insert(values.end(), std::make_move_iterator(right.values.begin()), std::make_move_iterator(right.values.end()));
        return true;
      case ContentKind::String: text += right.text; return true;
      default: return false;
    }
  }
};

struct Item {
  StructKind kind = StructKind::Item;
  ID id;
  std::uint64_t length = 0;
  bool deleted = false;
  std::optional<ID> origin;
  std::optional<ID> right_origin;
  Item* left = nullptr;
  Item* right = nullptr;
  Type* parent = nullptr;
  // Parent as decoded, before integration resolves it.
  std::optional<std::string> parent_root;
  std::optional<ID> parent_id;
  std::optional<std::string> parent_sub;
  Content content;

  ID last_id() const { return length == 1 ? id : ID{id.client, id.clock + length - 1}; }
  std::uint64_t end() const { return id.clock + length; }
  bool countable() const { return kind == StructKind::Item && content.countable(); }
};

using Structs = std::vector<std::unique_ptr<Item>>;
using ClientStructs = std::map<std::uint64_t, Structs>;

struct UpdateData {
  ClientStructs clients;
  DeleteSet ds;
};

inline std::optional<std::size_t> find_index(const Structs& structs, std::uint64_t clock) {
  if (structs.empty()) return std::nullopt;
  std::size_t lo = 0, hi = structs.size() - 1;
  // Most lookups hit the last struct or near it; try a guess first.
  const Item& last = *structs[hi];
  if (last.id.clock <= clock) {
    if (clock < last.end()) return hi;
    return std::nullopt;
  }
  while (lo <= hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    const Item& s = *structs[mid];
    if (s.id.clock <= clock) {
      if (clock < s.end()) return mid;
      lo = mid + 1;
    } else {
      if (mid == 0) break;
      hi = mid - 1;
    }
  }
  return std::nullopt;
}

inline bool same(const std::optional<ID>& a, const std::optional<ID>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;
}

// decode.cpp: a v1 update into structs per client and a delete set (throws DecodeError).
UpdateData decode(std::span<const std::uint8_t> bytes);

// encode.cpp: one struct from `offset` on, and a delete set, in v1 form.
void write_struct(Writer& w, const Item& s, std::uint64_t offset);
void write_delete_set(Writer& w, const DeleteSet& ds);

// integrate.cpp
void merge_delete_sets(DeleteSet& into, const DeleteSet& from);

// The v1 form of one client's integrated structs, kept between whole-state encodings so that an
// encoding re-encodes only what changed. Structs change only from a clock on (a split, merge or
// collection changes the struct it starts at and nothing before it; new structs go at the end),
// so the bytes up to the last mark at or below the lowest changed clock are still those of a
// fresh encoding.
struct EncodedClient {
  struct Mark {
    std::uint64_t clock;  // where a struct starts
    std::size_t index;    // its index among the client's structs
    std::size_t offset;   // where its bytes start
  };
  static constexpr std::size_t kMarkEvery = 32;  // structs between marks
  Bytes bytes;
  std::vector<Mark> marks;  // by clock; the first is the first struct
  // The client's part of the delete set: runs of deleted structs, in clock order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> deleted;
  std::uint64_t changed_from = UINT64_MAX;  // the lowest clock whose struct changed since
};

// Brings `enc` up to date with `structs` (a client's integrated structs, not empty): keeps what is
// still valid and encodes the rest. An empty `enc` gives the fresh encoding.
void encode_client_structs(const Structs& structs, EncodedClient& enc);
// Adds the runs of deleted structs of one client to `ds` (in clock order, merged).
void add_deleted_runs(DeleteSet& ds, std::uint64_t client, const Structs& structs);

struct ObserverList {
  std::map<std::uint64_t, UpdateCallback> callbacks;
  std::uint64_t next = 1;
};

struct Doc::Impl {
  std::uint64_t client_id = 0;
  std::unordered_map<std::uint64_t, Structs> clients;
  std::map<std::string, std::unique_ptr<Type>, std::less<>> roots;
  std::vector<std::unique_ptr<Type>> collected_types;  // kept so that handles stay valid
  // Structs that wait for a dependency, per client in clock order, and deletions of structs
  // not received yet.
  ClientStructs pending;
  DeleteSet pending_ds;
  // Who waits for what: dependency client -> (clock, pending client, generation). The pending
  // client is retried once the dependency's state passes the clock. A client's generation goes
  // up each time its pending structs are taken for a retry, which makes older entries stale.
  struct Waiter {
    std::uint64_t client;
    std::uint64_t generation;
  };
  std::unordered_map<std::uint64_t, std::multimap<std::uint64_t, Waiter>> waiting;
  std::unordered_map<std::uint64_t, std::uint64_t> pending_generation;
  bool open = false;
  mutable std::size_t last_encoded_size = 0;  // of the last whole state (a buffer size hint)
  // Per client: its structs as the last whole-state encoding wrote them.
  mutable std::unordered_map<std::uint64_t, EncodedClient> encoded;
  std::shared_ptr<ObserverList> observers = std::make_shared<ObserverList>();
  Doc* self = nullptr;

  std::uint64_t state(std::uint64_t client) const {
    auto it = clients.find(client);
    if (it == clients.end() || it->second.empty()) return 0;
    return it->second.back()->end();
  }
  // Costs time in the number of known clients: for whole-state work only, never per transaction.
  StateVector state_vector() const {
    StateVector sv;
    for (const auto& [client, structs] : clients)
      if (!structs.empty()) sv[client] = structs.back()->end();
    return sv;
  }
  // Every change of a struct of `client` that starts at `clock` (or of one after it) reports here.
  void struct_changed(std::uint64_t client, std::uint64_t clock) {
    if (encoded.empty()) return;
    auto it = encoded.find(client);
    if (it != encoded.end() && clock < it->second.changed_from) it->second.changed_from = clock;
  }
  Item* get_item(ID id) {
    auto it = clients.find(id.client);
    if (it == clients.end()) return nullptr;
    auto idx = find_index(it->second, id.clock);
    return idx ? it->second[*idx].get() : nullptr;
  }
  Type* root(std::string_view name) {
    auto it = roots.find(name);
    if (it != roots.end()) return it->second.get();
    auto t = std::make_unique<Type>();
    t->root = std::string(name);
    Type* raw = t.get();
    roots.emplace(std::string(name), std::move(t));
    return raw;
  }
};

struct Transaction::State {
  Doc::Impl* d = nullptr;
  // The states before this transaction of the clients it added structs to; every other client
  // is where it was. Keeping only these makes a transaction cost what it touches.
  StateVector before;
  // Clients in the order they gained structs (runs collapsed); pending structs and deletions
  // that wait for them are retried from here.
  std::vector<std::uint64_t> advanced;
  std::size_t advanced_seen = 0;
  DeleteSet ds;
  std::vector<ID> merge_structs;
  bool remote_own_client = false;  // an applied update carried structs under our client id
  bool done = false;

  // ---- struct store helpers
  Item* split(Item* left, std::uint64_t diff);
  Item* clean_start(ID id);
  Item* clean_end(ID id);
  void add_struct(std::unique_ptr<Item> s);
  std::uint64_t before_state(std::uint64_t client) const {
    auto it = before.find(client);
    return it == before.end() ? d->state(client) : it->second;
  }

  // ---- deletion
  void delete_item(Item* first);

  // ---- garbage collection: deleted content goes, deleted types' children become GC structs
  void gc_item(Item* first);

  static bool merge_pair(Item* left, Item* right);

  // Merges structs[pos] into its left neighbours as far as possible; returns how many merged.
  std::size_t merge_with_lefts(Structs& structs, std::size_t pos);

  // ---- integration
  // The client of a missing dependency, or none once every dependency is present (then the
  // item's neighbours and parent are resolved).
  std::optional<std::uint64_t> get_missing(Item& s);

  void integrate(std::unique_ptr<Item> owned, std::uint64_t offset);

  // What could not be integrated, and what each of those clients waits for.
  struct Wait {
    std::uint64_t on_client, past_clock, client;
  };
  struct Rest {
    ClientStructs clients;
    std::vector<Wait> waits;
  };

  Rest integrate_structs(ClientStructs input);

  // Applies a delete set; returns the ranges that name structs not received yet.
  DeleteSet apply_delete_set(const DeleteSet& in);

  void add_to_pending(Rest rest);
  void add_pending_deletes(DeleteSet unapplied);
  // Retries the pending structs and deletions that wait for clients which gained structs,
  // until nothing more becomes applicable.
  void retry_pending();

  void apply(UpdateData& u);

  // ---- commit
  void cleanup();

  // The structs this transaction added, as the struct part of its update.
  void write_new_structs(Writer& w);
};

}  // namespace korvelan::crdt
