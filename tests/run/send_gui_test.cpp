// Sending from the real window: a person types the URL of a local server into the request panel,
// presses Send, and sees the status and the body in the response view.
#include <gtest/gtest.h>

#include "run/run_support.hpp"
#include "support/gui.hpp"

namespace {

using namespace korvelan::test_run;

TEST(GuiSend, TypedUrlIsSentAndTheResponseShown) {
  const std::string url = peer().http_url("/echo?from=gui");
  ts::GuiHome home;
  ts::gui_with_main_window([&](korvelan::shell::Window& win) {
    auto* w = &win;
    auto shown = json::parse(ts::gui_step(w->view, R"(
      const input = $('#req-url');
      input.focus();
      input.value = ')" + url + R"(';
      input.dispatchEvent(new Event('input', { bubbles: true }));
      $('#req-send').click();
      await waitFor(() => $('#view-request').dataset.sent === '1', 'the answer');
      await sleep(100);
      const pill = $('#resp-status').getBoundingClientRect();
      return { status: $('#resp-status').textContent, pill: $('#resp-status').className,
               body: $('#resp-body').value, error: $('#req-error').hidden ? '' : $('#req-error').textContent,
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
    ts::GuiShot shot(w->window);
    ASSERT_TRUE(shot.ok());
    shot.save(KORVELAN_BINARY_DIR "/tests/run/send.png");
    const double dpr = shown["dpr"].get<double>();
    const int px = static_cast<int>(shown["x"].get<int>() * dpr), py = static_cast<int>(shown["y"].get<int>() * dpr);
    ASSERT_TRUE(shot.contains(px, py));
    EXPECT_TRUE(shot.near(px, py, {0x1e, 0x7e, 0x34})) << "pixel " << px << "," << py;
  });
}

}  // namespace
