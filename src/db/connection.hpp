#pragma once
// The one SQLite connection of the process: a thin RAII wrapper over the C API.
//
//   auto conn = korvelan::db::open_database(path);                 // Result<Connection>
//   conn->execute("UPDATE folders SET name = ?1 WHERE id = ?2", {name, id});   // Result<size_t>
//   auto n = conn->query_row<std::int64_t>("SELECT COUNT(*) FROM folders WHERE slug = ?1", {slug},
//                                          [](const Row& r) { return r.get<std::int64_t>(0); });
//   auto names = conn->query_map<std::string>("SELECT name FROM workspaces", {},
//                                             [](const Row& r) { return r.get<std::string>(0); });
//
// Statements take numbered parameters ?1, ?2, ... bound from a braced list of Param values:
// integers as 64-bit integers, bool as 0/1, text as UTF-8 (explicit length, so NUL bytes survive),
// std::nullopt / nullptr / an empty optional as NULL, Blob for bytes.
//
// Every failure is the error text a command returns as is:
//   - SQLite's own message for the connection ("UNIQUE constraint failed: ...", "no such table: x")
//   - "Query returned no rows" from query_row without a row
//   - "Invalid column type {Null|Integer|Real|Text|Blob} at index: {i}, name: {name}"
//   - "Wrong number of parameters passed to query. Got {given}, needed {count}"
//
// Statements are prepared through a small cache keyed by their SQL text; a statement handed out is
// reset and returned to the cache when its handle is dropped. The connection is not thread-safe:
// the application keeps it behind one mutex (platform/runtime/poison.hpp).

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/runtime/poison.hpp"

// The C API stays out of this header; code that calls it includes <sqlite3.h> itself.
struct sqlite3;
struct sqlite3_stmt;

namespace korvelan::db {

inline constexpr std::string_view kNoRows = "Query returned no rows";

// Bytes bound or read as a BLOB.
using Blob = std::vector<std::uint8_t>;

// One bound parameter value (non-owning: it lives for the call it is passed to).
class Param {
 public:
  enum class Kind { Null, Integer, Real, Text, Blob };

  Param(std::nullptr_t) {}
  Param(std::nullopt_t) {}
  template <class I>
    requires std::is_integral_v<I>
  Param(I v) : kind_(Kind::Integer), int_(static_cast<std::int64_t>(v)) {}
  Param(double v) : kind_(Kind::Real), real_(v) {}
  Param(std::string_view v) : kind_(Kind::Text), bytes_(v) {}
  Param(const std::string& v) : kind_(Kind::Text), bytes_(v) {}
  Param(const char* v) : kind_(Kind::Text), bytes_(v) {}
  Param(std::span<const std::uint8_t> v)
      : kind_(Kind::Blob), bytes_(reinterpret_cast<const char*>(v.data()), v.size()) {}
  Param(const Blob& v) : Param(std::span<const std::uint8_t>(v)) {}
  template <class T>
  Param(const std::optional<T>& v) : Param(v ? Param(*v) : Param(nullptr)) {}

  Kind kind() const { return kind_; }
  std::int64_t integer() const { return int_; }
  double real() const { return real_; }
  std::string_view bytes() const { return bytes_; }

 private:
  Kind kind_ = Kind::Null;
  std::int64_t int_ = 0;
  double real_ = 0;
  std::string_view bytes_;
};

using Params = std::initializer_list<Param>;

// SQLite's storage class names as the error texts spell them.
std::string_view type_name(int sqlite_type);

// The current row of a stepping statement. get<T>(i) reads column i:
//   std::int64_t, int, bool   INTEGER only (int checks its range)
//   double                    INTEGER or REAL
//   std::string               TEXT only (must be valid UTF-8)
//   Blob                      BLOB only
//   std::optional<T>          NULL gives nullopt, otherwise as T
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  template <class T>
  Result<T> get(int index) const;

  // Columns 0, 1, ... read as Ts... in order; the first failing column gives the error.
  //   auto cols = r.get_all<std::int64_t, std::string>();   // Result<std::tuple<...>>
  template <class... Ts>
  Result<std::tuple<Ts...>> get_all() const {
    return get_all_impl<Ts...>(std::index_sequence_for<Ts...>{});
  }

  int column_count() const;
  std::string column_name(int index) const;
  int column_type(int index) const;

 private:
  template <class T>
  struct Tag {};
  template <class T>
  Result<std::optional<T>> read(int index, Tag<std::optional<T>>) const {
    if (column_is_null(index)) return std::optional<T>();
    auto v = read(index, Tag<T>{});
    TRY(v);
    return std::optional<T>(std::move(*v));
  }
  template <class... Ts, std::size_t... I>
  Result<std::tuple<Ts...>> get_all_impl(std::index_sequence<I...>) const {
    std::tuple<Ts...> out;
    std::string error;
    auto one = [&](auto& slot, int index) {
      if (!error.empty()) return;
      auto v = get<std::decay_t<decltype(slot)>>(index);
      if (!v) {
        error = std::move(v.error());
        return;
      }
      slot = std::move(*v);
    };
    (one(std::get<I>(out), static_cast<int>(I)), ...);
    if (!error.empty()) return fail(std::move(error));
    return out;
  }
  Result<std::int64_t> read(int index, Tag<std::int64_t>) const;
  Result<int> read(int index, Tag<int>) const;
  Result<bool> read(int index, Tag<bool>) const;
  Result<double> read(int index, Tag<double>) const;
  Result<std::string> read(int index, Tag<std::string>) const;
  Result<Blob> read(int index, Tag<Blob>) const;
  bool column_is_null(int index) const;
  std::string type_error(int index) const;

  sqlite3_stmt* stmt_;
};

template <class T>
Result<T> Row::get(int index) const {
  if (index < 0 || index >= column_count()) return fail("Invalid column index: " + std::to_string(index));
  return read(index, Tag<T>{});
}

struct ConnectionState;

// A prepared statement borrowed from the connection's cache; reset and returned on destruction.
// It must not outlive its connection.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Resets the statement and binds the parameters; a count other than the statement's own
  // parameter count fails with the parameter-count text and binds nothing.
  Result<void> bind(std::span<const Param> params);
  Result<void> bind(Params params) { return bind(std::span<const Param>(params.begin(), params.size())); }

  // Steps once: true when a row is available (read it with row()), false when done.
  Result<bool> step();
  Row row() const { return Row(stmt_); }

  // Binds, runs to completion and returns the number of rows changed. A statement that yields a
  // row fails instead.
  Result<std::size_t> execute(Params params = {});
  Result<std::size_t> execute(std::span<const Param> params);

  int parameter_count() const;
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  // Binds texts and blobs without copying them: for the connection's one-call helpers, whose
  // parameters outlive every step and whose statement is cleared when it goes back to the cache.
  Result<void> bind_borrowed(std::span<const Param> params) { return bind_params(params, true); }
  Result<void> bind_borrowed(Params params) {
    return bind_borrowed(std::span<const Param>(params.begin(), params.size()));
  }
  // borrowed: SQLite keeps pointers to the texts and blobs instead of copies.
  Result<void> bind_params(std::span<const Param> params, bool borrowed);
  Result<std::size_t> run_to_end();
  Statement(ConnectionState* conn, std::string sql, sqlite3_stmt* stmt)
      : conn_(conn), sql_(std::move(sql)), stmt_(stmt) {}
  ConnectionState* conn_;
  std::string sql_;
  sqlite3_stmt* stmt_;
};

class Connection {
 public:
  // Opens (creating when missing) the file read-write with URI names allowed, SQLite's own mutex
  // off and extended result codes on, and sets a 5000 ms busy timeout. No PRAGMA is issued.
  static Result<Connection> open(const std::filesystem::path& path);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  ~Connection();

  // Prepares one statement (through the cache). Text after the first statement is refused.
  Result<Statement> prepare(std::string_view sql);

  // Runs one statement with parameters; returns the number of rows changed.
  Result<std::size_t> execute(std::string_view sql, Params params = {});

  // Runs every statement of the text in turn (no parameters); stops at the first failure.
  Result<void> execute_batch(std::string_view sql);

  // Runs a query expected to give a row and maps the first row; no row: "Query returned no rows".
  template <class T, class F>
  Result<T> query_row(std::string_view sql, Params params, F&& map) {
    auto st = prepare(sql);
    TRY(st);
    TRY(st->bind_borrowed(params));
    auto has = st->step();
    TRY(has);
    if (!*has) return fail(std::string(kNoRows));
    return map(st->row());
  }

  // Maps every row in order; the first failing step or mapping ends it with that error.
  template <class T, class F>
  Result<std::vector<T>> query_map(std::string_view sql, Params params, F&& map) {
    auto st = prepare(sql);
    TRY(st);
    TRY(st->bind_borrowed(params));
    std::vector<T> out;
    for (;;) {
      auto has = st->step();
      TRY(has);
      if (!*has) break;
      auto v = map(st->row());
      TRY(v);
      out.push_back(std::move(*v));
    }
    return out;
  }

  std::int64_t last_insert_rowid() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::size_t changes() const;
  // True while a transaction is open on the connection.
  bool in_transaction() const;
  // SQLite's message for the last failure on this connection.
  std::string last_error() const;
  sqlite3* raw() const;

 private:
  explicit Connection(std::unique_ptr<ConnectionState> state);
  // Kept behind a pointer so that statements stay valid when the connection object moves.
  std::unique_ptr<ConnectionState> state_;
};

// Opens the application database file (see Connection::open) and leaves the file, and a journal
// beside it, readable and writable by the owner only.
Result<Connection> open_database(const std::filesystem::path& path);

// The one connection of the process behind its lock (AppState::db).
using DbMutex = runtime::PoisonMutex<Connection>;

}  // namespace korvelan::db
