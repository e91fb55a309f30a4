#include "commands/cookies/cookies.hpp"
#include "lib/app_state.hpp"
#include "lib/dispatcher.hpp"

namespace korvelan::commands::cookies {

void register_cookie_commands(lib::Dispatcher& d) {
  d.add_sync("list_cookies", [](lib::Invocation& in) -> lib::Outcome {
    auto ws = in.required<std::int64_t>("workspaceId");
    if (!ws) return lib::failure(ws.error());
    auto state = in.app_state();
    if (!state) return lib::failure(state.error());
    auto r = list_cookies(*(*state)->db, *ws);
    if (!r) return lib::failure(r.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& c : *r) out.push_back(to_json(c));
    return out;
  });
  d.add_sync("upsert_cookie", [](lib::Invocation& in) -> lib::Outcome {
    auto input = in.required<CookieInput>("input");
    if (!input) return lib::failure(input.error());
    auto state = in.app_state();
    if (!state) return lib::failure(state.error());
    auto r = upsert_cookie(*(*state)->db, *input);
    if (!r) return lib::failure(r.error());
    return nullptr;
  });
  d.add_sync("delete_cookie", [](lib::Invocation& in) -> lib::Outcome {
    auto id = in.required<std::int64_t>("id");
    if (!id) return lib::failure(id.error());
    auto state = in.app_state();
    if (!state) return lib::failure(state.error());
    auto r = delete_cookie(*(*state)->db, *id);
    if (!r) return lib::failure(r.error());
    return nullptr;
  });
  d.add_sync("delete_cookie_by_name", [](lib::Invocation& in) -> lib::Outcome {
    auto a = in.take(lib::arg<std::int64_t>("workspaceId"), lib::arg<std::string>("domain"), lib::arg<std::string>("name"));
    if (!a) return lib::failure(a.error());
    auto state = in.app_state();
    if (!state) return lib::failure(state.error());
    auto& [ws, domain, name] = *a;
    auto r = delete_cookie_by_name(*(*state)->db, ws, domain, name);
    if (!r) return lib::failure(r.error());
    return nullptr;
  });
  d.add_sync("clear_cookies", [](lib::Invocation& in) -> lib::Outcome {
    auto a = in.take(lib::arg<std::int64_t>("workspaceId"), lib::opt<std::string>("domain"));
    if (!a) return lib::failure(a.error());
    auto state = in.app_state();
    if (!state) return lib::failure(state.error());
    auto r = clear_cookies(*(*state)->db, std::get<0>(*a), std::get<1>(*a));
    if (!r) return lib::failure(r.error());
    return nullptr;
  });
}

}  // namespace korvelan::commands::cookies
