#pragma once
// The per-workspace request history (table request_history): what the UI sent and received for a
// single send, with sensitive header values blanked before anything is stored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "dispatch/invocation.hpp"
#include "platform/base/result.hpp"

namespace korvelan::dispatch {
class Dispatcher;
}  // namespace korvelan::dispatch

namespace korvelan::commands::history {

using db::DbMutex;

struct HistoryEntry {
  std::int64_t id = 0;
  std::int64_t workspace_id = 0;
  std::string method;
  std::string url;
  std::optional<std::int64_t> status;
  std::optional<std::int64_t> duration_ms;
  std::int64_t timestamp = 0;
  std::string request_headers;
  std::optional<std::string> request_body;
  std::optional<std::string> response_body;
  std::string response_headers;
  std::optional<std::string> error;
  std::optional<std::string> environment_name;
};

nlohmann::ordered_json to_json(const HistoryEntry& e);

// The most entries a workspace keeps, and the most one listing returns.
inline constexpr std::int64_t kKeepPerWorkspace = 1000;
inline constexpr std::int64_t kMaxListed = 10000;

// True for the header names whose values never reach the history (compared lower-cased, untrimmed).
bool is_sensitive_header(std::string_view name);

// The stored forms of the header texts: JSON is redacted and written compactly with sorted keys;
// other text is redacted line by line ("Name: value" lines of a sensitive name).
std::string redact_request_headers(const std::string& text);
std::string redact_response_headers(const std::string& text);
// The URL with the password of its user information replaced.
std::string redact_url(const std::string& url);

Result<std::vector<HistoryEntry>> list_history(DbMutex& db, std::int64_t workspace_id, std::int64_t limit);

// Stores one exchange and trims the workspace to its newest entries; answers the new id.
Result<std::int64_t> save_history_entry(DbMutex& db, std::int64_t workspace_id, const std::string& method,
                                        const std::string& url, std::optional<std::int64_t> status,
                                        std::optional<std::int64_t> duration_ms,
                                        const std::string& request_headers,
                                        std::optional<std::string> request_body,
                                        std::optional<std::string> response_body,
                                        const std::string& response_headers, std::optional<std::string> error,
                                        std::optional<std::string> environment_name, dispatch::Now now);
Result<void> delete_history_entry(DbMutex& db, std::int64_t id);
Result<void> clear_history(DbMutex& db, std::int64_t workspace_id);

void register_history_commands(dispatch::Dispatcher& dispatcher);

}  // namespace korvelan::commands::history
