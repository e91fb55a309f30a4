#pragma once
// The client of the sync server's REST endpoints: organisations, synced workspaces, their document
// updates and snapshots, and wrapped workspace data keys. One request per call, the bearer token
// the caller gives, JSON in and out; every failure is a SyncApiError. It keeps no state, never
// retries and writes no log lines.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/result.hpp"
#include "sync/transport.hpp"

namespace korvelan::sync {

// Its own error type, not a text: callers switch on the kind and on the server's status.
struct SyncApiError {
  enum class Kind { Network, Server, Encode, Decode };
  Kind kind = Kind::Network;
  std::uint16_t status = 0;  // Server
  std::string text;          // Network, Encode, Decode: the description; Server: the code

  static SyncApiError network(std::string t) { return {Kind::Network, 0, std::move(t)}; }
  static SyncApiError server(std::uint16_t s, std::string code) { return {Kind::Server, s, std::move(code)}; }
  static SyncApiError encode(std::string t) { return {Kind::Encode, 0, std::move(t)}; }
  static SyncApiError decode(std::string t) { return {Kind::Decode, 0, std::move(t)}; }
  // "network: {}", "server {}: {}", "encode: {}", "decode: {}".
  std::string display() const;
  bool operator==(const SyncApiError&) const = default;
};

template <class T>
using ApiResult = std::expected<T, SyncApiError>;

struct OrgItem {
  std::string id, name;
  bool is_personal = false, is_owner = false;
  std::int64_t member_count = 0;
  std::string created_at;
};
struct OrgMemberItem {
  std::string user_id, email;
  bool is_owner = false;
  std::string joined_at;
};
struct WorkspaceListItem {
  std::string uuid, name, org_uuid, updated_at;
  bool locked = false;
};
struct CreateWorkspaceResp {
  std::string uuid, name, org_uuid, created_at, updated_at;
};
struct UpdateRow {
  std::int64_t seq = 0;
  std::string payload_b64;
  std::optional<std::string> author_user_id;
  std::string created_at;
};
struct UpdatesPage {
  std::vector<UpdateRow> updates;
  std::int64_t next_since = 0;
  bool has_more = false;
};
struct PostUpdatesResp {
  std::vector<std::int64_t> applied_seqs;
};
struct SnapshotResp {
  std::string snapshot_b64;
  std::int64_t base_seq = 0;
};
struct InvitationItem {
  std::string id, org_id, org_name, invited_user_email, invited_by_email, expires_at, created_at;
};
struct PendingShareItem {
  std::string workspace_uuid;
  std::vector<std::string> user_ids_needing_wrap;
};
struct MyKeyResp {
  std::string workspace_uuid;
  std::vector<std::uint8_t> wrapped_data_key;
  std::vector<std::uint8_t> sender_pubkey;
  std::int32_t key_version = 0;
};
struct WorkspaceMetadata {
  std::string name;
  std::int32_t stored_request_count = 0;
};
struct KeyWrapEntry {
  std::string user_id;
  std::vector<std::uint8_t> wrapped_data_key;
  std::vector<std::uint8_t> sender_pubkey;
};

class SyncApiClient {
 public:
  SyncApiClient(std::string base_url, std::shared_ptr<ApiTransport> transport)
      : base_url_(std::move(base_url)), transport_(std::move(transport)) {}
  const std::string& base_url() const { return base_url_; }

  ApiResult<std::vector<OrgItem>> list_orgs(std::string_view token) const;
  ApiResult<std::vector<OrgMemberItem>> list_org_members(std::string_view token, std::string_view org_id) const;
  ApiResult<std::vector<WorkspaceListItem>> list_server_workspaces(std::string_view token) const;
  ApiResult<CreateWorkspaceResp> create_server_workspace(std::string_view token, std::string_view uuid,
                                                         std::string_view name, std::string_view org_uuid) const;
  ApiResult<void> delete_server_workspace(std::string_view token, std::string_view workspace_uuid) const;
  ApiResult<UpdatesPage> get_updates(std::string_view token, std::string_view workspace_uuid, std::int64_t since) const;
  ApiResult<PostUpdatesResp> post_updates(std::string_view token, std::string_view workspace_uuid,
                                          const std::vector<std::vector<std::uint8_t>>& updates,
                                          const std::optional<WorkspaceMetadata>& metadata) const;
  ApiResult<SnapshotResp> get_snapshot(std::string_view token, std::string_view workspace_uuid) const;
  ApiResult<void> post_workspace_keys(std::string_view token, std::string_view workspace_uuid,
                                      const std::vector<KeyWrapEntry>& entries) const;
  // None for 404: no data key has been wrapped for this user in this workspace yet.
  ApiResult<std::optional<MyKeyResp>> get_my_key(std::string_view token, std::string_view workspace_uuid) const;
  ApiResult<std::vector<std::uint8_t>> get_user_pubkey(std::string_view token, std::string_view user_id) const;
  ApiResult<std::vector<InvitationItem>> list_my_invitations(std::string_view token) const;
  ApiResult<std::vector<PendingShareItem>> list_pending_shares(std::string_view token) const;

 private:
  struct Sent;
  ApiResult<ApiResponse> send(std::string_view method, const std::string& path, std::string_view token,
                              const std::optional<std::string>& body, bool read_body) const;
  std::string base_url_;
  std::shared_ptr<ApiTransport> transport_;
};

// What a call of the sync server needs of the session: the access token of the signed-in user
// ("not_logged_in" when nobody is; "auth lock: {}" for a poisoned sign-in state) and a client for
// the API base URL resolved at the call.
struct SyncServerAccess {
  std::function<Result<std::string>()> access_token;
  std::function<Result<SyncApiClient>()> client;
};

// A client for `base_url` with a transport of its own (user agent "korvelan-desktop/<version>
// (linux)", the call time bound and body cap of the settings). Fails with the HTTP client's text.
Result<SyncApiClient> new_sync_api_client(std::string base_url);

// One path segment percent-encoded: RFC 3986 unreserved characters stay, everything else becomes
// %XX, so an id can never change which endpoint a call reaches.
std::string encode_path_segment(std::string_view segment);

// The server error for a failing status: the code at error.code, else at code, else `fallback`.
SyncApiError server_error(std::uint16_t status, const Result<std::string>& body, std::string_view fallback);

}  // namespace korvelan::sync
