// The public document API: transactions, subscriptions, type handles and their rendering, Doc.
#include "platform/crdt/doc.hpp"

#include <random>
#include <stdexcept>

#include "platform/crdt/store.hpp"
#include "platform/json/writer.hpp"

namespace korvelan::crdt {

// ---------------------------------------------------------------------------------------------
// Transaction

Transaction::Transaction(std::unique_ptr<State> s) : s_(std::move(s)) {}
// The moved-from transaction is left without state, so its destructor commits nothing.
Transaction::Transaction(Transaction&& o) noexcept : s_(std::move(o.s_)) {}
// A transaction that goes out of scope commits itself.
Transaction::~Transaction() { commit(); }

// Safe to call twice: `done` makes every later call, including the one from the destructor, a
// no-op.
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
  // Records that the update carries structs under this document's own client id.
  if (own != update.data()->clients.end() && !own->second.empty()) s_->remote_own_client = true;
  s_->apply(*update.data());
  return {};
}

// ---------------------------------------------------------------------------------------------
// Subscription

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    // Drops this subscription's own callback before taking over `o`'s, so the old one is not left
    // registered.
    reset();
    owner_ = std::move(o.owner_);
    drop_ = std::move(o.drop_);
    o.owner_.reset();
    o.drop_ = nullptr;
  }
  return *this;
}

void Subscription::reset() {
  // `drop_` runs only while its owner is alive; once the owner is gone there is nothing to remove.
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

// A map entry's value is the last element of its item's content. For example, for a string item
// that is its last UTF-16 unit.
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
      // The text "undefined" leaves `v.any` as its default undefined. Parsing with exceptions off
      // yields a discarded value on failure, which `json_to_any` turns into undefined.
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
    // Each nested shared type adds one level toward kMaxRenderDepth.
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
      // Each UTF-16 unit of the text becomes one array element.
      for (char16_t ch : c.text) out.push_back(utf16_to_utf8(std::u16string(1, ch)));
      break;
    case ContentKind::Embed: out.push_back(nlohmann::ordered_json::parse(c.a, nullptr, false)); break;
    case ContentKind::Type: out.push_back(type_to_json(c.type.get(), depth + 1)); break;
    case ContentKind::Doc: out.push_back(nullptr); break;
    default: break;
  }
}

// Joins the live string items of a text type in list order and converts the result to UTF-8.
std::string plain_text(const Type* t) {
  std::u16string s;
  for (const Item* i = t->start; i; i = i->right)
    if (!i->deleted && i->content.kind == ContentKind::String) s += i->content.text;
  return utf16_to_utf8(s);
}

std::string type_to_string(const Type* t, int depth) {
  // Past the depth limit, a type renders as an empty string.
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
      // A fragment has no tag of its own and renders as its children's concatenation.
      if (t->kind == TypeKind::XmlFragment) return children;
      std::string name;
      // The tag name is lower-cased. Attributes follow in the map's key order: a string value as
      // it is, any other value as its JSON text.
      for (char ch : t->node_name) name += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string attrs;
      for (const auto& [k, item] : t->map) {
        if (item->deleted) continue;
        Value v = value_of(item);
        std::string text = v.as_string() ? *v.as_string() : json::dump(value_json(v, depth));
        attrs += " " + k + "=\"" + text + "\"";
      }
      return "<" + name + attrs + ">" + children + "</" + name + ">";
    }
    default: return json::dump(type_to_json(t, depth));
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
    // Text and XML types render as a JSON string of their `type_to_string` form.
    case TypeKind::XmlFragment: return type_to_string(t, depth);
    default: {
      nlohmann::ordered_json obj = nlohmann::ordered_json::object();
      for (const auto& [k, item] : t->map) {
        if (item->deleted) continue;
        Value v = value_of(item);
        // A map entry holding undefined is left out, as JSON.stringify does.
        if (v.kind == Value::Kind::Any && v.any.is_undefined()) continue;
        append_member(obj, k, value_json(v, depth));  // keys of a std::map are distinct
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
// A type counts as deleted once it has been collected or once the item that holds it is deleted.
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
// The new item's id takes the next clock of this document's client; for example, if
// `state(client)` is 7, the item is {client, 7}. The current entry for `key`, if any, becomes its
// left neighbour and origin, so that integrating the item supersedes that entry.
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
  // The nested type is owned by the content now moved into the item, and the pointer taken before
  // the move still points at it.
  return TypeRef(nested);
}

void TypeRef::remove(Transaction& tx, std::string_view key) {
  auto it = t_->map.find(key);
  // Nothing happens for a missing key or one already deleted.
  if (it != t_->map.end() && !it->second->deleted) tx.s_->delete_item(it->second);
}

// ---------------------------------------------------------------------------------------------
// Doc

namespace {

Result<void> check_client_id(std::uint64_t client_id) {
  // Ids up to kMaxSafeInteger are accepted; the error text explains the bound.
  if (client_id <= kMaxSafeInteger) return {};
  return fail("client id " + std::to_string(client_id) + " is out of range: it must be below 2^53 (9007199254740992)");
}

}  // namespace

Doc::Doc(std::uint64_t client_id) : impl_(std::make_unique<Impl>()) {
  // The constructor throws where `create` returns the same text as an error.
  if (auto ok = check_client_id(client_id); !ok) throw std::invalid_argument(ok.error());
  impl_->client_id = client_id;
  impl_->self = this;
}
Doc::Doc() : Doc(random_client_id()) {}

Result<std::unique_ptr<Doc>> Doc::create(std::uint64_t client_id) {
  TRY(check_client_id(client_id));
  return std::make_unique<Doc>(client_id);
}
Doc::~Doc() = default;

std::uint64_t Doc::random_client_id() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  // Only 32 random bits are used, which always passes `check_client_id`.
  return static_cast<std::uint32_t>(rng());
}

std::uint64_t Doc::client_id() const { return impl_->client_id; }
bool Doc::in_transaction() const { return impl_->open; }

Result<Transaction> Doc::transact() {
  // At most one transaction may be open at a time; a second `transact` fails while the first is
  // open.
  if (impl_->open) return fail(std::string(kTransactionRefused));
  impl_->open = true;
  auto st = std::make_unique<Transaction::State>();
  st->d = impl_.get();
  return Transaction(std::move(st));
}

MapRef Doc::get_or_insert_map(std::string_view name) { return MapRef(impl_->root(name)); }

// Unlike `get_or_insert_map`, this never creates the root.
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

// Merges consecutive deleted structs into one run. For example, deleted structs at clock 0 (length
// 2) and clock 2 (length 3) followed by a live one give the single run (0, 5).
void add_deleted_runs(DeleteSet& ds, std::uint64_t client, const Structs& structs) {
  for (std::size_t i = 0; i < structs.size(); ++i) {
    if (!structs[i]->deleted) continue;
    std::uint64_t clock = structs[i]->id.clock, len = structs[i]->length;
    while (i + 1 < structs.size() && structs[i + 1]->deleted) len += structs[++i]->length;
    ds.add(client, clock, len);
  }
}

DeleteSet Doc::delete_set() const {
  DeleteSet ds;
  for (const auto& [client, structs] : impl_->clients) add_deleted_runs(ds, client, structs);
  ds.sort_and_merge();
  return ds;
}

bool Doc::has_pending() const { return !impl_->pending.empty() || !impl_->pending_ds.empty(); }

Result<void> Doc::apply_update_v1(std::span<const std::uint8_t> bytes) {
  auto u = Update::decode_v1(bytes);
  // Decoding comes first, so a malformed update fails without opening a transaction. The
  // transaction commits when `tx` goes out of scope at return.
  TRY(u);
  auto tx = transact();
  TRY(tx);
  return tx->apply_update(std::move(*u));
}

Result<Subscription> Doc::observe_update_v1(UpdateCallback cb) {
  // A subscription cannot be added while a transaction is open.
  if (impl_->open) return fail(std::string(kTransactionRefused));
  auto list = impl_->observers;
  std::uint64_t id = list->next++;
  list->callbacks.emplace(id, std::move(cb));
  // The drop callback holds only a weak reference, so after the document's observer list is gone,
  // dropping the subscription erases nothing.
  std::weak_ptr<ObserverList> weak = list;
  return Subscription(std::weak_ptr<void>(list), [weak, id] {
    if (auto l = weak.lock()) l->callbacks.erase(id);
  });
}

nlohmann::ordered_json Doc::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Root names are distinct, so each one can be appended without a search.
  for (const auto& [name, t] : impl_->roots) append_member(out, name, type_to_json(t.get(), 0));
  return out;
}

}  // namespace korvelan::crdt
