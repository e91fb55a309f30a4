/*
 * Stores and fetches type-erased states under the mutex; emplace never overwrites, so the first
 * registration of a key stays.
 */
#include "dispatch/managed_states.hpp"

namespace korvelan::dispatch {

bool ManagedStates::put(const void* key, std::shared_ptr<void> state) {
  std::lock_guard lock(mutex_);
  return states_.emplace(key, std::move(state)).second;
}

std::shared_ptr<void> ManagedStates::find(const void* key) const {
  std::lock_guard lock(mutex_);
  auto it = states_.find(key);
  return it == states_.end() ? nullptr : it->second;
}

}  // namespace korvelan::dispatch
