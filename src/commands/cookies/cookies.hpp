#pragma once
// The commands of the UI's cookie manager over the workspace cookie jar (table `cookies`; its
// records and store operations are in services/cookies).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "platform/base/result.hpp"
#include "platform/json/decode.hpp"
#include "platform/runtime/poison.hpp"
#include "services/cookies.hpp"

namespace korvelan::dispatch {
class Dispatcher;
}

namespace korvelan::commands::cookies {

using db::DbMutex;

inline constexpr std::string_view kTarget = "korvelan_lib::commands::cookies";

using services::CookieInput;
using services::CookieRecord;

using services::to_json;
// camelCase keys, or an array of the nine values in order.
Result<CookieInput> decode_cookie_input(const nlohmann::ordered_json& v);

// Commands.
Result<std::vector<CookieRecord>> list_cookies(DbMutex& db, std::int64_t workspace_id);
Result<void> upsert_cookie(DbMutex& db, const CookieInput& input);
Result<void> delete_cookie(DbMutex& db, std::int64_t id);
Result<void> delete_cookie_by_name(DbMutex& db, std::int64_t workspace_id, const std::string& domain,
                                   const std::string& name);
// A given domain (even "") filters; none clears the workspace's whole jar.
Result<void> clear_cookies(DbMutex& db, std::int64_t workspace_id, const std::optional<std::string>& domain);

// Registers the commands of this family with the dispatcher.
void register_cookie_commands(dispatch::Dispatcher& d);

}  // namespace korvelan::commands::cookies

namespace korvelan::json {
template <>
struct Decoder<commands::cookies::CookieInput> {
  static Result<commands::cookies::CookieInput> decode(const Value& v) { return commands::cookies::decode_cookie_input(v); }
};
}  // namespace korvelan::json
