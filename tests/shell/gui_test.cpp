// The real window under Xvfb and a private session bus: the embedded UI, the bridge, events, the
// policy, admission of foreign content and the second launch. Each test runs in its own process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/shell/shell.hpp"
#include "support/gui.hpp"
#include "korvelan_version.hpp"

namespace fs = std::filesystem;
namespace shell = korvelan::shell;
using json = nlohmann::json;

namespace {

// A tiny HTTP server on 127.0.0.1 that records request lines and answers every request with a page.
class PageServer {
 public:
  // Binding to loopback with port 0 lets the kernel pick a free port, which getsockname then reads
  // back. The accept loop runs on its own thread until the destructor.
  PageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // stop_ is checked after each poll, so join waits at most about one 100 ms timeout plus any
  // request being answered.
  ~PageServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Returns a copy under the lock, because the loop thread appends concurrently.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Each connection gets a single recv of up to 4096 bytes. Only the text before the first CRLF
  // (the request line) is recorded, then the fixed page is sent and the socket closed.
  // MSG_NOSIGNAL keeps a peer that already closed from raising SIGPIPE in the test process.
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n > 0) {
        std::string head(buf, static_cast<std::size_t>(n));
        std::lock_guard lock(mutex_);
        requests_.push_back(head.substr(0, head.find("\r\n")));
      }
      const std::string body = "<!doctype html><html><body><h1>foreign page</h1></body></html>";
      const std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  // Atomic, because the destructor writes it on one thread while loop reads it on another.
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

using korvelan::test_support::gui_run_js;
using korvelan::test_support::gui_run_program;
using korvelan::test_support::gui_wait_until;
using TempHome = korvelan::test_support::GuiHome;

// gui_run_js returns the script's value as JSON text, so a true check comes back as the text
// "true".
bool page_ready(WebKitWebView* view) { return gui_run_js(view, "return document.body && document.body.dataset.ready === '1';") == "true"; }

// Reads the payloads the page shows for auth:login-hint events. String payloads come back unquoted
// and others as their JSON dump; a result that is not an array gives an empty list.
std::vector<std::string> login_hints(WebKitWebView* view) {
  const std::string r = gui_run_js(view,
                               "return Array.from(document.querySelectorAll('#events li[data-event=\"auth:login-hint\"]'))"
                               ".map(li => JSON.parse(li.dataset.payload));");
  std::vector<std::string> out;
  auto v = json::parse(r, nullptr, false);
  if (v.is_array()) {
    for (const auto& e : v) out.push_back(e.is_string() ? e.get<std::string>() : e.dump());
  }
  return out;
}

}  // namespace

// gui_run_program hands the live shell to the callback; ran checks afterwards that the callback
// was really called.
TEST(Gui, WindowShowsTheEmbeddedUiWithAnswersEventsAndPolicy) {
  TempHome home;
  PageServer server;
  bool ran = false;
  gui_run_program([&](shell::Shell& s) {
    ran = true;
    shell::Window* w = s.window("main");
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(gui_wait_until([&] { return page_ready(w->view); })) << "the page never finished loading";

    // Frameless 1200 x 800 window.
    EXPECT_FALSE(gtk_window_get_decorated(w->window));
    // The size read back must be exactly 1200 × 800.
    int width = 0, height = 0;
    gtk_window_get_size(w->window, &width, &height);
    EXPECT_EQ(width, 1200);
    EXPECT_EQ(height, 800);
    EXPECT_STREQ(gtk_window_get_title(w->window), "Korvelan");

    // The page called get_os, get_system_info and get_logs through the bridge and shows the answers.
    auto shown = json::parse(gui_run_js(w->view,
                                    "return {os: document.getElementById('os') ? document.getElementById('os').textContent : null,"
                                    " system: document.getElementById('system').textContent,"
                                    " log: document.getElementById('log').textContent,"
                                    " logError: document.getElementById('log').classList.contains('error')};"),
                             nullptr, false);
    ASSERT_TRUE(shown.is_object()) << shown.dump();
    const std::string system = shown["system"].get<std::string>();
    EXPECT_NE(system.find("linux"), std::string::npos) << system;
    EXPECT_NE(system.find(std::string(korvelan::kVersion)), std::string::npos) << system;
    EXPECT_EQ(system.find("error"), std::string::npos) << system;
    EXPECT_FALSE(shown["logError"].get<bool>()) << shown["log"];
    EXPECT_NE(shown["log"].get<std::string>().find("database initialized"), std::string::npos) << shown["log"];

    // Plugin commands through the real bridge, admitted by the access list.
    auto calls = json::parse(gui_run_js(w->view, R"(
      const out = {};
      for (const c of ['plugin:window|title', 'plugin:app|version', 'plugin:window|is_decorated',
                       'plugin:window|maximize', 'plugin:process|exit', 'plugin:menu|new', 'no_such_command']) {
        try { out[c] = {ok: await window.__KORVELAN__.invoke(c, {})}; }
        catch (e) { out[c] = {err: String(e)}; }
      }
      return out;)"),
                             nullptr, false);
    ASSERT_TRUE(calls.is_object()) << calls.dump();
    EXPECT_EQ(calls["plugin:window|title"], json({{"ok", "Korvelan"}}));
    EXPECT_EQ(calls["plugin:app|version"], json({{"ok", std::string(korvelan::kVersion)}}));
    EXPECT_EQ(calls["plugin:window|is_decorated"], json({{"ok", false}}));
    EXPECT_TRUE(calls["plugin:window|maximize"].contains("err")) << calls.dump();
    EXPECT_TRUE(calls["plugin:process|exit"].contains("err")) << calls.dump();
    EXPECT_NE(calls["plugin:menu|new"].value("err", "").find("not supported by this shell"), std::string::npos);
    EXPECT_EQ(calls["no_such_command"], json({{"err", "Command no_such_command not found"}}));

    // The policy keeps the page from talking to a local server.
    const std::string fetched = gui_run_js(w->view, "try { await fetch('" + server.url("/probe") +
                                                    "'); return 'fetched'; } catch (e) { return 'blocked'; }");
    EXPECT_EQ(fetched, "\"blocked\"");
    EXPECT_TRUE(server.requests().empty());

    // An event emitted by the native side reaches the page.
    s.emit("auth:login-hint", "\"native@example.com\"");
    EXPECT_TRUE(gui_wait_until([&] { return login_hints(w->view) == std::vector<std::string>{"native@example.com"}; }));

    // A screenshot shows the page's own drawing: the title bar colour, and right under it the
    // page's background (no coloured band that would read as a warning).
    gui_wait_until([] { return false; }, 300);  // let the last paint land
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
    int x = 0, y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    // Captures the window's area from the root window at its screen origin; the PNG is saved
    // beside the test binaries.
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1200, 800);
    ASSERT_NE(shot, nullptr);
    gdk_pixbuf_save(shot, KORVELAN_BINARY_DIR "/tests/shell/window.png", "png", nullptr, nullptr);
    // A pixel's bytes start at row × rowstride + column × channels; the first three are red, green
    // and blue.
    auto pixel = [&](int px, int py) {
      const guchar* p = gdk_pixbuf_get_pixels(shot) + py * gdk_pixbuf_get_rowstride(shot) +
                        px * gdk_pixbuf_get_n_channels(shot);
      return std::array<int, 3>{p[0], p[1], p[2]};
    };
    // Colours match when each channel differs by less than 8.
    auto near = [](std::array<int, 3> a, std::array<int, 3> b) {
      return std::abs(a[0] - b[0]) < 8 && std::abs(a[1] - b[1]) < 8 && std::abs(a[2] - b[2]) < 8;
    };
    // y = 30 lies inside the title bar and y = 46 just below it, sampled at three columns.
    for (int px : {300, 600, 900}) {
      EXPECT_TRUE(near(pixel(px, 46), {0x10, 0x18, 0x20})) << "under the title bar at " << px;
      EXPECT_TRUE(near(pixel(px, 30), {0x0f, 0x4c, 0x81})) << "title bar at " << px;
    }
    g_object_unref(shot);
  });
  EXPECT_TRUE(ran);
}

// The second argument to gui_run_program opens the server's page in the main window instead of the
// embedded UI. That page posts straight to the message handler, and even app commands such as
// get_os must be refused.
TEST(Gui, ForeignPageGetsEveryCommandRefused) {
  TempHome home;
  PageServer server;
  bool ran = false;
  gui_run_program(
      [&](shell::Shell& s) {
        ran = true;
        shell::Window* w = s.window("main");
        ASSERT_NE(w, nullptr);
        // The wait ends once the foreign page has loaded and its heading exists.
        ASSERT_TRUE(gui_wait_until([&] {
          return gui_run_js(w->view, "return document.readyState === 'complete' && !!document.querySelector('h1');") ==
                 "true";
        }));
        auto calls = json::parse(gui_run_js(w->view, R"(
          const port = window.webkit.messageHandlers.korvelan;
          const out = {};
          for (const c of ['get_os', 'list_workspaces', 'get_logs', 'plugin:app|version', 'plugin:window|title',
                           'plugin:event|emit', 'plugin:window|close']) {
            try { out[c] = 'answered: ' + await port.postMessage({cmd: c, args: '{}'}); }
            catch (e) { out[c] = 'failed: ' + e; }
          }
          return out;)"),
                                 nullptr, false);
        ASSERT_TRUE(calls.is_object()) << calls.dump();
        // One result per command, none lost to an exception escaping the loop.
        EXPECT_EQ(calls.size(), 7u);
        for (const auto& [cmd, result] : calls.items()) {
          const std::string r = result.get<std::string>();
          // Refusals come back as error envelopes; nothing ran.
          EXPECT_NE(r.find("\"ok\":false"), std::string::npos) << cmd << ": " << r;
          EXPECT_NE(r.find("not allowed"), std::string::npos) << cmd << ": " << r;
        }
        // The window still exists, so the refused close had no effect.
        EXPECT_NE(s.window("main"), nullptr) << "plugin:window|close must not have run";
      },
      server.url("/page"));
  EXPECT_TRUE(ran);
}

TEST(Gui, SecondLaunchHandsItsLinksToTheRunningInstance) {
  TempHome home;
  bool ran = false;
  // Removes the variable from this process's environment, which the spawned second launch
  // inherits.
  unsetenv("KORVELAN_DISABLE_SINGLE_INSTANCE");
  gui_run_program([&](shell::Shell& s) {
    ran = true;
    shell::Window* w = s.window("main");
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(gui_wait_until([&] { return page_ready(w->view); }));

    const std::string program = KORVELAN_BINARY_DIR "/korvelan";
    // The second launch gets two deep links; the argv array ends with nullptr as g_spawn_async
    // requires.
    gchar* argv[] = {const_cast<gchar*>(program.c_str()), const_cast<gchar*>("korvelan://login-hint?email=first%40example.com"),
                     const_cast<gchar*>("korvelan://login-hint?email=second+user"), nullptr};
    GPid pid = 0;
    GError* err = nullptr;
    // G_SPAWN_DO_NOT_REAP_CHILD leaves the exit status for the child watch. The watch's data is
    // heap-allocated because the callback runs later from the main loop, and the callback closes
    // the pid.
    ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, &err))
        << (err ? err->message : "");
    int status = -1;
    bool exited = false;
    g_child_watch_add(pid, [](GPid p, gint st, gpointer data) {
      auto* out = static_cast<std::pair<int*, bool*>*>(data);
      *out->first = st;
      *out->second = true;
      g_spawn_close_pid(p);
    }, new std::pair<int*, bool*>(&status, &exited));
    ASSERT_TRUE(gui_wait_until([&] { return exited; }, 30000)) << "the second launch did not end";
    // The second launch has to exit with success, not just end.
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << "status " << status;

    // Both links arrive in order and decoded: %40 becomes '@' and '+' becomes a space.
    EXPECT_TRUE(gui_wait_until([&] {
      return login_hints(w->view) == std::vector<std::string>{"first@example.com", "second user"};
    })) << ::testing::PrintToString(login_hints(w->view));
    // Handing the links over must not open a second window.
    EXPECT_EQ(s.window_labels(), std::vector<std::string>{"main"});
    // The running instance logs the second launch's argv verbatim, program path first.
    EXPECT_NE(home.log_text().find("single-instance: received args [\"" + program +
                                   "\", \"korvelan://login-hint?email=first%40example.com\", "
                                   "\"korvelan://login-hint?email=second+user\"]"),
              std::string::npos)
        << home.log_text();
    // The desktop knows this program as the handler of the scheme.
    EXPECT_TRUE(fs::exists(home.root / "data/applications/com.korvelan.desktop.desktop"));
  });
  EXPECT_TRUE(ran);
}

// With a regular file where the application data directory should be, setup fails. The program
// must exit unsuccessfully and print the fatal message on stderr.
TEST(Gui, FailedSetupEndsTheProgramWithTheFatalMessage) {
  TempHome home;
  // The application data directory exists as a regular file.
  fs::create_directories(home.root / "data");
  // The file's content does not matter; only its being a regular file does.
  std::ofstream(home.root / "data/com.korvelan.desktop") << "not a directory";
  const std::string program = KORVELAN_BINARY_DIR "/korvelan";
  gchar* argv[] = {const_cast<gchar*>(program.c_str()), nullptr};
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  ASSERT_TRUE(g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status, &error))
      << (error ? error->message : "");
  // err may be null, hence the fallback to an empty string.
  const std::string stderr_text = err ? err : "";
  g_free(out);
  g_free(err);
  EXPECT_FALSE(g_spawn_check_wait_status(status, nullptr));
  EXPECT_NE(stderr_text.find("Failed to setup app: error encountered during setup hook: "), std::string::npos)
      << stderr_text;
}
