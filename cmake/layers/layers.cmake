# The layers of the program, bottom first. Each names its folders (or single files) and the layers
# it uses directly; a layer may include what it uses and, through them, everything below those.
# CMakeLists.txt builds every layer of src/ as the static library korvelan_<name> linking exactly
# its USES, and check.cmake fails the build on an include that this table does not allow.
# A path maps to the layer with the longest matching PATHS entry.

# Our layers over the platform interfaces (one library per folder, see platform/*/DEPS).
set(KORVELAN_LAYER_platform_PATHS platform)
set(KORVELAN_LAYER_platform_USES "")
# The request engine and its script engine; knows no database.
set(KORVELAN_LAYER_core_PATHS core/src)
set(KORVELAN_LAYER_core_USES platform)
# Values fixed at build time (header-only).
set(KORVELAN_LAYER_settings_PATHS src/context/settings.hpp)
set(KORVELAN_LAYER_settings_USES "")
set(KORVELAN_LAYER_dispatch_PATHS src/dispatch)
set(KORVELAN_LAYER_dispatch_USES platform)
set(KORVELAN_LAYER_db_PATHS src/db)
set(KORVELAN_LAYER_db_USES core)
set(KORVELAN_LAYER_keychain_PATHS src/keychain)
set(KORVELAN_LAYER_keychain_USES platform)
set(KORVELAN_LAYER_websocket_PATHS src/websocket)
set(KORVELAN_LAYER_websocket_USES core)
set(KORVELAN_LAYER_telemetry_PATHS src/telemetry)
set(KORVELAN_LAYER_telemetry_USES platform)
set(KORVELAN_LAYER_importers_PATHS src/importers)
set(KORVELAN_LAYER_importers_USES core)
set(KORVELAN_LAYER_sync_PATHS src/sync)
set(KORVELAN_LAYER_sync_USES settings dispatch db keychain)
set(KORVELAN_LAYER_oauth2_PATHS src/oauth2)
set(KORVELAN_LAYER_oauth2_USES settings db)
# AppState, AuthState, paths, endpoint URLs and the managed-state suppliers of the handlers.
set(KORVELAN_LAYER_context_PATHS src/context)
set(KORVELAN_LAYER_context_USES settings dispatch db keychain websocket sync)
# What several command families share.
set(KORVELAN_LAYER_services_PATHS src/services)
set(KORVELAN_LAYER_services_USES context oauth2)
# One folder per family; a family never includes another (check.cmake).
set(KORVELAN_LAYER_git_PATHS src/git)
set(KORVELAN_LAYER_git_USES services)
set(KORVELAN_LAYER_auth_PATHS src/auth)
set(KORVELAN_LAYER_auth_USES services)
set(KORVELAN_LAYER_commands_PATHS src/commands)
set(KORVELAN_LAYER_commands_USES services telemetry importers git auth)
# Start-up, the setup step, deep links, plugins, the command table and every family's registration.
set(KORVELAN_LAYER_app_PATHS src/app src/main.cpp)
set(KORVELAN_LAYER_app_USES commands)

set(KORVELAN_LAYERS platform core settings dispatch db keychain websocket telemetry importers sync oauth2
    context services git auth commands app)
# The layers built from src/ by CMakeLists.txt (platform and core have their own rules there).
set(KORVELAN_SRC_LAYERS settings dispatch db keychain websocket telemetry importers sync oauth2 context
    services git auth commands app)
