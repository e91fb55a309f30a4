/*
 * Maps each request and folder command name to its handler, all in sync mode. The quoted names are
 * the argument names the command receives. For save_request they follow the order of the handler's
 * parameters after the database and registry.
 */
#include "context/supply.hpp"
#include "commands/requests/requests.hpp"
#include "dispatch/dispatcher.hpp"

namespace korvelan::commands::requests {

using dispatch::Mode;

void register_request_commands(dispatch::Dispatcher& d) {
  d.bind("list_requests", list_requests, Mode::sync, "workspaceId");
  // update_request takes no name, folder or workspace. Those change only through rename_request,
  // move_request, and the edit target found from the id.
  d.bind("save_request", save_request, Mode::sync, "name", "method", "url", "headers", "params", "body", "folderId",
         "preScript", "postScript", "auth", "bodyType", "sslVerify", "timeoutMs", "workspaceId", "protocol",
         "subprotocols");
  d.bind("update_request", update_request, Mode::sync, "id", "method", "url", "headers", "params", "body",
         "preScript", "postScript", "auth", "bodyType", "sslVerify", "timeoutMs", "protocol", "subprotocols");
  d.bind("rename_request", rename_request, Mode::sync, "id", "name");
  d.bind("delete_request", delete_request, Mode::sync, "id");
  d.bind("duplicate_request", duplicate_request, Mode::sync, "id");
  d.bind("move_request", move_request, Mode::sync, "id", "folderId");
  d.bind("reorder_requests", reorder_requests, Mode::sync, "folderId", "ids");
  d.bind("list_folders", list_folders, Mode::sync, "workspaceId");
  d.bind("create_folder", create_folder, Mode::sync, "name", "parentFolderId", "workspaceId");
  d.bind("rename_folder", rename_folder, Mode::sync, "id", "name");
  d.bind("delete_folder", delete_folder, Mode::sync, "id");
  d.bind("move_folder", move_folder, Mode::sync, "id", "parentFolderId");
  d.bind("reorder_folders", reorder_folders, Mode::sync, "parentFolderId", "ids");
  // reorder_level takes mixed "items" objects rather than bare ids, so folders and requests can be
  // placed at one level in a single call.
  d.bind("reorder_level", reorder_level, Mode::sync, "parentFolderId", "items");
  d.bind("get_folder_detail", get_folder_detail, Mode::sync, "id");
  d.bind("list_folder_vars", list_folder_vars, Mode::sync, "folderId");
  d.bind("save_folder_detail", save_folder_detail, Mode::sync, "id", "doc", "preScript", "postScript", "vars");
  d.bind("duplicate_folder", duplicate_folder, Mode::sync, "id");
}

}  // namespace korvelan::commands::requests
