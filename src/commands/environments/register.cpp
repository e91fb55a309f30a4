#include "commands/environments/environments.hpp"
#include "lib/app_state.hpp"
#include "lib/dispatcher.hpp"

namespace korvelan::commands::environments {
namespace {

using Json = nlohmann::ordered_json;

template <class T>
Json list_json(const std::vector<T>& rows) {
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(to_json(r));
  return out;
}

Result<std::vector<EnvVarInput>> decode_vars(const Json& v) {
  if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
  std::vector<EnvVarInput> out;
  for (const auto& e : v) {
    auto one = decode_env_var_input(e);
    if (!one) return fail(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

}  // namespace

void register_environment_commands(lib::Dispatcher& d) {
  d.add_sync("list_environments", [](lib::Invocation& in) -> lib::Outcome {
    auto ws = in.optional<std::int64_t>("workspaceId");
    if (!ws) return lib::failure(ws.error());
    auto state = in.app_state();
    if (!state) return lib::failure(state.error());
    auto r = list_environments(*(*state)->db, *ws);
    if (!r) return lib::failure(r.error());
    return list_json(*r);
  });
  d.add_sync("create_environment", [](lib::Invocation& in) -> lib::Outcome {
    auto a = in.take(lib::arg<std::string>("name"), lib::opt<std::int64_t>("workspaceId"));
    if (!a) return lib::failure(a.error());
    auto state = in.app_state();
    if (!state) return lib::failure(state.error());
    auto r = create_environment(*(*state)->db, *(*state)->doc_registry, std::get<0>(*a), std::get<1>(*a));
    if (!r) return lib::failure(r.error());
    return to_json(*r);
  });
  d.add_sync("rename_environment", [](lib::Invocation& in) -> lib::Outcome {
    auto a = in.take(lib::arg<std::int64_t>("id"), lib::arg<std::string>("name"));
    if (!a) return lib::failure(a.error());
    auto state = in.app_state();
    if (!state) return lib::failure(state.error());
    auto r = rename_environment(*(*state)->db, *(*state)->doc_registry, std::get<0>(*a), std::get<1>(*a));
    if (!r) return lib::failure(r.error());
    return nullptr;
  });
  d.add_sync("reorder_environments", [](lib::Invocation& in) -> lib::Outcome {
    auto ids = in.required<std::vector<std::int64_t>>("ids");
    if (!ids) return lib::failure(ids.error());
    auto state = in.app_state();
    if (!state) return lib::failure(state.error());
    auto r = reorder_environments(*(*state)->db, *(*state)->doc_registry, *ids);
    if (!r) return lib::failure(r.error());
    return nullptr;
  });
  d.add_sync("delete_environment", [](lib::Invocation& in) -> lib::Outcome {
    auto id = in.required<std::int64_t>("id");
    if (!id) return lib::failure(id.error());
    auto state = in.app_state();
    if (!state) return lib::failure(state.error());
    auto r = delete_environment(*(*state)->db, *(*state)->doc_registry, *id);
    if (!r) return lib::failure(r.error());
    return nullptr;
  });
  d.add_sync("set_env_color", [](lib::Invocation& in) -> lib::Outcome {
    auto a = in.take(lib::arg<std::int64_t>("id"), lib::opt<std::string>("color"));
    if (!a) return lib::failure(a.error());
    auto state = in.app_state();
    if (!state) return lib::failure(state.error());
    auto r = set_env_color(*(*state)->db, *(*state)->doc_registry, std::get<0>(*a), std::get<1>(*a));
    if (!r) return lib::failure(r.error());
    return nullptr;
  });
  d.add_sync("duplicate_environment", [](lib::Invocation& in) -> lib::Outcome {
    auto id = in.required<std::int64_t>("id");
    if (!id) return lib::failure(id.error());
    auto state = in.app_state();
    if (!state) return lib::failure(state.error());
    auto r = duplicate_environment(*(*state)->db, *(*state)->doc_registry, *id);
    if (!r) return lib::failure(r.error());
    return to_json(*r);
  });
  d.add_sync("list_env_vars", [](lib::Invocation& in) -> lib::Outcome {
    auto id = in.required<std::int64_t>("envId");
    if (!id) return lib::failure(id.error());
    auto state = in.app_state();
    if (!state) return lib::failure(state.error());
    auto r = list_env_vars(*(*state)->db, *id);
    if (!r) return lib::failure(r.error());
    return list_json(*r);
  });
  d.add_sync("list_all_env_vars", [](lib::Invocation& in) -> lib::Outcome {
    auto ws = in.required<std::int64_t>("workspaceId");
    if (!ws) return lib::failure(ws.error());
    auto state = in.app_state();
    if (!state) return lib::failure(state.error());
    auto r = list_all_env_vars(*(*state)->db, *ws);
    if (!r) return lib::failure(r.error());
    return list_json(*r);
  });
  d.add_sync("save_env_vars", [](lib::Invocation& in) -> lib::Outcome {
    auto id = in.required<std::int64_t>("envId");
    if (!id) return lib::failure(id.error());
    auto vars = in.required_with("vars", decode_vars);
    if (!vars) return lib::failure(vars.error());
    auto state = in.app_state();
    if (!state) return lib::failure(state.error());
    auto r = save_env_vars(*(*state)->db, *(*state)->doc_registry, *id, *vars);
    if (!r) return lib::failure(r.error());
    return nullptr;
  });
}

}  // namespace korvelan::commands::environments
