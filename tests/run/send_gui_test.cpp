// Sending from the real window: a person types the URL of a local server into the request panel,
// presses Send, and sees the status and the body in the response view.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

#include "run/run_support.hpp"
#include "support/gui.hpp"

namespace {

using namespace korvelan::test_run;

const std::string kHelpers = R"(
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const waitFor = async (fn, what) => {
    for (let i = 0; i < 800; i++) { const v = fn(); if (v) return v; await sleep(25); }
    throw new Error('timed out waiting for ' + what);
  };
  const $ = (sel) => document.querySelector(sel);
)";

TEST(GuiSend, TypedUrlIsSentAndTheResponseShown) {
  const std::string url = peer().http_url("/echo?from=gui");
  ts::GuiHome home;
  bool ran = false;
  ts::gui_run_program([&](korvelan::shell::Shell& s) {
    ran = true;
    auto* w = s.window("main");
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(ts::gui_wait_until(
        [&] { return ts::gui_run_js(w->view, "return document.body.dataset.ready === '1';") == "true"; }));
    auto shown = json::parse(ts::gui_run_js(w->view, kHelpers + R"(
      const input = $('#req-url');
      input.focus();
      input.value = ')" + url + R"(';
      input.dispatchEvent(new Event('input', { bubbles: true }));
      $('#req-send').click();
      await waitFor(() => $('#view-request').dataset.sent === '1', 'the answer');
      await sleep(100);
      const pill = $('#resp-status').getBoundingClientRect();
      return { status: $('#resp-status').textContent, pill: $('#resp-status').className,
               body: $('#resp-body').textContent, error: $('#req-error').hidden ? '' : $('#req-error').textContent,
               x: Math.round(pill.left + 4), y: Math.round(pill.top + pill.height / 2),
               dpr: window.devicePixelRatio };)",
                                                   30000));
    ASSERT_TRUE(shown.is_object()) << shown.dump();
    EXPECT_EQ(shown["error"], "");
    EXPECT_EQ(shown["status"], "200 OK");
    EXPECT_EQ(shown["pill"], "pill pill-ok");
    // The JSON body is shown pretty-printed.
    const std::string body = shown["body"];
    EXPECT_NE(body.find("\n  \"url\": \"/echo?from=gui\""), std::string::npos) << body;

    // The screenshot shows the green status pill where the page says it is.
    ts::gui_wait_until([] { return false; }, 300);  // let the last paint land
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
    int ox = 0, oy = 0;
    gdk_window_get_origin(gdk, &ox, &oy);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), ox, oy, 1200, 800);
    ASSERT_NE(shot, nullptr);
    gdk_pixbuf_save(shot, KORVELAN_BINARY_DIR "/tests/run/send.png", "png", nullptr, nullptr);
    const double dpr = shown["dpr"].get<double>();
    const int px = static_cast<int>(shown["x"].get<int>() * dpr), py = static_cast<int>(shown["y"].get<int>() * dpr);
    ASSERT_LT(px, gdk_pixbuf_get_width(shot));
    ASSERT_LT(py, gdk_pixbuf_get_height(shot));
    const guchar* p = gdk_pixbuf_get_pixels(shot) + py * gdk_pixbuf_get_rowstride(shot) + px * gdk_pixbuf_get_n_channels(shot);
    const std::array<int, 3> got{p[0], p[1], p[2]}, want{0x1e, 0x7e, 0x34};
    for (int i = 0; i < 3; ++i) EXPECT_LT(std::abs(got[i] - want[i]), 12) << "pixel " << px << "," << py << " channel " << i;
    g_object_unref(shot);
  });
  EXPECT_TRUE(ran);
}

}  // namespace
