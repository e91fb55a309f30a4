// The in-memory keychain of the signed-in user.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "keychain/keychain.hpp"

namespace kc = korvelan::keychain;

namespace {
// Every byte of the returned key is b, so keys made from different bytes compare unequal and a
// value read from the wrong slot shows up as a mismatch.
kc::Key32 key(std::uint8_t b) {
  kc::Key32 k;
  k.fill(b);
  return k;
}
// Workspace ids are zero except for the last byte, so different values of b give different ids.
kc::Uuid128 ws(std::uint8_t b) {
  kc::Uuid128 u{};
  u[15] = b;
  return u;
}
}  // namespace

TEST(InMemoryKeychain, StoresCopiesAndClearsEverything) {
  auto k = kc::make_keychain();
  EXPECT_FALSE(kc::keychain_private_key(*k));
  EXPECT_FALSE(kc::keychain_public_key(*k));
  EXPECT_FALSE(kc::keychain_data_key(*k, ws(1)));
  kc::keychain_set_keypair(*k, key(1), key(2));
  kc::keychain_set_keypair(*k, key(3), key(4));  // replaces the pair
  EXPECT_EQ(kc::keychain_private_key(*k), key(3));
  EXPECT_EQ(kc::keychain_public_key(*k), key(4));
  kc::keychain_set_data_key(*k, ws(1), key(5));
  kc::keychain_set_data_key(*k, ws(1), key(6));  // overwrites
  kc::keychain_set_data_key(*k, ws(2), key(7));
  EXPECT_EQ(kc::keychain_data_key(*k, ws(1)), key(6));
  EXPECT_EQ(kc::keychain_data_key(*k, ws(2)), key(7));
  EXPECT_FALSE(kc::keychain_data_key(*k, ws(3)));
  // Clearing drops the keypair as well as every data key, as the three reads below show.
  kc::keychain_clear(*k);
  EXPECT_FALSE(kc::keychain_private_key(*k));
  EXPECT_FALSE(kc::keychain_public_key(*k));
  EXPECT_FALSE(kc::keychain_data_key(*k, ws(1)));
  // A later sign-in fills it again.
  kc::keychain_set_data_key(*k, ws(1), key(8));
  EXPECT_EQ(kc::keychain_data_key(*k, ws(1)), key(8));
}

TEST(InMemoryKeychain, PoisonedLockKeepsWorkingAndConcurrentUseIsSafe) {
  auto k = kc::make_keychain();
  kc::keychain_set_data_key(*k, ws(1), key(1));
  // After poison() the expectations require reads and writes on this keychain to keep succeeding
  // and to return the stored values.
  k->poison();
  EXPECT_EQ(kc::keychain_data_key(*k, ws(1)), key(1));
  kc::keychain_set_data_key(*k, ws(2), key(2));
  EXPECT_EQ(kc::keychain_data_key(*k, ws(2)), key(2));

  auto fresh = kc::make_keychain();
  std::vector<std::thread> threads;
  // Each of the four threads writes only its own slot ws(t) and reads the slot of the next thread,
  // so reads overlap with another thread's writes.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        kc::keychain_set_data_key(*fresh, ws(static_cast<std::uint8_t>(t)), key(static_cast<std::uint8_t>(i)));
        (void)kc::keychain_data_key(*fresh, ws(static_cast<std::uint8_t>((t + 1) % 4)));
      }
    });
  for (auto& th : threads) th.join();
  // Only thread t writes ws(t), so each slot ends with that thread's last write, key(499) narrowed
  // to a byte.
  for (int t = 0; t < 4; ++t) EXPECT_EQ(kc::keychain_data_key(*fresh, ws(static_cast<std::uint8_t>(t))), key(243));  // 499 % 256
}
