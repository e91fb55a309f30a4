#include "commands/workspaces/workspaces.hpp"
#include "lib/app_state.hpp"
#include "lib/dispatcher.hpp"
#include "server_url.hpp"

namespace korvelan::commands::workspaces {
namespace {

using Json = nlohmann::ordered_json;

Json rows_json(const std::vector<WorkspaceRow>& rows) {
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(to_json(r));
  return out;
}

}  // namespace

void register_workspace_commands(lib::Dispatcher& d) {
  d.add_sync("list_workspaces", [](lib::Invocation& in) -> lib::Outcome {
    auto state = in.app_state();
    if (!state) return lib::failure(state.error());
    auto r = list_workspaces(*(*state)->db);
    if (!r) return lib::failure(r.error());
    return rows_json(*r);
  });
  d.add_sync("create_workspace", [](lib::Invocation& in) -> lib::Outcome {
    auto name = in.required<std::string>("name");
    if (!name) return lib::failure(name.error());
    auto state = in.app_state();
    if (!state) return lib::failure(state.error());
    auto r = create_workspace(*(*state)->db, *name);
    if (!r) return lib::failure(r.error());
    return to_json(*r);
  });
  d.add_sync("rename_workspace", [](lib::Invocation& in) -> lib::Outcome {
    auto a = in.take(lib::arg<std::int64_t>("id"), lib::arg<std::string>("name"));
    if (!a) return lib::failure(a.error());
    auto state = in.app_state();
    if (!state) return lib::failure(state.error());
    auto r = rename_workspace(*(*state)->db, *(*state)->doc_registry, std::get<0>(*a), std::get<1>(*a));
    if (!r) return lib::failure(r.error());
    return nullptr;
  });
  d.add_sync("reorder_workspaces", [](lib::Invocation& in) -> lib::Outcome {
    auto ids = in.required<std::vector<std::int64_t>>("ids");
    if (!ids) return lib::failure(ids.error());
    auto state = in.app_state();
    if (!state) return lib::failure(state.error());
    auto r = reorder_workspaces(*(*state)->db, *ids);
    if (!r) return lib::failure(r.error());
    return nullptr;
  });
  d.add_sync("duplicate_workspace", [](lib::Invocation& in) -> lib::Outcome {
    auto state = in.app_state();
    if (!state) return lib::failure(state.error());
    auto id = in.required<std::int64_t>("id");
    if (!id) return lib::failure(id.error());
    auto r = duplicate_workspace(*(*state)->db, *id);
    if (!r) return lib::failure(r.error());
    return to_json(*r);
  });
  d.add_task("delete_workspace", [](lib::Invocation& in) -> lib::Outcome {
    auto id = in.required<std::int64_t>("id");
    if (!id) return lib::failure(id.error());
    auto state = in.app_state();
    if (!state) return lib::failure(state.error());
    ServerAccess server;
    // Nobody can be signed in until the account code provides the session's token.
    server.access_token = []() -> Result<std::string> { return fail(std::string("not_logged_in")); };
    server.client = []() { return sync::new_sync_api_client(resolve_server_url()); };
    auto r = delete_workspace(*(*state)->db, *(*state)->doc_registry, *id, server);
    if (!r) return lib::failure(r.error());
    return nullptr;
  });
}

}  // namespace korvelan::commands::workspaces
