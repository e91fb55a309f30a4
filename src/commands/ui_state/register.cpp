#include "commands/ui_state/ui_state.hpp"
#include "lib/app_state.hpp"
#include "lib/dispatcher.hpp"

namespace korvelan::commands::ui_state {

void register_ui_state_commands(lib::Dispatcher& d) {
  d.add_sync("get_ui_state", [](lib::Invocation& in) -> lib::Outcome {
    auto key = in.required<std::string>("key");
    if (!key) return lib::failure(key.error());
    auto state = in.app_state();
    if (!state) return lib::failure(state.error());
    auto r = get_ui_state(*(*state)->db, *key);
    if (!r) return lib::failure(r.error());
    return *r;
  });
  d.add_sync("set_ui_state", [](lib::Invocation& in) -> lib::Outcome {
    auto a = in.take(lib::arg<std::string>("key"), lib::arg<std::string>("value"));
    if (!a) return lib::failure(a.error());
    auto state = in.app_state();
    if (!state) return lib::failure(state.error());
    auto r = set_ui_state(*(*state)->db, std::get<0>(*a), std::get<1>(*a));
    if (!r) return lib::failure(r.error());
    return nullptr;
  });
}

}  // namespace korvelan::commands::ui_state
