// The keychain entry of the master key on a real gnome-keyring: round trip, damaged values, and
// a keychain that is absent or locked, each answered within a bounded time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "auth/keyring.hpp"
#include "auth/secret_service.hpp"
#include "auth_support.hpp"
#include "platform/text/base64.hpp"

namespace auth_test {
namespace {

using namespace korvelan::auth;
using korvelan::context::SecretKey32;

// Builds a key with all 32 bytes set to fill. Keys with different fills compare unequal, so a load
// can be matched to the store that wrote it.
SecretKey32 key_of(std::uint8_t fill) {
  SecretKey32 k;
  k.bytes.fill(fill);
  return k;
}

class KeyringTest : public ::testing::Test {
 protected:
  // Every test needs a secret-service daemon on the session bus. Without one the fixture stops
  // here, so keyring calls never fail for an unrelated reason.
  void SetUp() override { ASSERT_TRUE(KeyringBus::get().ready()); }
};

TEST_F(KeyringTest, StoreLoadAndDeleteTheMasterKey) {
  const std::string user = "user-roundtrip";
  ASSERT_TRUE(keyring_store_master_key(user, key_of(1)));
  // A second store under the same user overwrites the first, so the load below must give fill 2,
  // not 1.
  ASSERT_TRUE(keyring_store_master_key(user, key_of(2)));  // replaces
  ASSERT_TRUE(keyring_store_master_key("user-other", key_of(3)));
  auto stored = secret_service_get(*open_keychain_entry("korvelan", user));
  ASSERT_TRUE(stored);
  // The entry holds 43 characters, the length of 32 bytes in unpadded base64url. 30 bytes give 40
  // characters and the last 2 bytes give 3.
  EXPECT_EQ(stored->size(), 43u);
  auto loaded = keychain_load_master_key(user);
  // The load result has two layers: the outer one fails on a keychain error, and the inner one is
  // empty when no entry exists.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->bytes, key_of(2).bytes);
  EXPECT_EQ((**keychain_load_master_key("user-other")).bytes, key_of(3).bytes);
  ASSERT_TRUE(keyring_delete_master_key(user));
  auto gone = keychain_load_master_key(user);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  // Deleting an entry that is absent still counts as success, so a repeated delete does not fail.
  EXPECT_TRUE(keyring_delete_master_key(user));  // nothing there: still success
  EXPECT_TRUE(keyring_delete_master_key("user-other"));
  // An empty user name already fails when the entry is opened, and the error text says so with its
  // prefix.
  EXPECT_EQ(keyring_store_master_key("", key_of(1)).error().text.rfind("keyring entry init: ", 0), 0u);
}

TEST_F(KeyringTest, DamagedValuesFailToLoad) {
  const std::string user = "user-damaged";
  auto entry = *open_keychain_entry("korvelan", user);
  // Standard base64 of 32 bytes fails the decoding the load applies. The url-safe encodings of 31
  // and 33 bytes decode, but one byte short and one over.
  const std::pair<std::string, std::string> cases[] = {
      {korvelan::text::base64_encode(std::string(32, 'x')), "keyring b64 decode: "},
      {korvelan::text::base64url_encode(std::string(31, 'x')), "keyring value not 32 bytes"},
      {korvelan::text::base64url_encode(std::string(33, 'x')), "keyring value not 32 bytes"},
  };
  for (const auto& [value, want] : cases) {
    ASSERT_TRUE(secret_service_set(entry, value));
    auto r = keychain_load_master_key(user);
    // A damaged value is never returned as a key. It is reported as a storage error whose text
    // starts with the expected prefix.
    ASSERT_FALSE(r) << value;
    EXPECT_EQ(r.error().kind, AuthError::Kind::Storage);
    EXPECT_EQ(r.error().text.rfind(want, 0), 0u) << r.error().text;
  }
  EXPECT_TRUE(keyring_delete_master_key(user));
}

// Runs `f` with the session bus address replaced.
template <class F>
void with_bus(const std::string& address, F f) {
  // The current bus address is kept so it can be put back once f returns.
  const std::string saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  f();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
}

TEST_F(KeyringTest, AnAbsentKeychainFailsEachOperationQuickly) {
  // The address names a socket path that does not exist, so each connection attempt fails without
  // waiting.
  with_bus("unix:path=/nonexistent/korvelan-bus", [] {
    const auto start = std::chrono::steady_clock::now();
    auto stored = keyring_store_master_key("u", key_of(1));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().text.rfind("keyring set: ", 0), 0u);
    auto loaded = keychain_load_master_key("u");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text.rfind("keyring get: ", 0), 0u);
    auto deleted = keyring_delete_master_key("u");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().text.rfind("keyring delete: ", 0), 0u);
    // All three failures together must finish under two seconds, so no call sits on a long
    // timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  });
}

TEST_F(KeyringTest, ALockedKeychainIsReportedWithoutAPrompt) {
  ASSERT_TRUE(keyring_store_master_key("user-locked", key_of(4)));
  // Lock every collection of the daemon (this test runs in a process of its own).
  ASSERT_EQ(std::system("dbus-send --session --dest=org.freedesktop.secrets --print-reply /org/freedesktop/secrets "
                        "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login "
                        "> /dev/null"),
            0);
  // The clock starts after the lock, so only the two refused calls are timed.
  const auto start = std::chrono::steady_clock::now();
  auto loaded = keychain_load_master_key("user-locked");
  ASSERT_FALSE(loaded);
  // A locked collection makes the get fail with a keyring get error instead of waiting on an
  // unlock prompt.
  EXPECT_EQ(loaded.error().text.rfind("keyring get: ", 0), 0u) << loaded.error().text;
  auto stored = keyring_store_master_key("user-locked-2", key_of(5));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().text.rfind("keyring set: ", 0), 0u) << stored.error().text;
  // Each call is bounded by kSecretServiceCallTimeout, so the two calls together must finish
  // within three of them.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kSecretServiceCallTimeout * 3);
}

}  // namespace
}  // namespace auth_test
