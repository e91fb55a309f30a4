// run_request through the headless driver against hostile servers made of raw sockets: a flood of
// Set-Cookie lines, cookies too large to send back, a cookie value of a megabyte, and a URL that
// holds a NUL byte. Each prints the figures it measures.
#include <chrono>
#include <iostream>
#include <set>

#include "run/run_support.hpp"
#include "support/raw_peer.hpp"

namespace {

using namespace korvelan::test_run;
using korvelan::test_support::http_answer;
using korvelan::test_support::RawHttpPeer;
using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// The value of the request's Cookie header in a head the peer read ("" when it has none).
std::string cookie_header(const std::string& head) {
  const std::string key = "\r\nCookie: ";
  const auto at = head.find(key);
  if (at == std::string::npos) return "";
  const auto from = at + key.size();
  return head.substr(from, head.find("\r\n", from) - from);
}

// A short name for cookie i: i in base 36.
std::string short_name(int i) {
  std::string out;
  do {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[i % 36]);
    i /= 36;
  } while (i > 0);
  return out;
}

TEST(HostilePeer, CookieFloodIsStoredAtOnceAndBounded) {
  // As short as lines go (the head stays under libcurl's 300 KiB bound of a whole head).
  std::vector<std::string> lines;
  for (int i = 0; i < 15000; ++i) lines.push_back("set-cookie:" + short_name(i) + "=1");
  const std::string answer = http_answer(lines);
  RawHttpPeer peer([&](const std::string&) { return answer; });
  Driver d("korvelan-flood-");
  ASSERT_EQ(d.call(1, "list_workspaces", json::object())["ok"], true);

  json req = get(peer.url("/"));
  req["timeoutMs"] = 2000;
  const auto start = Clock::now();
  d.send(2, "run_request", run_args(req));
  // Another command meanwhile: sent a little after the peer has written its answer, when the
  // cookies are being stored (or are stored already).
  while (peer.heads().empty() && ms_since(start) < 10000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto other = Clock::now();
  auto listed = d.call(3, "list_workspaces", json::object(), std::chrono::seconds(60));
  const long other_ms = ms_since(other);
  auto r = d.reply(2, std::chrono::seconds(60));
  const long run_ms = ms_since(start);
  std::cout << "flood of 15000 Set-Cookie lines: run_request " << run_ms << " ms, list_workspaces meanwhile "
            << other_ms << " ms\n";
  ASSERT_EQ(r["ok"], true) << r.dump().substr(0, 300);
  EXPECT_EQ(listed["ok"], true);
  EXPECT_LT(run_ms, 5000);
  EXPECT_LT(other_ms, 2000);
  // The same flood again, alone: every cookie is known already.
  const auto again = Clock::now();
  ASSERT_EQ(d.call(5, "run_request", run_args(req), std::chrono::seconds(60))["ok"], true);
  const long again_ms = ms_since(again);
  std::cout << "the same flood again, alone: run_request " << again_ms << " ms\n";
  EXPECT_LT(again_ms, 2000);

  // The domain keeps its 180 most recently set cookies: the last ones of the response.
  auto jar = d.call(4, "list_cookies", json{{"workspaceId", 1}});
  ASSERT_EQ(jar["ok"], true);
  ASSERT_EQ(jar["value"].size(), 180u);
  std::set<std::string> names;
  for (const auto& c : jar["value"]) names.insert(c["name"].get<std::string>());
  EXPECT_TRUE(names.contains(short_name(14999)));
  EXPECT_TRUE(names.contains(short_name(14820)));
  EXPECT_FALSE(names.contains(short_name(14819)));
}

TEST(HostilePeer, LargeCookiesDoNotBreakLaterSends) {
  // 150 cookies of 8,000 bytes over 15 responses, then a plain request to the same host.
  int served = 0;
  RawHttpPeer peer([&](const std::string&) {
    std::vector<std::string> lines;
    if (served < 15)
      for (int i = 0; i < 10; ++i) lines.push_back("Set-Cookie: big" + std::to_string(served * 10 + i) + "=" + std::string(8000, 'v'));
    ++served;
    return http_answer(lines);
  });
  Driver d("korvelan-bigcookies-");
  for (int i = 0; i < 15; ++i) ASSERT_EQ(d.call(10 + i, "run_request", run_args(get(peer.url("/"))))["ok"], true) << i;

  auto r = d.call(1, "run_request", run_args(get(peer.url("/after"))));
  ASSERT_EQ(r["ok"], true) << r.dump().substr(0, 300);
  EXPECT_EQ(r["value"]["status"], 200);
  const std::string sent = cookie_header(peer.heads().back());
  std::cout << "150 cookies of 8000 bytes: the next Cookie header holds " << sent.size() << " bytes, "
            << r["value"]["cookies_sent"].size() << " cookies\n";
  EXPECT_LE(sent.size(), 64u * 1024);
  EXPECT_GT(sent.size(), 56u * 1024);  // as many as fit
  // cookies_sent names exactly the cookies the header carries.
  std::size_t pairs = 0;
  for (std::size_t at = 0; (at = sent.find("big", at)) != std::string::npos; ++at) ++pairs;
  EXPECT_EQ(r["value"]["cookies_sent"].size(), pairs);
  EXPECT_NE(d.log_text().find("Cookie header kept within 65536 bytes: "), std::string::npos);
}

TEST(HostilePeer, OversizedCookieValueIsSkippedNotFatal) {
  // A header line of a megabyte is more than libcurl reads (100 KiB a line): the send fails with
  // a text that says so. A cookie of 9,000 bytes passes it and is skipped by the jar with its
  // warning; the send goes on.
  const std::string huge = http_answer({"Set-Cookie: huge=" + std::string(1 << 20, 'x')});
  const std::string large = http_answer({"Set-Cookie: large=" + std::string(9000, 'x'), "Set-Cookie: fine=1"});
  RawHttpPeer peer([&](const std::string& head) { return head.starts_with("GET /huge") ? huge : large; });
  Driver d("korvelan-hugecookie-");
  auto h = d.call(1, "run_request", run_args(get(peer.url("/huge"))));
  EXPECT_EQ(h["error"], "Response header too large: a header line is longer than 100 KiB") << h.dump().substr(0, 300);

  auto l = d.call(2, "run_request", run_args(get(peer.url("/large"))));
  ASSERT_EQ(l["ok"], true) << l.dump().substr(0, 300);
  auto jar = d.call(3, "list_cookies", json{{"workspaceId", 1}});
  ASSERT_EQ(jar["value"].size(), 1u) << jar.dump();
  EXPECT_EQ(jar["value"][0]["name"], "fine");
  EXPECT_NE(d.log_text().find("cookie too large to persist: name_len=5 value_len=9000 (limits 256/8192)"), std::string::npos);
  // The next send works and carries the one cookie that was kept.
  auto next = d.call(4, "run_request", run_args(get(peer.url("/large"))));
  ASSERT_EQ(next["ok"], true) << next.dump().substr(0, 300);
  EXPECT_EQ(cookie_header(peer.heads().back()), "fine=1");
}

TEST(HostilePeer, UrlWithNulIsRefusedBeforeCookiesAreChosen) {
  RawHttpPeer setter([](const std::string&) { return http_answer({"Set-Cookie: secret=for-localhost"}); });
  RawHttpPeer other([](const std::string&) { return http_answer({}); });
  Driver d("korvelan-nulurl-");
  ASSERT_EQ(d.call(1, "run_request", run_args(get(setter.url("/", "localhost"))))["ok"], true);

  const std::string url = "http://127.0.0.1:" + std::to_string(other.port()) + std::string(1, '\0') + "@localhost:" +
                          std::to_string(setter.port()) + "/";
  auto r = d.call(2, "run_request", run_args(get(url)));
  ASSERT_EQ(r["ok"], false) << r.dump();
  EXPECT_EQ(r["error"], "Invalid URL: it contains a NUL character");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(other.heads().empty()) << other.heads().front();
  EXPECT_EQ(setter.heads().size(), 1u);
}

}  // namespace
