// The HTTP engine against real local servers (node http, https with h2, a forwarding proxy).
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "peers.hpp"
#include "platform/http/awaitable.hpp"
#include "platform/runtime/runtime.hpp"

namespace korvelan::test_http {
namespace {

using namespace std::chrono_literals;

// Joins every value the echo lists under `name`, in arrival order, with "|" between them; the
// echo's "headers" is an array of [name, value] pairs compared exactly, so callers pass lower-case
// names. Two entries "1" and "2" give "1|2". No entry and one empty entry both give "", which is
// why has_header exists.
std::string header_of(const nlohmann::json& echo, const std::string& name) {
  std::string out;
  for (const auto& h : echo["headers"])
    if (h[0] == name) out += (out.empty() ? "" : "|") + h[1].get<std::string>();
  return out;
}
// Tells a header sent with an empty value apart from one not sent, which header_of cannot: both
// give "" there.
bool has_header(const nlohmann::json& echo, const std::string& name) {
  for (const auto& h : echo["headers"])
    if (h[0] == name) return true;
  return false;
}

// The client's "system" roots become only ca1.pem, so the https peer on a.test verifies without
// touching the machine's real trust store.
http::ClientOptions trusting_ca1() {
  http::ClientOptions o;
  o.system_ca_file = cert_dir() / "ca1.pem";
  return o;
}

TEST(HttpEngine, SpeaksHttp11AndH2WithTheDefaultHeaders) {
  auto& p = peers();
  auto client = client_with(trusting_ca1());
  // The plain peer answers in HTTP/1.1, while the TLS peer below negotiates h2. The head spells
  // that version "2" and the echo spells it "2.0".
  auto plain = run(*client, get(p.http_url("/echo")));
  ASSERT_TRUE(plain.ok()) << plain.error().message;
  EXPECT_EQ(plain.head->version, "1.1");
  auto echo = plain.json();
  EXPECT_EQ(echo["version"], "1.1");
  EXPECT_EQ(header_of(echo, "accept"), "*/*");
  EXPECT_EQ(header_of(echo, "accept-encoding"), "gzip,deflate,br");
  EXPECT_FALSE(has_header(echo, "user-agent"));

  auto tls = run(*client, get(p.https_url("a.test", "/echo")));
  ASSERT_TRUE(tls.ok()) << tls.error().message;
  EXPECT_EQ(tls.head->version, "2");
  EXPECT_EQ(tls.json()["version"], "2.0");
  EXPECT_EQ(header_of(tls.json(), "accept-encoding"), "gzip,deflate,br");

  // A request's own Accept and Accept-Encoding replace the defaults (any case).
  auto own = get(p.http_url("/echo"));
  // "ACCEPT" differs in case from the default's name, yet only "text/plain" comes back under
  // "accept", so the default is replaced rather than sent beside it.
  own.headers = {{"ACCEPT", "text/plain"}, {"accept-encoding", "identity"}};
  auto mine = run(*client, own).json();
  EXPECT_EQ(header_of(mine, "accept"), "text/plain");
  EXPECT_EQ(header_of(mine, "accept-encoding"), "identity");
}

TEST(HttpEngine, DecodesGzipDeflateAndBrotliOnBothProtocols) {
  auto& p = peers();
  auto client = client_with(trusting_ca1());
  // The uncoded /text body is the reference every coded variant must decode to. If it were empty,
  // every comparison below would pass on an empty decode, hence the ASSERT_FALSE.
  const std::string expected = run(*client, get(p.http_url("/text"))).body;
  ASSERT_FALSE(expected.empty());
  for (const char* coding : {"/gzip", "/deflate", "/br"}) {
    // Each coding is tried over HTTP/1.1 and over h2, six transfers in all.
    for (const auto& url : {p.http_url(coding), p.https_url("a.test", coding)}) {
      auto o = run(*client, get(url));
      ASSERT_TRUE(o.ok()) << url << ": " << o.error().message;
      EXPECT_EQ(o.body, expected) << url;
      // The announced length is that of the coded body, so it is not an exact one.
      EXPECT_FALSE(o.head->exact_length) << url;
    }
  }
  auto plain = run(*client, get(p.http_url("/text")));
  // Without a content coding, exact_length is the decoded size itself.
  EXPECT_EQ(plain.head->exact_length, expected.size());
}

TEST(HttpEngine, SendsHeadersAndBodiesAsGiven) {
  auto& p = peers();
  auto client = client_with();
  auto req = get(p.http_url("/echo"));
  req.method = "POST";
  req.body = "a=1&b=2";
  // Two names differing only in case are both sent, in the given order, not merged, so the echo
  // joins them as "1|2". A header with an empty value is still sent.
  req.headers = {{"X-Two", "1"}, {"x-two", "2"}, {"X-Empty", ""}};
  auto echo = run(*client, req).json();
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["body"], "a=1&b=2");
  EXPECT_FALSE(has_header(echo, "content-type"));  // no form type added for a plain body
  EXPECT_EQ(header_of(echo, "x-two"), "1|2");
  EXPECT_TRUE(has_header(echo, "x-empty"));
  EXPECT_EQ(header_of(echo, "x-empty"), "");

  // A large body goes at once, without "Expect: 100-continue".
  auto big = get(p.http_url("/echo"));
  big.method = "PUT";
  // 2 << 20 is 2,097,152 bytes.
  big.body = std::string(2 << 20, 'z');
  auto o = run(*client, big);
  ASSERT_TRUE(o.ok()) << o.error().message;
  EXPECT_FALSE(has_header(o.json(), "expect"));
  // The echo returns the whole body it read, so equal sizes show nothing was cut or held back.
  EXPECT_EQ(o.json()["body"].get<std::string>().size(), big.body->size());

  // GET with a body keeps its method; a user Content-Type stays the only one.
  auto typed = get(p.http_url("/echo"));
  // A GET carrying a body is neither turned into a POST nor given a second Content-Type beside the
  // user's.
  typed.body = "{}";
  typed.headers = {{"Content-Type", "application/json"}};
  auto t = run(*client, typed).json();
  EXPECT_EQ(t["method"], "GET");
  EXPECT_EQ(header_of(t, "content-type"), "application/json");

  // Repeated response headers arrive one by one, in order, names in lower case.
  auto resp = run(*client, get(p.http_url("/echo")));
  // The /echo peer answers with X-Dup twice; values returns both, in the order they arrived.
  auto dup = resp.head->values("X-Dup");
  ASSERT_EQ(dup.size(), 2u);
  EXPECT_EQ(dup[0], "1");
  EXPECT_EQ(dup[1], "2");
}

TEST(HttpEngine, MultipartFormsHaveOneTextFieldPerPair) {
  auto& p = peers();
  auto client = client_with();
  auto req = get(p.http_url("/echo"));
  req.method = "POST";
  req.body = "ignored";
  // When `form` is set, the plain `body` is not sent. Each pair becomes one text part, including a
  // pair with an empty name and a name containing a quote.
  req.form = http::Pairs{{"a", "1"}, {"", "empty name"}, {"a\"b", "x y"}};
  auto echo = run(*client, req).json();
  const std::string type = header_of(echo, "content-type");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  const std::string body = echo["body"];
  EXPECT_EQ(body.find("ignored"), std::string::npos);
  EXPECT_NE(body.find("name=\"a\"\r\n\r\n1\r\n"), std::string::npos) << body;
  EXPECT_NE(body.find("name=\"\"\r\n\r\nempty name\r\n"), std::string::npos) << body;
  // libcurl escapes a quote inside a field name.
  EXPECT_NE(body.find("name=\"a%22b\"\r\n\r\nx y\r\n"), std::string::npos) << body;
  // Parts keep the order of the pairs: "a" comes before the empty name.
  EXPECT_LT(body.find("name=\"a\""), body.find("name=\"\""));

  // An empty form is still a multipart body: only the closing boundary.
  auto empty = get(p.http_url("/echo"));
  empty.method = "POST";
  empty.form = http::Pairs{};
  auto e = run(*client, empty).json();
  const std::string etype = header_of(e, "content-type");
  ASSERT_TRUE(etype.starts_with("multipart/form-data; boundary=")) << etype;
  // The boundary is everything after the first '=' of the type. With "multipart/form-data;
  // boundary=XYZ", an empty form's body is exactly "--XYZ--\r\n".
  const std::string boundary = etype.substr(etype.find('=') + 1);
  EXPECT_EQ(e["body"], "--" + boundary + "--\r\n");
}

TEST(HttpEngine, RefusesBadMethodsHeadersAndSchemesBeforeSending) {
  auto& p = peers();
  auto client = client_with();
  // Each case must be refused by the client with the given kind, before any response head exists.
  struct Case {
    const char* method;
    std::string url;
    http::Pairs headers;
    http::ErrorKind kind;
  };
  // Covered cases: a space in the method, an empty method, a space in a header name, CR LF or NUL
  // inside a value, an empty header name, non-HTTP schemes, and a NUL inside the URL.
  const Case cases[] = {
      {"GE T", p.http_url("/echo"), {}, http::ErrorKind::invalid_request},
      {"", p.http_url("/echo"), {}, http::ErrorKind::invalid_request},
      {"GET", p.http_url("/echo"), {{"X Bad", "1"}}, http::ErrorKind::invalid_request},
      {"GET", p.http_url("/echo"), {{"X-Inject", "1\r\nX-Evil: 2"}}, http::ErrorKind::invalid_request},
      {"GET", p.http_url("/echo"), {{"X-Nul", std::string("a\0b", 3)}}, http::ErrorKind::invalid_request},
      {"GET", p.http_url("/echo"), {{"", "v"}}, http::ErrorKind::invalid_request},
      {"GET", "file:///etc/passwd", {}, http::ErrorKind::invalid_request},
      {"GET", "ftp://127.0.0.1/x", {}, http::ErrorKind::invalid_request},
      {"GET", "gopher://127.0.0.1/x", {}, http::ErrorKind::invalid_request},
      // libcurl would cut the URL at the NUL and send to the host before it.
      {"GET", p.http_url("/echo") + std::string("\0@localhost/", 12), {}, http::ErrorKind::invalid_request},
  };
  for (const auto& c : cases) {
    auto req = get(c.url);
    req.method = c.method;
    req.headers = c.headers;
    auto o = run(*client, req);
    ASSERT_FALSE(o.ok()) << c.method << " " << c.url;
    EXPECT_EQ(o.error().kind, c.kind) << c.url << ": " << o.error().message;
    // No head means the refusal happened before any server answered.
    EXPECT_FALSE(o.head) << c.url;
  }
  auto file = run(*client, get("file:///etc/passwd"));
  // The refusal message names the offending scheme, and no body is delivered.
  EXPECT_NE(file.error().message.find("file"), std::string::npos) << file.error().message;
  EXPECT_TRUE(file.body.empty());
}

TEST(HttpEngine, FollowsTenRedirectsAndRefusesTheEleventh) {
  auto& p = peers();
  auto client = client_with();
  // /hops/10 redirects ten times and ends at /hops/0, which answers "landed". The head reports the
  // hop count and the final URL, not the requested one.
  auto ten = run(*client, get(p.http_url("/hops/10")));
  ASSERT_TRUE(ten.ok()) << ten.error().message;
  EXPECT_EQ(ten.body, "landed");
  EXPECT_EQ(ten.head->redirects, 10u);
  EXPECT_EQ(ten.head->url, p.http_url("/hops/0"));

  auto eleven = run(*client, get(p.http_url("/hops/11")));
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.error().kind, http::ErrorKind::redirect);
  // The exact text is pinned, with the limit of 10 in it.
  EXPECT_EQ(eleven.error().message, "Maximum (10) redirects followed");
  // None of the intermediate redirect heads reaches the handler, so a failed chain leaves head
  // empty.
  EXPECT_FALSE(eleven.head);

  auto none = get(p.http_url("/hops/3"));
  // With the none policy, the first 302 is itself the successful response, body "moved" included.
  none.redirects = http::RedirectPolicy::none;
  auto n = run(*client, none);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.head->status, 302);
  EXPECT_EQ(n.body, "moved");
}

TEST(HttpEngine, RedirectMethodRules) {
  auto& p = peers();
  auto client = client_with();
  struct Case {
    int code;
    const char* method;
    const char* expect_method;
    bool keeps_body;
  };
  // 301, 302 and 303 turn the method into GET and drop the body. 307 and 308 keep method and body.
  // HEAD stays HEAD even after a 303.
  const Case cases[] = {
      {303, "POST", "GET", false}, {303, "PUT", "GET", false},   {302, "POST", "GET", false},
      {301, "DELETE", "GET", false}, {307, "POST", "POST", true}, {308, "PUT", "PUT", true},
      {303, "HEAD", "HEAD", false},
  };
  for (const auto& c : cases) {
    auto req = get(p.http_url("/redirect?code=" + std::to_string(c.code) + "&to=/echo"));
    req.method = c.method;
    // HEAD carries no body, so it has none to lose.
    if (std::string(c.method) != "HEAD") req.body = "payload";
    req.headers = {{"Content-Type", "text/plain"}};
    auto o = run(*client, req);
    ASSERT_TRUE(o.ok()) << c.code << " " << c.method << ": " << o.error().message;
    // A HEAD answer has no body to echo, so only the final status and the empty body are checked.
    if (std::string(c.method) == "HEAD") {
      EXPECT_EQ(o.head->status, 200);
      EXPECT_TRUE(o.body.empty());
      continue;
    }
    auto echo = o.json();
    EXPECT_EQ(echo["method"], c.expect_method) << c.code << " " << c.method;
    EXPECT_EQ(echo["body"], c.keeps_body ? "payload" : "") << c.code << " " << c.method;
    // Content-Type follows the body: it is dropped exactly when the body is.
    EXPECT_EQ(has_header(echo, "content-type"), c.keeps_body) << c.code << " " << c.method;
  }
}

TEST(HttpEngine, CredentialsStayWithTheirOrigin) {
  auto& p = peers();
  auto client = client_with(trusting_ca1());
  // X-Api-Key serves as a control: a credential-like header that is not origin-bound.
  const http::Pairs creds = {{"Authorization", "Bearer t"}, {"Cookie", "s=1"}, {"X-Api-Key", "k"}};
  // Same origin: everything is sent again.
  auto same = get(p.https_url("a.test", "/redirect?code=302&to=/echo"));
  same.headers = creds;
  auto s = run(*client, same);
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(header_of(s.json(), "authorization"), "Bearer t");
  EXPECT_EQ(header_of(s.json(), "cookie"), "s=1");
  // Another host (same port and scheme): Authorization and Cookie are dropped, others kept.
  auto cross = get(p.https_url("a.test", "/redirect?code=307&to=" + p.https_url("b.test", "/echo")));
  // b.test resolves to the same loopback peer, so only the host name differs from a.test.
  cross.headers = creds;
  auto c = run(*client, cross);
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(c.head->url, p.https_url("b.test", "/echo"));
  EXPECT_FALSE(has_header(c.json(), "authorization"));
  EXPECT_FALSE(has_header(c.json(), "cookie"));
  // Only Authorization and Cookie are stripped across origins. Other headers, even secret-looking
  // ones, go on.
  EXPECT_EQ(header_of(c.json(), "x-api-key"), "k");
  // Another scheme and port (https to http) is another origin too.
  auto down = get(p.https_url("a.test", "/redirect?code=302&to=" + p.http_url("/echo")));
  down.headers = creds;
  auto d = run(*client, down);
  ASSERT_TRUE(d.ok()) << d.error().message;
  EXPECT_FALSE(has_header(d.json(), "authorization"));
  // The same-origin policy stops at a hop to another origin.
  auto only_same = cross;
  // A copy of the cross-host request, headers included.
  only_same.redirects = http::RedirectPolicy::same_origin;
  auto so = run(*client, only_same);
  ASSERT_TRUE(so.ok());
  // The same_origin policy stops at the hop to b.test. It returns the 307 itself as a successful
  // response, not an error.
  EXPECT_EQ(so.head->status, 307);
}

TEST(HttpEngine, RefusesRedirectsToOtherSchemes) {
  auto& p = peers();
  auto client = client_with();
  // Unlike a request URL with these schemes (invalid_request), a redirect to them fails with kind
  // redirect.
  for (const char* target : {"file:///etc/passwd", "ftp://127.0.0.1/x", "dict://127.0.0.1:11211/x"}) {
    auto o = run(*client, get(p.http_url(std::string("/redirect?code=302&to=") + target)));
    ASSERT_FALSE(o.ok()) << target;
    EXPECT_EQ(o.error().kind, http::ErrorKind::redirect) << target;
    // The message starts with "Protocol \"" followed by the refused scheme.
    EXPECT_TRUE(o.error().message.starts_with("Protocol \"")) << o.error().message;
    EXPECT_FALSE(o.head);
  }
}

TEST(HttpEngine, HeadAndChunkDeadlines) {
  auto& p = peers();
  auto client = client_with();
  // The test expects /never to send no head, so only head_timeout can end the transfer.
  auto never = get(p.http_url("/never"));
  never.head_timeout = 150ms;
  const auto start = Clock::now();
  auto o = run(*client, never);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().kind, http::ErrorKind::timeout);
  EXPECT_EQ(o.error().timeout, http::TimeoutPhase::head);
  EXPECT_FALSE(o.error().after_head);
  // The limit is honoured: no earlier than 150 ms, and well before 2 s.
  EXPECT_GE(o.done_at - start, 150ms);
  EXPECT_LT(o.done_at - start, 2s);

  // The head comes, then the body stays silent: the chunk limit ends it.
  auto silent = get(p.http_url("/silent-head"));
  // Only chunk_timeout is set here; it bounds the silence after the head.
  silent.chunk_timeout = 150ms;
  auto s = run(*client, silent);
  ASSERT_TRUE(s.head);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().timeout, http::TimeoutPhase::chunk);
  // after_head tells this timeout apart from one that came before any head.
  EXPECT_TRUE(s.error().after_head);

  // Chunks every 50 ms never hit a 400 ms limit, although the whole body takes longer.
  auto drip = get(p.http_url("/drip?every=50&count=12"));
  // 12 chunks, 50 ms apart, take about 600 ms, which is longer than either 400 ms limit. Success
  // therefore shows that chunk_timeout bounds each gap and that head_timeout stops counting once
  // the head has come.
  drip.chunk_timeout = 400ms;
  drip.head_timeout = 400ms;
  auto d = run(*client, drip);
  ASSERT_TRUE(d.ok()) << d.error().message;
  EXPECT_NE(d.body.find("chunk11;"), std::string::npos);
  // More than five chunks shows the body was delivered as it dripped, not gathered into one piece.
  EXPECT_GT(d.chunks, 5u);

  // A gap longer than the limit ends the stream after what came before it.
  auto gap = get(p.http_url("/drip?every=400&count=3"));
  // The first chunk "first;" comes in time. The next 400 ms gap exceeds 150 ms, so the body keeps
  // only that chunk.
  gap.chunk_timeout = 150ms;
  auto g = run(*client, gap);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().timeout, http::TimeoutPhase::chunk);
  EXPECT_EQ(g.body, "first;");
}

TEST(HttpEngine, CancellingMidBodyEndsAtOnceAndTheEngineGoesOn) {
  auto& p = peers();
  auto client = client_with();
  std::stop_source stop;
  // The Recorder is shared with the engine, which keeps calling it after send returns.
  auto rec = std::make_shared<Recorder>();
  client->send(get(p.http_url("/drip?every=20")), rec, stop.get_token());
  // Waits until the transfer is mid-body, three chunks in.
  ASSERT_TRUE(rec->wait([](const Outcome& o) { return o.chunks >= 3; }));
  const auto cancelled_at = Clock::now();
  stop.request_stop();
  auto o = rec->take();
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().kind, http::ErrorKind::cancelled);
  // Cancellation completes within 50 ms, with no waiting for the next 20 ms chunk or the
  // connection.
  EXPECT_LT(o.done_at - cancelled_at, 50ms);
  // No chunk arrives after the cancellation, and the engine keeps serving.
  const auto chunks = o.chunks;
  // 60 ms spans three drip intervals, enough for a chunk sent after cancellation to show up.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(rec->take().chunks, chunks);
  // The cancelled transfer holds no engine slot any more.
  EXPECT_EQ(http::active_transfers(), 0u);
  auto next = run(*client, get(p.http_url("/text")));
  EXPECT_TRUE(next.ok());

  // A token stopped before the send ends it without any traffic.
  std::stop_source early;
  // The stop is requested before send. The test expects cancelled, with no head.
  early.request_stop();
  auto e = run(*client, get(p.http_url("/echo")), early.get_token());
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind, http::ErrorKind::cancelled);
  EXPECT_FALSE(e.head);
}

TEST(HttpEngine, CancellingBeforeTheHeadDropsTheWait) {
  auto& p = peers();
  auto client = client_with();
  std::stop_source stop;
  auto rec = std::make_shared<Recorder>();
  client->send(get(p.http_url("/never")), rec, stop.get_token());
  // 100 ms lets the transfer connect and wait for a head before the stop arrives.
  std::this_thread::sleep_for(100ms);
  const auto at = Clock::now();
  stop.request_stop();
  auto o = rec->take();
  EXPECT_EQ(o.error().kind, http::ErrorKind::cancelled);
  EXPECT_LT(o.done_at - at, 50ms);
}

TEST(HttpEngine, StoppingTheReadIsASuccessAndManyTransfersRunAtOnce) {
  auto& p = peers();
  auto client = client_with();
  auto rec = std::make_shared<Recorder>();
  // Once the body reaches 100,000 bytes, keep_reading returns false and on_data stops the read.
  // The outcome counts as success, with far fewer than the 10,000,000 bytes offered.
  rec->keep_reading = [](const Outcome& o) { return o.body.size() < 100000; };
  client->send(get(p.http_url("/bytes?n=10000000")), rec);
  auto o = rec->take();
  ASSERT_TRUE(o.ok()) << o.error().message;
  EXPECT_LT(o.body.size(), 10000000u);

  std::vector<std::shared_ptr<Recorder>> many;
  // send returns at once, so all 40 transfers overlap on one client. Odd ones drip five chunks and
  // even ones follow two redirects; each must succeed.
  for (int i = 0; i < 40; ++i) {
    many.push_back(std::make_shared<Recorder>());
    client->send(get(i % 2 ? p.http_url("/drip?every=10&count=5") : p.http_url("/hops/2")), many.back());
  }
  for (auto& r : many) EXPECT_TRUE(r->take().ok());
}

TEST(HttpEngine, VerificationAndExtraRootsStayWithTheirClient) {
  auto& p = peers();
  const std::string ca1 = cert_dir() / "ca1.pem";
  const std::string ca2 = cert_dir() / "ca2.pem";
  const auto server1 = p.https_url("a.test", "/text");                                    // CA 1
  const auto server2 = "https://a.test:" + std::to_string(p.other) + "/text";             // CA 2

  // "System" roots are CA 2 here. A client that verifies refuses the CA 1 server.
  http::ClientOptions system2;
  system2.system_ca_file = ca2;
  // Kept to show later that a sibling client's extra root never leaks into it.
  auto shared = client_with(system2);
  auto refused = run(*shared, get(server1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, http::ErrorKind::tls);
  ASSERT_FALSE(refused.error().causes.empty());
  // The first cause starts with the verification failure reason.
  EXPECT_TRUE(refused.error().causes[0].starts_with("certificate verify failed (")) << refused.error().causes[0];

  // The same refusal without verification goes through.
  auto lax_opts = system2;
  // With verify off, the same CA 1 server is accepted.
  lax_opts.verify = false;
  auto lax = client_with(lax_opts);
  EXPECT_TRUE(run(*lax, get(server1)).ok());

  // A dedicated client with CA 1 as an extra root trusts both servers.
  auto dedicated_opts = system2;
  // extra_ca_pem takes the PEM text itself (cert_file reads the file), unlike system_ca_file,
  // which takes a path. The dedicated client trusts ca2 as system roots plus ca1.
  dedicated_opts.extra_ca_pem = cert_file("ca1.pem");
  auto dedicated = client_with(dedicated_opts);
  auto d1 = run(*dedicated, get(server1));
  EXPECT_TRUE(d1.ok()) << d1.error().message;
  auto d2 = run(*dedicated, get(server2));
  EXPECT_TRUE(d2.ok()) << d2.error().message;

  // The extra root never reaches the other clients, old or new.
  EXPECT_FALSE(run(*shared, get(server1)).ok());
  // A client made after the dedicated one still trusts only CA 2: it refuses server1 and accepts
  // server2.
  auto later = client_with(system2);
  EXPECT_FALSE(run(*later, get(server1)).ok());
  EXPECT_TRUE(run(*later, get(server2)).ok());

  // With the real system roots, the test CA is unknown.
  http::ClientOptions real;
  // Default options use the machine's real roots, which hold neither test CA.
  auto real_client = client_with(real);
  auto r = run(*real_client, get(server1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, http::ErrorKind::tls);
  (void)ca1;
}

TEST(HttpEngine, ConnectionFailuresAreTold) {
  // Nothing listens on this free port, so the failure is a refused connection, kind connect.
  const auto port = test_support::free_port();
  auto client = client_with();
  auto o = run(*client, get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().kind, http::ErrorKind::connect);
}

TEST(HttpEngine, ProxyFromUpperCaseEnvironmentAndNoProxy) {
  auto& p = peers();
  // hits asks the peer how many requests its proxy has forwarded. client_with sets an empty
  // ProxyEnv, so this count request goes direct and does not change the count.
  auto hits = [&] {
    auto c = client_with();
    return std::stoi(run(*c, get(p.http_url("/proxy-hits"))).body);
  };
  const std::string proxy = "http://127.0.0.1:" + std::to_string(p.proxy);
  ::setenv("HTTP_PROXY", proxy.c_str(), 1);
  ::setenv("HTTPS_PROXY", proxy.c_str(), 1);
  ::unsetenv("http_proxy");
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  // from_env leaves proxy_env unset, so create reads the proxy variables from the environment.
  // Only the upper-case ones are set, and the lower-case http_proxy and the NO_PROXY variables are
  // cleared.
  http::ClientOptions from_env = trusting_ca1();
  from_env.resolve = loopback_names(p.https);
  // The variables are cleared right after create, yet the client still uses the proxy, so it keeps
  // what it read at creation.
  auto via = http::Client::create(from_env);
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("HTTPS_PROXY");
  ASSERT_TRUE(via);

  const int before = hits();
  auto o = run(**via, get(p.http_url("/echo")));
  ASSERT_TRUE(o.ok()) << o.error().message;
  EXPECT_EQ(header_of(o.json(), "x-via-proxy"), "1");
  // https goes through the proxy by CONNECT. (The proxy resolves a.test itself, so this request
  // uses the address.)
  auto t = run(**via, get("https://127.0.0.1:" + std::to_string(p.https) + "/echo"));
  // Two more hits: the plain request forwarded and the https tunnel.
  ASSERT_TRUE(t.ok()) << t.error().message;
  EXPECT_EQ(hits(), before + 2);

  ::setenv("HTTP_PROXY", proxy.c_str(), 1);
  ::setenv("NO_PROXY", "example.org, 127.0.0.1", 1);
  auto direct = http::Client::create(from_env);
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("NO_PROXY");
  ASSERT_TRUE(direct);
  auto d = run(**direct, get(p.http_url("/echo")));
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(has_header(d.json(), "x-via-proxy"));
  EXPECT_EQ(hits(), before + 2);
}

TEST(HttpEngine, Http2FromNghttpd) {
  const fs::path docs = cert_dir() / "htdocs";
  fs::create_directories(docs);
  { std::ofstream(docs / "hello.txt") << "hello from nghttpd"; }
  // nghttpd serves hello.txt over h2 with the test key and certificate.
  const auto port = test_support::free_port();
  test_support::Child server({"nghttpd", "--address=127.0.0.1", "--htdocs=" + docs.string(), std::to_string(port),
                              (cert_dir() / "server.key").string(), (cert_dir() / "server.pem").string()},
                             true);
  http::ClientOptions o = trusting_ca1();
  o.resolve = loopback_names(port);
  // An empty ProxyEnv keeps any proxy variables in the environment out of this client.
  o.proxy_env = http::ProxyEnv{};
  auto client = *http::Client::create(o);
  Outcome got;
  for (int i = 0; i < 50; ++i) {  // until the server listens
    got = run(*client, get("https://a.test:" + std::to_string(port) + "/hello.txt"));
    // Only connect errors are retried, while nghttpd is starting. Any other error ends the loop so
    // it is reported.
    if (got.ok() || got.error().kind != http::ErrorKind::connect) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got.head->version, "2");
  EXPECT_EQ(got.body, "hello from nghttpd");
}

TEST(HttpEngine, FetchCollectsTheBodyUpToItsLimit) {
  auto& p = peers();
  auto client = client_with();
  // fetch hands its result to a callback that may run on another thread. The mutex and condition
  // variable block the test until `out` is filled.
  auto fetch_once = [&](std::size_t limit) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::expected<http::Response, http::Error>> out;
    http::fetch(*client, get(p.http_url("/text")), limit, [&](std::expected<http::Response, http::Error> r) {
      std::lock_guard lock(m);
      out = std::move(r);
      cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return out.has_value(); });
    return std::move(*out);
  };
  // 1 MiB exceeds /text, so the whole body arrives and its size equals the announced exact length.
  auto whole = fetch_once(1 << 20);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->head.status, 200);
  EXPECT_EQ(whole->body.size(), *whole->head.exact_length);
  // /text is longer than 100 bytes, so the fetch fails with kind body and a message naming the
  // limit.
  auto cut = fetch_once(100);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, http::ErrorKind::body);
  EXPECT_EQ(cut.error().message, "response body exceeded 100 bytes");
}

}  // namespace
}  // namespace korvelan::test_http

namespace korvelan::test_http {
namespace {

TEST(HttpEngine, AwaitedFetchResumesOnTheRuntime) {
  auto& p = peers();
  auto client = client_with();
  // The oneshot carries the coroutine's findings back to this thread, which cannot co_await.
  auto [tx, rx] = runtime::oneshot<std::pair<int, bool>>();
  boost::asio::co_spawn(
      runtime::global().executor(),
      [&]() -> boost::asio::awaitable<void> {
        // Both fetches are awaited in turn on the global runtime's executor. The second uses a
        // file: URL and must be refused.
        auto ok = co_await http::async_fetch(*client, get(p.http_url("/text")), 1 << 20);
        auto bad = co_await http::async_fetch(*client, get("file:///etc/passwd"), 1 << 20);
        // The pair holds the first fetch's status (0 if it failed) and whether the second failed
        // as invalid_request.
        tx.send({ok ? ok->head.status : 0, !bad && bad.error().kind == http::ErrorKind::invalid_request});
      },
      boost::asio::detached);
  // The 20 s bound turns a coroutine that never resumes into a failure rather than a hang.
  auto got = rx.recv_for(std::chrono::seconds(20));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 200);
  EXPECT_TRUE(got->second);
}

}  // namespace
}  // namespace korvelan::test_http
