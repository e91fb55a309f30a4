#pragma once
// The real window on a fresh home beside tests/collection/run_server.mjs: `body` gets the main
// window and the server's base URL.
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "collection/run_server.hpp"
#include "support/gui.hpp"

namespace korvelan::test_support {

inline void gui_with_run_server(const std::function<void(shell::Window&, const std::string& base)>& body) {
  std::unique_ptr<Child> server;
  const std::string base = start_run_server(server);
  ASSERT_FALSE(base.empty()) << "run_server.mjs did not start";
  GuiHome home;
  gui_with_main_window([&](shell::Window& w) { body(w, base); });
}

}  // namespace korvelan::test_support
