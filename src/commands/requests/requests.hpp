/*
 * Declares the request and folder commands over one database mutex: the list and detail reads take
 * only the DbMutex, while every command that changes the tree also takes the DocRegistry. Requests
 * have save, update, rename, delete, duplicate, move and reorder entry points. Folders have
 * create, rename, delete, move, reorder, duplicate and a detail save that bundles doc text,
 * scripts and variables. reorder_level takes entries that each name their item type. Plain structs
 * carry the decoded arguments and the results, and the Decoder specializations at the end bind
 * KvRow, LevelItem, FolderVarInput and AuthConfig to their decode functions.
 */
#pragma once
// The tree of a workspace: requests and folders. In a synced workspace every change goes through
// the synced edit sequence; the local-or-synced choice is made under the same database lock as the
// change (sync/edit.hpp).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/request_auth/auth_config.hpp"
#include "db/connection.hpp"
#include "db/inserters.hpp"
#include "db/rows.hpp"
#include "platform/base/result.hpp"
#include "platform/json/decode.hpp"
#include "sync/doc_registry.hpp"

namespace korvelan::dispatch {
// Only declared here, so register_request_commands can take a Dispatcher reference without this
// header including the dispatcher.
class Dispatcher;
}

namespace korvelan::commands::requests {

using db::DbMutex;
using db::FolderRow;
using db::RequestRow;
using db::KvRow;
using Registry = ::korvelan::sync::DocRegistry;
using request_auth::AuthConfig;

// The content fields shared by save_request and update_request.
struct RequestContent {
  // The fields follow update_request's parameters after id, in the same order, method through
  // subprotocols. save_request uses the same order but also takes name first, folder_id after body
  // and workspace_id after timeout_ms.
  std::string method;
  std::string url;
  std::vector<KvRow> headers;
  std::vector<KvRow> params;
  std::optional<std::string> body;
  std::optional<std::string> pre_script;
  std::optional<std::string> post_script;
  std::optional<AuthConfig> auth;
  std::optional<std::string> body_type;
  std::optional<bool> ssl_verify;
  std::optional<std::int64_t> timeout_ms;
  std::optional<std::string> protocol;
  std::optional<std::vector<std::string>> subprotocols;
};

// Read-only, so it takes no Registry.
Result<std::vector<RequestRow>> list_requests(DbMutex& db, std::optional<std::int64_t> workspace_id);
// Takes no id and returns a RequestRow, unlike update_request, so the caller gets the stored row
// back.
Result<RequestRow> save_request(DbMutex& db, Registry& registry, const std::string& name, const std::string& method,
                                const std::string& url, const std::vector<KvRow>& headers,
                                const std::vector<KvRow>& params, const std::optional<std::string>& body,
                                std::optional<std::int64_t> folder_id, const std::optional<std::string>& pre_script,
                                const std::optional<std::string>& post_script, const std::optional<AuthConfig>& auth,
                                const std::optional<std::string>& body_type, std::optional<bool> ssl_verify,
                                std::optional<std::int64_t> timeout_ms, std::optional<std::int64_t> workspace_id,
                                const std::optional<std::string>& protocol,
                                const std::optional<std::vector<std::string>>& subprotocols);
// The request is picked by id, and neither name nor folder is a parameter, so renaming and moving
// go through rename_request and move_request.
Result<void> update_request(DbMutex& db, Registry& registry, std::int64_t id, const std::string& method,
                            const std::string& url, const std::vector<KvRow>& headers, const std::vector<KvRow>& params,
                            const std::optional<std::string>& body, const std::optional<std::string>& pre_script,
                            const std::optional<std::string>& post_script, const std::optional<AuthConfig>& auth,
                            const std::optional<std::string>& body_type, std::optional<bool> ssl_verify,
                            std::optional<std::int64_t> timeout_ms, const std::optional<std::string>& protocol,
                            const std::optional<std::vector<std::string>>& subprotocols);
Result<void> rename_request(DbMutex& db, Registry& registry, std::int64_t id, const std::string& name);
Result<void> delete_request(DbMutex& db, Registry& registry, std::int64_t id);
Result<RequestRow> duplicate_request(DbMutex& db, Registry& registry, std::int64_t id);
Result<void> move_request(DbMutex& db, Registry& registry, std::int64_t id, std::optional<std::int64_t> folder_id);
// The ids come as a std::span, so a vector or an array can be passed without a copy; the span only
// has to stay valid for the call.
Result<void> reorder_requests(DbMutex& db, Registry& registry, std::optional<std::int64_t> folder_id,
                              std::span<const std::int64_t> ids);

Result<std::vector<FolderRow>> list_folders(DbMutex& db, std::optional<std::int64_t> workspace_id);
Result<FolderRow> create_folder(DbMutex& db, Registry& registry, const std::string& name,
                                std::optional<std::int64_t> parent_folder_id, std::optional<std::int64_t> workspace_id);
Result<void> rename_folder(DbMutex& db, Registry& registry, std::int64_t id, const std::string& name);
Result<void> delete_folder(DbMutex& db, Registry& registry, std::int64_t id);
Result<void> move_folder(DbMutex& db, Registry& registry, std::int64_t id, std::optional<std::int64_t> parent_folder_id);
Result<void> reorder_folders(DbMutex& db, Registry& registry, std::optional<std::int64_t> parent_folder_id,
                             std::span<const std::int64_t> ids);

// One entry of reorder_level's `items`: an object {itemType, id} or the array [itemType, id].
struct LevelItem {
  // Kept as a string rather than an enum; decode_level_item fills both fields.
  std::string item_type;
  std::int64_t id = 0;
};
// The function the LevelItem Decoder specialization below delegates to.
Result<LevelItem> decode_level_item(const nlohmann::ordered_json& value);
// Takes LevelItems rather than bare ids like reorder_requests and reorder_folders, so each entry
// carries its item type next to its id.
Result<void> reorder_level(DbMutex& db, Registry& registry, std::optional<std::int64_t> parent_folder_id,
                           const std::vector<LevelItem>& items);

// A folder variable as it is read back. is_locked exists here but not in FolderVarInput, so
// save_folder_detail's input cannot set it through that type.
struct FolderVar {
  std::string key;
  std::string value;
  bool is_secret = false;
  bool is_locked = false;
};
// ordered_json keeps keys in insertion order, so the output's field order is the order in which
// the definition inserts them.
nlohmann::ordered_json to_json(const FolderVar& v);

// Every part is a plain string or a vector, not an optional, so a detail always holds a value for
// each part; save_folder_detail takes the same three texts plus input variables.
struct FolderDetail {
  std::string doc;
  std::string pre_script;
  std::string post_script;
  std::vector<FolderVar> vars;
};
nlohmann::ordered_json to_json(const FolderDetail& d);

// One element of save_folder_detail's `vars`: key and value required, is_secret optional.
struct FolderVarInput {
  std::string key;
  std::string value;
  bool is_secret = false;
};
Result<FolderVarInput> decode_folder_var_input(const nlohmann::ordered_json& value);

Result<FolderDetail> get_folder_detail(DbMutex& db, std::int64_t id);
Result<std::vector<FolderVar>> list_folder_vars(DbMutex& db, std::int64_t folder_id);
Result<void> save_folder_detail(DbMutex& db, Registry& registry, std::int64_t id, const std::string& doc,
                                const std::string& pre_script, const std::string& post_script,
                                const std::vector<FolderVarInput>& vars);

// Holds vectors of both row kinds, so one duplicate_folder call can report more than one folder
// and more than one request.
struct DuplicateFolderResult {
  std::vector<FolderRow> folders;
  std::vector<RequestRow> requests;
};
nlohmann::ordered_json to_json(const DuplicateFolderResult& r);
Result<DuplicateFolderResult> duplicate_folder(DbMutex& db, Registry& registry, std::int64_t id);

void register_request_commands(dispatch::Dispatcher& dispatcher);

}  // namespace korvelan::commands::requests

// Declared at global scope with fully qualified names, each deriving from DecodeWith over the
// matching decode function; a specialization must be visible wherever its type is decoded.
template <>
struct korvelan::json::Decoder<korvelan::db::KvRow> : korvelan::json::DecodeWith<korvelan::db::decode_kv_row> {};
template <>
struct korvelan::json::Decoder<korvelan::commands::requests::LevelItem>
    : korvelan::json::DecodeWith<korvelan::commands::requests::decode_level_item> {};
template <>
struct korvelan::json::Decoder<korvelan::commands::requests::FolderVarInput>
    : korvelan::json::DecodeWith<korvelan::commands::requests::decode_folder_var_input> {};
// AuthConfig's decoder uses auth_config_from_value from the auth module instead of a function
// declared in this header.
template <>
struct korvelan::json::Decoder<korvelan::request_auth::AuthConfig>
    : korvelan::json::DecodeWith<korvelan::request_auth::auth_config_from_value> {};
