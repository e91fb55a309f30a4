/*
 * Implements the sync server client. Each public call builds a path with its ids percent-encoded,
 * sends one request through send, and hands the response to an answer helper. record_answer and
 * list_answer check the status, parse the body with duplicate keys rejected, and run a
 * json::Record decoder; empty_answer only checks the status. get_my_key and get_user_pubkey
 * instead read fields one by one from value_answer. Transport failures become Network errors,
 * non-2xx statuses become Server errors carrying the server's code or a per-call fallback, and any
 * body, JSON or field problem becomes a Decode error.
 */
#include "sync/api_client.hpp"

#include <fmt/format.h>

#include "platform/json/writer.hpp"
#include "context/settings.hpp"
#include "platform/json/reader.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/hex.hpp"

namespace korvelan::sync {
namespace {

using Json = json::Value;
// Every parse or record failure in the answer helpers is reported with this one text, so a
// decoder's own message never reaches the caller.
constexpr std::string_view kBadRecord = "error decoding response body";

// A plain function pointer, so the decoders handed to decode_list and the answer helpers are free
// functions and never capturing lambdas.
template <class T>
using Decode = Result<T> (*)(const Json&);

// Each decoder fills a default-constructed struct through json::Record and returns it only when
// the whole record decoded.
Result<OrgItem> decode_org(const Json& v) {
  OrgItem o;
  auto r = json::Record("OrgItem")
               .field("id", o.id)
               .field("name", o.name)
               .field("is_personal", o.is_personal)
               .field("is_owner", o.is_owner)
               .field("member_count", o.member_count)
               .field("created_at", o.created_at)
               .decode(v);
  TRY(r);
  return o;
}
Result<OrgMemberItem> decode_member(const Json& v) {
  OrgMemberItem m;
  auto r = json::Record("OrgMemberItem")
               .field("user_id", m.user_id)
               .field("email", m.email)
               .field("is_owner", m.is_owner)
               .field("joined_at", m.joined_at)
               .decode(v);
  TRY(r);
  return m;
}
Result<WorkspaceListItem> decode_workspace(const Json& v) {
  WorkspaceListItem w;
  // "locked" may be absent (false) but never null.
  if (v.is_object())
    if (auto it = v.find("locked"); it != v.end() && it->is_null()) return fail(std::string("invalid type: null"));
  auto r = json::Record("WorkspaceListItem")
               .field("uuid", w.uuid)
               .field("name", w.name)
               .field("org_uuid", w.org_uuid)
               .field("updated_at", w.updated_at)
               // Absent means false; null is not a boolean.
               .field_with("locked", true,
                           [&](const Json& x) -> Result<void> {
                             auto b = json::decode<bool>(x);
                             TRY(b);
                             w.locked = *b;
                             return {};
                           })
               .decode(v);
  TRY(r);
  return w;
}
Result<CreateWorkspaceResp> decode_created(const Json& v) {
  CreateWorkspaceResp c;
  auto r = json::Record("CreateWorkspaceResp")
               .field("uuid", c.uuid)
               .field("name", c.name)
               .field("org_uuid", c.org_uuid)
               .field("created_at", c.created_at)
               .field("updated_at", c.updated_at)
               .decode(v);
  TRY(r);
  return c;
}
// The list succeeds only if v is an array and every element decodes. The first failing element
// fails the whole list, and an empty array gives an empty vector.
template <class T>
Result<std::vector<T>> decode_list(const Json& v, Decode<T> one) {
  if (!v.is_array()) return fail(std::string(kBadRecord));
  std::vector<T> out;
  for (const auto& e : v) {
    auto x = one(e);
    TRY(x);
    out.push_back(std::move(*x));
  }
  return out;
}
Result<UpdateRow> decode_update_row(const Json& v) {
  UpdateRow u;
  auto r = json::Record("UpdateRow")
               .field("seq", u.seq)
               .field("payload_b64", u.payload_b64)
               .field("author_user_id", u.author_user_id)
               .field("created_at", u.created_at)
               .decode(v);
  TRY(r);
  return u;
}
Result<UpdatesPage> decode_page(const Json& v) {
  UpdatesPage p;
  auto r = json::Record("UpdatesPage")
               .field_with("updates", false,
                           [&](const Json& x) -> Result<void> {
                             // The nested list reuses decode_list, so one bad update row fails the
                             // whole page.
                             auto l = decode_list<UpdateRow>(x, decode_update_row);
                             TRY(l);
                             p.updates = std::move(*l);
                             return {};
                           })
               .field("next_since", p.next_since)
               .field("has_more", p.has_more)
               .decode(v);
  TRY(r);
  return p;
}
// These adapters give json::decode the Decode<T> shape that decode_list needs for integer and
// string arrays.
Result<std::int64_t> decode_i64(const Json& v) { return json::decode<std::int64_t>(v); }
Result<std::string> decode_text(const Json& v) { return json::decode<std::string>(v); }
Result<PostUpdatesResp> decode_posted(const Json& v) {
  PostUpdatesResp p;
  auto r = json::Record("PostUpdatesResp")
               .field_with("applied_seqs", false,
                           [&](const Json& x) -> Result<void> {
                             auto l = decode_list<std::int64_t>(x, decode_i64);
                             TRY(l);
                             p.applied_seqs = std::move(*l);
                             return {};
                           })
               .decode(v);
  TRY(r);
  return p;
}
Result<SnapshotResp> decode_snapshot(const Json& v) {
  SnapshotResp s;
  auto r = json::Record("SnapshotResp").field("snapshot_b64", s.snapshot_b64).field("base_seq", s.base_seq).decode(v);
  TRY(r);
  return s;
}
Result<InvitationItem> decode_invitation(const Json& v) {
  InvitationItem i;
  auto r = json::Record("InvitationItem")
               .field("id", i.id)
               .field("org_id", i.org_id)
               .field("org_name", i.org_name)
               .field("invited_user_email", i.invited_user_email)
               .field("invited_by_email", i.invited_by_email)
               .field("expires_at", i.expires_at)
               .field("created_at", i.created_at)
               .decode(v);
  TRY(r);
  return i;
}
Result<PendingShareItem> decode_share(const Json& v) {
  PendingShareItem s;
  auto r = json::Record("PendingShareItem")
               .field("workspace_uuid", s.workspace_uuid)
               .field_with("user_ids_needing_wrap", false,
                           [&](const Json& x) -> Result<void> {
                             auto l = decode_list<std::string>(x, decode_text);
                             TRY(l);
                             s.user_ids_needing_wrap = std::move(*l);
                             return {};
                           })
               .decode(v);
  TRY(r);
  return s;
}

// Copies each char as one byte, with no conversion applied.
std::vector<std::uint8_t> to_bytes(const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }
// The bytes of a base64url text; a failure is the decode error "{what}: {reason}".
ApiResult<std::vector<std::uint8_t>> base64_bytes(std::string_view what, std::string_view text) {
  // Uses the URL-safe alphabet, the same one post_workspace_keys encodes with.
  auto raw = text::base64url_decode(text);
  if (!raw) return std::unexpected(SyncApiError::decode(std::string(what) + ": " + raw.error()));
  return to_bytes(*raw);
}
// A view over the vector's storage, valid only while the vector lives and is not resized.
std::string_view as_text(const std::vector<std::uint8_t>& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

// Network, Encode and Decode prefix their text with the kind; Server puts the status between them,
// as in "server 403: forbidden".
std::string SyncApiError::display() const {
  switch (kind) {
    case Kind::Network: return "network: " + text;
    case Kind::Server: return fmt::format("server {}: {}", status, text);
    case Kind::Encode: return "encode: " + text;
    case Kind::Decode: return "decode: " + text;
  }
  // Reached only for a kind value outside the four enumerators.
  return text;
}

// Only unreserved characters pass unchanged, so a "/" or "?" in an id is escaped and cannot add a
// path level or start a query.
std::string encode_path_segment(std::string_view segment) { return text::percent_encode(segment, text::is_unreserved); }

// Example: status 403 with body {"error":{"code":"forbidden"},"code":"x"} gives server(403,
// "forbidden"), and body {"code":"x"} gives "x". An unreadable body, non-JSON text or a non-string
// code gives the fallback.
SyncApiError server_error(std::uint16_t status, const Result<std::string>& body, std::string_view fallback) {
  std::string code(fallback);
  if (body) {
    if (auto v = json::parse(*body); v && v->is_object()) {
      auto err = v->find("error");
      auto top = v->find("code");
      // The nested error.code wins over a top-level code; an error member without a string code
      // falls through to the top-level one.
      if (err != v->end() && err->is_object() && err->contains("code") && (*err)["code"].is_string())
        code = (*err)["code"].get<std::string>();
      else if (top != v->end() && top->is_string())
        code = top->get<std::string>();
    }
  }
  return SyncApiError::server(status, std::move(code));
}

ApiResult<ApiResponse> SyncApiClient::send(std::string_view method, const std::string& path, std::string_view token,
                                           const std::optional<std::string>& body, bool read_body) const {
  ApiRequest req;
  req.method = std::string(method);
  req.url = base_url_ + path;
  // The bearer header is sent on every call, whatever the token holds.
  req.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
  if (body) {
    // Content-Type is set only when there is a body, so GET and DELETE carry none.
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *body;
  }
  auto r = transport_->send(req, read_body);
  // A transport failure never reaches the status checks; it becomes a Network error with the
  // transport's text.
  if (!r) return std::unexpected(SyncApiError::network(r.error()));
  return std::move(*r);
}

namespace {

// The success path of a call with a record answer; any other status is the server error.
template <class T>
ApiResult<T> record_answer(ApiResult<ApiResponse> r, std::string_view code, Decode<T> decode) {
  // The checks run in this order: network failure, non-2xx status, unreadable body, unparsable
  // JSON, then record decode. The first one that fails decides the error.
  TRY(r);
  if (r->status < 200 || r->status > 299) return std::unexpected(server_error(r->status, r->body, code));
  // Here the body itself failed to arrive, and its read error text is kept as the Decode
  // description.
  if (!r->body) return std::unexpected(SyncApiError::decode(r->body.error()));
  auto v = json::parse(*r->body, json::ParseOptions{.reject_duplicate_keys = true});
  if (!v) return std::unexpected(SyncApiError::decode(std::string(kBadRecord)));
  auto out = decode(*v);
  if (!out) return std::unexpected(SyncApiError::decode(std::string(kBadRecord)));
  return std::move(*out);
}

template <class T>
ApiResult<std::vector<T>> list_answer(ApiResult<ApiResponse> r, std::string_view code, Decode<T> one) {
  TRY(r);
  if (r->status < 200 || r->status > 299) return std::unexpected(server_error(r->status, r->body, code));
  if (!r->body) return std::unexpected(SyncApiError::decode(r->body.error()));
  auto v = json::parse(*r->body, json::ParseOptions{.reject_duplicate_keys = true});
  if (!v) return std::unexpected(SyncApiError::decode(std::string(kBadRecord)));
  auto out = decode_list<T>(*v, one);
  if (!out) return std::unexpected(SyncApiError::decode(std::string(kBadRecord)));
  return std::move(*out);
}

// On success the body is ignored, so a 204 with no body passes.
ApiResult<void> empty_answer(ApiResult<ApiResponse> r, std::string_view code) {
  TRY(r);
  if (r->status < 200 || r->status > 299) return std::unexpected(server_error(r->status, r->body, code));
  return {};
}

// A JSON value read key by key (get_my_key, get_user_pubkey).
ApiResult<Json> value_answer(ApiResult<ApiResponse>& r, std::string_view code) {
  if (r->status < 200 || r->status > 299) return std::unexpected(server_error(r->status, r->body, code));
  if (!r->body) return std::unexpected(SyncApiError::decode(r->body.error()));
  auto v = json::parse(*r->body);
  if (!v) return std::unexpected(SyncApiError::decode(std::string(kBadRecord)));
  return std::move(*v);
}

// Returns a pointer into v, or null for a non-object, a missing key or a non-string value. Callers
// use it only while v lives.
const Json* text_member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(std::string(key));
  if (it == v.end() || !it->is_string()) return nullptr;
  return &*it;
}

}  // namespace

ApiResult<std::vector<OrgItem>> SyncApiClient::list_orgs(std::string_view token) const {
  // Each list call is one GET. The fallback code names the call, so a failure body without a code
  // still shows which call failed.
  return list_answer<OrgItem>(send("GET", "/orgs", token, std::nullopt, true), "list_orgs_failed", decode_org);
}

ApiResult<std::vector<OrgMemberItem>> SyncApiClient::list_org_members(std::string_view token,
                                                                     std::string_view org_id) const {
  return list_answer<OrgMemberItem>(
      send("GET", "/orgs/" + encode_path_segment(org_id) + "/members", token, std::nullopt, true),
      "list_org_members_failed", decode_member);
}

ApiResult<std::vector<WorkspaceListItem>> SyncApiClient::list_server_workspaces(std::string_view token) const {
  return list_answer<WorkspaceListItem>(send("GET", "/workspaces", token, std::nullopt, true), "list_workspaces_failed",
                                        decode_workspace);
}

ApiResult<CreateWorkspaceResp> SyncApiClient::create_server_workspace(std::string_view token, std::string_view uuid,
                                                                      std::string_view name,
                                                                      std::string_view org_uuid) const {
  // The server receives the uuid chosen by the client, together with the name and org.
  nlohmann::json body = {{"uuid", uuid}, {"name", name}, {"org_uuid", org_uuid}};
  return record_answer<CreateWorkspaceResp>(
      send("POST", "/workspaces", token, json::dump(body), true),
      "create_workspace_failed", decode_created);
}

ApiResult<void> SyncApiClient::delete_server_workspace(std::string_view token, std::string_view workspace_uuid) const {
  // read_body is false because empty_answer looks only at the status.
  auto r = send("DELETE", "/workspaces/" + encode_path_segment(workspace_uuid), token, std::nullopt, false);
  return empty_answer(std::move(r), "delete_workspace_failed");
}

ApiResult<UpdatesPage> SyncApiClient::get_updates(std::string_view token, std::string_view workspace_uuid,
                                                  std::int64_t since) const {
  // since goes out as a decimal query parameter after the encoded workspace segment.
  return record_answer<UpdatesPage>(
      send("GET", fmt::format("/workspaces/{}/updates?since={}", encode_path_segment(workspace_uuid), since), token,
           std::nullopt, true),
      "get_updates_failed", decode_page);
}

ApiResult<PostUpdatesResp> SyncApiClient::post_updates(std::string_view token, std::string_view workspace_uuid,
                                                       const std::vector<std::vector<std::uint8_t>>& updates,
                                                       const std::optional<WorkspaceMetadata>& metadata) const {
  nlohmann::json body = nlohmann::json::object();
  nlohmann::json list = nlohmann::json::array();
  // Update payloads use standard base64 here, while the key material in post_workspace_keys uses
  // base64url.
  for (const auto& u : updates) list.push_back(text::base64_encode(as_text(u)));
  body["updates"] = std::move(list);
  // Metadata is optional; without it the body holds only the updates.
  if (metadata) {
    try {
      body["metadata"] = {{"name", metadata->name}, {"stored_request_count", metadata->stored_request_count}};
      // The strict writer refuses what cannot be JSON text (invalid UTF-8 in the name).
      (void)body.dump();
    } catch (const std::exception& e) {
      // No request is sent when the metadata cannot be written.
      return std::unexpected(SyncApiError::encode(fmt::format("WorkspaceMetadata serialization failed: {}", e.what())));
    }
  }
  const std::string text = json::dump(body);
  return record_answer<PostUpdatesResp>(
      send("POST", "/workspaces/" + encode_path_segment(workspace_uuid) + "/updates", token, text, true),
      "post_updates_failed", decode_posted);
}

ApiResult<SnapshotResp> SyncApiClient::get_snapshot(std::string_view token, std::string_view workspace_uuid) const {
  return record_answer<SnapshotResp>(
      send("GET", "/workspaces/" + encode_path_segment(workspace_uuid) + "/snapshot", token, std::nullopt, true),
      "snapshot_failed", decode_snapshot);
}

ApiResult<void> SyncApiClient::post_workspace_keys(std::string_view token, std::string_view workspace_uuid,
                                                   const std::vector<KeyWrapEntry>& entries) const {
  // The body is a bare JSON array with one object per user, and both byte fields are
  // base64url-encoded.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : entries) {
    list.push_back({{"user_id", e.user_id},
                    {"wrapped_data_key", text::base64url_encode(as_text(e.wrapped_data_key))},
                    {"sender_pubkey", text::base64url_encode(as_text(e.sender_pubkey))}});
  }
  const std::string text = json::dump(list);
  auto path = "/workspaces/" + encode_path_segment(workspace_uuid) + "/keys";
  auto r = send("POST", path, token, text, false);
  return empty_answer(std::move(r), "post_keys_failed");
}

ApiResult<std::optional<MyKeyResp>> SyncApiClient::get_my_key(std::string_view token,
                                                              std::string_view workspace_uuid) const {
  auto r = send("GET", "/workspaces/" + encode_path_segment(workspace_uuid) + "/my-key", token, std::nullopt, true);
  TRY(r);
  // 404 is checked before value_answer, so it becomes an empty optional rather than a Server
  // error. Any other non-2xx status is a Server error with my_key_failed.
  if (r->status == 404) return std::optional<MyKeyResp>();
  auto v = value_answer(*&r, "my_key_failed");
  TRY(v);
  MyKeyResp k;
  // Each required text field is read in turn, and the first missing or non-string one ends the
  // call with "missing <name>".
  auto ws = text_member(*v, "workspace_uuid");
  if (!ws) return std::unexpected(SyncApiError::decode("missing workspace_uuid"));
  k.workspace_uuid = ws->get<std::string>();
  auto wrapped = text_member(*v, "wrapped_data_key");
  if (!wrapped) return std::unexpected(SyncApiError::decode("missing wrapped_data_key"));
  // The label prefixes the base64 error, as in "base64 wrapped_data_key: <reason>".
  auto wb = base64_bytes("base64 wrapped_data_key", wrapped->get<std::string>());
  TRY(wb);
  k.wrapped_data_key = std::move(*wb);
  auto sender = text_member(*v, "sender_pubkey");
  if (!sender) return std::unexpected(SyncApiError::decode("missing sender_pubkey"));
  auto sb = base64_bytes("base64 sender_pubkey", sender->get<std::string>());
  TRY(sb);
  k.sender_pubkey = std::move(*sb);
  const Json* kv = nullptr;
  // key_version must be a signed or unsigned integer. Floats, strings and absence all give
  // "missing key_version", and so does an unsigned value above the int64 maximum.
  if (v->is_object())
    if (auto it = v->find("key_version"); it != v->end()) kv = &*it;
  if (!kv || !(kv->is_number_integer() || kv->is_number_unsigned()))
    return std::unexpected(SyncApiError::decode("missing key_version"));
  std::int64_t version = 0;
  if (kv->is_number_unsigned()) {
    auto u = kv->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(SyncApiError::decode("missing key_version"));
    version = static_cast<std::int64_t>(u);
  } else {
    version = kv->get<std::int64_t>();
  }
  // The low 32 bits are kept as a signed 32-bit number: 7 stays 7, 4294967298 becomes 2, and -1
  // stays -1.
  k.key_version = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(version)));
  return std::optional<MyKeyResp>(std::move(k));
}

ApiResult<std::vector<std::uint8_t>> SyncApiClient::get_user_pubkey(std::string_view token,
                                                                   std::string_view user_id) const {
  // Unlike get_my_key, a 404 here is a Server error with get_pubkey_failed.
  auto r = send("GET", "/users/" + encode_path_segment(user_id) + "/pubkey", token, std::nullopt, true);
  TRY(r);
  auto v = value_answer(*&r, "get_pubkey_failed");
  TRY(v);
  auto key = text_member(*v, "public_key_x25519");
  if (!key) return std::unexpected(SyncApiError::decode("missing public_key_x25519"));
  auto bytes = base64_bytes("base64", key->get<std::string>());
  TRY(bytes);
  // An X25519 public key is 32 bytes; any other decoded length is refused, with both numbers in
  // the text.
  if (bytes->size() != 32) return std::unexpected(SyncApiError::decode(fmt::format("pubkey length {} != 32", bytes->size())));
  return bytes;
}

ApiResult<std::vector<InvitationItem>> SyncApiClient::list_my_invitations(std::string_view token) const {
  // Neither path carries a user id; only the token differs from one user to the next.
  return list_answer<InvitationItem>(send("GET", "/me/invitations", token, std::nullopt, true),
                                     "list_my_invitations_failed", decode_invitation);
}

ApiResult<std::vector<PendingShareItem>> SyncApiClient::list_pending_shares(std::string_view token) const {
  return list_answer<PendingShareItem>(send("GET", "/me/pending_shares", token, std::nullopt, true),
                                       "list_pending_shares_failed", decode_share);
}

// The transport takes its user agent, timeout and body cap from the settings constants. A
// transport that cannot be built fails the whole call.
Result<SyncApiClient> new_sync_api_client(std::string base_url) {
  TransportOptions o;
  o.user_agent = std::string(context::settings::kSyncUserAgent);
  o.timeout = std::chrono::seconds(context::settings::kSyncApiTimeoutSeconds);
  o.max_body_bytes = context::settings::kSyncApiMaxBodyBytes;
  auto t = make_http_transport(o);
  TRY(t);
  return SyncApiClient(std::move(base_url), std::move(*t));
}

}  // namespace korvelan::sync
