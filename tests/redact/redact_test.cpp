#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "telemetry/redact.hpp"

using korvelan::telemetry::redact_string;
using korvelan::telemetry::redact_text;
namespace fs = std::filesystem;

TEST(Redact, EachPass) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
  struct Case {
    const char* name;
    std::string in, out;
  };
  const Case cases[] = {
      {"authorization to end of line", "AUTHORIZATION = Bearer abc def\nnext line", "AUTHORIZATION = [REDACTED]\nnext line"},
      {"proxy-authorization header", "Proxy-Authorization: Basic dXNlcjpwYXNz", "Proxy-Authorization: [REDACTED]"},
      {"white space may span lines", "authorization:\n  token", "authorization:\n  [REDACTED]"},
      {"set-cookie", "Set-Cookie:  sid=1; Path=/\r\nok", "Set-Cookie:  [REDACTED]\r\nok"},
      {"cookie assignment", "cookie = a=b", "cookie = [REDACTED]"},
      {"url password", "GET https://user:s3cret@host/path", "GET https://user:[REDACTED]@host/path"},
      {"url without password, dotted host", "https://user@example.com/x", "https://<redacted>/x"},
      {"jwt", "token " + jwt + " end", "token [REDACTED-JWT] end"},
      {"jwt with a short segment stays", "eyJhbGciOiJIUzI1NiJ9.short.dozjgNryP4J3jVmNHl0w5N", "eyJhbGciOiJIUzI1NiJ9.short.dozjgNryP4J3jVmNHl0w5N"},
      {"jwt not at a word boundary stays", "x" + jwt, "x" + jwt},
      {"jwt after an escaped control character", R"(a\n)" + jwt + R"(\u001b)" + jwt + R"(\t)",
       R"(a\n[REDACTED-JWT]\u001b[REDACTED-JWT]\t)"},
      {"linux home", "/home/user1/work/a.txt", "<redacted>work/a.txt"},
      {"linux home without slash stays", "/home/user1", "/home/user1"},
      {"windows backslashes", R"(D:\Users\user1\AppData)", "<redacted>AppData"},
      {"windows forward slashes", "D:/Users/user1/AppData", "<redacted>AppData"},
      {"macos home", "/Users/user1/Library", "<redacted>Library"},
      {"lower-case drive letter stays", R"(d:\Users\user1\AppData)", R"(d:\Users\user1\AppData)"},
      {"email in json", R"({"email":"jane.doe+x@mail.example.org"})", R"({"email":"<redacted>"})"},
      {"unicode word characters", "mail j\xC3\xB6rg@example.com now", "mail <redacted> now"},
      {"nothing to redact", "[2024-01-01][00:00:00][INFO][korvelan_lib] database initialized\n",
       "[2024-01-01][00:00:00][INFO][korvelan_lib] database initialized\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_string(c.in), c.out) << c.name;
    EXPECT_EQ(redact_string(c.out), c.out) << c.name << " (second run changes nothing)";
  }
}

TEST(Redact, PassOrderMatters) {
  // Pass 1 removes the e-mail and token after the header before passes 4 and 9 could mark them.
  EXPECT_EQ(redact_string("Authorization: Bearer eyJaaaaaaaaaaaa.bbbbbbbbbbbb.cccccccccccc a@b.cd"),
            "Authorization: [REDACTED]");
  // Pass 3 keeps the user name; pass 9 then finds no address, since "]" stands before the "@".
  EXPECT_EQ(redact_string("http://user:pw@host.io/p"), "http://user:[REDACTED]@host.io/p");
  // Pass 6 takes the drive letter before pass 7 could leave "D:" behind.
  EXPECT_EQ(redact_string("D:/Users/bob/x"), "<redacted>x");
  // A home path inside a mail-like text: pass 5 first, pass 9 on what remains.
  EXPECT_EQ(redact_string("/home/bob/mail/jo@x.io"), "<redacted>mail/<redacted>");
}

TEST(Redact, FileHandling) {
  const korvelan::test_support::TempDir tmp("korvelan-redact-");
  const fs::path& dir = tmp.path();
  auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
    return dir / name;
  };
  EXPECT_EQ(redact_text(std::nullopt), "");
  EXPECT_EQ(redact_text(dir / "missing.log"), "");
  EXPECT_EQ(redact_text(write("empty.log", "")), "");
  EXPECT_EQ(redact_text(write("bad.log", "line one\ncookie: x\n\xFF\n")), "");
  EXPECT_EQ(redact_text(write("ok.log", "a\ncookie: x\nb\n")), "a\ncookie: [REDACTED]\nb\n");
  // Concurrent first calls share one compiled table.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { EXPECT_EQ(redact_text(dir / "ok.log"), "a\ncookie: [REDACTED]\nb\n"); });
  for (auto& t : threads) t.join();
}
