// The request panel's scripts in the real window: a pre-request script runs in the engine before
// anything is sent, and its failure shows under the URL bar and in the Tests pane.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/gui.hpp"

namespace ts = korvelan::test_support;
using json = nlohmann::json;

TEST(GuiScripts, FailingPreScriptStopsTheSend) {
  ts::GuiHome home;
  bool ran = false;
  ts::gui_run_program([&](korvelan::shell::Shell& s) {
    ran = true;
    auto* w = s.window("main");
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(ts::gui_wait_until(
        [&] { return ts::gui_run_js(w->view, "return document.body.dataset.ready === '1';") == "true"; }));
    auto out = json::parse(ts::gui_run_js(w->view, R"(
      const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
      const $ = (sel) => document.querySelector(sel);
      $('#req-tab-scripts').click();
      $('#req-url').value = 'http://127.0.0.1:9/never';
      $('#req-pre-script').value = "kz.env.set('seen', kz.request.url); throw new Error('stop ' + kz.request.method);";
      $('#req-send').click();
      for (let i = 0; i < 400 && $('#req-error').hidden; i++) await sleep(25);
      return { error: $('#req-error').textContent, hidden: $('#req-error').hidden,
               tests: $('#resp-tests').textContent, testsShown: !$('#resp-tests').hidden,
               sending: !$('#req-cancel').hidden };
    )", 30000));
    const std::string error = out["error"];
    EXPECT_EQ(error.rfind("Pre-script: ", 0), 0u) << out.dump();
    EXPECT_NE(error.find("stop GET"), std::string::npos) << out.dump();
    EXPECT_FALSE(out["hidden"].get<bool>());
    EXPECT_NE(out["tests"].get<std::string>().find("stop GET"), std::string::npos) << out.dump();
    EXPECT_TRUE(out["testsShown"].get<bool>());
    EXPECT_FALSE(out["sending"].get<bool>());
  });
  EXPECT_TRUE(ran);
}
