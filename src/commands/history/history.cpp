/*
 * Stores, lists and deletes per-workspace rows of request_history, redacting the values of
 * sensitive headers and the password in a URL before anything is written. Header text that parses
 * as one JSON value is redacted by its structure and then dumped again. Any other text is redacted
 * line by line. Each database function first takes the connection from DbMutex and returns early
 * through TRY when the lock or a statement fails. A save inserts the row, then trims the workspace
 * to its newest kKeepPerWorkspace rows, all under the same lock.
 */
#include "commands/history/history.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>

#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

namespace korvelan::commands::history {
namespace {

constexpr std::string_view kTarget = "korvelan_lib::commands::history";
constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::array<std::string_view, 9> kSensitive = {
    "authorization", "proxy-authorization", "cookie",     "set-cookie", "x-api-key",
    "x-auth-token",  "x-csrf-token",        "x-secret",   "x-secret-key"};

using Json = nlohmann::json;  // std::map members: written in ascending byte order of their names

// Lower-cases with the root locale's Unicode rules, so is_sensitive_header matches "COOKIE",
// "Cookie" and "cookie" alike.
std::string unicode_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Any parse failure answers nullopt, and the callers then fall back to line-by-line redaction.
std::optional<Json> parse_whole(const std::string& text) {
  try {
    return Json::parse(text);  // refuses anything but white space after the value
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Elements {"key": name, ...} and [name, value] of a sensitive name get the redacted value.
void redact_array(Json& list) {
  // Elements of any other shape are left as they are. A matching object gets a "value" member even
  // if it had none, because operator[] inserts it.
  for (auto& e : list) {
    if (e.is_object()) {
      auto key = e.find("key");
      if (key != e.end() && key->is_string() && is_sensitive_header(key->get_ref<const std::string&>()))
        e["value"] = kRedacted;
    } else if (e.is_array() && e.size() == 2 && e[0].is_string() &&
               is_sensitive_header(e[0].get_ref<const std::string&>())) {
      e[1] = kRedacted;
    }
  }
}

// Plain "Name: value" lines: the value of a sensitive name is replaced, everything else is kept.
std::string redact_lines(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  // The test is <= rather than < so the empty piece after a final '\n' is still visited: "A: b\n"
  // yields the lines "A: b" and "", and the output is again "A: b\n". An empty text yields one
  // empty line and returns "".
  while (at <= text.size()) {
    // find answers npos on the last line; min clamps it to the text's end.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line(text.data() + at, end - at);
    const auto colon = line.find(':');
    bool redacted = false;
    if (colon != std::string_view::npos) {
      // Spaces and tabs around the name are trimmed only for the comparison; the kept prefix keeps
      // its original spacing, so "  Cookie : a=1\r" becomes "  Cookie : [REDACTED]\r".
      std::string_view name = line.substr(0, colon);
      while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      if (is_sensitive_header(name)) {
        out.append(line.substr(0, colon + 1));
        out += ' ';
        out += kRedacted;
        // Lines are split only on '\n', so a CRLF line still ends in '\r'; it is put back to keep
        // the line endings.
        if (line.ends_with('\r')) out += '\r';
        redacted = true;
      }
    }
    if (!redacted) out.append(line);
    // Stops before adding a '\n' that the input did not have.
    if (end == text.size()) break;
    out += '\n';
    at = end + 1;
  }
  return out;
}

// The column types and their order must match the SELECT in list_history; nullable columns are
// read as optionals.
Result<HistoryEntry> read_entry(const db::Row& r) {
  HistoryEntry e;
  auto cols = r.get_all<std::int64_t, std::int64_t, std::string, std::string, std::optional<std::int64_t>,
                        std::optional<std::int64_t>, std::int64_t, std::string, std::optional<std::string>,
                        std::optional<std::string>, std::string, std::optional<std::string>,
                        std::optional<std::string>>();
  TRY(cols);
  std::tie(e.id, e.workspace_id, e.method, e.url, e.status, e.duration_ms, e.timestamp, e.request_headers,
           e.request_body, e.response_body, e.response_headers, e.error, e.environment_name) = std::move(*cols);
  return e;
}

// An empty optional becomes JSON null, so every key is always present in the output.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// ordered_json keeps insertion order, so the keys come out in exactly this order, unlike the
// sorted Json used for the stored headers.
nlohmann::ordered_json to_json(const HistoryEntry& e) {
  nlohmann::ordered_json j;
  j["id"] = e.id;
  j["workspace_id"] = e.workspace_id;
  j["method"] = e.method;
  j["url"] = e.url;
  j["status"] = or_null(e.status);
  j["duration_ms"] = or_null(e.duration_ms);
  j["timestamp"] = e.timestamp;
  j["request_headers"] = e.request_headers;
  j["request_body"] = or_null(e.request_body);
  j["response_body"] = or_null(e.response_body);
  j["response_headers"] = e.response_headers;
  j["error"] = or_null(e.error);
  j["environment_name"] = or_null(e.environment_name);
  return j;
}

// This is an exact match with no trimming, so " cookie" is not sensitive; redact_lines trims names
// before calling this.
bool is_sensitive_header(std::string_view name) {
  const std::string lower = unicode_lower(name);
  for (auto s : kSensitive) {
    if (lower == s) return true;
  }
  return false;
}

// Only a JSON array is redacted here; a JSON object or scalar is dumped again unchanged.
std::string redact_request_headers(const std::string& text) {
  auto v = parse_whole(text);
  if (!v) return redact_lines(text);
  if (v->is_array()) redact_array(*v);
  return json::dump(*v);
}

std::string redact_response_headers(const std::string& text) {
  auto v = parse_whole(text);
  if (!v) return redact_lines(text);
  if (v->is_object()) {
    for (auto it = v->begin(); it != v->end(); ++it) {
      // Each member whose name is sensitive has its whole value replaced, whatever its type.
      if (is_sensitive_header(it.key())) *it = kRedacted;
    }
  } else if (v->is_array()) {
    redact_array(*v);
  }
  return json::dump(*v);
}

std::string redact_url(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const std::size_t start = scheme + 3;
  // The authority ends at the first '/', '?' or '#' after the scheme, or at the end of the URL.
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority(url.data() + start, end - start);
  // rfind takes the last '@' in the authority; the ':' is searched for only before it.
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return url;
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return url;
  std::string out = url.substr(0, start + colon + 1);
  out += kRedacted;
  out += url.substr(start + at);
  return out;
}

Result<std::vector<HistoryEntry>> list_history(DbMutex& db, std::int64_t workspace_id, std::int64_t limit) {
  auto conn = db.lock();
  TRY(conn);
  auto st = (*conn)->prepare(
      "SELECT id, workspace_id, method, url, status, duration_ms, timestamp, request_headers, request_body, "
      "response_body, response_headers, error, environment_name\n"
      "         FROM request_history WHERE workspace_id = ?1 ORDER BY timestamp DESC LIMIT ?2");
  TRY(st);
  // The limit is clamped to 0..kMaxListed, so a negative limit lists nothing.
  TRY(st->bind({workspace_id, std::clamp<std::int64_t>(limit, 0, kMaxListed)}));
  std::vector<HistoryEntry> out;
  for (;;) {
    auto has = st->step();
    // A step error is logged and ends the loop, and the rows read so far are still returned as
    // success.
    if (!has) {
      log::warn(kTarget, "list_history: row deserialisation error: {}", has.error());
      break;
    }
    if (!*has) break;
    auto e = read_entry(st->row());
    // A row that fails to decode is skipped, and the loop goes on with the next one.
    if (!e) {
      log::warn(kTarget, "list_history: row deserialisation error: {}", e.error());
      continue;
    }
    out.push_back(std::move(*e));
  }
  return out;
}

Result<std::int64_t> save_history_entry(DbMutex& db, std::int64_t workspace_id, const std::string& method,
                                        const std::string& url, std::optional<std::int64_t> status,
                                        std::optional<std::int64_t> duration_ms,
                                        const std::string& request_headers,
                                        std::optional<std::string> request_body,
                                        std::optional<std::string> response_body,
                                        const std::string& response_headers, std::optional<std::string> error,
                                        std::optional<std::string> environment_name, dispatch::Now now) {
  // The lock is held across the insert and the trim, so last_insert_rowid still refers to this
  // insert.
  auto conn = db.lock();
  TRY(conn);
  // The timestamp is in whole seconds, so entries can tie; the trim breaks ties by id, but the
  // listing orders by timestamp alone.
  const std::int64_t timestamp = now.unix_seconds();
  const std::string req_headers = redact_request_headers(request_headers);
  const std::string resp_headers = redact_response_headers(response_headers);
  auto ins = (*conn)->execute(
      "INSERT INTO request_history (workspace_id, method, url, status, duration_ms, timestamp, request_headers, "
      "request_body, response_body, response_headers, error, environment_name)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
      {workspace_id, method, redact_url(url), status, duration_ms, timestamp, req_headers, request_body,
       response_body, resp_headers, error, environment_name});
  TRY(ins);
  const std::int64_t id = (*conn)->last_insert_rowid();
  // Keeps the newest kKeepPerWorkspace rows of this workspace: with 1001 rows, the oldest is
  // deleted. The new id is returned even if this trim removed that row.
  auto trim = (*conn)->execute(
      "DELETE FROM request_history WHERE workspace_id = ?1 AND id NOT IN (\n"
      "            SELECT id FROM request_history WHERE workspace_id = ?1\n"
      "            ORDER BY timestamp DESC, id DESC LIMIT ?2\n"
      "         )",
      {workspace_id, kKeepPerWorkspace});
  TRY(trim);
  return id;
}

Result<void> delete_history_entry(DbMutex& db, std::int64_t id) {
  auto conn = db.lock();
  TRY(conn);
  // The delete matches by id alone, whatever the workspace; an id that does not exist deletes
  // nothing and still succeeds.
  auto r = (*conn)->execute("DELETE FROM request_history WHERE id = ?1", {id});
  TRY(r);
  return {};
}

Result<void> clear_history(DbMutex& db, std::int64_t workspace_id) {
  auto conn = db.lock();
  TRY(conn);
  auto r = (*conn)->execute("DELETE FROM request_history WHERE workspace_id = ?1", {workspace_id});
  TRY(r);
  return {};
}

}  // namespace korvelan::commands::history
