# The account code's two system libraries: Argon2 (password derivation) and libdbus (the desktop
# keychain over the Secret Service API).
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(DBUS REQUIRED IMPORTED_TARGET dbus-1)
get_target_property(_korvelan_auth_type korvelan_auth TYPE)
if(_korvelan_auth_type STREQUAL "INTERFACE_LIBRARY")
  target_link_libraries(korvelan_auth INTERFACE PkgConfig::ARGON2 PkgConfig::DBUS)
else()
  target_link_libraries(korvelan_auth PUBLIC PkgConfig::ARGON2 PkgConfig::DBUS)
endif()
