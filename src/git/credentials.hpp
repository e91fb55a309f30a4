#pragma once
// Authentication of remote operations: what a workspace has configured (stored HTTPS credentials,
// the SSH key setting), the credential callback libgit2 calls while it connects, and the remote
// callbacks every fetch and push installs.
#include <git2.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "platform/base/result.hpp"

namespace korvelan::git {

struct GitCredentials {
  std::string username;
  std::string password;
  std::optional<std::string> ssh_key_path;
};

// The stored credentials JSON of a workspace in plain text (opened from its sealed form), or none.
// A legacy plain value is sealed in place. Never fails; problems are logged without secrets.
std::optional<std::string> load_git_https_credentials(db::Connection& conn, std::int64_t workspace_id);
// "git_https_credentials_{id}".
std::string credentials_key(std::int64_t workspace_id);
// {"username": text, "password": text, "ssh_key_path"?: text|null}, strictly; none otherwise.
std::optional<GitCredentials> parse_git_credentials(std::string_view text);
// The stored credentials and the installation's git_ssh_key_path. The caller holds the lock.
std::optional<GitCredentials> load_git_auth(db::Connection& conn, std::int64_t workspace_id);

struct CredentialCallbackState {
  std::optional<GitCredentials> auth;
  bool tried_agent = false;
  bool tried_key_files = false;
  bool tried_userpass = false;
};

// What the callback hands out; the credential object itself when `cred` is set.
// On error the text is the operation's failure message.
Result<git_credential*> git_credentials_callback(CredentialCallbackState& state, const std::string& url,
                                                 const std::optional<std::string>& username_from_url,
                                                 unsigned int allowed);

// The host of an ssh:// or scp-like URL with a user part, for ~/.ssh/config.
std::optional<std::string> ssh_host_of_url(std::string_view url);
// The first existing IdentityFile under a Host block matching `host` in $HOME/.ssh/config.
std::optional<std::filesystem::path> identity_file_for_host(std::string_view host);
// Whether a ssh agent listens on $SSH_AUTH_SOCK.
bool ssh_agent_reachable();

// The state of one remote operation's callbacks; lives as long as the operation.
struct RemotePayload {
  CredentialCallbackState cred;
};
// Installs the credential and the push-update-reference callbacks over `payload`.
void build_remote_callbacks(git_remote_callbacks& callbacks, RemotePayload& payload);

}  // namespace korvelan::git
