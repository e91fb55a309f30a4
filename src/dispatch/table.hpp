#pragma once
// How a command runs, and a command as the dispatcher lists it. The dispatcher's table is built
// from its bindings: each bind line gives a command's name, its function and its mode.
#include <string_view>

namespace korvelan::dispatch {

enum class Mode {
  sync,  // runs to completion inside the dispatcher call
  task,  // runs as its own task on the shared runtime; the call answers when it finishes
  // A task whose start runs inside the dispatcher call, so that what it registers there is seen
  // by every call that comes after it; it answers later through its Reply. The start must not
  // block: it hands its waiting on to the runtime.
  started_here,
};

struct CommandInfo {
  std::string_view name;
  Mode mode;
};

}  // namespace korvelan::dispatch
