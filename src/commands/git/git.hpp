#pragma once
// Git-backed workspaces: binding a workspace to a working copy, writing it there as collection
// files and reading it back, and the git work on that copy (status, diffs, history, staging,
// commits, branches, merges, remotes, conflict resolution, stored credentials).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "platform/base/result.hpp"
#include "platform/json/decode.hpp"

namespace korvelan::dispatch {
class Dispatcher;
}

namespace korvelan::commands::git {

using db::DbMutex;

struct GitFileStatus {
  std::string path;
  std::string state;
};
struct GitStatus {
  std::vector<GitFileStatus> staged;
  std::vector<GitFileStatus> unstaged;
  std::vector<std::string> untracked;
  std::string branch;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
};
struct GitLogEntry {
  std::string sha;
  std::string message;
  std::string author;
  std::string date;
};
struct GitBranches {
  std::string current;
  std::vector<std::string> local;
  std::vector<std::string> remote;
};
struct GitPullResult {
  std::vector<std::string> conflicts;
  bool imported = false;
};
struct GitMergeResult {
  std::vector<std::string> conflicts;
  bool merged = false;
};
struct GitCredentialInfo {
  bool has_password = false;
  std::string username;
};
struct ConflictResolution {
  std::string file_path;
  std::string keep;
};

nlohmann::ordered_json to_json(const GitFileStatus& s);
nlohmann::ordered_json to_json(const GitStatus& s);
nlohmann::ordered_json to_json(const GitLogEntry& e);
nlohmann::ordered_json to_json(const GitBranches& b);
nlohmann::ordered_json to_json(const GitPullResult& r);
nlohmann::ordered_json to_json(const GitMergeResult& r);
nlohmann::ordered_json to_json(const GitCredentialInfo& c);

// Shared steps.
// The bound directory; "No git repository configured for this workspace" when NULL or empty.
Result<std::string> workspace_repo_path(db::Connection& conn, std::int64_t workspace_id);
// "invalid workspace_id: {}" below 1, "workspace {} does not exist" without a row.
Result<void> ensure_workspace_exists(db::Connection& conn, std::int64_t workspace_id);
// Replaces the workspace's folders, requests and environments by the working copy's collection
// files in one transaction, keeping local secret values. The caller holds the lock, no transaction.
Result<void> import_repo_tree(db::Connection& conn, std::int64_t workspace_id, const std::filesystem::path& root);
// The author time in its own offset: 2024-03-05T14:07:09+01:00.
std::string format_git_time(std::int64_t seconds, int offset_minutes);

// Binding, export.
Result<void> git_configure(DbMutex& db, std::int64_t workspace_id, const std::string& path, bool init);
Result<void> git_sync_export(DbMutex& db, std::int64_t workspace_id);
// Status, diffs, history.
Result<GitStatus> git_status(DbMutex& db, std::int64_t workspace_id);
Result<std::string> git_diff(DbMutex& db, std::int64_t workspace_id, const std::string& file_path, bool staged);
Result<std::string> git_commit_diff(DbMutex& db, std::int64_t workspace_id, const std::string& sha);
Result<std::vector<GitLogEntry>> git_log(DbMutex& db, std::int64_t workspace_id, std::uint32_t limit);
// Staging and commits.
Result<void> git_stage(DbMutex& db, std::int64_t workspace_id, const std::vector<std::string>& files);
Result<void> git_unstage(DbMutex& db, std::int64_t workspace_id, const std::vector<std::string>& files);
Result<void> git_commit(DbMutex& db, std::int64_t workspace_id, const std::string& message);
// Reset, branches, remotes, merge.
Result<void> git_reset_hard(DbMutex& db, std::int64_t workspace_id);
Result<GitBranches> git_branches(DbMutex& db, std::int64_t workspace_id);
Result<GitPullResult> git_checkout(DbMutex& db, std::int64_t workspace_id, const std::string& branch);
Result<void> git_create_branch(DbMutex& db, std::int64_t workspace_id, const std::string& name);
Result<void> git_delete_branch(DbMutex& db, std::int64_t workspace_id, const std::string& name);
Result<void> git_fetch(DbMutex& db, std::int64_t workspace_id);
Result<GitPullResult> git_pull(DbMutex& db, std::int64_t workspace_id);
Result<std::string> git_push(DbMutex& db, std::int64_t workspace_id);
Result<GitMergeResult> git_merge(DbMutex& db, std::int64_t workspace_id, const std::string& branch);
// Conflicts.
Result<void> git_resolve_conflicts(DbMutex& db, std::int64_t workspace_id,
                                   const std::vector<ConflictResolution>& resolutions);
// Stored HTTPS credentials.
Result<void> git_save_credentials(DbMutex& db, std::int64_t workspace_id, const std::string& username,
                                  const std::string& password);
Result<GitCredentialInfo> git_get_credentials(DbMutex& db, std::int64_t workspace_id);

void register_git_commands(dispatch::Dispatcher& dispatcher);

}  // namespace korvelan::commands::git

namespace korvelan::json {
template <>
struct Decoder<commands::git::ConflictResolution> {
  static Result<commands::git::ConflictResolution> decode(const Value& v);
};
}  // namespace korvelan::json
