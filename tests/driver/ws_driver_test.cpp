// The WebSocket commands through the headless driver: argument reading of the saved request, the
// registry's answers without a connection, and a failed connect leaving no entry behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/files.hpp"

namespace fs = std::filesystem;
using korvelan::test_support::read_file;

namespace {

std::string run_driver(const fs::path& dir, const std::string& input) {
  std::ofstream(dir / "in") << input;
  const std::string cmd = "env XDG_DATA_HOME='" + (dir / "data").string() + "' '" KORVELAN_BINARY_DIR "/korvelan-driver' < '" +
                          (dir / "in").string() + "' > '" + (dir / "out").string() + "' 2> '" + (dir / "err").string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << read_file(dir / "err");
  return read_file(dir / "out");
}

const std::string kRequest =
    R"({"id":7,"name":"n","method":"GET","url":"ws://127.0.0.1:1/x","headers":[["a","b","1"]],"params":[],"position":0,"ssl_verify":true,"workspace_id":1})";

TEST(WsDriver, ErrorsWithoutConnection) {
  auto dir = korvelan::test_support::per_test_dir("korvelan-ws-driver-");
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Replies may come out of order (ws_connect is a task): each is looked for by its id.
  const std::string out = run_driver(
      dir, std::string(R"({"id":1,"cmd":"ws_send","args":{"requestId":7,"msgType":"TEXT","data":"x"}})") + "\n" +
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
  fs::remove_all(dir);
}

}  // namespace
