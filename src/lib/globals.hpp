#pragma once
// Process-wide values published once by the setup step, for code that is not handed the
// application: the running application's handle (sync code emits its events through it).
#include <memory>

#include "lib/app_handle.hpp"

namespace korvelan::lib {

// The first set wins; later sets are ignored.
void set_global_app_handle(std::shared_ptr<AppHandle> app);
// Null before the setup step.
std::shared_ptr<AppHandle> global_app_handle();

}  // namespace korvelan::lib
