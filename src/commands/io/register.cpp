/*
 * Binds the thirteen collection file commands to the dispatcher under their command names, all in
 * synchronous mode. The strings after the mode are the argument names each handler takes.
 */
#include "commands/io/conflicts.hpp"
#include "commands/io/detect.hpp"
#include "services/collection_files/export.hpp"
#include "services/collection_files/import.hpp"
#include "commands/io/io.hpp"
#include "commands/io/write_text_file.hpp"
#include "context/supply.hpp"
#include "dispatch/dispatcher.hpp"

namespace korvelan::commands::io {

using namespace services::collection_files;

using dispatch::Mode;

void register_io_commands(dispatch::Dispatcher& d) {
  d.bind("export_collections", export_collections, Mode::sync, "dir", "workspaceId");
  d.bind("export_folder", export_folder, Mode::sync, "folderId", "dir");
  d.bind("export_environments", export_environments, Mode::sync, "dir", "workspaceId");
  d.bind("export_environment", export_environment, Mode::sync, "id", "dir");
  // The four import commands each take a mode alongside the source path or directory and the
  // workspace. check_import_conflicts takes the items and the workspace without one.
  d.bind("import_collections", import_collections, Mode::sync, "dir", "workspaceId", "mode");
  d.bind("import_request_file", import_request_file, Mode::sync, "path", "workspaceId", "mode");
  d.bind("import_environments", import_environments, Mode::sync, "path", "workspaceId", "mode");
  d.bind("import_korvelan_environment", import_korvelan_environment, Mode::sync, "path", "workspaceId", "mode");
  // Detection and scanning take only a path.
  d.bind("detect_collection", detect_collection, Mode::sync, "path");
  d.bind("scan_collections", scan_collections, Mode::sync, "path");
  d.bind("scan_environments", scan_environments, Mode::sync, "path");
  d.bind("check_import_conflicts", check_import_conflicts, Mode::sync, "items", "workspaceId");
  d.bind("write_text_file", write_text_file, Mode::sync, "path", "content");
}

}  // namespace korvelan::commands::io
