#pragma once
// Helpers of the tests that drive the real window under Xvfb: iterate the main loop until a
// condition holds, run JavaScript in the page, a private data directory, and the program itself.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "app/start.hpp"
#include "platform/shell/shell.hpp"

namespace korvelan::test_support {

// Iterates the main loop until pred holds or the time is up.
inline bool gui_wait_until(const std::function<bool()>& pred, int timeout_ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Runs an async function body in the page and returns its result as JSON ("!..." on failure).
inline std::string gui_run_js(WebKitWebView* view, const std::string& body, int timeout_ms = 20000) {
  struct State {
    bool done = false;
    std::string out;
  };
  auto* st = new State;  // outlives a timed-out call whose callback may still come
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (!v) {
          s->out = std::string("!") + (err ? err->message : "error");
          if (err) g_error_free(err);
        } else {
          char* text = jsc_value_to_json(v, 0);
          s->out = text ? text : "null";
          g_free(text);
          g_object_unref(v);
        }
        s->done = true;
      },
      st);
  gui_wait_until([&] { return st->done; }, timeout_ms);
  if (!st->done) return "!timeout";
  std::string out = std::move(st->out);
  delete st;
  return out;
}

// XDG directories under a fresh temporary folder, removed at the end.
struct GuiHome {
  std::filesystem::path root;
  GuiHome() {
    char tmpl[] = "/tmp/korvelan-gui-XXXXXX";
    root = ::mkdtemp(tmpl);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  }
  ~GuiHome() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::filesystem::path database() const { return root / "data/com.korvelan.desktop/korvelan.db"; }
  std::string log_text() const {
    std::ifstream in(root / "data/com.korvelan.desktop/logs/korvelan.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

// Starts the program in this process and runs `body` on the main loop once the setup step is done
// (after the ready event has returned). `start_url`: a page to show instead of the embedded UI.
inline int gui_run_program(const std::function<void(shell::Shell&)>& body, const std::string& start_url = "") {
  app::StartOptions opts;
  opts.start_url = start_url;
  opts.on_started = [&body](shell::Shell& s) {
    shell::run_on_main([&body, &s] {
      body(s);
      s.quit();
    });
  };
  char arg0[] = "korvelan";
  char* argv[] = {arg0, nullptr};
  return app::start_application(1, argv, opts);
}

}  // namespace korvelan::test_support
