#pragma once
// A minimal client of the desktop keychain (the Secret Service API over the D-Bus session bus):
// one text password per (service, account) pair, kept in the default collection (the session
// collection when there is no default). Every D-Bus call is bounded by `call_timeout`; a locked
// item or collection is never unlocked through a prompt: it is reported as an error.
#include <chrono>
#include <optional>
#include <string>

#include "platform/base/result.hpp"

namespace korvelan::auth {

struct KeychainEntry {
  std::string service;
  std::string account;
};

struct SecretServiceError {
  bool no_entry = false;  // the keychain holds no such entry
  std::string text;
};

template <class T>
using SecretResult = std::expected<T, SecretServiceError>;

inline constexpr std::chrono::milliseconds kSecretServiceCallTimeout{5000};

// The entry handle; fails for an empty service or account.
SecretResult<KeychainEntry> open_keychain_entry(std::string service, std::string account);
SecretResult<void> secret_service_set(const KeychainEntry& entry, const std::string& password,
                                      std::chrono::milliseconds call_timeout = kSecretServiceCallTimeout);
SecretResult<std::string> secret_service_get(const KeychainEntry& entry,
                                             std::chrono::milliseconds call_timeout = kSecretServiceCallTimeout);
SecretResult<void> secret_service_delete(const KeychainEntry& entry,
                                         std::chrono::milliseconds call_timeout = kSecretServiceCallTimeout);

}  // namespace korvelan::auth
