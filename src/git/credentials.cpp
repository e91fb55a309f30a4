/*
 * Builds the libgit2 credential callback for remote operations, loads a workspace's stored HTTPS
 * credentials and SSH key setting, and installs the remote callbacks. libgit2 calls
 * credentials_trampoline once per authentication round; it forwards to git_credentials_callback
 * with the RemotePayload's CredentialCallbackState. That state holds the loaded auth and the
 * tried_* flags, and it carries from round to round, so each method is offered at most once per
 * operation. SSH rounds go through ssh_sequence: first the agent, then one key file taken from the
 * configured path, then ~/.ssh/config, then the default names under ~/.ssh.
 */
#include "git/credentials.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "git/repo.hpp"
#include "services/url_credentials.hpp"
#include "platform/crypto/local_secret.hpp"
#include "platform/crypto/settings.hpp"
#include "platform/json/reader.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"

namespace korvelan::git {
namespace {

constexpr std::string_view kGitCbTarget = "korvelan_lib::git";
constexpr std::string_view kStoredCredTarget = "korvelan_lib::commands::git::credentials";
constexpr std::string_view kExhausted =
    "SSH authentication failed: server rejected all keys. Make sure the correct key is authorized on the remote.";
constexpr std::string_view kNoMethod = "Authentication failed. No SSH key found and no HTTPS credentials configured.";

bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// Joins the names of the set bits with " | ", in table order. For example, SSH_KEY plus
// USER_PASS_PLAINTEXT gives "USER_PASS_PLAINTEXT | SSH_KEY".
std::string allowed_names(unsigned int allowed) {
  static const std::pair<unsigned int, const char*> names[] = {
      {GIT_CREDENTIAL_USERPASS_PLAINTEXT, "USER_PASS_PLAINTEXT"}, {GIT_CREDENTIAL_SSH_KEY, "SSH_KEY"},
      {GIT_CREDENTIAL_SSH_CUSTOM, "SSH_CUSTOM"},     {GIT_CREDENTIAL_DEFAULT, "DEFAULT"},
      {GIT_CREDENTIAL_SSH_INTERACTIVE, "SSH_INTERACTIVE"}, {GIT_CREDENTIAL_USERNAME, "USERNAME"},
      {GIT_CREDENTIAL_SSH_MEMORY, "SSH_MEMORY"}};
  std::string out;
  for (const auto& [bit, name] : names)
    if (allowed & bit) out += (out.empty() ? "" : " | ") + std::string(name);
  return out;
}

// Every text handed to libgit2 goes through c_str(), where an embedded NUL would silently cut it
// short. Such values are refused instead.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The password goes only where the transport protects it: https, or plain http on this machine.
bool password_transport_ok(std::string_view url) {
  if (url.starts_with("https://")) return true;
  if (!url.starts_with("http://")) return false;
  std::string_view rest = url.substr(7);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host = rest;
  if (host.starts_with("[")) {
    // A bracketed IPv6 host keeps its brackets, so "[::1]:3000" becomes "[::1]". Without a closing
    // ']', npos + 1 wraps to 0, the host is empty and the check fails.
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

// Public key beside an IdentityFile: the extension replaced by "pub".
std::filesystem::path pub_replacing_extension(const std::filesystem::path& key) {
  const std::string name = key.filename().string();
  const auto dot = name.rfind('.');
  // "id_work.key" becomes "id_work.pub". A name with no dot ("id_rsa"), or one whose only dot
  // comes first (".hidden"), gets ".pub" appended instead.
  if (dot == std::string::npos || dot == 0) return key.parent_path() / (name + ".pub");
  return key.parent_path() / (name.substr(0, dot) + ".pub");
}

Result<git_credential*> key_file_credential(const std::string& user, const std::filesystem::path& pub,
                                            const std::filesystem::path& key) {
  const std::string pub_s = pub.string();
  const std::string key_s = key.string();
  if (has_nul(user) || has_nul(key_s)) return fail(std::string(kNulText));
  git_credential* c = nullptr;
  // The public key path is passed only when that file exists; otherwise libgit2 receives a null
  // public key.
  const bool with_pub = path_exists(pub);
  TRY(check(git_credential_ssh_key_new(&c, user.c_str(), with_pub ? pub_s.c_str() : nullptr, key_s.c_str(), nullptr)));
  return c;
}

// Each stage runs at most once per operation because its flag is set before it is tried. A round
// returns the first credential that could be built. When the server rejects it, libgit2 calls back
// and the next stage runs. Because the whole key-file stage shares one flag, at most one key file
// is offered; the round after its rejection ends in kExhausted.
Result<git_credential*> ssh_sequence(CredentialCallbackState& st, const std::string& url, const std::string& user) {
  log::debug(kGitCbTarget, "git credentials: SSH_KEY round (tried_agent={} tried_key_files={})", st.tried_agent,
             st.tried_key_files);
  if (!st.tried_agent) {
    st.tried_agent = true;
    // libgit2 fails the whole operation when no agent answers, so an absent agent is skipped here.
    if (!ssh_agent_reachable()) {
      log::debug(kGitCbTarget, "git credentials: SSH agent failed: {}", "no SSH agent reachable");
    } else {
      git_credential* c = nullptr;
      if (git_credential_ssh_key_from_agent(&c, user.c_str()) == 0) {
        log::debug(kGitCbTarget, "git credentials: SSH agent succeeded");
        return c;
      }
      log::debug(kGitCbTarget, "git credentials: SSH agent failed: {}", last_error_text());
    }
  }
  if (!st.tried_key_files) {
    st.tried_key_files = true;
    if (st.auth && st.auth->ssh_key_path) {
      const std::filesystem::path key = *st.auth->ssh_key_path;
      log::debug(kGitCbTarget, "git credentials: trying configured key path: {}", *st.auth->ssh_key_path);
      // The configured path gets ".pub" appended, for example "~/k/work" → "~/k/work.pub".
      // IdentityFile keys instead have their extension replaced.
      auto c = key_file_credential(user, *st.auth->ssh_key_path + ".pub", key);
      if (c) {
        log::debug(kGitCbTarget, "git credentials: configured key path succeeded");
        return c;
      }
      log::debug(kGitCbTarget, "git credentials: configured key path failed: {}", c.error());
    } else {
      log::debug(kGitCbTarget, "git credentials: no configured ssh_key_path");
    }
    std::optional<std::filesystem::path> id;
    if (auto host = ssh_host_of_url(url)) {
      log::debug(kGitCbTarget, "git credentials: looking up ~/.ssh/config for host={}", *host);
      id = identity_file_for_host(*host);
    }
    if (!id) {
      log::debug(kGitCbTarget, "git credentials: no IdentityFile found in ~/.ssh/config for this host");
    } else {
      log::debug(kGitCbTarget, "git credentials: ~/.ssh/config key: {}", id->string());
      auto c = key_file_credential(user, pub_replacing_extension(*id), *id);
      if (c) {
        log::debug(kGitCbTarget, "git credentials: ~/.ssh/config key succeeded");
        return c;
      }
      log::debug(kGitCbTarget, "git credentials: ~/.ssh/config key failed: {}", c.error());
    }
    const char* home = std::getenv("HOME");
    if (!home) {
      log::debug(kGitCbTarget, "git credentials: HOME not set, skipping auto-detect");
    } else {
      const std::filesystem::path dir = std::filesystem::path(home) / ".ssh";
      log::debug(kGitCbTarget, "git credentials: scanning {}", dir.string());
      // Fixed order of preference. Only the first existing file whose credential can be built is
      // offered.
      for (const char* name : {"id_ed25519", "id_rsa", "id_ecdsa", "id_dsa"}) {
        const auto cand = dir / name;
        const bool exists = path_exists(cand);
        log::debug(kGitCbTarget, "git credentials: checking {} exists={}", cand.string(), exists);
        if (!exists) continue;
        auto c = key_file_credential(user, dir / (std::string(name) + ".pub"), cand);
        if (c) {
          log::debug(kGitCbTarget, "git credentials: auto-detect {} succeeded", name);
          return c;
        }
        log::debug(kGitCbTarget, "git credentials: auto-detect {} failed: {}", name, c.error());
      }
    }
  }
  // Also reached on any round after both flags are set, including one that follows a rejected
  // agent or key credential.
  log::debug(kGitCbTarget, "git credentials: all SSH methods exhausted");
  return fail(std::string(kExhausted));
}

std::string trim_ws(std::string_view s) {
  // Trims the same six ASCII whitespace characters at both ends. All-whitespace input gives "".
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool host_pattern_matches(std::string_view pattern, std::string_view host) {
  if (pattern == "*") return true;
  // A "*." pattern matches a host at least as long as the pattern that ends with the text after
  // "*.". For example, "*.example.com" (13 chars) matches "a.example.com". Other patterns need a
  // case-insensitive exact match.
  if (pattern.size() >= 2 && pattern.starts_with("*.")) {
    const std::string_view suffix = pattern.substr(2);
    return host.size() >= pattern.size() && host.ends_with(suffix);
  }
  return iequals(pattern, host);
}

int credentials_trampoline(git_credential** out, const char* url, const char* username_from_url, unsigned int allowed,
                           void* payload) {
  // payload is the RemotePayload that build_remote_callbacks installed, so it must still be alive
  // while libgit2 runs the operation.
  auto* p = static_cast<RemotePayload*>(payload);
  std::optional<std::string> user;
  if (username_from_url) user = username_from_url;
  auto r = git_credentials_callback(p->cred, url ? url : "", user, allowed);
  if (!r) {
    // The failure text becomes libgit2's callback error, and GIT_EUSER aborts the operation, so
    // the operation's error message is this text.
    git_error_set_str(GIT_ERROR_CALLBACK, r.error().c_str());
    return GIT_EUSER;
  }
  *out = *r;
  return 0;
}

int push_update_reference(const char* refname, const char* status, void*) {
  // A null status means the remote accepted the reference. Any status text is a rejection and
  // fails the push with that text.
  if (!status) return 0;
  const std::string text = fmt::format("Push rejected for {}: {}", refname ? refname : "", status);
  git_error_set_str(GIT_ERROR_CALLBACK, text.c_str());
  return GIT_EUSER;
}

}  // namespace

std::string credentials_key(std::int64_t workspace_id) { return fmt::format("git_https_credentials_{}", workspace_id); }

std::optional<std::string> load_git_https_credentials(db::Connection& conn, std::int64_t workspace_id) {
  const std::string key = credentials_key(workspace_id);
  auto v = conn.query_row<std::string>("SELECT value FROM ui_state WHERE key = ?1", {key},
                                       [](const db::Row& r) { return r.get<std::string>(0); });
  // No row means nothing is stored. A query error is treated the same way, so this function only
  // returns none and never fails.
  if (!v) return std::nullopt;
  auto opened = crypto::decrypt_local_secret(*v, crypto::settings::kGitCredentialsLabel);
  // Decryption errors are logged with the workspace id and the error, never the stored value.
  if (!opened) {
    log::warn(kStoredCredTarget,
              "git credentials decrypt failed for workspace {} (likely DB moved between machines or stored data "
              "corrupted): {}",
              workspace_id, opened.error());
    return std::nullopt;
  }
  // A non-empty optional is the opened secret. An empty one means the value was not in sealed form
  // and is handled as a legacy plain value below.
  if (opened->has_value()) return std::move(**opened);
  // A plain value written by an earlier version: seal it in place.
  auto sealed = crypto::encrypt_local_secret(*v, crypto::settings::kGitCredentialsLabel);
  if (!sealed) {
    log::warn(kStoredCredTarget, "git credentials migration encrypt failed for workspace {}: {}", workspace_id,
              sealed.error());
    // When sealing fails, the plain value is still returned and the row is left as it was, so the
    // next load tries the migration again.
    return std::move(*v);
  }
  auto w = conn.execute("INSERT OR REPLACE INTO ui_state (key, value) VALUES (?1, ?2)", {key, *sealed});
  // A failed write is only logged; the caller still gets the plain value.
  if (!w) log::warn(kStoredCredTarget, "git credentials migration write failed for workspace {}: {}", workspace_id, w.error());
  return std::move(*v);
}

std::optional<GitCredentials> parse_git_credentials(std::string_view text) {
  // Duplicate keys are refused, so {"username":"a","username":"b",...} parses to none rather than
  // picking one of them.
  auto v = json::parse(text, json::ParseOptions{.reject_duplicate_keys = true});
  if (!v || !v->is_object()) return std::nullopt;
  auto u = v->find("username");
  auto p = v->find("password");
  if (u == v->end() || p == v->end() || !u->is_string() || !p->is_string()) return std::nullopt;
  GitCredentials c{u->get<std::string>(), p->get<std::string>(), std::nullopt};
  // A missing or null ssh_key_path leaves it unset. Any other non-string type fails the whole
  // parse.
  if (auto k = v->find("ssh_key_path"); k != v->end() && !k->is_null()) {
    if (!k->is_string()) return std::nullopt;
    c.ssh_key_path = k->get<std::string>();
  }
  return c;
}

std::optional<GitCredentials> load_git_auth(db::Connection& conn, std::int64_t workspace_id) {
  std::optional<GitCredentials> out;
  if (auto text = load_git_https_credentials(conn, workspace_id)) out = parse_git_credentials(*text);
  auto key = conn.query_row<std::optional<std::string>>(
      "SELECT value FROM ui_state WHERE key = 'git_ssh_key_path'", {},
      [](const db::Row& r) { return r.get<std::optional<std::string>>(0); });
  // A non-empty installation-wide git_ssh_key_path replaces the stored one. If no credentials are
  // stored, it yields credentials with an empty username and password, which the
  // USER_PASS_PLAINTEXT branch then skips.
  if (key && *key && !(*key)->empty()) {
    if (!out) out = GitCredentials{};
    out->ssh_key_path = std::move(**key);
  }
  return out;
}

bool ssh_agent_reachable() {
  const char* sock = std::getenv("SSH_AUTH_SOCK");
  if (!sock || !*sock) return false;
  sockaddr_un addr{};
  // sun_path must also hold the terminating NUL, so a path of exactly sizeof(sun_path) bytes is
  // refused.
  if (std::strlen(sock) >= sizeof(addr.sun_path)) return false;
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A successful connect is the only test; the socket is closed right away either way, and nothing
  // is sent.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

Result<git_credential*> git_credentials_callback(CredentialCallbackState& st, const std::string& url,
                                                 const std::optional<std::string>& username_from_url,
                                                 unsigned int allowed) {
  // The URL is logged through strip_url_credentials, so userinfo embedded in it does not reach the
  // log.
  log::debug(kGitCbTarget, "git credentials callback: url={} username_from_url={} allowed_types={}",
             services::strip_url_credentials(url), username_from_url ? *username_from_url : std::string("(none)"),
             allowed_names(allowed));
  const std::string user = username_from_url ? *username_from_url : std::string("git");
  // The bits are checked in a fixed order: USERNAME, then SSH_KEY, then USER_PASS_PLAINTEXT, then
  // DEFAULT. The first allowed one decides the round.
  if (allowed & GIT_CREDENTIAL_USERNAME) {
    log::debug(kGitCbTarget, "git credentials: returning USERNAME={}", user);
    if (has_nul(user)) return fail(std::string(kNulText));
    git_credential* c = nullptr;
    TRY(check(git_credential_username_new(&c, user.c_str())));
    return c;
  }
  // Once SSH_KEY is allowed, ssh_sequence decides the round alone, even if other bits are set too.
  if (allowed & GIT_CREDENTIAL_SSH_KEY) return ssh_sequence(st, url, user);
  // Plain credentials are offered once. On a later round, or when skipped, control falls through
  // to DEFAULT, or to kNoMethod if DEFAULT is not allowed either.
  if ((allowed & GIT_CREDENTIAL_USERPASS_PLAINTEXT) && !st.tried_userpass) {
    st.tried_userpass = true;
    log::debug(kGitCbTarget, "git credentials: trying USER_PASS_PLAINTEXT, has_creds={}", st.auth.has_value());
    if (st.auth && st.auth->password.empty()) {
      log::debug(kGitCbTarget, "git credentials: HTTPS creds present but password is empty, skipping");
    } else if (st.auth && !password_transport_ok(url)) {
      log::debug(kGitCbTarget, "git credentials: remote is not https, stored password withheld");
    } else if (st.auth) {
      log::debug(kGitCbTarget, "git credentials: using HTTPS credentials");
      if (has_nul(st.auth->username) || has_nul(st.auth->password)) return fail(std::string(kNulText));
      git_credential* c = nullptr;
      TRY(check(git_credential_userpass_plaintext_new(&c, st.auth->username.c_str(), st.auth->password.c_str())));
      return c;
    }
  }
  if (allowed & GIT_CREDENTIAL_DEFAULT) {
    log::debug(kGitCbTarget, "git credentials: falling back to DEFAULT");
    git_credential* c = nullptr;
    TRY(check(git_credential_default_new(&c)));
    return c;
  }
  log::debug(kGitCbTarget, "git credentials: no method matched, returning error");
  return fail(std::string(kNoMethod));
}

std::optional<std::string> ssh_host_of_url(std::string_view url) {
  if (url.starts_with("ssh://")) {
    std::string_view rest = url.substr(6);
    if (auto at = rest.find('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    rest = rest.substr(0, rest.find('/'));
    rest = rest.substr(0, rest.find(':'));
    return std::string(rest);
  }
  if (url.find('@') != std::string_view::npos && url.find(':') != std::string_view::npos &&
      url.find("://") == std::string_view::npos) {
    std::string_view rest = url.substr(url.find('@') + 1);
    rest = rest.substr(0, rest.find(':'));
    return std::string(rest);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> identity_file_for_host(std::string_view host) {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  std::ifstream in(std::filesystem::path(home) / ".ssh" / "config", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string content = ss.str();
  // The whole file is read first. A file that is not valid UTF-8 yields no key at all.
  if (!text::is_valid_utf8(content)) return std::nullopt;
  bool matching = false;
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t nl = content.find('\n', pos);
    if (nl == std::string::npos) nl = content.size();
    std::string_view raw(content.data() + pos, nl - pos);
    pos = nl + 1;
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    const std::string line = trim_ws(raw);
    if (line.empty() || line.front() == '#') continue;
    const auto split = line.find_first_of(" \t=");
    // A non-comment line with no space, tab or '=' ends the search with none, even if a later
    // block would match.
    if (split == std::string::npos) return std::nullopt;
    const std::string keyword = trim_ws(std::string_view(line).substr(0, split));
    std::string_view rest = std::string_view(line).substr(split);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '=')) rest.remove_prefix(1);
    const std::string value = trim_ws(rest);
    // Every Host line resets matching, and any one of its patterns can set it. IdentityFile lines
    // before the first Host line, or in a block that does not match, are ignored.
    if (iequals(keyword, "Host")) {
      matching = false;
      std::istringstream pats(value);
      std::string pat;
      while (pats >> pat)
        if (host_pattern_matches(pat, host)) matching = true;
    } else if (iequals(keyword, "IdentityFile") && matching) {
      std::string p = value;
      // Only the first '~' is replaced with HOME, e.g. "~/.ssh/work" → "$HOME/.ssh/work". A listed
      // file that does not exist is passed over for the next IdentityFile.
      if (auto t = p.find('~'); t != std::string::npos) p.replace(t, 1, home);
      if (path_exists(p)) return std::filesystem::path(p);
    }
  }
  return std::nullopt;
}

void build_remote_callbacks(git_remote_callbacks& cb, RemotePayload& payload) {
  cb.credentials = credentials_trampoline;
  cb.push_update_reference = push_update_reference;
  // The callbacks keep only a pointer to payload, so the caller must keep it alive until the
  // remote operation ends.
  cb.payload = &payload;
}

}  // namespace korvelan::git
