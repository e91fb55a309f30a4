# libgit2 (with libssh2 and mbedTLS as Debian builds it) for the git layer and what uses it.
pkg_check_modules(LIBGIT2 REQUIRED IMPORTED_TARGET libgit2)
target_link_libraries(korvelan_git PUBLIC PkgConfig::LIBGIT2)
