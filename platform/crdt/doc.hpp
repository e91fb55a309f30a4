#pragma once
// A document in the Yjs model with its version-1 update encoding: root types by name, nested
// maps, transactions, update observers, state vectors and delete sets. Remote updates of every
// struct and content kind are decoded and integrated; structs whose dependencies have not arrived
// wait until they do. Writes are limited to what maps need: plain values and nested maps.
//
// Not thread-safe: a document and everything taken from it belong to one thread at a time.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"
#include "platform/crdt/any.hpp"

namespace korvelan::crdt {

// The refusal text for a second transaction (and for subscribing or encoding while one is open).
inline constexpr std::string_view kTransactionRefused =
    "Failed to acquire read-write transaction. Drop other transactions and retry.";

struct ID {
  std::uint64_t client = 0;
  std::uint64_t clock = 0;
  bool operator==(const ID&) const = default;
};

// client -> next expected clock
using StateVector = std::map<std::uint64_t, std::uint64_t>;
std::vector<std::uint8_t> encode_state_vector(const StateVector& sv);
Result<StateVector> decode_state_vector(std::span<const std::uint8_t> bytes);

// client -> sorted, non-overlapping (clock, length) ranges
struct DeleteSet {
  std::map<std::uint64_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> clients;
  void add(std::uint64_t client, std::uint64_t clock, std::uint64_t len);
  void sort_and_merge();
  bool empty() const { return clients.empty(); }
  bool contains(ID id) const;
};

enum class TypeKind { Array = 0, Map = 1, Text = 2, XmlElement = 3, XmlFragment = 4, XmlHook = 5, XmlText = 6 };

struct Type;
struct Item;
struct UpdateData;
class Doc;
class Transaction;
class TypeRef;

// What a map holds at a key.
struct Value {
  enum class Kind { Any, Shared, Doc, Unresolved };
  Kind kind = Kind::Unresolved;
  Any any;                        // Kind::Any (strings, numbers, bytes, ...)
  Type* shared = nullptr;         // Kind::Shared: use as_shared()
  std::string guid;               // Kind::Doc: the sub-document's guid

  std::optional<TypeRef> as_shared() const;
  std::optional<TypeRef> as_map() const;  // only when it is a nested map
  const std::string* as_string() const { return kind == Kind::Any ? any.as_string() : nullptr; }
  // JSON as a peer's toJSON gives it.
  nlohmann::ordered_json to_json() const;
};

// A handle to a shared type (a root map, a nested map or another shared type read from a peer).
// It stays valid as long as its document lives, also after the type has been deleted.
class TypeRef {
 public:
  explicit TypeRef(Type* t) : t_(t) {}
  TypeKind kind() const;
  bool is_map() const { return kind() == TypeKind::Map; }
  // True once the type has been deleted (it then shows no entries; writes into it are deleted).
  bool deleted() const;

  // Map reads: live entries only.
  std::optional<Value> get(std::string_view key) const;
  bool contains(std::string_view key) const;
  std::size_t size() const;
  std::vector<std::pair<std::string, Value>> entries() const;  // sorted by key

  // Map writes inside an open write transaction of the same document.
  void set(Transaction& tx, std::string_view key, Any value);
  void set_string(Transaction& tx, std::string_view key, std::string value) { set(tx, key, Any::string(std::move(value))); }
  void set_number(Transaction& tx, std::string_view key, double v) { set(tx, key, Any::number(v)); }
  void set_bigint(Transaction& tx, std::string_view key, std::int64_t v) { set(tx, key, Any::bigint(v)); }
  TypeRef insert_map(Transaction& tx, std::string_view key);
  void remove(Transaction& tx, std::string_view key);

  // Map, hook: object; array: array; text: string; XML: its string form.
  nlohmann::ordered_json to_json() const;
  // Text: its content; XML: its string form; others: their JSON text.
  std::string to_string() const;

  Type* raw() const { return t_; }
  bool operator==(const TypeRef& o) const { return t_ == o.t_; }

 private:
  Type* t_;
};
using MapRef = TypeRef;

// A decoded v1 update, ready to apply.
class Update {
 public:
  Update();
  ~Update();
  Update(Update&&) noexcept;
  Update& operator=(Update&&) noexcept;
  static Result<Update> decode_v1(std::span<const std::uint8_t> bytes);
  UpdateData* data() const { return d_.get(); }

 private:
  std::unique_ptr<UpdateData> d_;
};

using UpdateCallback = std::function<void(std::span<const std::uint8_t>)>;

// Ends an update subscription when it goes away.
class Subscription {
 public:
  Subscription() = default;
  Subscription(std::weak_ptr<void> owner, std::function<void()> drop) : owner_(std::move(owner)), drop_(std::move(drop)) {}
  Subscription(Subscription&& o) noexcept { *this = std::move(o); }
  Subscription& operator=(Subscription&& o) noexcept;
  ~Subscription() { reset(); }
  void reset();

 private:
  std::weak_ptr<void> owner_;
  std::function<void()> drop_;
};

// One write transaction. It commits when it ends (or on commit()); only one is open per document.
class Transaction {
 public:
  Transaction(Transaction&& o) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  void commit();
  // Integrates a decoded update; structs with missing dependencies stay pending in the document.
  Result<void> apply_update(Update update);
  Doc& doc();

  struct State;  // internal

 private:
  friend class Doc;
  friend class TypeRef;
  explicit Transaction(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

class Doc {
 public:
  // A client id must be at most 2^53-1, the largest integer a peer's number type holds exactly
  // (ids travel in updates as such numbers). The constructor throws std::invalid_argument for a
  // larger one; ids from outside go through create(), which refuses them with an error instead.
  explicit Doc(std::uint64_t client_id);
  Doc();  // random client id
  static Result<std::unique_ptr<Doc>> create(std::uint64_t client_id);
  ~Doc();
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;

  // A random client id below 2^32.
  static std::uint64_t random_client_id();
  std::uint64_t client_id() const;

  // Fails with kTransactionRefused while another transaction is open.
  Result<Transaction> transact();
  bool in_transaction() const;

  // A root map by name, created when missing.
  MapRef get_or_insert_map(std::string_view name);
  // A root that exists (defined here, or named as parent by an integrated item), without creating.
  std::optional<MapRef> root_map(std::string_view name) const;
  std::vector<std::string> root_names() const;

  StateVector state_vector() const;
  // The state as one v1 update (structs the given state vector lacks, the whole delete set,
  // and what is still pending). Fails with kTransactionRefused while a transaction is open.
  // The whole state reuses the bytes of structs unchanged since the last whole-state encoding.
  Result<std::vector<std::uint8_t>> encode_state_as_update(const StateVector& since = {}) const;
  // The whole state encoded from nothing: the same bytes as encode_state_as_update() (for checks).
  Result<std::vector<std::uint8_t>> encode_state_fresh() const;
  // Decodes and applies in a transaction of its own.
  Result<void> apply_update_v1(std::span<const std::uint8_t> bytes);
  // The delete set of the whole state.
  DeleteSet delete_set() const;
  bool has_pending() const;

  // Where an update that this document has applied made its changes: per root, the keys of the
  // root's entries that it adds, changes or deletes at any depth. `complete` is false when a part
  // of it lies under no root entry the document can name (treat every entry as changed then).
  // Structs and deletions inside an entry that was deleted before are no change of a live entry.
  struct TouchedEntries {
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> roots;
    bool complete = true;
  };
  Result<TouchedEntries> touched_entries(std::span<const std::uint8_t> update) const;

  // Called at the end of each transaction that changed something, with its v1 update.
  // Fails with kTransactionRefused while a transaction is open.
  Result<Subscription> observe_update_v1(UpdateCallback cb);

  // Every root as a map: {name: {...}} (roots without live entries included).
  nlohmann::ordered_json to_json() const;

  struct Impl;

 private:
  Result<std::vector<std::uint8_t>> encode_state(const StateVector& since, bool keep_clients) const;
  std::unique_ptr<Impl> impl_;
  friend class Transaction;
  friend class TypeRef;
};

}  // namespace korvelan::crdt
