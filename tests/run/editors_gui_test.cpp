// The code and data editors in the real window: a minified JSON body made readable, a JSON error
// marked on its line, completion of the kz names in a script, a script's error shown at the
// user's own line; a folded region of the response unfolds, and the sizes the user dragged are
// there again after a restart.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "run/run_support.hpp"
#include "support/gui.hpp"

namespace {

using namespace korvelan::test_run;

// JavaScript put in front of every step script, after the shared GUI error recorder. edit sets a
// value and fires a bubbling input event, so the page's listeners react as if the user had typed.
// sentCount reads the request view's data-sent, or 0 when it is unset. newRequest waits for the
// tree to load, makes a request, leaves the rename field with Escape, and waits until that field
// is gone and a request is loaded. drag presses at the handle's centre, then moves and releases at
// (x, y).
const std::string kEditorHelpers = std::string(ts::kGuiErrorRecorder) + R"~(
  const edit = (node, value) => { node.value = value; node.dispatchEvent(new Event('input', { bubbles: true })); };
  const sentCount = () => Number($('#view-request').dataset.sent || 0);
  const newRequest = async () => {
    await waitFor(() => $('#tree').dataset.loaded === '1', 'the tree');
    click('#tree-new-request');
    const input = await waitFor(() => $('#tree-rename'), 'the rename field');
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    await waitFor(() => !$('#tree-rename') && $('#view-request').dataset.loadedId, 'the new request');
  };
  // The 1-based numbers of the rendered lines of an editor that carry a class.
  const linesWith = (node, cls) => Array.from(node.querySelectorAll('.CodeMirror-code > div'))
    .map((d, i) => (d.classList.contains(cls) || d.querySelector('.' + cls) ? i + 1 : 0)).filter(Boolean);
  // A drag of a resize handle to the point (x, y).
  const drag = (handle, x, y) => {
    const r = handle.getBoundingClientRect();
    const at = (type, cx, cy) => handle.dispatchEvent(new PointerEvent(type, { clientX: cx, clientY: cy, button: 0, pointerId: 1, bubbles: true }));
    at('pointerdown', r.left + r.width / 2, r.top + r.height / 2);
    at('pointermove', x, y);
    at('pointerup', x, y);
  };
)~";

// Runs the helpers plus a step body in the window's view and parses what the script returned.
// Parsing with exceptions off yields a discarded value on bad JSON. That raw text is then returned
// as a JSON string, so a caller's is_object check fails and dump() shows the page's message.
json step(korvelan::shell::Window& w, const std::string& body) {
  const std::string out = ts::gui_step(w.view, kEditorHelpers + body, 60000);
  json j = json::parse(out, nullptr, false);
  if (j.is_discarded()) return json(out);
  return j;
}

TEST(GuiEditors, BodyAndScriptEditorsHelpWithJsonAndTheKzApi) {
  ts::GuiHome home;
  ts::gui_with_main_window([&](korvelan::shell::Window& w) {
    // One script covers five things in order: an editor built late, beautify, a JSON error, kz
    // completion, and a failing pre-script. The URL points at port 9 with path never, and the test
    // waits only for the script error.
    auto out = step(w, R"~(
      // An editor is made when it first shows: what was typed before lands in it, and the
      // typing goes on where it was.
      const { codeEditor } = await import('/lib/editor.js');
      const late = codeEditor({ id: 'late-editor', mode: 'json' });
      $('#view-request').append(late.node);
      late.node.querySelector('textarea').focus();
      document.execCommand('insertText', false, '{"typed":');
      const typedBefore = { made: late.cm !== null, value: late.value };
      await waitFor(() => late.cm, 'the editor');
      document.execCommand('insertText', false, ' 1}');
      const lazy = { typedBefore, value: late.value, focused: late.cm.hasFocus() };
      late.node.remove();

      await newRequest();
      click('#req-tab-body');
      set('#req-body-type', 'json');
      const body = $('#req-body');
      await body.editor.ready();
      // Beautify: indented by two, texts, numbers and references as written.
      edit(body, '{"a":1.50,"b":[true,null,{"c":"x\\u0041{{id}}"}],"e":{},"n":{{limit}}}');
      click('#req-body-beautify');
      const pretty = body.value;
      // A JSON error: the message names its line and that line is marked.
      edit(body, '{\n  "a": 1,\n  "b": [1, 2\n}');
      await waitFor(() => !$('#req-body-error').hidden, 'the JSON error');
      const error = { text: $('#req-body-error').textContent, marked: linesWith(body, 'cm-error-line') };
      click('#req-body-beautify');
      const unchanged = body.value;
      edit(body, '{"fixed": true}');
      await waitFor(() => $('#req-body-error').hidden, 'the error cleared');
      const clearedMarks = linesWith(body, 'cm-error-line').length;

      // Completion of the kz names while typing in a script.
      click('#req-tab-scripts');
      const pre = $('#req-pre-script');
      (await pre.editor.ready()).focus();
      document.execCommand('insertText', false, 'kz.te');
      const hints = await waitFor(() => $('.CodeMirror-hints'), 'the completion list');
      const offered = Array.from(hints.querySelectorAll('.CodeMirror-hint')).map((n) => n.textContent);
      Array.from(hints.querySelectorAll('.CodeMirror-hint')).find((n) => n.textContent === 'kz.test').click();
      const picked = pre.value;

      // A failing pre-script: the error names the user's own line, which is marked.
      edit($('#req-url'), 'http://127.0.0.1:9/never');
      edit(pre, "const a = 1;\n\nkz.env.set('a', a);\nthrow new Error('fourth line ' + a);\n");
      click('#req-send');
      await waitFor(() => !$('#req-error').hidden, 'the script error');
      return { lazy, pretty, error, unchanged, clearedMarks, offered, picked, sendError: $('#req-error').textContent,
               scriptMarked: linesWith(pre, 'cm-error-line'), tests: $('#resp-tests').textContent };)~");
    // A non-object result means the script threw or timed out; the dump shows the text.
    ASSERT_TRUE(out.is_object()) << out.dump();
    // Guards the indexing below, since an object without "pretty" came from a different return.
    ASSERT_TRUE(out.contains("pretty")) << out.dump();
    // Compared as content: the page's key order is not part of what is checked.
    EXPECT_EQ(nlohmann::json::parse(out["lazy"].dump()),
              nlohmann::json::parse(R"({"typedBefore": {"made": false, "value": "{\"typed\":"}, "value": "{\"typed\": 1}", "focused": true})"));
    EXPECT_EQ(out["pretty"],
              "{\n  \"a\": 1.50,\n  \"b\": [\n    true,\n    null,\n    {\n      \"c\": \"x\\u0041{{id}}\"\n    }\n  ],\n"
              "  \"e\": {},\n  \"n\": {{limit}}\n}");
    const std::string error = out["error"]["text"];
    EXPECT_EQ(error.rfind("JSON error on line 4, column 1: ", 0), 0u) << error;
    EXPECT_EQ(out["error"]["marked"], json::parse("[4]"));
    // Beautify on a body that does not parse must leave the text untouched.
    EXPECT_EQ(out["unchanged"], "{\n  \"a\": 1,\n  \"b\": [1, 2\n}") << "a body with an error is left as it is";
    EXPECT_EQ(out["clearedMarks"], 0);
    const auto offered = out["offered"];
    EXPECT_NE(std::find(offered.begin(), offered.end(), "kz.test"), offered.end()) << offered.dump();
    // kz.env.get would be offered if the list were not filtered by the typed kz.te prefix.
    EXPECT_EQ(std::find(offered.begin(), offered.end(), "kz.env.get"), offered.end()) << "only names that start with kz.te";
    EXPECT_EQ(out["picked"], "kz.test");
    const std::string send_error = out["sendError"];
    // The script sets a to 1 and throws on its fourth line. The message must give that line of the
    // user's text, not a line of any wrapper.
    EXPECT_EQ(send_error.rfind("Pre-script: Error: fourth line 1 (line 4, column ", 0), 0u) << send_error;
    // The name of the code that runs the script must not appear in what the user sees.
    EXPECT_EQ(send_error.find("eval_script"), std::string::npos) << send_error;
    EXPECT_EQ(out["scriptMarked"], json::parse("[4]"));
    EXPECT_NE(out["tests"].get<std::string>().find("(line 4"), std::string::npos) << out.dump();
    ts::gui_expect_no_console_errors(w.view);
  });
}

// Starts the whole program, takes its main window, and runs one step there. A failed ASSERT only
// leaves the lambda, so result keeps its prior value and the caller's checks on it fail.
void run_phase(const std::string& body, json& result) {
  ts::gui_run_program([&](korvelan::shell::Shell& s) {
    auto* w = s.window("main");
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(ts::gui_page_ready(w->view));
    result = step(*w, body);
  });
}

TEST(GuiEditors, FoldedResponseUnfoldsAndDraggedSizesStayAfterARestart) {
  // The peer echoes the request. The response JSON's url field is expected to equal this path and
  // query.
  const std::string url = peer().http_url("/echo?fold=1");
  ts::GuiHome home;
  // The first run happens in a child process, so the second run in this process is a fresh start
  // that can only know the dragged sizes from stored state.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child cannot report through gtest to the parent; its verdict is its exit code.
  if (child == 0) {
    json r;
    // Folds and unfolds the response at its first line, then drags the sidebar 340 pixels from its
    // left edge and the split to 30% of its box. It waits 200 before reading the stored layout
    // keys.
    run_phase(R"~(
      await newRequest();
      edit($('#req-url'), ')~" + url + R"~(');
      click('#req-send');
      await waitFor(() => sentCount() === 1, 'the answer');
      const box = $('#resp-body');
      const cm = await $('#resp-editor').editor.ready();
      const text = box.value;
      const lines = cm.lineCount();
      // A click on the fold marker of the first line folds the whole object.
      cm.refresh();
      const marker = await waitFor(() => $('#resp-editor .CodeMirror-foldgutter-open'), 'a fold marker');
      const r = marker.getBoundingClientRect();
      marker.dispatchEvent(new MouseEvent('mousedown', { clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, button: 0, bubbles: true }));
      const folded = await waitFor(() => $('#resp-editor .CodeMirror-foldmarker'), 'the folded region');
      const shownFolded = $('#resp-editor .CodeMirror-code').children.length;
      folded.dispatchEvent(new MouseEvent('mousedown', { button: 0, bubbles: true }));
      await waitFor(() => !$('#resp-editor .CodeMirror-foldmarker'), 'the region unfolded');
      const shownUnfolded = $('#resp-editor .CodeMirror-code').children.length;
      // The sidebar and the request/response split dragged to new sizes.
      const sidebar = $('#sidebar').getBoundingClientRect();
      drag($('#sidebar-resize'), sidebar.left + 340, 300);
      const split = $('#req-split-box').getBoundingClientRect();
      drag($('#req-split'), split.left + split.width / 2, split.top + split.height * 0.3);
      await sleep(200);
      const stored = [await inv('get_ui_state', { key: 'layout_sidebar_width' }), await inv('get_ui_state', { key: 'layout_request_split' })];
      return { json: JSON.parse(text).url, lines, shownFolded, shownUnfolded, same: box.value === text, stored,
               width: Math.round($('#sidebar').getBoundingClientRect().width), split: document.body.dataset.requestSplit,
               errors: window.__errors };)~",
              r);
    // When folded, the whole object shows in at most two rendered lines; unfolded, it shows more
    // than five. Unfolding must not change the text. Both the width and the stored value (as the
    // string "340") must be 340, with no recorded page errors.
    const bool good = r.is_object() && r["json"] == "/echo?fold=1" && r["shownFolded"].get<int>() <= 2 &&
                      r["shownUnfolded"].get<int>() > 5 && r["same"] == true && r["width"] == 340 &&
                      r["stored"][0] == "340" && r["errors"].empty();
    // Dumps the whole result on failure, since this is the only trace the child leaves.
    if (!good) std::fprintf(stderr, "first run: %s\n", r.dump().c_str());
    // std::_Exit ends the child without atexit handlers or stream flushing, so the parent's copied
    // test state does not run its teardown a second time. The code 3 marks a failed check.
    std::_Exit(good ? 0 : 3);
  }
  int status = 0;
  // WIFEXITED rules out a child killed by a signal before its status is read.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the first run failed";

  // The second run uses the same ts::GuiHome, still in scope, that the child inherited.
  json r;
  run_phase(R"~(
    const split = $('#req-split-box').getBoundingClientRect();
    const editors = $('#req-split-box > .tabbed').getBoundingClientRect();
    return { width: Math.round($('#sidebar').getBoundingClientRect().width), split: document.body.dataset.requestSplit,
             share: editors.height / split.height };)~",
            r);
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_EQ(r["width"], 340);
  // The split is kept as a string in the body's dataset. It must come back near the 0.3 the drag
  // aimed at.
  EXPECT_NEAR(std::stod(r["split"].get<std::string>()), 0.3, 0.005) << r.dump();
  // The editor pane's share of the split box's height is checked with a looser margin than the
  // stored ratio.
  EXPECT_NEAR(r["share"].get<double>(), 0.3, 0.03) << r.dump();
}

}  // namespace
