#pragma once
// In a build with AddressSanitizer, checks of time, peak memory or system-call tracing measure the
// sanitizer (and ptrace stops its leak checker), not our code: such tests skip there and run in the
// normal build.
#include <gtest/gtest.h>

namespace korvelan::test_support {
// Test code of the sanitizer tree is itself not instrumented; the build defines
// KORVELAN_UNDER_SANITIZER there.
#if defined(__SANITIZE_ADDRESS__) || defined(KORVELAN_UNDER_SANITIZER)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif
}  // namespace korvelan::test_support

#define KORVELAN_SKIP_UNDER_SANITIZER()                 \
  if (::korvelan::test_support::kUnderSanitizer)        \
  GTEST_SKIP() << "a measurement: runs in the normal build, not under the sanitizers"
