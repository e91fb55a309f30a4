#pragma once
// The in-memory keychain of the signed-in user: the X25519 key pair and the data key of every
// synced workspace whose key is known. Nothing of it is written to disk. One reader-writer lock
// guards it; every operation copies a value in or out and releases the lock before returning.
// A poisoned lock is logged ("keychain read/write lock poisoned; recovering") and used further.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "platform/runtime/poison.hpp"

namespace korvelan::keychain {

using Key32 = std::array<std::uint8_t, 32>;
// A workspace UUID as its 128-bit value (callers parse the uuid text first).
using Uuid128 = std::array<std::uint8_t, 16>;

struct KeychainData {
  std::optional<Key32> private_key;
  std::optional<Key32> public_key;
  std::map<Uuid128, Key32> data_keys;
};

using Keychain = runtime::PoisonSharedMutex<KeychainData>;

std::shared_ptr<Keychain> make_keychain();

void keychain_set_keypair(Keychain& kc, const Key32& private_key, const Key32& public_key);
void keychain_set_data_key(Keychain& kc, const Uuid128& workspace, const Key32& data_key);
std::optional<Key32> keychain_data_key(Keychain& kc, const Uuid128& workspace);
std::optional<Key32> keychain_private_key(Keychain& kc);
std::optional<Key32> keychain_public_key(Keychain& kc);
// Overwrites every stored key with zero bytes where it lies, then empties the keychain.
void keychain_clear(Keychain& kc);

// The process-wide second reference to the application's keychain, set once by the setup step
// (a later set is ignored); null before that.
void set_global_keychain(std::shared_ptr<Keychain> kc);
std::shared_ptr<Keychain> global_keychain();

}  // namespace korvelan::keychain
