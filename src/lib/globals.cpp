/*
 * Holds one shared application handle behind a mutex; the first non-null set sticks, and each read
 * returns a shared copy.
 */
#include "lib/globals.hpp"

#include <mutex>

namespace korvelan::lib {

namespace {
std::mutex g_mutex;
std::shared_ptr<AppHandle> g_app;
}  // namespace

void set_global_app_handle(std::shared_ptr<AppHandle> app) {
  std::lock_guard lk(g_mutex);
  if (!g_app) g_app = std::move(app);
}

std::shared_ptr<AppHandle> global_app_handle() {
  std::lock_guard lk(g_mutex);
  return g_app;
}

}  // namespace korvelan::lib
