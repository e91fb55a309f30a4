// The stored HTTPS credentials of a workspace: saved sealed to this machine; only the user name
// and whether a password exists ever go back to the UI.
#include <fmt/format.h>

#include "commands/git/git.hpp"
#include "git/credentials.hpp"
#include "platform/crypto/local_secret.hpp"
#include "platform/crypto/settings.hpp"
#include "platform/json/reader.hpp"
#include "platform/log/log.hpp"

namespace korvelan::commands::git {
namespace {
constexpr std::string_view kCredTarget = "korvelan_lib::commands::git::credentials";
}

nlohmann::ordered_json to_json(const GitCredentialInfo& c) {
  return {{"has_password", c.has_password}, {"username", c.username}};
}

Result<void> git_save_credentials(DbMutex& db, std::int64_t workspace_id, const std::string& username,
                                  const std::string& password) {
  auto conn = db.lock();
  TRY(conn);
  TRY(ensure_workspace_exists(**conn, workspace_id));
  nlohmann::ordered_json j = {{"password", password}, {"username", username}};
  // dump(-1) is compact; the replace handler swaps invalid UTF-8 in username or password for
  // replacement characters instead of throwing.
  auto sealed = crypto::encrypt_local_secret(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                                             crypto::settings::kGitCredentialsLabel);
  TRY(sealed);
  // INSERT OR REPLACE overwrites earlier credentials under the workspace's key, so each workspace
  // keeps at most one entry.
  TRY((*conn)->execute("INSERT OR REPLACE INTO ui_state (key, value) VALUES (?1, ?2)",
                       {korvelan::git::credentials_key(workspace_id), *sealed}));
  return {};
}

Result<GitCredentialInfo> git_get_credentials(DbMutex& db, std::int64_t workspace_id) {
  auto conn = db.lock();
  TRY(conn);
  TRY(ensure_workspace_exists(**conn, workspace_id));
  GitCredentialInfo out;
  auto text = korvelan::git::load_git_https_credentials(**conn, workspace_id);
  // When nothing loads, an empty username and has_password false are returned rather than an
  // error.
  if (!text) return out;
  auto v = json::parse(*text);
  if (!v) {
    // Unparsable stored text is logged and treated like no credentials.
    log::warn(kCredTarget, "git credentials JSON parse failed for workspace {}: {}", workspace_id, v.error());
    return out;
  }
  if (v->is_object()) {
    if (auto u = v->find("username"); u != v->end() && u->is_string()) out.username = u->get<std::string>();
    // A stored empty password counts as no password.
    if (auto p = v->find("password"); p != v->end() && p->is_string()) out.has_password = !p->get<std::string>().empty();
  }
  return out;
}

}  // namespace korvelan::commands::git
