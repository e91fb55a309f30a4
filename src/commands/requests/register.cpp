#include "context/supply.hpp"
#include "commands/requests/requests.hpp"
#include "dispatch/dispatcher.hpp"

namespace korvelan::commands::requests {

void register_request_commands(dispatch::Dispatcher& d) {
  d.bind("list_requests", list_requests, "workspaceId");
  d.bind("save_request", save_request, "name", "method", "url", "headers", "params", "body", "folderId", "preScript",
         "postScript", "auth", "bodyType", "sslVerify", "timeoutMs", "workspaceId", "protocol", "subprotocols");
  d.bind("update_request", update_request, "id", "method", "url", "headers", "params", "body", "preScript",
         "postScript", "auth", "bodyType", "sslVerify", "timeoutMs", "protocol", "subprotocols");
  d.bind("rename_request", rename_request, "id", "name");
  d.bind("delete_request", delete_request, "id");
  d.bind("duplicate_request", duplicate_request, "id");
  d.bind("move_request", move_request, "id", "folderId");
  d.bind("reorder_requests", reorder_requests, "folderId", "ids");
  d.bind("list_folders", list_folders, "workspaceId");
  d.bind("create_folder", create_folder, "name", "parentFolderId", "workspaceId");
  d.bind("rename_folder", rename_folder, "id", "name");
  d.bind("delete_folder", delete_folder, "id");
  d.bind("move_folder", move_folder, "id", "parentFolderId");
  d.bind("reorder_folders", reorder_folders, "parentFolderId", "ids");
  d.bind("reorder_level", reorder_level, "parentFolderId", "items");
  d.bind("get_folder_detail", get_folder_detail, "id");
  d.bind("list_folder_vars", list_folder_vars, "folderId");
  d.bind("save_folder_detail", save_folder_detail, "id", "doc", "preScript", "postScript", "vars");
  d.bind("duplicate_folder", duplicate_folder, "id");
}

}  // namespace korvelan::commands::requests
