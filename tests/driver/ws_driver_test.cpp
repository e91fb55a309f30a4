// The WebSocket commands through the headless driver: argument reading of the saved request, the
// registry's answers without a connection, and a failed connect leaving no entry behind.
#include <gtest/gtest.h>

#include <string>

#include "support/driver.hpp"

namespace {

const std::string kRequest =
    R"({"id":7,"name":"n","method":"GET","url":"ws://127.0.0.1:1/x","headers":[["a","b","1"]],"params":[],"position":0,"ssl_verify":true,"workspace_id":1})";

TEST(WsDriver, ErrorsWithoutConnection) {
  korvelan::test_support::TempDir dir("korvelan-ws-driver-");
  // Replies may come out of order (ws_connect is a task): each is looked for by its id.
  const std::string out = korvelan::test_support::run_driver_ok(
      dir.path(),
      std::string(R"({"id":1,"cmd":"ws_send","args":{"requestId":7,"msgType":"TEXT","data":"x"}})") + "\n" +
          R"({"id":2,"cmd":"ws_close","args":{"requestId":7,"code":70000}})" + "\n" +
          R"({"id":3,"cmd":"ws_close","args":{"requestId":7}})" + "\n" +
          R"({"id":4,"cmd":"ws_connect","args":{"requestId":8,"request":)" + kRequest + "}}\n" +
          R"({"id":5,"cmd":"ws_connect","args":{"requestId":7,"request":{"id":7,"headers":[["a","b"]]}}})" + "\n" +
          R"({"id":6,"cmd":"ws_connect","args":{"requestId":7,"request":)" + kRequest + "}}\n");
  for (const char* line : {
           R"({"id":1,"ok":false,"error":"no open WebSocket for this request"})",
           R"({"id":2,"ok":false,"error":"invalid args `code` for command `ws_close`: invalid value: integer `70000`, expected u16"})",
           R"({"id":3,"ok":true,"value":null})",
           R"({"id":4,"ok":false,"error":"the request's id does not match requestId"})",
           R"({"id":5,"ok":false,"error":"invalid args `request` for command `ws_connect`: invalid length 2, expected a tuple of size 3"})",
           "{\"id\":6,\"ok\":false,\"error\":\"WebSocket handshake failed: IO error: Connection refused (os error 111)\"}",
       })
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

}  // namespace
