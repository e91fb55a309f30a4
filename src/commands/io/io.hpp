#pragma once
// The collection file commands: export and import of collections, folders, request files and
// environments in the native YAML layout, and saving texts the UI produced.
namespace korvelan::dispatch {
class Dispatcher;
}

namespace korvelan::commands::io {

void register_io_commands(dispatch::Dispatcher& d);

}  // namespace korvelan::commands::io
