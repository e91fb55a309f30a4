/*
 * Binds each git command to a dispatcher name, a run mode and the names of its request fields. The
 * field names follow the function's parameters after the database mutex: for git_diff,
 * workspaceId, filePath and staged match workspace_id, file_path and staged.
 */
#include "commands/git/git.hpp"
#include "context/supply.hpp"
#include "dispatch/dispatcher.hpp"

namespace korvelan::commands::git {

using dispatch::Mode;

void register_git_commands(dispatch::Dispatcher& d) {
  d.bind("git_configure", git_configure, Mode::sync, "workspaceId", "path", "init");
  d.bind("git_sync_export", git_sync_export, Mode::sync, "workspaceId");
  d.bind("git_status", git_status, Mode::sync, "workspaceId");
  d.bind("git_diff", git_diff, Mode::sync, "workspaceId", "filePath", "staged");
  d.bind("git_commit_diff", git_commit_diff, Mode::sync, "workspaceId", "sha");
  d.bind("git_log", git_log, Mode::sync, "workspaceId", "limit");
  d.bind("git_stage", git_stage, Mode::sync, "workspaceId", "files");
  d.bind("git_unstage", git_unstage, Mode::sync, "workspaceId", "files");
  d.bind("git_commit", git_commit, Mode::sync, "workspaceId", "message");
  d.bind("git_reset_hard", git_reset_hard, Mode::sync, "workspaceId");
  d.bind("git_branches", git_branches, Mode::sync, "workspaceId");
  d.bind("git_checkout", git_checkout, Mode::sync, "workspaceId", "branch");
  d.bind("git_create_branch", git_create_branch, Mode::sync, "workspaceId", "name");
  d.bind("git_delete_branch", git_delete_branch, Mode::sync, "workspaceId", "name");
  // Fetch, pull and push, the three commands that contact the remote, are the only ones bound as
  // tasks. Every other command, git_merge included, runs in sync mode.
  d.bind("git_fetch", git_fetch, Mode::task, "workspaceId");
  d.bind("git_pull", git_pull, Mode::task, "workspaceId");
  d.bind("git_push", git_push, Mode::task, "workspaceId");
  d.bind("git_merge", git_merge, Mode::sync, "workspaceId", "branch");
  d.bind("git_resolve_conflicts", git_resolve_conflicts, Mode::sync, "workspaceId", "resolutions");
  d.bind("git_save_credentials", git_save_credentials, Mode::sync, "workspaceId", "username", "password");
  d.bind("git_get_credentials", git_get_credentials, Mode::sync, "workspaceId");
}

}  // namespace korvelan::commands::git
