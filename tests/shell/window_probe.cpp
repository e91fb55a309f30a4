// korvelan-window-probe: starts the program (in this process, as the gui tests do) on the data
// directory of $XDG_DATA_HOME, waits for the full content (the page started and the tree shows
// the workspace), and prints the time from the process start to it and the PSS of every process
// of the program (this one and its children, from /proc/<pid>/smaps_rollup).
//
//   korvelan-window-probe fill N      also stores N requests in the open workspace afterwards
//   korvelan-window-probe send URL    opens the first request, sends it to URL, waits until the
//                                     answer is shown, scrolls it and measures again
//                                     (KORVELAN_PROBE_SHOT=file.png: a screenshot of the window)
//   korvelan-window-probe floor 0     the anchor: no program, one window with one web view made
//                                     with the program's web settings, showing one line of text
// bench/window.sh runs it under Xvfb.
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/gui.hpp"

namespace {

namespace ts = korvelan::test_support;

double seconds_since_boot() {
  timespec t{};
  clock_gettime(CLOCK_BOOTTIME, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The start time of a process in seconds since boot (field 22 of /proc/<pid>/stat), and its parent.
bool proc_stat(pid_t pid, double& start, pid_t& parent, std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return false;
  name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  if (f.size() < 20) return false;
  parent = static_cast<pid_t>(std::stol(f[1]));
  start = std::stod(f[19]) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return true;
}

// PSS and the private dirty pages of a process in kB. PSS splits each shared page among every
// process that maps it, other programs' too, so it falls while more WebKit programs run (and a
// clean library page counts as private while no other process maps it); the dirty pages (heaps,
// relocated data) do not depend on them.
struct Memory {
  long pss = 0;
  long dirty = 0;
};
Memory memory_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Memory m;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Pss:", 0) == 0) m.pss = std::stol(line.substr(4));
    if (line.rfind("Private_Dirty:", 0) == 0) m.dirty = std::stol(line.substr(14));
  }
  return m;
}

// The largest shares of a process's PSS by mapping name (KORVELAN_PROBE_MAPS=1).
void print_maps(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> by;
  std::string current;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
      std::istringstream f(line);
      std::string range, perms, off, dev, inode, path;
      f >> range >> perms >> off >> dev >> inode;
      std::getline(f, path);
      const auto b = path.find_first_not_of(' ');
      current = b == std::string::npos ? "[anon]" : path.substr(b);
    } else if (line.rfind("Pss:", 0) == 0) {
      by[current] += std::stol(line.substr(4));
    }
  }
  std::vector<std::pair<long, std::string>> top;
  for (const auto& [k, v] : by) top.emplace_back(v, k);
  std::sort(top.rbegin(), top.rend());
  for (std::size_t i = 0; i < top.size() && i < 12; ++i)
    std::printf("      %7.1f MB  %s\n", top[i].first / 1024.0, top[i].second.c_str());
}

// This process and every process below it.
void print_pss(const std::string& label) {
  std::map<pid_t, std::pair<pid_t, std::string>> procs;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string n = e.path().filename();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    double start = 0;
    pid_t parent = 0;
    std::string name;
    if (proc_stat(static_cast<pid_t>(std::stol(n)), start, parent, name)) procs[std::stol(n)] = {parent, name};
  }
  const auto below = [&](pid_t p) {
    for (pid_t at = p; at > 1;) {
      if (at == getpid()) return true;
      auto it = procs.find(at);
      if (it == procs.end()) return false;
      at = it->second.first;
    }
    return false;
  };
  Memory total;
  std::printf("%s\n", label.c_str());
  for (const auto& [pid, info] : procs) {
    if (!below(pid)) continue;
    const Memory kb = memory_kb(pid);
    total.pss += kb.pss;
    total.dirty += kb.dirty;
    std::printf("  pss %-22s %7.1f MB  (dirty %.1f MB, pid %d)\n", pid == getpid() ? "main" : info.second.c_str(),
                kb.pss / 1024.0, kb.dirty / 1024.0, pid);
    if (std::getenv("KORVELAN_PROBE_MAPS")) print_maps(pid);
  }
  std::printf("  pss total                  %7.1f MB  (dirty %.1f MB)\n", total.pss / 1024.0, total.dirty / 1024.0);
  std::fflush(stdout);
}

const char kFullContent[] =
    "return document.body.dataset.ready === '1' && document.getElementById('tree').dataset.loaded === '1';";

// What the platform alone takes: a window and a web view with the program's web settings.
int floor_window(double started) {
  korvelan::shell::set_local_ui_environment();
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = korvelan::shell::local_ui_context();
  WebKitSettings* settings = korvelan::shell::local_ui_settings();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_html(view, "<!doctype html><p>Korvelan</p>", "about:blank");
  gtk_widget_show_all(window);
  const bool shown = ts::gui_wait_until(
      [&] { return !webkit_web_view_is_loading(view) && webkit_web_view_get_estimated_load_progress(view) >= 1.0; },
      30000);
  if (!shown) {
    std::printf("the bare web view never loaded\n");
    return 1;
  }
  std::printf("first content %.0f ms\n", (seconds_since_boot() - started) * 1000.0);
  ts::gui_wait_until([] { return false; }, 1500);
  print_pss("after start");
  gtk_widget_destroy(window);
  g_object_unref(settings);
  g_object_unref(context);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 2 ? argv[1] : "";
  const std::string arg = argc > 2 ? argv[2] : "";
  double started = 0;
  pid_t parent = 0;
  std::string name;
  proc_stat(getpid(), started, parent, name);
  if (what == "floor") return floor_window(started);
  int rc = 1;
  ts::gui_run_program([&](korvelan::shell::Shell& s) {
    auto* w = s.window("main");
    if (!w) return;
    std::printf("window made %.0f ms\n", (seconds_since_boot() - started) * 1000.0);
    // Polled every few milliseconds from the main loop.
    const bool shown = ts::gui_wait_until([&] { return ts::gui_run_js(w->view, kFullContent) == "true"; }, 30000);
    const double at = seconds_since_boot();
    if (!shown) {
      std::printf("the window never showed its content: %s\n",
                  ts::gui_run_js(w->view, "return await import('/assets/app.js').then(() => 'loaded', (e) => String(e));").c_str());
      return;
    }
    std::printf("first content %.0f ms\n", (at - started) * 1000.0);
    // Where the time went inside the page (its clock starts with the navigation).
    std::printf("  page: %s\n", ts::gui_run_js(w->view, R"(
      const n = performance.getEntriesByType('navigation')[0];
      const r = performance.getEntriesByType('resource');
      return { since_process_start_ms: Math.round(performance.timeOrigin - (Date.now() - performance.now())),
               dom_content_loaded: Math.round(n.domContentLoadedEventEnd), load: Math.round(n.loadEventEnd),
               resources: r.length, last_resource_end: Math.round(Math.max(0, ...r.map((e) => e.responseEnd))),
               now: Math.round(performance.now()) };)").c_str());
    ts::gui_wait_until([] { return false; }, 1500);  // let the start settle
    print_pss("after start");
    rc = 0;
    if (what == "fill") {
      const std::string out = ts::gui_step(w->view, R"(
        const ws = Number($('#workspace-picker').value);
        for (let i = 0; i < )" + arg + R"(; i++)
          await inv('save_request', { name: 'Request ' + i, method: 'GET', url: 'http://127.0.0.1:9/item/' + i,
                                      headers: [], params: [], folderId: null, workspaceId: ws, bodyType: 'none' });
        return (await inv('list_requests', { workspaceId: ws })).length;)", 600000);
      std::printf("requests stored: %s\n", out.c_str());
    } else if (what == "send") {
      const std::string out = ts::gui_step(w->view, R"(
        const first = await waitFor(() => $('.tree-item[data-kind="request"]'), 'a request');
        first.click();
        await waitFor(() => $('#view-request').dataset.loadedId === first.dataset.id, 'the request');
        const url = $('#req-url');
        url.value = ')" + arg + R"(';
        url.dispatchEvent(new Event('input', { bubbles: true }));
        const t0 = performance.now();
        $('#req-send').click();
        await waitFor(() => $('#view-request').dataset.sent === '1', 'the answer');
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const ms = Math.round(performance.now() - t0);
        // Scrolling the body: 60 steps of a page each, one a frame; the longest frame.
        const scroller = $('#resp-plain') && $('#resp-body').dataset.view === 'plain' ? $('#resp-plain')
          : $('#resp-body .CodeMirror-scroll') || $('#resp-body');
        let worst = 0;
        for (let k = 0; k < 60; k++) {
          const f0 = performance.now();
          scroller.scrollTop += scroller.clientHeight || 400;
          await new Promise((r) => requestAnimationFrame(() => r()));
          worst = Math.max(worst, performance.now() - f0);
        }
        return { ms, scroll_worst_frame_ms: Math.round(worst), scrolled_to: Math.round(scroller.scrollTop), status: $('#resp-status').textContent,
                 view: $('#resp-body').dataset.view, chars: ($('#resp-body').value ?? $('#resp-body').textContent).length,
                 rows_drawn: document.querySelectorAll('.tree-item').length,
                 count: $('#tree').dataset.count };)", 120000);
      std::printf("response shown: %s\n", out.c_str());
      if (const char* shot = std::getenv("KORVELAN_PROBE_SHOT")) ts::GuiShot(w->window).save(shot);
      ts::gui_wait_until([] { return false; }, 2000);
      print_pss("with the response shown");
    }
  });
  return rc;
}
