/*
 * Wraps one SQLite connection with a cache of prepared statements. Connection::prepare lends a
 * cached statement, or compiles a new one, as a Statement. The Statement binds Params, steps rows
 * read through Row, and on destruction hands its handle back to ConnectionState for reuse. Row
 * readers check the storage class and fail with a typed message instead of converting.
 * open_database also narrows file permissions. A Statement keeps a raw pointer to its
 * ConnectionState, so it must be destroyed before the Connection that made it.
 */
#include "db/connection.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <limits>

#include "platform/text/utf8.hpp"

namespace korvelan::db {

// Connection owns this through a unique_ptr, so its address stays fixed when a Connection is
// moved, and Statements can keep pointing at it.
struct ConnectionState {
  struct CacheEntry {
    std::string sql;
    sqlite3_stmt* stmt;
  };
  static constexpr std::size_t kCacheCapacity = 64;

  sqlite3* db = nullptr;
  std::vector<CacheEntry> cache;  // least recently returned first

  std::string error() const { return sqlite3_errmsg(db); }

  // The reset and the cleared bindings let the next borrower start clean. Beyond 64 entries the
  // oldest is finalized, so the 65th give-back drops the front entry.
  void give_back(std::string sql, sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    cache.push_back({std::move(sql), stmt});
    if (cache.size() > kCacheCapacity) {
      sqlite3_finalize(cache.front().stmt);
      cache.erase(cache.begin());
    }
  }

  // Cached statements are finalized before the handle closes, because sqlite3_close_v2 keeps the
  // connection alive while any statement of it is unfinalized.
  ~ConnectionState() {
    for (auto& e : cache) sqlite3_finalize(e.stmt);
    cache.clear();
    if (db) sqlite3_close_v2(db);
  }
};

// These names appear in the type error texts; an unknown code is reported as Null.
std::string_view type_name(int sqlite_type) {
  switch (sqlite_type) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
  }
  return "Null";
}

// ---- Row

int Row::column_count() const { return sqlite3_column_count(stmt_); }

int Row::column_type(int index) const { return sqlite3_column_type(stmt_, index); }

bool Row::column_is_null(int index) const { return column_type(index) == SQLITE_NULL; }

std::string Row::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? name : "";
}

// Example text: "Invalid column type Null at index: 2, name: email".
std::string Row::type_error(int index) const {
  return fmt::format("Invalid column type {} at index: {}, name: {}", type_name(column_type(index)), index,
                     column_name(index));
}

// Only INTEGER storage passes: a TEXT "5" or a REAL fails instead of being converted.
Result<std::int64_t> Row::read(int index, Tag<std::int64_t>) const {
  if (column_type(index) != SQLITE_INTEGER) return fail(type_error(index));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<int> Row::read(int index, Tag<int>) const {
  auto v = read(index, Tag<std::int64_t>{});
  TRY(v);
  // Example: 2147483648 fails with the out-of-range text, while 2147483647 passes.
  if (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max())
    return fail(fmt::format("Integer {} out of range at index {}", *v, index));
  return static_cast<int>(*v);
}

Result<bool> Row::read(int index, Tag<bool>) const {
  auto v = read(index, Tag<std::int64_t>{});
  TRY(v);
  // Any non-zero integer, such as 2 or -1, reads as true.
  return *v != 0;
}

Result<double> Row::read(int index, Tag<double>) const {
  const int t = column_type(index);
  // INTEGER is accepted as well and widened by SQLite, so 3 reads as 3.0; TEXT fails.
  if (t != SQLITE_INTEGER && t != SQLITE_FLOAT) return fail(type_error(index));
  return sqlite3_column_double(stmt_, index);
}

Result<std::string> Row::read(int index, Tag<std::string>) const {
  if (column_type(index) != SQLITE_TEXT) return fail(type_error(index));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int n = sqlite3_column_bytes(stmt_, index);
  // A null text pointer becomes an empty string. The bytes are then checked, so invalid UTF-8
  // fails rather than being returned.
  std::string s(p ? p : "", p ? static_cast<std::size_t>(n) : 0);
  if (!text::is_valid_utf8(s))
    return fail(fmt::format("Conversion error from type Text at index: {}, invalid utf-8 sequence", index));
  return s;
}

Result<Blob> Row::read(int index, Tag<Blob>) const {
  if (column_type(index) != SQLITE_BLOB) return fail(type_error(index));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  const int n = sqlite3_column_bytes(stmt_, index);
  // SQLite returns a null pointer for a zero-length blob, so the length is forced to 0 and an
  // empty Blob results.
  return Blob(p, p + (p ? n : 0));
}

// ---- Statement

Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_), sql_(std::move(other.sql_)), stmt_(other.stmt_) {
  // Only the moved-to Statement gives the handle back; the moved-from destructor sees null and
  // does nothing.
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (stmt_) conn_->give_back(std::move(sql_), stmt_);
}

Result<void> Statement::bind(std::span<const Param> params) { return bind_params(params, false); }

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

Result<void> Statement::bind_params(std::span<const Param> params, bool borrowed) {
  // With SQLITE_STATIC, the caller's bytes must stay alive and unchanged until the statement is
  // reset or rebound. SQLITE_TRANSIENT makes SQLite copy them.
  sqlite3_destructor_type keep = borrowed ? SQLITE_STATIC : SQLITE_TRANSIENT;
  // A statement must be reset before it can be rebound, and clearing ensures no value from an
  // earlier call survives into this one.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  const int needed = parameter_count();
  // The needed count is SQLite's highest parameter index. Example: "?1, ?3" needs 3, so two params
  // fail with "Got 2, needed 3".
  if (static_cast<int>(params.size()) != needed)
    return fail(fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", params.size(), needed));
  for (int i = 0; i < needed; ++i) {
    const Param& p = params[static_cast<std::size_t>(i)];
    int rc = SQLITE_OK;
    switch (p.kind()) {
      case Param::Kind::Null: rc = sqlite3_bind_null(stmt_, i + 1); break;
      case Param::Kind::Integer: rc = sqlite3_bind_int64(stmt_, i + 1, p.integer()); break;
      case Param::Kind::Real: rc = sqlite3_bind_double(stmt_, i + 1, p.real()); break;
      // SQLite binds a null pointer as NULL: empty values need a non-null pointer or a zero blob.
      case Param::Kind::Text:
        rc = sqlite3_bind_text64(stmt_, i + 1, p.bytes().data() ? p.bytes().data() : "", p.bytes().size(), keep,
                                 SQLITE_UTF8);
        break;
      case Param::Kind::Blob:
        rc = p.bytes().empty() ? sqlite3_bind_zeroblob(stmt_, i + 1, 0)
                               : sqlite3_bind_blob64(stmt_, i + 1, p.bytes().data(), p.bytes().size(), keep);
        break;
    }
    // The first failed bind stops the loop; values already bound remain until the next bind or
    // give-back clears them.
    if (rc != SQLITE_OK) return fail(conn_->error());
  }
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is taken first, then the statement is reset so the same cached statement can run
  // again later.
  std::string message = conn_->error();
  sqlite3_reset(stmt_);
  return fail(std::move(message));
}

Result<std::size_t> Statement::execute(std::span<const Param> params) {
  TRY(bind(params));
  return run_to_end();
}

Result<std::size_t> Statement::run_to_end() {
  auto has = step();
  TRY(has);
  // A row means the SQL was a query. It is reset so the cached statement is not left mid-step.
  if (*has) {
    sqlite3_reset(stmt_);
    return fail("Execute returned results - did you mean to call query?");
  }
  // sqlite3_changes64 counts the rows of the most recent INSERT, UPDATE or DELETE on the
  // connection. A statement such as BEGIN therefore reports the count left by an earlier one.
  return static_cast<std::size_t>(sqlite3_changes64(conn_->db));
}

Result<std::size_t> Statement::execute(Params params) {
  return execute(std::span<const Param>(params.begin(), params.size()));
}

// ---- Connection

Connection::Connection(std::unique_ptr<ConnectionState> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

sqlite3* Connection::raw() const { return state_->db; }

Result<Connection> Connection::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                    SQLITE_OPEN_EXRESCODE;
  // NOMUTEX drops SQLite's own per-connection locking, so the connection must not be used from two
  // threads at once. URI allows file: names, and EXRESCODE gives extended result codes.
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // On failure SQLite usually still returns a handle holding the message, and it is closed here.
    // Closing a null handle does nothing.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return fail(std::move(message));
  }
  auto state = std::make_unique<ConnectionState>();
  state->db = db;
  // A statement that meets a lock held elsewhere retries for up to 5000 ms before failing as busy.
  // If this call fails, state already owns db, and its destructor closes it.
  if (sqlite3_busy_timeout(db, 5000) != SQLITE_OK) return fail(state->error());
  // With the write-ahead log a commit needs no sync; a checkpoint syncs. A killed process loses
  // nothing, a power loss at most the last commits. The pragma reads the file's header: on a file
  // that is not a database it fails, and the first statement reports that file's own error, so
  // the connection stays at the default (full) sync then.
  (void)sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  return Connection(std::move(state));
}

namespace {

// Leaves only the owner's permission bits on a regular file; a missing file is fine.
void restrict_to_owner(const std::string& path) {
  struct stat st {};
  // Example: 0644 becomes 0600, while a file already at 0600 is left untouched. The 0700 mask also
  // drops the file-type bits before chmod.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
    (void)::chmod(path.c_str(), st.st_mode & 0700);
}

}  // namespace

Result<Connection> open_database(const std::filesystem::path& path) {
  auto conn = Connection::open(path);
  if (!conn) return conn;
  // The file holds the values of secret variables. SQLite creates it 0644 and gives a new journal,
  // write-ahead log or shared-memory index the mode of the database, so the file is narrowed to
  // its owner at once; those files left by an earlier run are narrowed too.
  const char* name = sqlite3_db_filename(conn->raw(), "main");
  // In-memory and temporary databases have no file name, so there is nothing to narrow.
  if (name != nullptr && name[0] != '\0') {
    restrict_to_owner(name);
    // A side file that does not exist fails stat and is skipped.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) restrict_to_owner(std::string(name) + suffix);
  }
  return conn;
}

Result<Statement> Connection::prepare(std::string_view sql) {
  auto& cache = state_->cache;
  // The search runs from the newest entry, and a hit is removed from the cache, so a cached
  // statement is lent to one Statement at a time. A second prepare of the same text while the
  // first is held compiles a new statement; both return to the cache later.
  for (auto it = cache.rbegin(); it != cache.rend(); ++it) {
    if (it->sql == sql) {
      Statement st(state_.get(), std::move(it->sql), it->stmt);
      cache.erase(std::next(it).base());
      return st;
    }
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  // Only the first statement of the text is compiled; tail points just past it.
  const int rc = sqlite3_prepare_v2(state_->db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return fail(state_->error());
  // Text that is empty, white space or only a comment compiles to no statement.
  if (!stmt) return fail("Execute returned no statement: the SQL text is empty");
  std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  // Only white space and semicolons may follow: "SELECT 1;;" passes, while "SELECT 1; SELECT 2" or
  // a trailing comment fails.
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    sqlite3_finalize(stmt);
    return fail("Multiple statements provided");
  }
  return Statement(state_.get(), std::string(sql), stmt);
}

Result<std::size_t> Connection::execute(std::string_view sql, Params params) {
  auto st = prepare(sql);
  TRY(st);
  TRY(st->bind_borrowed(params));
  return st->run_to_end();
}

Result<void> Connection::execute_batch(std::string_view sql) {
  // Statements compiled here bypass the cache and are finalized after they run.
  std::string owned(sql);
  const char* p = owned.c_str();
  const char* end = p + owned.size();
  // Each statement runs to completion, with its rows discarded, before the next one is compiled,
  // so later statements see earlier ones' effects. The first failure stops the loop without
  // undoing statements that already ran.
  while (p < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(state_->db, p, static_cast<int>(end - p), &stmt, &tail) != SQLITE_OK)
      return fail(state_->error());
    p = tail;
    if (!stmt) continue;  // white space or a comment
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      std::string message = state_->error();
      sqlite3_finalize(stmt);
      return fail(std::move(message));
    }
    sqlite3_finalize(stmt);
  }
  return {};
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(state_->db); }
std::size_t Connection::changes() const { return static_cast<std::size_t>(sqlite3_changes64(state_->db)); }
// Autocommit is off exactly while an explicit transaction is open; commit() in db/access relies on
// this to decide whether to roll back.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(state_->db) == 0; }
std::string Connection::last_error() const { return state_->error(); }

}  // namespace korvelan::db
