#include "platform/crdt/doc.hpp"

#include <algorithm>
#include <random>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "platform/crdt/lib0.hpp"

namespace korvelan::crdt {

// ---------------------------------------------------------------------------------------------
// Structures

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

namespace {

std::optional<std::size_t> find_index(const Structs& structs, std::uint64_t clock) {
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

bool same(const std::optional<ID>& a, const std::optional<ID>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Delete sets and state vectors

void DeleteSet::add(std::uint64_t client, std::uint64_t clock, std::uint64_t len) {
  if (len == 0) return;
  clients[client].emplace_back(clock, len);
}

void DeleteSet::sort_and_merge() {
  for (auto& [client, dels] : clients) {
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
    if (!dels.empty()) dels.resize(j);
  }
}

bool DeleteSet::contains(ID id) const {
  auto it = clients.find(id.client);
  if (it == clients.end()) return false;
  for (const auto& [clock, len] : it->second)
    if (id.clock >= clock && id.clock < clock + len) return true;
  return false;
}

std::vector<std::uint8_t> encode_state_vector(const StateVector& sv) {
  Writer w;
  w.var_uint(sv.size());
  for (auto it = sv.rbegin(); it != sv.rend(); ++it) {
    w.var_uint(it->first);
    w.var_uint(it->second);
  }
  return w.take();
}

Result<StateVector> decode_state_vector(std::span<const std::uint8_t> bytes) {
  try {
    Reader r(bytes);
    StateVector sv;
    std::uint64_t n = r.bounded_count();
    for (std::uint64_t i = 0; i < n; ++i) {
      std::uint64_t client = r.var_uint();
      sv[client] = r.var_uint();
    }
    return sv;
  } catch (const DecodeError& e) {
    return fail(e.what());
  }
}

namespace {

void write_delete_set(Writer& w, const DeleteSet& ds) {
  w.var_uint(ds.clients.size());
  for (auto it = ds.clients.rbegin(); it != ds.clients.rend(); ++it) {
    w.var_uint(it->first);
    w.var_uint(it->second.size());
    for (const auto& [clock, len] : it->second) {
      w.var_uint(clock);
      w.var_uint(len);
    }
  }
}

void merge_delete_sets(DeleteSet& into, const DeleteSet& from) {
  for (const auto& [client, ranges] : from.clients)
    for (const auto& [clock, len] : ranges) into.add(client, clock, len);
  into.sort_and_merge();
}

// ---------------------------------------------------------------------------------------------
// Decoding

// A JSON text of a content (JSON, embed, format) must be valid and nest no deeper than plain
// values may, so that reading it back never recurses without bound.
bool acceptable_json(const std::string& s) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (in_string) {
      if (ch == '\\') ++i;
      else if (ch == '"') in_string = false;
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth > kMaxAnyDepth) return false;
    } else if (ch == ']' || ch == '}') {
      --depth;
    }
  }
  return nlohmann::json::accept(s);
}

void read_content(Reader& r, std::uint8_t ref, Content& c) {
  c.kind = static_cast<ContentKind>(ref);
  switch (ref) {
    case 1:
      c.len = r.var_uint();
      break;
    case 2: {
      std::uint64_t n = r.bounded_count();
      c.json.reserve(static_cast<std::size_t>(n));
      for (std::uint64_t i = 0; i < n; ++i) {
        std::string s = r.var_string();
        if (s != "undefined" && !acceptable_json(s)) throw DecodeError("invalid JSON content");
        c.json.push_back(std::move(s));
      }
      break;
    }
    case 3:
      c.binary = r.var_bytes();
      break;
    case 4:
      c.text = utf8_to_utf16(r.var_string());
      break;
    case 5:
      c.a = r.var_string();
      if (!acceptable_json(c.a)) throw DecodeError("invalid JSON content");
      break;
    case 6:
      c.a = r.var_string();
      c.b = r.var_string();
      if (!acceptable_json(c.b)) throw DecodeError("invalid JSON content");
      break;
    case 7: {
      std::uint64_t tref = r.var_uint();
      if (tref > 6) throw DecodeError("unknown type ref " + std::to_string(tref));
      c.type = std::make_unique<Type>();
      c.type->kind = static_cast<TypeKind>(tref);
      if (tref == 3 || tref == 5) c.type->node_name = r.var_string();
      break;
    }
    case 8: {
      std::uint64_t n = r.bounded_count();
      c.values.reserve(static_cast<std::size_t>(n));
      for (std::uint64_t i = 0; i < n; ++i) c.values.push_back(read_any(r));
      break;
    }
    case 9:
      c.a = r.var_string();
      c.opts = read_any(r);
      break;
    default:
      throw DecodeError("unknown content ref " + std::to_string(ref));
  }
}

UpdateData decode(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  UpdateData u;
  std::uint64_t n_clients = r.bounded_count();
  for (std::uint64_t ci = 0; ci < n_clients; ++ci) {
    std::uint64_t n_structs = r.bounded_count();
    std::uint64_t client = r.var_uint();
    std::uint64_t clock = r.var_uint();
    Structs& refs = u.clients[client];
    refs.reserve(refs.size() + static_cast<std::size_t>(n_structs));
    for (std::uint64_t si = 0; si < n_structs; ++si) {
      auto s = std::make_unique<Item>();
      s->id = {client, clock};
      std::uint8_t info = r.u8();
      std::uint8_t ref = info & 0x1f;
      if (ref == 0 || ref == 10) {
        s->kind = ref == 0 ? StructKind::GC : StructKind::Skip;
        s->length = r.var_uint();
        s->deleted = true;
      } else {
        bool cant_copy_parent = (info & 0xc0) == 0;
        if (info & 0x80) s->origin = ID{r.var_uint(), r.var_uint()};
        if (info & 0x40) s->right_origin = ID{r.var_uint(), r.var_uint()};
        if (cant_copy_parent) {
          if (r.var_uint() == 1) {
            s->parent_root = r.var_string();
          } else {
            s->parent_id = ID{r.var_uint(), r.var_uint()};
          }
          if (info & 0x20) s->parent_sub = r.var_string();
        }
        read_content(r, ref, s->content);
        s->length = s->content.length();
      }
      if (s->length == 0) throw DecodeError("struct of length 0");
      if (s->length > kMaxSafeInteger - clock) throw DecodeError("clock out of range");
      clock += s->length;
      refs.push_back(std::move(s));
    }
  }
  // Keep each client's structs in clock order, even when a client appeared twice.
  for (auto& [client, refs] : u.clients)
    std::stable_sort(refs.begin(), refs.end(), [](const auto& a, const auto& b) { return a->id.clock < b->id.clock; });
  std::uint64_t n_ds = r.bounded_count();
  for (std::uint64_t i = 0; i < n_ds; ++i) {
    std::uint64_t client = r.var_uint();
    std::uint64_t n = r.bounded_count();
    for (std::uint64_t k = 0; k < n; ++k) {
      std::uint64_t clock = r.var_uint();
      std::uint64_t len = r.var_uint();
      if (len > kMaxSafeInteger - clock) throw DecodeError("clock out of range");
      u.ds.add(client, clock, len);
    }
  }
  u.ds.sort_and_merge();
  return u;
}

// ---------------------------------------------------------------------------------------------
// Encoding

void write_content(Writer& w, const Content& c, std::uint64_t offset) {
  auto off = static_cast<std::size_t>(offset);
  switch (c.kind) {
    case ContentKind::Deleted: w.var_uint(c.len - offset); break;
    case ContentKind::Json:
      w.var_uint(c.json.size() - off);
      for (std::size_t i = off; i < c.json.size(); ++i) w.var_string(c.json[i]);
      break;
    case ContentKind::Binary: w.var_bytes(c.binary); break;
    case ContentKind::String: w.var_string(utf16_to_utf8(std::u16string_view(c.text).substr(off))); break;
    case ContentKind::Embed: w.var_string(c.a); break;
    case ContentKind::Format:
      w.var_string(c.a);
      w.var_string(c.b);
      break;
    case ContentKind::Type:
      w.var_uint(static_cast<std::uint64_t>(c.type ? c.type->kind : TypeKind::Map));
      if (c.type && (c.type->kind == TypeKind::XmlElement || c.type->kind == TypeKind::XmlHook))
        w.var_string(c.type->node_name);
      break;
    case ContentKind::Any:
      w.var_uint(c.values.size() - off);
      for (std::size_t i = off; i < c.values.size(); ++i) write_any(w, c.values[i]);
      break;
    case ContentKind::Doc:
      w.var_string(c.a);
      write_any(w, c.opts);
      break;
  }
}

void write_struct(Writer& w, const Item& s, std::uint64_t offset) {
  if (s.kind == StructKind::GC || s.kind == StructKind::Skip) {
    w.u8(s.kind == StructKind::GC ? 0 : 10);
    w.var_uint(s.length - offset);
    return;
  }
  std::optional<ID> origin = offset > 0 ? std::optional<ID>(ID{s.id.client, s.id.clock + offset - 1}) : s.origin;
  std::uint8_t info = static_cast<std::uint8_t>(static_cast<std::uint8_t>(s.content.kind) & 0x1f);
  if (origin) info |= 0x80;
  if (s.right_origin) info |= 0x40;
  if (s.parent_sub) info |= 0x20;
  w.u8(info);
  if (origin) {
    w.var_uint(origin->client);
    w.var_uint(origin->clock);
  }
  if (s.right_origin) {
    w.var_uint(s.right_origin->client);
    w.var_uint(s.right_origin->clock);
  }
  if (!origin && !s.right_origin) {
    if (s.parent) {
      if (s.parent->root) {
        w.var_uint(1);
        w.var_string(*s.parent->root);
      } else {
        w.var_uint(0);
        w.var_uint(s.parent->item_id.client);
        w.var_uint(s.parent->item_id.clock);
      }
    } else if (s.parent_root) {
      w.var_uint(1);
      w.var_string(*s.parent_root);
    } else {
      ID p = s.parent_id.value_or(ID{});
      w.var_uint(0);
      w.var_uint(p.client);
      w.var_uint(p.clock);
    }
    if (s.parent_sub) w.var_string(*s.parent_sub);
  }
  write_content(w, s.content, offset);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Document internals

struct ObserverList {
  std::map<std::uint64_t, UpdateCallback> callbacks;
  std::uint64_t next = 1;
};

struct Doc::Impl {
  std::uint64_t client_id = 0;
  std::unordered_map<std::uint64_t, Structs> clients;
  std::map<std::string, std::unique_ptr<Type>, std::less<>> roots;
  std::vector<std::unique_ptr<Type>> collected_types;  // kept so that handles stay valid
  ClientStructs pending;
  StateVector pending_missing;
  DeleteSet pending_ds;
  bool open = false;
  std::shared_ptr<ObserverList> observers = std::make_shared<ObserverList>();
  Doc* self = nullptr;

  std::uint64_t state(std::uint64_t client) const {
    auto it = clients.find(client);
    if (it == clients.end() || it->second.empty()) return 0;
    return it->second.back()->end();
  }
  StateVector state_vector() const {
    StateVector sv;
    for (const auto& [client, structs] : clients)
      if (!structs.empty()) sv[client] = structs.back()->end();
    return sv;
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
  StateVector before;
  DeleteSet ds;
  std::vector<ID> merge_structs;
  bool remote_own_client = false;  // an applied update carried structs under our client id
  bool done = false;

  // ---- struct store helpers
  Item* split(Item* left, std::uint64_t diff) {
    auto right = std::make_unique<Item>();
    right->id = {left->id.client, left->id.clock + diff};
    right->left = left;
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
    merge_structs.push_back(right->id);
    if (right->parent_sub && !right->right && right->parent) right->parent->map[*right->parent_sub] = right.get();
    Item* raw = right.get();
    Structs& structs = d->clients[left->id.client];
    auto idx = find_index(structs, left->id.clock);
    structs.insert(structs.begin() + static_cast<std::ptrdiff_t>(*idx + 1), std::move(right));
    return raw;
  }
  Item* clean_start(ID id) {
    auto it = d->clients.find(id.client);
    if (it == d->clients.end()) return nullptr;
    auto idx = find_index(it->second, id.clock);
    if (!idx) return nullptr;
    Item* s = it->second[*idx].get();
    if (s->id.clock < id.clock && s->kind == StructKind::Item) return split(s, id.clock - s->id.clock);
    return s;
  }
  Item* clean_end(ID id) {
    auto it = d->clients.find(id.client);
    if (it == d->clients.end()) return nullptr;
    auto idx = find_index(it->second, id.clock);
    if (!idx) return nullptr;
    Item* s = it->second[*idx].get();
    if (id.clock != s->end() - 1 && s->kind == StructKind::Item) split(s, id.clock - s->id.clock + 1);
    return s;
  }
  void add_struct(std::unique_ptr<Item> s) { d->clients[s->id.client].push_back(std::move(s)); }

  // ---- deletion
  void delete_item(Item* first) {
    std::vector<Item*> stack{first};
    while (!stack.empty()) {
      Item* it = stack.back();
      stack.pop_back();
      if (it->deleted || it->kind != StructKind::Item) continue;
      if (it->countable() && !it->parent_sub && it->parent) it->parent->length -= it->length;
      it->deleted = true;
      ds.add(it->id.client, it->id.clock, it->length);
      if (it->content.kind == ContentKind::Type && it->content.type) {
        Type* t = it->content.type.get();
        auto visit = [&](Item* c) {
          if (!c->deleted) {
            stack.push_back(c);
          } else {
            auto b = before.find(c->id.client);
            if (c->id.clock < (b == before.end() ? 0 : b->second)) merge_structs.push_back(c->id);
          }
        };
        for (Item* c = t->start; c; c = c->right) visit(c);
        for (auto& [k, c] : t->map) visit(c);
      }
    }
  }

  // ---- garbage collection: deleted content goes, deleted types' children become GC structs
  void gc_item(Item* first) {
    std::vector<std::pair<Item*, bool>> stack{{first, false}};
    while (!stack.empty()) {
      auto [it, parent_gcd] = stack.back();
      stack.pop_back();
      if (it->kind != StructKind::Item) continue;
      if (it->content.kind == ContentKind::Type && it->content.type) {
        Type* t = it->content.type.get();
        for (Item* c = t->start; c; c = c->right) stack.emplace_back(c, true);
        for (auto& [k, c] : t->map)
          for (Item* x = c; x; x = x->left) stack.emplace_back(x, true);
        t->start = nullptr;
        t->map.clear();
        t->collected = true;
        t->item = nullptr;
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

  static bool merge_pair(Item* left, Item* right) {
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

  // Merges structs[pos] into its left neighbours as far as possible; returns how many merged.
  std::size_t merge_with_lefts(Structs& structs, std::size_t pos) {
    std::size_t i = pos;
    for (; i > 0; --i) {
      Item* left = structs[i - 1].get();
      Item* right = structs[i].get();
      if (!merge_pair(left, right)) break;
      if (right->kind == StructKind::Item && right->parent_sub && right->parent) {
        auto m = right->parent->map.find(*right->parent_sub);
        if (m != right->parent->map.end() && m->second == right) m->second = left;
      }
    }
    std::size_t merged = pos - i;
    if (merged)
      structs.erase(structs.begin() + static_cast<std::ptrdiff_t>(pos + 1 - merged),
                    structs.begin() + static_cast<std::ptrdiff_t>(pos + 1));
    return merged;
  }

  // ---- integration
  // The client of a missing dependency, or none once every dependency is present (then the
  // item's neighbours and parent are resolved).
  std::optional<std::uint64_t> get_missing(Item& s) {
    if (s.kind != StructKind::Item) return std::nullopt;
    if (s.origin && s.origin->clock >= d->state(s.origin->client)) return s.origin->client;
    if (s.right_origin && s.right_origin->clock >= d->state(s.right_origin->client)) return s.right_origin->client;
    if (s.parent_id && s.parent_id->clock >= d->state(s.parent_id->client)) return s.parent_id->client;
    bool orphan = false;
    if (s.origin) {
      s.left = clean_end(*s.origin);
      if (s.left) s.origin = s.left->last_id();
      else orphan = true;
    }
    if (s.right_origin) {
      s.right = clean_start(*s.right_origin);
      if (s.right) s.right_origin = s.right->id;
      else orphan = true;
    }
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

  void integrate(std::unique_ptr<Item> owned, std::uint64_t offset) {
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
      std::unordered_set<Item*> conflicting, before_origin;
      while (o && o != s->right) {
        before_origin.insert(o);
        conflicting.insert(o);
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
    if (s->right) {
      s->right->left = s;
    } else if (s->parent_sub) {
      p->map[*s->parent_sub] = s;
      if (s->left) delete_item(s->left);
    }
    if (!s->parent_sub && s->countable() && !s->deleted) p->length += s->length;
    add_struct(std::move(owned));
    if (s->content.kind == ContentKind::Type && s->content.type) {
      s->content.type->item = s;
      s->content.type->item_id = s->id;
    } else if (s->content.kind == ContentKind::Deleted) {
      ds.add(s->id.client, s->id.clock, s->content.len);
      s->deleted = true;
    }
    if (p->collected || (p->item && p->item->deleted) || (s->parent_sub && s->right)) delete_item(s);
  }

  struct Rest {
    ClientStructs clients;
    StateVector missing;
  };

  Rest integrate_structs(ClientStructs input) {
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
    auto update_missing = [&](std::uint64_t client, std::uint64_t clock) {
      auto it = rest.missing.find(client);
      if (it == rest.missing.end() || it->second > clock) rest.missing[client] = clock;
    };
    auto add_stack_to_rest = [&] {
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
        l.i = l.refs.size();
        ids.erase(std::remove(ids.begin(), ids.end(), client), ids.end());
      }
      stack.clear();
    };
    Ref head{cur_client, cur->i++};
    while (true) {
      Item* s = lists[head.client].refs[head.idx].get();
      if (s && s->kind != StructKind::Skip) {
        std::uint64_t local = d->state(head.client);
        if (s->id.clock > local) {
          stack.push_back(head);
          update_missing(head.client, s->id.clock - 1);
          add_stack_to_rest();
        } else if (auto missing = get_missing(*s)) {
          stack.push_back(head);
          auto it = lists.find(*missing);
          if (it == lists.end() || it->second.i >= it->second.refs.size()) {
            update_missing(*missing, d->state(*missing));
            add_stack_to_rest();
          } else {
            head = Ref{*missing, it->second.i++};
            continue;
          }
        } else {
          std::uint64_t offset = local - s->id.clock;
          if (offset == 0 || offset < s->length) integrate(std::move(lists[head.client].refs[head.idx]), offset);
        }
      }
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

  // Applies a delete set; returns the ranges that name structs not received yet.
  DeleteSet apply_delete_set(const DeleteSet& in) {
    DeleteSet unapplied;
    for (const auto& [client, ranges] : in.clients) {
      std::uint64_t st = d->state(client);
      for (const auto& [clock, len] : ranges) {
        std::uint64_t end = clock + len;
        if (clock < st) {
          if (st < end) unapplied.add(client, st, end - st);
          Structs& structs = d->clients[client];
          auto found = find_index(structs, clock);
          if (!found) continue;
          std::size_t idx = *found;
          Item* s = structs[idx].get();
          if (!s->deleted && s->id.clock < clock) {
            split(s, clock - s->id.clock);
            ++idx;
          }
          while (idx < structs.size()) {
            s = structs[idx++].get();
            if (s->id.clock >= end) break;
            if (!s->deleted) {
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

  void add_to_pending(Rest rest) {
    for (auto& [client, structs] : rest.clients) {
      Structs& p = d->pending[client];
      for (auto& s : structs) p.push_back(std::move(s));
      std::stable_sort(p.begin(), p.end(), [](const auto& a, const auto& b) { return a->id.clock < b->id.clock; });
    }
    for (auto& [client, clock] : rest.missing) {
      auto it = d->pending_missing.find(client);
      if (it == d->pending_missing.end() || it->second > clock) d->pending_missing[client] = clock;
    }
  }

  void apply(UpdateData& u) {
    Rest rest = integrate_structs(std::move(u.clients));
    bool retry = false;
    if (!d->pending.empty()) {
      for (const auto& [client, clock] : d->pending_missing)
        if (clock < d->state(client)) {
          retry = true;
          break;
        }
    }
    add_to_pending(std::move(rest));
    DeleteSet unapplied = apply_delete_set(u.ds);
    auto retry_ds = [&] {
      if (d->pending_ds.empty()) return;
      DeleteSet again = apply_delete_set(d->pending_ds);
      d->pending_ds = std::move(again);
    };
    retry_ds();
    merge_delete_sets(d->pending_ds, unapplied);
    if (retry) {
      ClientStructs pending = std::move(d->pending);
      d->pending.clear();
      d->pending_missing.clear();
      add_to_pending(integrate_structs(std::move(pending)));
      retry_ds();
    }
  }

  // ---- commit
  void cleanup() {
    ds.sort_and_merge();
    StateVector after = d->state_vector();
    // Replace deleted content.
    for (auto& [client, ranges] : ds.clients) {
      auto cit = d->clients.find(client);
      if (cit == d->clients.end()) continue;
      Structs& structs = cit->second;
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
    // Merge what deletion made mergeable.
    for (auto& [client, ranges] : ds.clients) {
      auto cit = d->clients.find(client);
      if (cit == d->clients.end()) continue;
      Structs& structs = cit->second;
      for (auto r = ranges.rbegin(); r != ranges.rend(); ++r) {
        if (structs.empty()) break;
        auto last = find_index(structs, r->first + r->second - 1);
        std::size_t most_right = std::min(structs.size() - 1, 1 + (last ? *last : structs.size() - 1));
        for (std::size_t si = most_right; si > 0 && structs[si]->id.clock >= r->first;) {
          std::size_t m = merge_with_lefts(structs, si);
          if (si < 1 + m) break;
          si -= 1 + m;
        }
      }
    }
    // Merge new structs of every client that changed.
    for (const auto& [client, clock] : after) {
      auto b = before.find(client);
      std::uint64_t before_clock = b == before.end() ? 0 : b->second;
      if (before_clock == clock) continue;
      Structs& structs = d->clients[client];
      auto found = find_index(structs, before_clock);
      std::size_t first = std::max<std::size_t>(found ? *found : 0, 1);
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
      if (pos + 1 < structs.size() && merge_with_lefts(structs, pos + 1) > 1) continue;
      if (pos > 0) merge_with_lefts(structs, pos);
    }
    // A remote update that wrote under our client id: take a new one so the clocks never clash.
    if (remote_own_client) {
      auto a = after.find(d->client_id);
      auto b = before.find(d->client_id);
      std::uint64_t ac = a == after.end() ? 0 : a->second, bc = b == before.end() ? 0 : b->second;
      if (ac != bc) d->client_id = Doc::random_client_id();
    }
    bool changed = !ds.empty();
    if (!changed)
      for (const auto& [client, clock] : after) {
        auto b = before.find(client);
        if (b == before.end() || b->second != clock) {
          changed = true;
          break;
        }
      }
    d->open = false;
    if (!changed || d->observers->callbacks.empty()) return;
    Writer w;
    write_structs_since(w, before);
    write_delete_set(w, ds);
    auto bytes = w.take();
    std::vector<UpdateCallback> cbs;
    for (auto& [id, cb] : d->observers->callbacks) cbs.push_back(cb);
    auto keep = d->observers;
    for (auto& cb : cbs) cb(bytes);
  }

  void write_structs_since(Writer& w, const StateVector& sv) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sm;
    for (const auto& [client, structs] : d->clients) {
      if (structs.empty()) continue;
      auto it = sv.find(client);
      if (it == sv.end()) sm.emplace_back(client, 0);
      else if (structs.back()->end() > it->second) sm.emplace_back(client, it->second);
    }
    std::sort(sm.begin(), sm.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    w.var_uint(sm.size());
    for (auto [client, clock] : sm) {
      Structs& structs = d->clients[client];
      clock = std::max(clock, structs.front()->id.clock);
      std::size_t start = *find_index(structs, clock);
      w.var_uint(structs.size() - start);
      w.var_uint(client);
      w.var_uint(clock);
      write_struct(w, *structs[start], clock - structs[start]->id.clock);
      for (std::size_t i = start + 1; i < structs.size(); ++i) write_struct(w, *structs[i], 0);
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Transaction

Transaction::Transaction(std::unique_ptr<State> s) : s_(std::move(s)) {}
Transaction::Transaction(Transaction&& o) noexcept : s_(std::move(o.s_)) {}
Transaction::~Transaction() { commit(); }

void Transaction::commit() {
  if (!s_ || s_->done) return;
  s_->done = true;
  s_->cleanup();
}

Doc& Transaction::doc() { return *s_->d->self; }

Result<void> Transaction::apply_update(Update update) {
  if (!s_ || s_->done) return fail("transaction already committed");
  if (!update.data()) return fail("empty update");
  auto own = update.data()->clients.find(s_->d->client_id);
  if (own != update.data()->clients.end() && !own->second.empty()) s_->remote_own_client = true;
  s_->apply(*update.data());
  return {};
}

// ---------------------------------------------------------------------------------------------
// Update

Update::Update() = default;
Update::~Update() = default;
Update::Update(Update&&) noexcept = default;
Update& Update::operator=(Update&&) noexcept = default;

Result<Update> Update::decode_v1(std::span<const std::uint8_t> bytes) {
  try {
    Update u;
    u.d_ = std::make_unique<UpdateData>(decode(bytes));
    return u;
  } catch (const DecodeError& e) {
    return fail(e.what());
  } catch (const std::bad_alloc&) {
    return fail("update too large");
  }
}

// ---------------------------------------------------------------------------------------------
// Subscription

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    reset();
    owner_ = std::move(o.owner_);
    drop_ = std::move(o.drop_);
    o.owner_.reset();
    o.drop_ = nullptr;
  }
  return *this;
}

void Subscription::reset() {
  if (drop_ && !owner_.expired()) drop_();
  drop_ = nullptr;
  owner_.reset();
}

// ---------------------------------------------------------------------------------------------
// Values and type handles

namespace {

nlohmann::ordered_json type_to_json(const Type* t, int depth);
std::string type_to_string(const Type* t, int depth);
constexpr int kMaxRenderDepth = 512;

Value value_of(const Item* item) {
  Value v;
  const Content& c = item->content;
  switch (c.kind) {
    case ContentKind::Any:
      v.kind = Value::Kind::Any;
      v.any = c.values.back();
      break;
    case ContentKind::Binary:
      v.kind = Value::Kind::Any;
      v.any = Any::binary(c.binary);
      break;
    case ContentKind::Json:
      v.kind = Value::Kind::Any;
      if (c.json.back() != "undefined") v.any = json_to_any(nlohmann::ordered_json::parse(c.json.back(), nullptr, false));
      break;
    case ContentKind::String:
      v.kind = Value::Kind::Any;
      v.any = Any::string(utf16_to_utf8(std::u16string_view(c.text).substr(c.text.size() - 1)));
      break;
    case ContentKind::Embed:
      v.kind = Value::Kind::Any;
      v.any = json_to_any(nlohmann::ordered_json::parse(c.a, nullptr, false));
      break;
    case ContentKind::Type:
      v.kind = Value::Kind::Shared;
      v.shared = c.type.get();
      break;
    case ContentKind::Doc:
      v.kind = Value::Kind::Doc;
      v.guid = c.a;
      break;
    default:
      v.kind = Value::Kind::Unresolved;
      break;
  }
  return v;
}

nlohmann::ordered_json value_json(const Value& v, int depth) {
  switch (v.kind) {
    case Value::Kind::Any: return any_to_json(v.any);
    case Value::Kind::Shared: return type_to_json(v.shared, depth + 1);
    default: return nullptr;
  }
}

// Every element of a live list item's content.
void list_values(const Item* item, std::vector<nlohmann::ordered_json>& out, int depth) {
  const Content& c = item->content;
  switch (c.kind) {
    case ContentKind::Any:
      for (const auto& a : c.values) out.push_back(any_to_json(a));
      break;
    case ContentKind::Json:
      for (const auto& s : c.json) out.push_back(s == "undefined" ? nullptr : nlohmann::ordered_json::parse(s, nullptr, false));
      break;
    case ContentKind::Binary: out.push_back(any_to_json(Any::binary(c.binary))); break;
    case ContentKind::String:
      for (char16_t ch : c.text) out.push_back(utf16_to_utf8(std::u16string(1, ch)));
      break;
    case ContentKind::Embed: out.push_back(nlohmann::ordered_json::parse(c.a, nullptr, false)); break;
    case ContentKind::Type: out.push_back(type_to_json(c.type.get(), depth + 1)); break;
    case ContentKind::Doc: out.push_back(nullptr); break;
    default: break;
  }
}

std::string plain_text(const Type* t) {
  std::u16string s;
  for (const Item* i = t->start; i; i = i->right)
    if (!i->deleted && i->content.kind == ContentKind::String) s += i->content.text;
  return utf16_to_utf8(s);
}

std::string type_to_string(const Type* t, int depth) {
  if (!t || depth > kMaxRenderDepth) return "";
  switch (t->kind) {
    case TypeKind::Text:
    case TypeKind::XmlText: return plain_text(t);
    case TypeKind::XmlFragment:
    case TypeKind::XmlElement: {
      std::string children;
      for (const Item* i = t->start; i; i = i->right) {
        if (i->deleted || !i->countable()) continue;
        if (i->content.kind == ContentKind::Type) children += type_to_string(i->content.type.get(), depth + 1);
      }
      if (t->kind == TypeKind::XmlFragment) return children;
      std::string name;
      for (char ch : t->node_name) name += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string attrs;
      for (const auto& [k, item] : t->map) {
        if (item->deleted) continue;
        Value v = value_of(item);
        std::string text = v.as_string() ? *v.as_string() : value_json(v, depth).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        attrs += " " + k + "=\"" + text + "\"";
      }
      return "<" + name + attrs + ">" + children + "</" + name + ">";
    }
    default: return type_to_json(t, depth).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

nlohmann::ordered_json type_to_json(const Type* t, int depth) {
  if (!t || depth > kMaxRenderDepth) return nullptr;
  switch (t->kind) {
    case TypeKind::Array: {
      std::vector<nlohmann::ordered_json> out;
      for (const Item* i = t->start; i; i = i->right)
        if (!i->deleted && i->countable()) list_values(i, out, depth);
      nlohmann::ordered_json arr = nlohmann::ordered_json::array();
      for (auto& e : out) arr.push_back(std::move(e));
      return arr;
    }
    case TypeKind::Text:
    case TypeKind::XmlText:
    case TypeKind::XmlElement:
    case TypeKind::XmlFragment: return type_to_string(t, depth);
    default: {
      nlohmann::ordered_json obj = nlohmann::ordered_json::object();
      for (const auto& [k, item] : t->map) {
        if (item->deleted) continue;
        Value v = value_of(item);
        if (v.kind == Value::Kind::Any && v.any.is_undefined()) continue;
        obj[k] = value_json(v, depth);
      }
      return obj;
    }
  }
}

}  // namespace

std::optional<TypeRef> Value::as_shared() const {
  if (kind != Kind::Shared || !shared) return std::nullopt;
  return TypeRef(shared);
}
std::optional<TypeRef> Value::as_map() const {
  if (kind != Kind::Shared || !shared || shared->kind != TypeKind::Map) return std::nullopt;
  return TypeRef(shared);
}
nlohmann::ordered_json Value::to_json() const { return value_json(*this, 0); }

TypeKind TypeRef::kind() const { return t_->kind; }
bool TypeRef::deleted() const { return t_->collected || (t_->item && t_->item->deleted); }

std::optional<Value> TypeRef::get(std::string_view key) const {
  auto it = t_->map.find(key);
  if (it == t_->map.end() || it->second->deleted) return std::nullopt;
  return value_of(it->second);
}
bool TypeRef::contains(std::string_view key) const {
  auto it = t_->map.find(key);
  return it != t_->map.end() && !it->second->deleted;
}
std::size_t TypeRef::size() const {
  std::size_t n = 0;
  for (const auto& [k, item] : t_->map)
    if (!item->deleted) ++n;
  return n;
}
std::vector<std::pair<std::string, Value>> TypeRef::entries() const {
  std::vector<std::pair<std::string, Value>> out;
  for (const auto& [k, item] : t_->map)
    if (!item->deleted) out.emplace_back(k, value_of(item));
  return out;
}
nlohmann::ordered_json TypeRef::to_json() const { return type_to_json(t_, 0); }
std::string TypeRef::to_string() const { return type_to_string(t_, 0); }

namespace {
void map_set(Transaction::State& st, Type* t, std::string_view key, Content content) {
  auto it = t->map.find(key);
  Item* left = it == t->map.end() ? nullptr : it->second;
  auto item = std::make_unique<Item>();
  std::uint64_t client = st.d->client_id;
  item->id = {client, st.d->state(client)};
  item->left = left;
  if (left) item->origin = left->last_id();
  item->parent = t;
  item->parent_sub = std::string(key);
  item->content = std::move(content);
  item->length = item->content.length();
  st.integrate(std::move(item), 0);
}
}  // namespace

void TypeRef::set(Transaction& tx, std::string_view key, Any value) {
  Content c;
  c.kind = ContentKind::Any;
  c.values.push_back(std::move(value));
  map_set(*tx.s_, t_, key, std::move(c));
}

TypeRef TypeRef::insert_map(Transaction& tx, std::string_view key) {
  Content c;
  c.kind = ContentKind::Type;
  c.type = std::make_unique<Type>();
  c.type->kind = TypeKind::Map;
  Type* nested = c.type.get();
  map_set(*tx.s_, t_, key, std::move(c));
  return TypeRef(nested);
}

void TypeRef::remove(Transaction& tx, std::string_view key) {
  auto it = t_->map.find(key);
  if (it != t_->map.end() && !it->second->deleted) tx.s_->delete_item(it->second);
}

// ---------------------------------------------------------------------------------------------
// Doc

Doc::Doc(std::uint64_t client_id) : impl_(std::make_unique<Impl>()) {
  impl_->client_id = client_id;
  impl_->self = this;
}
Doc::Doc() : Doc(random_client_id()) {}
Doc::~Doc() = default;

std::uint64_t Doc::random_client_id() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<std::uint32_t>(rng());
}

std::uint64_t Doc::client_id() const { return impl_->client_id; }
bool Doc::in_transaction() const { return impl_->open; }

Result<Transaction> Doc::transact() {
  if (impl_->open) return fail(std::string(kTransactionRefused));
  impl_->open = true;
  auto st = std::make_unique<Transaction::State>();
  st->d = impl_.get();
  st->before = impl_->state_vector();
  return Transaction(std::move(st));
}

MapRef Doc::get_or_insert_map(std::string_view name) { return MapRef(impl_->root(name)); }

std::optional<MapRef> Doc::root_map(std::string_view name) const {
  auto it = impl_->roots.find(name);
  if (it == impl_->roots.end()) return std::nullopt;
  return MapRef(it->second.get());
}

std::vector<std::string> Doc::root_names() const {
  std::vector<std::string> out;
  for (const auto& [name, t] : impl_->roots) out.push_back(name);
  return out;
}

StateVector Doc::state_vector() const { return impl_->state_vector(); }

DeleteSet Doc::delete_set() const {
  DeleteSet ds;
  for (const auto& [client, structs] : impl_->clients) {
    for (std::size_t i = 0; i < structs.size(); ++i) {
      if (!structs[i]->deleted) continue;
      std::uint64_t clock = structs[i]->id.clock, len = structs[i]->length;
      while (i + 1 < structs.size() && structs[i + 1]->deleted) len += structs[++i]->length;
      ds.add(client, clock, len);
    }
  }
  ds.sort_and_merge();
  return ds;
}

bool Doc::has_pending() const { return !impl_->pending.empty() || !impl_->pending_ds.empty(); }

Result<std::vector<std::uint8_t>> Doc::encode_state_as_update(const StateVector& since) const {
  if (impl_->open) return fail(std::string(kTransactionRefused));
  // Per client: integrated structs past `since`, then pending structs past those, with Skip
  // structs over the gaps. One pass counts, the second writes (no per-struct list is built).
  auto from = [&](std::uint64_t client) {
    auto it = since.find(client);
    return it == since.end() ? 0 : it->second;
  };
  std::set<std::uint64_t, std::greater<>> all;
  for (const auto& [c, s] : impl_->clients)
    if (!s.empty()) all.insert(c);
  for (const auto& [c, s] : impl_->pending)
    if (!s.empty()) all.insert(c);
  // Visits the client's structs in order: (struct or null for a skip, offset or skip length, clock).
  auto walk = [&](std::uint64_t client, auto&& visit) {
    std::uint64_t cur = from(client);
    bool started = false;
    auto cit = impl_->clients.find(client);
    if (cit != impl_->clients.end()) {
      const Structs& structs = cit->second;
      auto idx = cur == 0 ? std::optional<std::size_t>(0) : find_index(structs, cur);
      if (idx && !structs.empty()) {
        for (std::size_t i = *idx; i < structs.size(); ++i) {
          const Item* s = structs[i].get();
          std::uint64_t off = cur > s->id.clock ? cur - s->id.clock : 0;
          visit(s, off, s->id.clock + off);
          started = true;
          cur = s->end();
        }
      } else if (!structs.empty() && structs.back()->end() > cur) {
        // `since` lies before the first struct (cannot happen for a sound store).
        cur = structs.front()->id.clock;
      }
    }
    auto pit = impl_->pending.find(client);
    if (pit != impl_->pending.end()) {
      for (const auto& s : pit->second) {
        if (s->kind == StructKind::Skip || s->end() <= cur) continue;
        if (!started) cur = std::max(cur, s->id.clock);
        if (s->id.clock > cur) {
          visit(nullptr, s->id.clock - cur, cur);
          cur = s->id.clock;
        }
        visit(s.get(), cur - s->id.clock, cur);
        started = true;
        cur = s->end();
      }
    }
  };
  struct Head {
    std::uint64_t client, count, first_clock;
  };
  std::vector<Head> heads;
  std::size_t total = 0;
  for (std::uint64_t client : all) {
    Head h{client, 0, 0};
    walk(client, [&](const Item*, std::uint64_t, std::uint64_t clock) {
      if (h.count++ == 0) h.first_clock = clock;
    });
    if (h.count) {
      heads.push_back(h);
      total += h.count;
    }
  }
  Writer w;
  w.reserve(16 + total * 32);
  w.var_uint(heads.size());
  for (const Head& h : heads) {
    w.var_uint(h.count);
    w.var_uint(h.client);
    w.var_uint(h.first_clock);
    walk(h.client, [&](const Item* s, std::uint64_t n, std::uint64_t) {
      if (s) {
        write_struct(w, *s, n);
      } else {
        w.u8(10);
        w.var_uint(n);
      }
    });
  }
  DeleteSet ds = delete_set();
  if (!impl_->pending_ds.empty()) merge_delete_sets(ds, impl_->pending_ds);
  write_delete_set(w, ds);
  return w.take();
}

Result<void> Doc::apply_update_v1(std::span<const std::uint8_t> bytes) {
  auto u = Update::decode_v1(bytes);
  if (!u) return fail(u.error());
  auto tx = transact();
  if (!tx) return fail(tx.error());
  return tx->apply_update(std::move(*u));
}

Result<Subscription> Doc::observe_update_v1(UpdateCallback cb) {
  if (impl_->open) return fail(std::string(kTransactionRefused));
  auto list = impl_->observers;
  std::uint64_t id = list->next++;
  list->callbacks.emplace(id, std::move(cb));
  std::weak_ptr<ObserverList> weak = list;
  return Subscription(std::weak_ptr<void>(list), [weak, id] {
    if (auto l = weak.lock()) l->callbacks.erase(id);
  });
}

nlohmann::ordered_json Doc::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [name, t] : impl_->roots) out[name] = type_to_json(t.get(), 0);
  return out;
}

}  // namespace korvelan::crdt
