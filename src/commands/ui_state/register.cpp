/*
 * Binds the two UI-state functions as synchronous dispatcher commands, with argument names given
 * in parameter order.
 */
#include "context/supply.hpp"
#include "commands/ui_state/ui_state.hpp"
#include "dispatch/dispatcher.hpp"

namespace korvelan::commands::ui_state {

using dispatch::Mode;

void register_ui_state_commands(dispatch::Dispatcher& d) {
  d.bind("get_ui_state", get_ui_state, Mode::sync, "key");
  d.bind("set_ui_state", set_ui_state, Mode::sync, "key", "value");
}

}  // namespace korvelan::commands::ui_state
