// The propagation forms of Result: plain, with a context prefix, and inside coroutines.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/base/result.hpp"

namespace korvelan {
namespace {

// Returns 7 or the error "no number", giving every caller below one success and one failure path.
Result<int> number(bool ok) {
  if (ok) return 7;
  return fail("no number");
}

Result<int> plus_one(bool ok) {
  auto n = number(ok);
  // On failure TRY returns n's error unchanged from plus_one; on success the result is 7 + 1 = 8.
  TRY(n);
  return *n + 1;
}

Result<int> plus_two(bool ok) {
  auto n = number(ok);
  // On failure the error gains the prefix, so "no number" becomes "read number: no number".
  TRY_CTX("read number", n);
  return *n + 2;
}

Result<void> void_step(bool ok) {
  // The context may be built at run time and the checked expression may be a temporary; its value
  // is discarded when it succeeds.
  TRY_CTX(std::string("step ") + "one", number(ok));
  return {};
}

boost::asio::awaitable<Result<int>> co_plus_one(bool ok) {
  auto n = number(ok);
  CO_TRY(n);
  co_return *n + 1;
}

boost::asio::awaitable<Result<int>> co_plus_two(bool ok) {
  CO_TRY_CTX("awaited", co_await co_plus_one(ok));
  co_return 9;
}

// Runs an awaitable to completion on its own io_context and returns the Result it finished with;
// out starts as a "not run" error in case the handler never fires.
template <class T>
Result<T> run(boost::asio::awaitable<Result<T>> work) {
  boost::asio::io_context io;
  Result<T> out = fail("not run");
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr, Result<T> r) { out = std::move(r); });
  io.run();
  return out;
}

TEST(Result, PropagationForms) {
  EXPECT_EQ(plus_one(true), 8);
  EXPECT_EQ(plus_one(false).error(), "no number");
  EXPECT_EQ(plus_two(true), 9);
  EXPECT_EQ(plus_two(false).error(), "read number: no number");
  EXPECT_TRUE(void_step(true).has_value());
  EXPECT_EQ(void_step(false).error(), "step one: no number");
  EXPECT_EQ(run(co_plus_one(true)), 8);
  EXPECT_EQ(run(co_plus_one(false)).error(), "no number");
  EXPECT_EQ(run(co_plus_two(true)), 9);
  EXPECT_EQ(run(co_plus_two(false)).error(), "awaited: no number");
}

}  // namespace
}  // namespace korvelan
