#pragma once
// Pushing a local workspace to an organisation on the sync server: the workspace is created
// there, a new data key is wrapped for every member, the whole content goes up as the first
// update, and only then is the local row marked as synced.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/result.hpp"

namespace korvelan::context {
class AppState;
class AuthState;
}

namespace korvelan::commands::sync {

Result<std::string> push_workspace_to_sync(context::AppState& state, context::AuthState& auth, std::int64_t workspace_id,
                                           const std::optional<std::string>& org_uuid);

}  // namespace korvelan::commands::sync
