#pragma once
// Registry of the application's managed states (AppState, AuthState, ...), looked up by type.
// The first registration of a type wins; later ones are refused. Lookups take a short lock, so
// states may be registered and fetched from any thread. Types may be incomplete where they are
// looked up (the registry stores type-erased shared pointers).
#include <map>
#include <memory>
#include <mutex>

namespace korvelan::dispatch {

class ManagedStates {
 public:
  // Registers `state` for its type; returns false (and keeps the first) when one is already held.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    return put(key<T>(), std::static_pointer_cast<void>(std::move(state)));
  }

  // The registered state of type T, or null when none is registered.
  template <class T>
  std::shared_ptr<T> get() const {
    return std::static_pointer_cast<T>(find(key<T>()));
  }

 private:
  // One address per type, usable with incomplete types (typeid needs a complete type).
  template <class T>
  static const void* key() {
    static const char tag = 0;
    return &tag;
  }
  bool put(const void* key, std::shared_ptr<void> state);
  std::shared_ptr<void> find(const void* key) const;

  mutable std::mutex mutex_;
  std::map<const void*, std::shared_ptr<void>> states_;
};

}  // namespace korvelan::dispatch
