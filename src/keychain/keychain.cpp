/*
 * Implements the keychain operations on top of the poison-aware shared mutex. Reads take the read
 * lock, while writes and clearing take the write lock. Each lock helper logs a warning when the
 * lock was poisoned and then takes it anyway. A separate global mutex guards the process-wide
 * keychain pointer.
 */
#include "keychain/keychain.hpp"

#include <mutex>

#include <openssl/crypto.h>

#include "platform/log/log.hpp"

namespace korvelan::keychain {

namespace {

constexpr std::string_view kTarget = "korvelan_lib::keychain";

Keychain::WriteGuard write_lock(Keychain& kc) {
  if (kc.was_poisoned()) log::warn(kTarget, "keychain write lock poisoned; recovering");
  return kc.write_ignoring_poison();
}

Keychain::ReadGuard read_lock(Keychain& kc) {
  if (kc.was_poisoned()) log::warn(kTarget, "keychain read lock poisoned; recovering");
  return kc.read_ignoring_poison();
}

// OPENSSL_cleanse zeroes the bytes in a way the compiler may not drop as a dead store, unlike a
// plain fill just before the memory is released.
void wipe(Key32& key) { OPENSSL_cleanse(key.data(), key.size()); }

std::mutex g_global_mutex;
std::shared_ptr<Keychain> g_global;

}  // namespace

std::shared_ptr<Keychain> make_keychain() { return std::make_shared<Keychain>(); }

void keychain_set_keypair(Keychain& kc, const Key32& private_key, const Key32& public_key) {
  auto g = write_lock(kc);
  g->private_key = private_key;
  g->public_key = public_key;
}

void keychain_set_data_key(Keychain& kc, const Uuid128& workspace, const Key32& data_key) {
  auto g = write_lock(kc);
  g->data_keys[workspace] = data_key;
}

std::optional<Key32> keychain_data_key(Keychain& kc, const Uuid128& workspace) {
  auto g = read_lock(kc);
  auto it = g->data_keys.find(workspace);
  if (it == g->data_keys.end()) return std::nullopt;
  return it->second;
}

std::optional<Key32> keychain_private_key(Keychain& kc) {
  auto g = read_lock(kc);
  return g->private_key;
}

std::optional<Key32> keychain_public_key(Keychain& kc) {
  auto g = read_lock(kc);
  return g->public_key;
}

void keychain_clear(Keychain& kc) {
  auto g = write_lock(kc);
  // Wiping comes before clear and reset, because those alone would leave the key bytes in memory.
  for (auto& [uuid, key] : g->data_keys) wipe(key);
  if (g->private_key) wipe(*g->private_key);
  if (g->public_key) wipe(*g->public_key);
  g->data_keys.clear();
  g->private_key.reset();
  g->public_key.reset();
}

void set_global_keychain(std::shared_ptr<Keychain> kc) {
  std::lock_guard lk(g_global_mutex);
  // Only an empty slot is filled; passing null leaves it empty, so a later non-null call can still
  // take it.
  if (!g_global) g_global = std::move(kc);
}

std::shared_ptr<Keychain> global_keychain() {
  std::lock_guard lk(g_global_mutex);
  return g_global;
}

}  // namespace korvelan::keychain
