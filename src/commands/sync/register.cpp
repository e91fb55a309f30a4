#include "commands/sync/sync_status.hpp"
#include "lib/app_state.hpp"
#include "lib/dispatcher.hpp"

namespace korvelan::commands::sync {

void register_sync_commands(lib::Dispatcher& d) {
  d.add_sync("get_workspace_sync_status", [](lib::Invocation& in) -> lib::Outcome {
    auto uuid = in.required<std::string>("workspaceUuid");
    if (!uuid) return lib::failure(uuid.error());
    auto state = in.app_state();
    if (!state) return lib::failure(state.error());
    auto r = get_workspace_sync_status(**state, *uuid);
    if (!r) return lib::failure(r.error());
    return to_json(*r);
  });
  d.add_sync("list_workspace_sync_states", [](lib::Invocation& in) -> lib::Outcome {
    auto state = in.app_state();
    if (!state) return lib::failure(state.error());
    auto r = list_workspace_sync_states(**state);
    if (!r) return lib::failure(r.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& s : *r) out.push_back(to_json(s));
    return out;
  });
  d.add_sync("make_workspace_local", [](lib::Invocation& in) -> lib::Outcome {
    auto uuid = in.required<std::string>("workspaceUuid");
    if (!uuid) return lib::failure(uuid.error());
    auto state = in.app_state();
    if (!state) return lib::failure(state.error());
    auto r = make_workspace_local(**state, *uuid);
    if (!r) return lib::failure(r.error());
    return nullptr;
  });
  d.add_sync("trigger_sync_now", [](lib::Invocation&) -> lib::Outcome {
    trigger_sync_now();
    return nullptr;
  });
  d.add_sync("set_app_focused", [](lib::Invocation& in) -> lib::Outcome {
    auto focused = in.required<bool>("focused");
    if (!focused) return lib::failure(focused.error());
    auto state = in.app_state();
    if (!state) return lib::failure(state.error());
    set_app_focused(**state, *focused);
    return nullptr;
  });
  d.add_sync("get_workspace_counts", [](lib::Invocation& in) -> lib::Outcome {
    auto id = in.required<std::int64_t>("workspaceId");
    if (!id) return lib::failure(id.error());
    auto state = in.app_state();
    if (!state) return lib::failure(state.error());
    auto r = get_workspace_counts(**state, *id);
    if (!r) return lib::failure(r.error());
    return to_json(*r);
  });
  d.add_sync("list_my_invitations_count", [](lib::Invocation& in) -> lib::Outcome {
    auto state = in.app_state();
    if (!state) return lib::failure(state.error());
    return nlohmann::ordered_json(list_my_invitations_count(**state));
  });
}

}  // namespace korvelan::commands::sync
