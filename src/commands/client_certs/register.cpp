#include "commands/client_certs/client_certs.hpp"
#include "lib/app_state.hpp"
#include "lib/dispatcher.hpp"

namespace korvelan::commands::client_certs {

void register_client_cert_commands(lib::Dispatcher& d) {
  d.add_sync("list_client_certs", [](lib::Invocation& in) -> lib::Outcome {
    auto state = in.app_state();
    if (!state) return lib::failure(state.error());
    auto r = list_client_certs(*(*state)->db);
    if (!r) return lib::failure(r.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& row : *r) out.push_back(to_record_json(row));
    return out;
  });
  d.add_sync("upsert_client_cert", [](lib::Invocation& in) -> lib::Outcome {
    auto a = in.take(lib::arg<std::int64_t>("id"), lib::arg<std::string>("host"), lib::opt<std::uint16_t>("port"),
                     lib::arg<std::string>("format"), lib::opt<std::string>("certPath"), lib::opt<std::string>("keyPath"),
                     lib::opt<std::string>("caPath"), lib::opt<std::string>("passphrase"));
    if (!a) return lib::failure(a.error());
    auto state = in.app_state();
    if (!state) return lib::failure(state.error());
    auto& [id, host, port, format, cert, key, ca, pass] = *a;
    auto r = upsert_client_cert(*(*state)->db, ClientCertInput{id, host, port, format, cert, key, ca, pass});
    if (!r) return lib::failure(r.error());
    return *r;
  });
  d.add_sync("delete_client_cert", [](lib::Invocation& in) -> lib::Outcome {
    auto id = in.required<std::int64_t>("id");
    if (!id) return lib::failure(id.error());
    auto state = in.app_state();
    if (!state) return lib::failure(state.error());
    auto r = delete_client_cert(*(*state)->db, *id);
    if (!r) return lib::failure(r.error());
    return nullptr;
  });
}

}  // namespace korvelan::commands::client_certs
