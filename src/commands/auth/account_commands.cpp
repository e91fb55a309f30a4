// The account commands. Each fails with a JSON object: the UI object of an AuthError, or the
// poisoned-lock object.
#include <fmt/format.h>

#include "auth/account.hpp"
#include "auth/api_client.hpp"
#include "auth/session.hpp"
#include "commands/auth/auth.hpp"
#include "context/server_url.hpp"
#include "keychain/keychain.hpp"
#include "platform/base/result.hpp"
#include "platform/json/reader.hpp"
#include "platform/log/log.hpp"

namespace korvelan::commands::auth {

namespace {

using korvelan::auth::AuthError;
using korvelan::auth::auth_error_to_ipc;
using korvelan::auth::poisoned_auth_lock_error;

// The same target string that session_start.cpp uses when it logs the sync engine starting.
constexpr std::string_view kLogoutTarget = "korvelan_lib::sync";

// Converts an AuthError into the IPC object that the commands fail with.
std::unexpected<korvelan::auth::IpcError> ipc(const AuthError& e) { return std::unexpected(auth_error_to_ipc(e)); }

// nlohmann::ordered_json keeps insertion order, so user_uuid is always written before email.
Json summary_json(const std::string& user_uuid, const std::string& email) {
  Json j = Json::object();
  j["user_uuid"] = user_uuid;
  j["email"] = email;
  return j;
}

// MeWrapper {"user": ApiMe}: id, email and username texts; display_name and avatar_etag text or
// null. A repeated member or a wrong type makes the answer invalid.
std::optional<Json> read_me(const std::string& body) {
  auto v = json::parse(body, json::ParseOptions{true});
  if (!v || !v->is_object()) return std::nullopt;
  auto u = v->find("user");
  if (u == v->end() || !u->is_object()) return std::nullopt;
  auto text = [&](const char* k) -> std::optional<std::string> {
    auto it = u->find(k);
    if (it == u->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto id = text("id"), email = text("email"), username = text("username");
  // All three are required; if any is missing or not text, the whole answer is rejected, and
  // auth_fetch_me reports that as a parse error.
  if (!id || !email || !username) return std::nullopt;
  Json out = Json::object();
  out["user_uuid"] = *id;
  out["email"] = *email;
  out["username"] = *username;
  for (const char* k : {"display_name", "avatar_etag"}) {
    auto it = u->find(k);
    // An absent member is treated the same as an explicit null.
    if (it == u->end() || it->is_null()) {
      out[k] = nullptr;
    } else if (it->is_string()) {
      out[k] = *it;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

AuthAnswer auth_get_account(context::AppState& state) {
  auto g = state.db->lock();
  if (!g) return std::unexpected(poisoned_auth_lock_error());
  auto row = korvelan::auth::load_account_row(**g);
  if (!row) return ipc(row.error());
  // No stored account gives a successful JSON null, not an error.
  if (!*row) return Json(nullptr);
  return summary_json((*row)->user_uuid, (*row)->email);
}

AuthAnswer auth_fetch_me(context::AuthState& auth) {
  std::string token;
  {
    // The token is copied inside this scope, so the lock is released before the network request.
    auto g = auth.slot().lock();
    if (!g) return std::unexpected(poisoned_auth_lock_error());
    if (!**g) return ipc(AuthError::not_authenticated());
    token = (**g)->access_token;
  }
  auto client = korvelan::auth::build_auth_api_client(context::resolve_server_url());
  if (!client) return ipc(client.error());
  auto r = korvelan::auth::auth_api_send_bearer(*client, "GET", "/me", token, std::nullopt, true);
  if (!r) return ipc(r.error());
  // The status is checked before the body, so an error body is never read as a profile.
  if (r->status < 200 || r->status > 299) return ipc(korvelan::auth::parse_api_error_body(*r));
  if (!r->body) return ipc(AuthError::response_parse(r->body.error()));
  auto me = read_me(*r->body);
  if (!me) return ipc(AuthError::response_parse("error decoding response body"));
  return std::move(*me);
}

AuthAnswer auth_login(const dispatch::Invocation& in, const std::string& email, const std::string& password) {
  auto state = in.state<context::AppState>("state");
  auto auth = in.state<context::AuthState>("authState");
  // Missing state objects are reported with the same poisoned-lock object.
  if (!state || !auth) return std::unexpected(poisoned_auth_lock_error());
  auto client = korvelan::auth::build_auth_api_client(context::resolve_server_url());
  if (!client) return ipc(client.error());
  korvelan::auth::AuthResult<context::AuthSession> session = std::unexpected(AuthError::crypto());
  {
    auto g = (*state)->db->lock();
    if (!g) return std::unexpected(poisoned_auth_lock_error());
    // The password login runs under the database lock, and that lock is released before
    // start_session takes its own locks.
    session = korvelan::auth::login_with_password(*client, **g, email, password);
  }
  if (!session) return ipc(session.error());
  auto started = start_session(in.app(), *state, *auth, std::move(*session));
  // Passes on start_session's IpcError unchanged.
  TRY(started);
  return summary_json(started->first, started->second);
}

AuthAnswer auth_logout(context::AppState& state, context::AuthState& auth) {
  if (auto slot = state.sync_engine.lock()) {
    // The slot is emptied before the stop is requested, so a later sign-in finds no running tasks
    // to end; a poisoned slot lock skips this step.
    std::optional<std::stop_source> stop = std::exchange(**slot, std::nullopt);
    if (stop) {
      stop->request_stop();
      log::info(kLogoutTarget, "sync engine stopped");
    }
  }
  // The in-memory keys are cleared before any server call, so they are gone even if the logout
  // later fails.
  if (state.keychain) keychain::keychain_clear(*state.keychain);
  auto client = korvelan::auth::build_auth_api_client(context::resolve_server_url());
  if (!client) return ipc(client.error());
  std::optional<std::string> token;
  {
    auto g = auth.slot().lock();
    if (!g) return std::unexpected(poisoned_auth_lock_error());
    if (**g) token = (**g)->access_token;
  }
  {
    auto g = state.db->lock();
    if (!g) return std::unexpected(poisoned_auth_lock_error());
    // With a token the server logout runs; when signed out, only the stored account row is
    // deleted.
    auto r = token ? korvelan::auth::logout_session(*client, **g, *token) : korvelan::auth::delete_account_row(**g);
    // On failure this returns before the slot is cleared, so the session stays signed in.
    if (!r) return ipc(r.error());
  }
  auto g = auth.slot().lock();
  if (!g) return std::unexpected(poisoned_auth_lock_error());
  **g = std::nullopt;
  return Json(nullptr);
}

AuthAnswer auth_restore(const dispatch::Invocation& in) {
  auto state = in.state<context::AppState>("state");
  auto auth = in.state<context::AuthState>("authState");
  if (!state || !auth) return std::unexpected(poisoned_auth_lock_error());
  Json hint = nullptr;
  {
    auto g = (*state)->db->lock();
    if (!g) return std::unexpected(poisoned_auth_lock_error());
    // An error while loading the account row is ignored, and the hint stays null.
    if (auto row = korvelan::auth::load_account_row(**g); row && *row) hint = (*row)->email;
  }
  auto client = korvelan::auth::build_auth_api_client(context::resolve_server_url());
  if (!client) return ipc(client.error());
  korvelan::auth::AuthResult<std::optional<context::AuthSession>> restored = std::optional<context::AuthSession>();
  {
    auto g = (*state)->db->lock();
    if (!g) return std::unexpected(poisoned_auth_lock_error());
    restored = korvelan::auth::restore_session(*client, **g);
  }
  if (!restored) return ipc(restored.error());
  Json out = Json::object();
  // Nothing restored: success with restored false, account null and the stored email as a hint, if
  // there is one.
  if (!*restored) {
    out["restored"] = false;
    out["account"] = nullptr;
    out["hint_email"] = hint;
    return out;
  }
  auto started = start_session(in.app(), *state, *auth, std::move(**restored));
  TRY(started);
  out["restored"] = true;
  out["account"] = summary_json(started->first, started->second);
  out["hint_email"] = nullptr;
  return out;
}

Result<Json> list_my_orgs(context::AppState& state) {
  auto g = state.db->lock();
  // Unlike the auth commands, this one fails with plain text through Result rather than an IPC
  // object.
  if (!g) return fail("db lock: " + g.error());
  auto rows = (*g)->query_map<Json>(
      "SELECT org_uuid, name, is_personal, is_owner, member_count, joined_at\n"
      "    FROM org_membership_cache\n"
      "    ORDER BY is_personal DESC, name ASC",
      {}, [](const db::Row& r) -> Result<Json> {
        auto id = r.get<std::string>(0);
        TRY(id);
        auto name = r.get<std::string>(1);
        TRY(name);
        auto personal = r.get<std::int64_t>(2);
        TRY(personal);
        auto owner = r.get<std::int64_t>(3);
        TRY(owner);
        auto members = r.get<std::int64_t>(4);
        TRY(members);
        auto joined = r.get<std::string>(5);
        TRY(joined);
        Json o = Json::object();
        o["id"] = *id;
        o["name"] = *name;
        // Stored integers become booleans, with any nonzero value counting as true.
        o["is_personal"] = *personal != 0;
        o["is_owner"] = *owner != 0;
        o["member_count"] = *members;
        o["joined_at"] = *joined;
        return o;
      });
  // A bad column in any row fails the whole list.
  TRY(rows);
  return Json(std::move(*rows));
}

}  // namespace korvelan::commands::auth
