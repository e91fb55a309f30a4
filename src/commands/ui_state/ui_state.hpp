#pragma once
// The UI's key/value settings (table ui_state).
#include <string>

#include "db/connection.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/poison.hpp"

namespace korvelan::lib {
class Dispatcher;
}

namespace korvelan::commands::ui_state {

using DbMutex = runtime::PoisonMutex<db::Connection>;

// The stored value, or "" when there is none or the read fails; only a poisoned lock is an error.
// Keys of the git HTTPS credentials are never handed out (they read as "").
Result<std::string> get_ui_state(DbMutex& db, const std::string& key);

// Inserts or replaces the value. Keys of the git HTTPS credentials are refused.
Result<void> set_ui_state(DbMutex& db, const std::string& key, const std::string& value);

// Registers get_ui_state and set_ui_state.
void register_ui_state_commands(lib::Dispatcher& dispatcher);

}  // namespace korvelan::commands::ui_state
