#pragma once
// Helpers of the tests that drive the real window under Xvfb: iterate the main loop until a
// condition holds, run JavaScript in the page (with a set of page-side helpers), wait for the UI
// to be ready, a screenshot of the window, a private data directory, and the program itself.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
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

// Page-side helpers for gui_step: sleep, waitFor (a condition, up to 20 s), $ (querySelector),
// set (a value plus a change event), click, and inv (a native command).
inline const std::string kGuiPageHelpers = R"(
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const waitFor = async (fn, what) => {
    for (let i = 0; i < 800; i++) { const v = fn(); if (v) return v; await sleep(25); }
    throw new Error('timed out waiting for ' + what);
  };
  const $ = (sel) => document.querySelector(sel);
  const set = (sel, value) => { const n = $(sel); n.value = value; n.dispatchEvent(new Event('change')); };
  const click = (sel) => $(sel).click();
  const inv = (cmd, args) => window.__KORVELAN__.invoke(cmd, args);
)";

// Page-side recording of console errors, uncaught exceptions and unhandled rejections into
// window.__errors, from the first step that runs it on (later runs keep the list).
inline const std::string kGuiErrorRecorder = R"(
  if (!window.__errors) {
    window.__errors = [];
    const orig = console.error.bind(console);
    console.error = (...a) => { window.__errors.push(a.map(String).join(' ')); orig(...a); };
    window.addEventListener('error', (e) => window.__errors.push('error: ' + e.message));
    window.addEventListener('unhandledrejection', (e) => window.__errors.push('rejection: ' + String(e.reason && e.reason.message || e.reason)));
  }
)";

// Runs `body` after the page-side helpers; its result as JSON ("!..." on failure).
inline std::string gui_step(WebKitWebView* view, const std::string& body, int timeout_ms = 40000) {
  return gui_run_js(view, kGuiPageHelpers + body, timeout_ms);
}

// Whether the web UI finished its start (it marks the body ready) within the time.
inline bool gui_page_ready(WebKitWebView* view) {
  return gui_wait_until([&] { return gui_run_js(view, "return document.body.dataset.ready === '1';") == "true"; });
}

// The window as it shows on the screen (1200 x 800 from its origin), taken after the last paint.
class GuiShot {
 public:
  explicit GuiShot(GtkWindow* window) {
    gui_wait_until([] { return false; }, 300);  // let the last paint land
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    int ox = 0, oy = 0;
    gdk_window_get_origin(gdk, &ox, &oy);
    shot_ = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), ox, oy, 1200, 800);
  }
  ~GuiShot() {
    if (shot_) g_object_unref(shot_);
  }
  GuiShot(const GuiShot&) = delete;
  GuiShot& operator=(const GuiShot&) = delete;

  bool ok() const { return shot_ != nullptr; }
  void save(const std::string& png) const { gdk_pixbuf_save(shot_, png.c_str(), "png", nullptr, nullptr); }
  bool contains(int x, int y) const {
    return x >= 0 && y >= 0 && x < gdk_pixbuf_get_width(shot_) && y < gdk_pixbuf_get_height(shot_);
  }
  std::array<int, 3> pixel(int x, int y) const {
    const guchar* p = gdk_pixbuf_get_pixels(shot_) + y * gdk_pixbuf_get_rowstride(shot_) + x * gdk_pixbuf_get_n_channels(shot_);
    return {p[0], p[1], p[2]};
  }
  // Whether the pixel at (x, y) is within `tolerance` of `want` in every channel.
  bool near(int x, int y, std::array<int, 3> want, int tolerance = 12) const {
    if (!contains(x, y)) return false;
    const auto got = pixel(x, y);
    for (int i = 0; i < 3; ++i)
      if (std::abs(got[i] - want[i]) >= tolerance) return false;
    return true;
  }

 private:
  GdkPixbuf* shot_ = nullptr;
};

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

// Starts the program (after the caller's GuiHome) and runs `body` with the main window once the
// web UI is ready; fails the test when the program, the window or the page never comes.
inline void gui_with_main_window(const std::function<void(shell::Window&)>& body) {
  bool ran = false;
  gui_run_program([&](shell::Shell& s) {
    ran = true;
    auto* w = s.window("main");
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(gui_page_ready(w->view)) << "the page never finished loading";
    body(*w);
  });
  EXPECT_TRUE(ran) << "the program never started";
}

}  // namespace korvelan::test_support
