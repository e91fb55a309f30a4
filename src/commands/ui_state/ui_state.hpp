#pragma once
// The UI's key/value settings (table ui_state).
#include <string>

#include "db/connection.hpp"
#include "platform/base/result.hpp"

namespace korvelan::dispatch {
class Dispatcher;
}

namespace korvelan::commands::ui_state {

using db::DbMutex;

// The stored value, or "" when there is none or the read fails; only a poisoned lock is an error.
// Keys of the git HTTPS credentials are never handed out (they read as "").
Result<std::string> get_ui_state(DbMutex& db, const std::string& key);

// Inserts or replaces the value. Keys of the git HTTPS credentials are refused.
Result<void> set_ui_state(DbMutex& db, const std::string& key, const std::string& value);

// Registers get_ui_state and set_ui_state.
void register_ui_state_commands(dispatch::Dispatcher& dispatcher);

}  // namespace korvelan::commands::ui_state
