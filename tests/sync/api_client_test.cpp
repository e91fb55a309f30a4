// The sync server client against the fake server: every call's exact request, every record, the
// status and body rules, path encoding, redirects, the time bound and the body cap.
#include "fake_server.hpp"

#include "korvelan_version.hpp"
#include "platform/text/base64.hpp"
#include "sync/api_client.hpp"

namespace ksync = korvelan::sync;
using nlohmann::json;
using sync_test::FakeServer;

namespace {

// Each test gets a fresh FakeServer and a client built against its URL, so requests logged by one
// test never show up in another.
class Api : public ::testing::Test {
 protected:
  // client_ stays empty until new_sync_api_client succeeds; a failed ASSERT here ends the test
  // before any test body reaches through client_.
  void SetUp() override {
    ASSERT_TRUE(fake_.running());
    auto c = ksync::new_sync_api_client(fake_.url());
    ASSERT_TRUE(c.has_value()) << c.error();
    client_.emplace(std::move(*c));
  }
  // Sends a "fail" control to the fake server; the path is a pattern (the cases anchor it with ^
  // and $), and the tests expect the very next matching request to get this status and body.
  void fail_next(const std::string& method, const std::string& path, int status, const std::string& body) {
    fake_.control("fail", {{"method", method}, {"path", path}, {"status", status}, {"body", body}});
  }
  // The newest entry of the fake server's request log, read through its method, url, headers and
  // body keys; it is the request the call just before it made.
  json last() { return fake_.log().back(); }
  FakeServer fake_;
  std::optional<ksync::SyncApiClient> client_;
};

// Byte fields are seeded the way the server sends them, as base64url text; the 32 bytes of 7 here
// come back decoded as the pubkey.
std::string b64url(const std::string& bytes) { return korvelan::text::base64url_encode(bytes); }

// The calls run in order on shared state: ws-1 is created, updates are posted to it, then pages,
// snapshot and keys are read back, and finally it is deleted.
TEST_F(Api, EveryCallSendsItsExactRequestAndDecodesItsRecord) {
  // The "extra" field on the org shows an unknown field is ignored, and key_version 4294967297 is
  // 2^32 + 1, so the client can be checked to keep only 1.
  fake_.control("seed",
                {{"orgs", {{{"id", "org-1"}, {"name", "Team"}, {"is_personal", false}, {"is_owner", true},
                            {"member_count", 3}, {"created_at", "2026-01-01"}, {"extra", "ignored"}}}},
                 {"members", {{"org-1", {{{"user_id", "u1"}, {"email", "a@x"}, {"is_owner", true}, {"joined_at", "t"}}}}}},
                 {"pubkeys", {{"u1", {{"public_key_x25519", b64url(std::string(32, '\x07'))}}}}},
                 {"invitations", {{{"id", "i"}, {"org_id", "o"}, {"org_name", "n"}, {"invited_user_email", "e"},
                                   {"invited_by_email", "b"}, {"expires_at", "x"}, {"created_at", "c"}}}},
                 {"pendingShares", {{{"workspace_uuid", "w"}, {"user_ids_needing_wrap", {"u1", "u2"}}}}},
                 {"myKeys", {{"ws-1", {{"workspace_uuid", "ws-1"}, {"wrapped_data_key", b64url(std::string(60, 'k'))},
                                       {"sender_pubkey", b64url(std::string(32, 's'))}, {"key_version", 4294967297LL}}}}},
                 {"workspaces", {{{"uuid", "ws-locked"}, {"name", "L"}, {"org_uuid", "org-1"}, {"locked", true}}}}});
  const std::string tok = "tok";

  auto orgs = client_->list_orgs(tok);
  ASSERT_TRUE(orgs) << orgs.error().display();
  ASSERT_EQ(orgs->size(), 1u);
  EXPECT_EQ((*orgs)[0].id, "org-1");
  EXPECT_TRUE((*orgs)[0].is_owner);
  EXPECT_EQ((*orgs)[0].member_count, 3);
  auto r = last();
  EXPECT_EQ(r["method"], "GET");
  EXPECT_EQ(r["url"], "/orgs");
  EXPECT_EQ(r["headers"]["authorization"], "Bearer tok");
  // The user agent carries the project's version.
  EXPECT_EQ(r["headers"]["user-agent"], "korvelan-desktop/" + std::string(korvelan::kVersion) + " (linux)");
  EXPECT_EQ(r["headers"]["accept"], "*/*");
  EXPECT_EQ(r["headers"]["accept-encoding"], "gzip, deflate, br");
  // A GET carries no body, so it sends no content-type.
  EXPECT_FALSE(r["headers"].contains("content-type"));

  auto members = client_->list_org_members(tok, "org-1");
  ASSERT_TRUE(members);
  EXPECT_EQ((*members)[0].email, "a@x");

  auto created = client_->create_server_workspace(tok, "ws-1", "Mine", "org-1");
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->uuid, "ws-1");
  r = last();
  EXPECT_EQ(r["method"], "POST");
  // The body's keys come out in alphabetical order (name, org_uuid, uuid), not in argument order.
  EXPECT_EQ(r["body"], R"({"name":"Mine","org_uuid":"org-1","uuid":"ws-1"})");
  EXPECT_EQ(r["headers"]["content-type"], "application/json");
  // A second create with the same uuid makes the fake server answer 409, and its code string
  // becomes the error text.
  auto again = client_->create_server_workspace(tok, "ws-1", "Mine", "org-1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "server 409: workspace_already_exists");

  auto list = client_->list_server_workspaces(tok);
  ASSERT_TRUE(list);
  // Two entries: the seeded ws-locked plus the ws-1 just created.
  ASSERT_EQ(list->size(), 2u);
  for (const auto& w : *list) EXPECT_EQ(w.locked, w.uuid == "ws-locked") << w.uuid;

  const std::vector<std::uint8_t> u1 = {0, 0}, u2 = {1, 2, 3};
  // An empty document update (no structs, no deletes) is what two zero bytes are.
  auto posted = client_->post_updates(tok, "ws-1", {u1}, std::nullopt);
  ASSERT_TRUE(posted) << posted.error().display();
  // Updates use padded standard base64: the two zero bytes are 16 bits, giving "AAA" and one "=".
  EXPECT_EQ(last()["body"], R"({"updates":["AAA="]})");
  auto with_meta = client_->post_updates(tok, "ws-1", {}, ksync::WorkspaceMetadata{"Renamed", 7});
  ASSERT_TRUE(with_meta);
  // Only metadata was sent, so no sequence numbers were assigned.
  EXPECT_TRUE(with_meta->applied_seqs.empty());
  EXPECT_EQ(last()["body"], R"({"metadata":{"name":"Renamed","stored_request_count":7},"updates":[]})");
  (void)u2;

  // A negative since is passed into the query as written, and the page holds the single update
  // posted above.
  auto page = client_->get_updates(tok, "ws-1", -5);
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_EQ(last()["url"], "/workspaces/ws-1/updates?since=-5");
  ASSERT_EQ(page->updates.size(), 1u);
  EXPECT_EQ(page->updates[0].payload_b64, "AAA=");
  EXPECT_EQ(page->updates[0].author_user_id, "user-1");
  // next_since and the snapshot's base_seq both equal the seq the server assigned to that posted
  // update.
  EXPECT_EQ(page->next_since, posted->applied_seqs[0]);
  EXPECT_FALSE(page->has_more);

  auto snap = client_->get_snapshot(tok, "ws-1");
  ASSERT_TRUE(snap) << snap.error().display();
  EXPECT_EQ(snap->base_seq, posted->applied_seqs[0]);

  ASSERT_TRUE(client_->post_workspace_keys(tok, "ws-1", {}));
  // An empty key list is still sent, as the JSON array "[]".
  EXPECT_EQ(last()["body"], "[]");
  ASSERT_TRUE(client_->post_workspace_keys(tok, "ws-1", {{"u1", {1, 2}, {3}}}));
  // Key fields use unpadded base64url: bytes 01 02 become "AQI" and 03 becomes "Aw", with no "="
  // as in the updates body.
  EXPECT_EQ(last()["body"], R"([{"sender_pubkey":"Aw","user_id":"u1","wrapped_data_key":"AQI"}])");

  // get_my_key nests an optional inside the result: an error for a failed call, an empty optional
  // when the server holds no key for the workspace, as ws-other shows below.
  auto key = client_->get_my_key(tok, "ws-1");
  ASSERT_TRUE(key) << key.error().display();
  ASSERT_TRUE(key->has_value());
  EXPECT_EQ((*key)->wrapped_data_key.size(), 60u);
  EXPECT_EQ((*key)->key_version, 1);  // the low 32 bits of 4294967297
  auto none = client_->get_my_key(tok, "ws-other");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto pub = client_->get_user_pubkey(tok, "u1");
  ASSERT_TRUE(pub) << pub.error().display();
  EXPECT_EQ(*pub, std::vector<std::uint8_t>(32, 7));

  auto inv = client_->list_my_invitations(tok);
  ASSERT_TRUE(inv);
  EXPECT_EQ((*inv)[0].org_name, "n");
  auto shares = client_->list_pending_shares(tok);
  ASSERT_TRUE(shares);
  EXPECT_EQ((*shares)[0].user_ids_needing_wrap, (std::vector<std::string>{"u1", "u2"}));

  ASSERT_TRUE(client_->delete_server_workspace(tok, "ws-1"));
  EXPECT_EQ(last()["method"], "DELETE");
  // Deleting again finds nothing, so the 404 arrives as a Server error with its status kept.
  auto gone = client_->delete_server_workspace(tok, "ws-1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ksync::SyncApiError::Kind::Server);
  EXPECT_EQ(gone.error().status, 404);

  // A wrong token is the server's answer like any other.
  auto denied = client_->list_orgs("expired");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().display(), "server 401: unauthorized");
}

TEST_F(Api, ServerErrorCodesAndDecodeFailures) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;
    std::function<std::string()> call;
    std::string want;
  };
  // Every row that uses this lambda expects the call to fail, since it reads error() directly.
  auto orgs = [&] { return client_->list_orgs("tok").error().display(); };
  auto my_key = [&] {
    auto k = client_->get_my_key("tok", "ws");
    return k ? std::string("ok") : k.error().display();
  };
  auto pubkey = [&] {
    auto k = client_->get_user_pubkey("tok", "u");
    return k ? std::string("ok") : k.error().display();
  };
  auto workspaces = [&] {
    auto w = client_->list_server_workspaces("tok");
    return w ? std::string("ok") : w.error().display();
  };
  auto updates = [&] {
    auto p = client_->get_updates("tok", "ws", 0);
    return p ? std::string("ok") : p.error().display();
  };
  // The last three rows share this minimal update row, holding only seq and payload.
  const std::string page_row = R"("seq":1,"payload_b64":"AAA=")";
  // Server errors: a string "code" at the top level of a JSON body becomes the text (409, 502); an
  // "error" field, an empty or HTML body, or a numeric code gives the call's own name, such as
  // list_orgs_failed. On 200 the decoder rejects a fractional key_version, a 31-byte key, padding,
  // a null locked, a duplicate uuid and a 1e3 number, but accepts a null author and unknown nested
  // fields.
  const std::vector<Case> cases = {
      {"POST", "^/workspaces$", 409, R"({"code":"workspace_already_exists"})",
       [&] { return client_->create_server_workspace("tok", "a", "b", "c").error().display(); },
       "server 409: workspace_already_exists"},
      {"GET", "^/orgs$", 500, R"({"error":"text"})", orgs, "server 500: list_orgs_failed"},
      {"GET", "^/orgs$", 500, "", orgs, "server 500: list_orgs_failed"},
      {"GET", "^/orgs$", 500, "<html>", orgs, "server 500: list_orgs_failed"},
      {"GET", "^/orgs$", 502, R"({"error":{"code":7},"code":"top_level"})", orgs, "server 502: top_level"},
      {"GET", "^/orgs$", 503, R"({"error":{"code":7},"code":8})", orgs, "server 503: list_orgs_failed"},
      {"GET", "^/orgs$", 200, "[{}]", orgs, "decode: error decoding response body"},
      {"GET", "^/orgs$", 200, "not json", orgs, "decode: error decoding response body"},
      {"GET", "my-key$", 500, "{}", my_key, "server 500: my_key_failed"},
      {"GET", "my-key$", 200, R"({"workspace_uuid":"w","wrapped_data_key":"AA","sender_pubkey":"AA","key_version":1.5})",
       my_key, "decode: missing key_version"},
      {"GET", "my-key$", 200, R"({"wrapped_data_key":"AA"})", my_key, "decode: missing workspace_uuid"},
      {"GET", "my-key$", 200, R"({"workspace_uuid":"w","wrapped_data_key":"A="})", my_key,
       "decode: base64 wrapped_data_key: "},
      {"GET", "pubkey$", 200, R"({"public_key_x25519":")" + b64url(std::string(31, 'x')) + R"("})", pubkey,
       "decode: pubkey length 31 != 32"},
      {"GET", "pubkey$", 200, R"({"public_key_x25519":")" + b64url(std::string(32, 'x')) + R"(="})", pubkey,
       "decode: base64: "},
      {"GET", "pubkey$", 200, "[]", pubkey, "decode: missing public_key_x25519"},
      {"GET", "^/workspaces$", 200, R"([{"uuid":"u","name":"n","org_uuid":"o","updated_at":"t","locked":null}])",
       workspaces, "decode: error decoding response body"},
      {"GET", "^/workspaces$", 200, R"([{"uuid":"u","uuid":"v","name":"n","org_uuid":"o","updated_at":"t"}])",
       workspaces, "decode: error decoding response body"},
      {"GET", "^/workspaces$", 200, R"([{"uuid":"u","name":"n","org_uuid":"o","updated_at":"t","more":{"x":1}}])",
       workspaces, "ok"},
      {"GET", "updates$", 200, R"({"updates":[{)" + page_row + R"(,"author_user_id":null,"created_at":"c"}],"next_since":1,"has_more":false})",
       updates, "ok"},
      {"GET", "updates$", 200, R"({"updates":[{)" + page_row + R"(}],"next_since":1,"has_more":false})", updates,
       "decode: error decoding response body"},
      {"GET", "updates$", 200, R"({"updates":[],"next_since":1e3,"has_more":false})", updates,
       "decode: error decoding response body"},
  };
  // Each row arms its failure, then makes one call that uses it up; only a prefix is compared,
  // because base64 error details follow the ": " in the expected text.
  for (const auto& c : cases) {
    fail_next(c.method, c.path, c.status, c.body);
    const std::string got = c.call();
    EXPECT_TRUE(got.starts_with(c.want)) << c.path << " " << c.body << " -> " << got;
  }
}

TEST_F(Api, PathsAreEncodedAndTheBaseIsUsedAsWritten) {
  (void)client_->get_snapshot("tok", "a/b?c#d");
  // Slash, question mark and hash in an id are percent-encoded, so the id stays one path segment
  // and cannot add a query or fragment.
  EXPECT_EQ(last()["url"], "/workspaces/a%2Fb%3Fc%23d/snapshot");
  (void)client_->list_org_members("tok", "../orgs");
  // "../orgs" becomes "..%2Forgs", so the dots stay inside the one segment instead of moving up
  // the path.
  EXPECT_EQ(last()["url"], "/orgs/..%2Forgs/members");
  // The base URL is joined as written: a trailing slash yields "//orgs" rather than being trimmed.
  auto slash = ksync::new_sync_api_client(fake_.url() + "/");
  ASSERT_TRUE(slash);
  (void)slash->list_orgs("tok");
  EXPECT_EQ(last()["url"], "//orgs");
}

TEST_F(Api, TheTokenNeverFollowsARedirectToAnotherOrigin) {
  FakeServer other;
  ASSERT_TRUE(other.running());
  // The fake server answers /orgs with a redirect to a second FakeServer; the request follows it,
  // but without the authorization header, so the second server's 401 is what the call returns.
  fake_.control("redirect", {{"to", other.url()}});
  auto r = client_->list_orgs("tok");
  ASSERT_FALSE(r);  // the other origin never saw a token
  EXPECT_EQ(r.error().display(), "server 401: unauthorized");
  auto seen = other.log();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["url"], "/orgs");
  EXPECT_FALSE(seen[0]["headers"].contains("authorization"));
}

TEST_F(Api, NetworkFailuresTheTimeBoundAndTheBodyCap) {
  // A token that cannot stand in a header, and a port nobody listens on, fail before any answer.
  auto bad = client_->list_orgs("to\nk");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ksync::SyncApiError::Kind::Network);
  auto closed = ksync::new_sync_api_client("http://127.0.0.1:1");
  auto refused = closed->list_orgs("tok");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("network: ")) << refused.error().display();

  // A transport of its own with a 1 s timeout and a 64-byte body cap, handed straight to
  // SyncApiClient in place of the default one.
  ksync::TransportOptions small;
  small.user_agent = "t";
  small.timeout = std::chrono::seconds(1);
  small.max_body_bytes = 64;
  ksync::SyncApiClient bounded(fake_.url(), *ksync::make_http_transport(small));
  // With "hang" the fake server never answers; the 20 s bound is far above the 1 s timeout, so the
  // check fails only when the timeout does not end the call.
  fake_.control("fail", {{"path", "^/orgs$"}, {"status", 200}, {"hang", true}});
  const auto start = std::chrono::steady_clock::now();
  auto hung = bounded.list_orgs("tok");
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().kind, ksync::SyncApiError::Kind::Network);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // A 202-byte success body is over the 64-byte cap, and that surfaces as a Decode error, not a
  // Network one.
  fail_next("GET", "^/orgs$", 200, "[" + std::string(200, ' ') + "]");
  auto big = bounded.list_orgs("tok");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, ksync::SyncApiError::Kind::Decode);
  // An error body beyond the cap leaves the call's own code.
  fail_next("GET", "^/orgs$", 500, R"({"code":"x")" + std::string(200, ' ') + "}");
  EXPECT_EQ(bounded.list_orgs("tok").error().display(), "server 500: list_orgs_failed");
}

}  // namespace
