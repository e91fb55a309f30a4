// The WebSocket mode of the request panel in the real window, against the npm ws echo server: a
// person switches the request to WebSocket, connects with a header and a subprotocol, sends text
// and binary messages and sees them echoed in the log, sees the command's own error texts, and
// disconnects with a code and reason; a close by the server frees the request for a new connect.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "support/gui.hpp"
#include "support/ws_server.hpp"

namespace ts = korvelan::test_support;
using json = nlohmann::json;

namespace {

// Every step script starts with these helpers. shown() counts a node as visible only if it exists
// and has client rects, so a display:none element reads as hidden. entries() turns each log item
// into its data attributes plus its size, data and time texts. sendMessage() returns how many log
// items there were before Send was clicked.
const std::string kHelpers = R"(
  const shown = (sel) => { const n = $(sel); return !!n && n.getClientRects().length > 0; };
  const state = () => $('#ws-panel').dataset.state;
  const entries = () => Array.from($('#ws-log').children).map((li) => ({
    kind: li.dataset.kind, direction: li.dataset.direction, type: li.dataset.type,
    size: li.querySelector('.ws-size').textContent, data: li.querySelector('.ws-data').textContent,
    time: li.querySelector('.ws-time').textContent }));
  const sendMessage = async (type, text) => {
    set('#ws-msg-type', type);
    $('#ws-message').value = text;
    const before = $('#ws-log').children.length;
    $('#ws-send').click();
    return before;
  };
)";

// Prepends kHelpers to the body, so each step's script can call shown, state, entries and
// sendMessage alongside its own code.
std::string step(WebKitWebView* view, const std::string& body) { return ts::gui_step(view, kHelpers + body); }

}  // namespace

// Drives the whole panel from the real main window and checks two views of each exchange: what the
// page shows, and what the WsServer recorded on its side of the socket.
TEST(GuiWebSocket, ConnectSendEchoDisconnect) {
  ts::GuiHome home;
  ts::WsServer server;
  // A positive port means the echo server is listening, and server.url builds the ws URL from that
  // port.
  ASSERT_GT(server.port(), 0);
  ts::gui_with_main_window([&](korvelan::shell::Window& win) {
    auto* w = &win;

    // Switch to WebSocket, fill in the request, connect, send text and binary, disconnect.
    auto first = json::parse(step(w->view, R"(
      const httpShown = shown('#req-send') && !shown('#ws-connect');
      set('#req-protocol', 'ws');
      const wsShown = shown('#ws-connect') && shown('#ws-panel') && !shown('#req-send') && !shown('#response') &&
                      !shown('#req-tab-body');
      $('#req-url').value = ')" + server.url("ws", "127.0.0.1", "/echo") + R"(';
      $('#ws-subprotocols').value = 'chat';
      $('#req-tab-headers').click();
      const pane = document.querySelector('[data-pane=Headers]');
      pane.querySelector('.add-row').click();
      const row = pane.querySelector('tbody tr:last-child');
      row.querySelector('.kv-key').value = 'X-Gui';
      row.querySelector('.kv-value').value = 'yes';
      $('#ws-connect').click();
      await waitFor(() => state() === 'open', 'the connection to open');
      const status = $('#ws-status').textContent;
      const connectHidden = !shown('#ws-connect') && shown('#ws-disconnect');
      let before = await sendMessage('text', 'hello from the window \u00e9');
      await waitFor(() => entries().some((e) => e.direction === 'in' && e.data === 'hello from the window \u00e9'), 'the echo');
      before = await sendMessage('binary', 'AAEC');
      await waitFor(() => entries().some((e) => e.direction === 'in' && e.type === 'binary'), 'the binary echo');
      await sendMessage('binary', 'AAE');
      const badBase64 = await waitFor(() => $('#ws-send-error').textContent, 'the refusal');
      set('#ws-close-code', '4000');
      $('#ws-close-reason').value = 'bye';
      $('#ws-disconnect').click();
      await waitFor(() => state() === 'closed', 'the connection to close');
      return {httpShown, wsShown, status, connectHidden, badBase64, entries: entries(),
              afterClose: $('#ws-status').textContent, connectBack: shown('#ws-connect')};)"),
                             nullptr, false);
    // Asserting an object first stops the test with the dump when the script returns something
    // other than its result object, before any key lookups run.
    ASSERT_TRUE(first.is_object()) << first.dump();
    EXPECT_EQ(first["httpShown"], true);
    EXPECT_EQ(first["wsShown"], true);
    EXPECT_EQ(first["status"], "Connected");
    EXPECT_EQ(first["connectHidden"], true);
    // "AAE" is refused before anything is sent. Only the send-error text shows this; the log gets
    // no entry for it.
    EXPECT_EQ(first["badBase64"], "invalid base64 payload: Invalid padding");
    EXPECT_EQ(first["afterClose"], "Disconnected");
    EXPECT_EQ(first["connectBack"], true);
    json rows = json::array();
    for (auto& e : first["entries"]) {
      // Clock values differ on every run, so the time column is only checked against the
      // HH:MM:SS.mmm pattern and is left out of the rows compared below.
      EXPECT_TRUE(std::regex_match(e["time"].get<std::string>(), std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d)"))) << e.dump();
      rows.push_back({e["kind"], e["direction"], e["type"], e["size"], e["data"]});
    }
    // Each outgoing message is followed by its echo. The size counts bytes, not characters: the
    // 23-character text with é is 24 B because é takes two bytes in UTF-8.
    EXPECT_EQ(rows, json::parse(R"j([
      ["open", "", "", "", "Connected"],
      ["message", "out", "text", "24 B", "hello from the window é"],
      ["message", "in", "text", "24 B", "hello from the window é"],
      ["message", "out", "binary", "3 B", "AAEC"],
      ["message", "in", "binary", "3 B", "AAEC"],
      ["close", "", "", "", "Closed by you (4000 bye)"]])j"))
        << rows.dump(1);

    // The server reports lower-cased header names. value(..., "") turns a missing header into a
    // failed comparison instead of an exception.
    auto opened = server.wait_key("open");
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)["open"]["path"], "/echo");
    EXPECT_EQ((*opened)["open"]["headers"].value("x-gui", ""), "yes");
    EXPECT_EQ((*opened)["open"]["headers"].value("sec-websocket-protocol", ""), "chat");
    // The close code and reason typed into the panel before Disconnect are the ones the server
    // receives.
    auto closed = server.wait_key("closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ((*closed)["closed"], 4000);
    EXPECT_EQ((*closed)["reason"], "bye");

    // The server closes: the status says so and the request connects again; a refused connect
    // shows the command's text.
    auto second = json::parse(step(w->view, R"(
      $('#ws-close-code').value = '';
      $('#ws-close-reason').value = '';
      $('#ws-connect').click();
      await waitFor(() => state() === 'open', 'the second connection');
      await sendMessage('text', 'close:4001:later');
      await waitFor(() => state() === 'closed', 'the server close');
      const status = $('#ws-status').textContent;
      $('#ws-connect').click();
      await waitFor(() => state() === 'open', 'a third connection for the same request');
      $('#ws-disconnect').click();
      await waitFor(() => state() === 'closed', 'the third close');
      $('#req-url').value = 'http://127.0.0.1/';
      $('#ws-connect').click();
      const error = await waitFor(() => state() === 'error' && $('#ws-error').textContent, 'the refusal');
      set('#req-protocol', 'http');
      return {status, error, backToHttp: shown('#req-send') && !shown('#ws-panel')};)"),
                              nullptr, false);
    // The "close:4001:later" text is expected to end in a server close whose code and reason
    // appear in the status. A third connect then has to succeed, which shows the closed request
    // can be reused.
    ASSERT_TRUE(second.is_object()) << second.dump();
    EXPECT_EQ(second["status"], "Closed 4001 later");
    // An http URL is refused by the connect command itself, and its error text is shown unchanged
    // in #ws-error.
    EXPECT_EQ(second["error"], "WebSocket handshake failed: URL error: URL scheme not supported");
    // Switching the protocol back to http has to hide the WebSocket panel again and show the HTTP
    // Send button.
    EXPECT_EQ(second["backToHttp"], true);
  });
}
