// Imported Postman scripts run in the real script worker: the compatibility layer maps the common
// pm.* calls onto kz.
#include <gtest/gtest.h>

#include <string>

#include "importers/postman.hpp"
#include "scripts/support.hpp"

namespace imp = korvelan::importers;
namespace sc = korvelan::scripts;
using sc::testing::run;

namespace {

// The post-request script the importer stores for a Postman "test" event with `user` as exec.
std::string converted(const std::string& listen, const std::string& user) {
  // This builds a minimal collection with one request, an empty request object, and one event
  // whose exec is the user script under the given listen name.
  nlohmann::ordered_json c = {{"info", {{"name", "C"}}},
                              {"item", {{{"name", "R"},
                                         {"request", nlohmann::ordered_json::object()},
                                         {"event", {{{"listen", listen}, {"script", {{"exec", user}}}}}}}}}};
  // The JSON is parsed from its dumped text, the same path a file import takes; exactly one
  // request is expected back.
  auto t = imp::parse_postman_collection(c.dump());
  EXPECT_TRUE(t && t->requests.size() == 1);
  const auto& r = t->requests.at(0);
  // A "test" event lands in post_script and anything else in pre_script. stored_script joins it
  // with the request's prefix, and an absent result becomes the empty text.
  return imp::stored_script(r.script_prefix, listen == "test" ? r.post_script : r.pre_script).value_or("");
}

}  // namespace

// The script uses four pm.test blocks: three use passing chai-style assertions, and the fourth
// must fail on a type mismatch. It also writes an environment variable built from a request
// variable.
TEST(PostmanCompatLayer, TestScriptsRunAgainstTheResponse) {
  const std::string script = converted("test", R"(
    pm.test("status", function () { pm.response.to.have.status(200); });
    pm.test("json", function () {
      var j = pm.response.json();
      pm.expect(j.id).to.equal(7);
      pm.expect(j.tags).to.be.an("array");
      pm.expect(j.tags).to.deep.equal(["a", "b"]);
      pm.expect(j.name).to.include("pet");
      pm.expect(j.name).to.match(/^p/);
      pm.expect(j.id).to.be.above(1);
      pm.expect(j.id).to.be.below(10);
      pm.expect(j.id).to.be.at.least(7);
      pm.expect(j.name).to.not.equal("x");
      pm.expect(j.missing).to.be.undefined;
      pm.expect(j.id).to.exist;
    });
    pm.test("headers and meta", function () {
      pm.expect(pm.response.headers.get("Content-Type")).to.equal("application/json");
      pm.expect(pm.response.code).to.equal(200);
      pm.expect(pm.response.status).to.equal("OK");
      pm.expect(pm.response.responseTime).to.equal(12);
      var n = 0;
      pm.response.headers.each(function (h) { n += h.key.length > 0 ? 1 : 0; });
      pm.expect(n).to.equal(1);
    });
    pm.test("type mismatch", function () { pm.expect("s").to.be.an("number"); });
    pm.environment.set("seen", pm.variables.get("base") + "/ok");
  )");
  // The layer's text comes first in the stored script, ahead of the user code that calls pm.
  ASSERT_TRUE(script.starts_with("/* Postman compatibility layer"));
  sc::ScriptInput in;
  in.variables = {{"base", "https://x"}};
  in.request = sc::RequestCtx{"GET", "https://x/pets/7", {}, std::nullopt};
  // Only the body and one header are given here. The status 200, the "OK" text and the 12 ms time
  // that the script checks must come from the response helper.
  in.response = sc::testing::response(R"({"id":7,"name":"pet","tags":["a","b"]})", {{"content-type", "application/json"}});
  auto out = run(script, in);
  ASSERT_FALSE(out.error) << *out.error;
  // The results follow call order. Indices 0 to 2 are the passing blocks and 3 is "type mismatch".
  ASSERT_EQ(out.test_results.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(out.test_results[i].passed) << out.test_results[i].name << " " << out.test_results[i].error.value_or("");
  EXPECT_FALSE(out.test_results[3].passed);
  // The failure text names the expected and the actual type.
  EXPECT_NE(out.test_results[3].error.value_or("").find("Expected type number, got string"), std::string::npos)
      << out.test_results[3].error.value_or("");
  // pm.environment.set shows up as an entry of env_changes.
  EXPECT_EQ(out.env_changes.at("seen"), "https://x/ok");
}

// In a pre-request script pm.response is null. url.update and headers.upsert rewrite the outgoing
// request. The cookie jar call must parse "sid = abc ; Path=/" with the spaces trimmed, taking the
// domain from the URL's host.
TEST(PostmanCompatLayer, PreRequestScriptsSeeTheRequestAndNoResponse) {
  const std::string script = converted("prerequest", R"(
    if (pm.response !== null) throw new Error("a response in a pre-request script");
    pm.request.url.update(pm.request.url.toString() + "?sig=1");
    pm.request.headers.upsert({ key: "X-Sig", value: pm.request.method });
    pm.cookies.jar().set("https://api.example.com/x", "sid = abc ; Path=/", function (err) {
      if (err) throw err;
    });
  )");
  sc::ScriptInput in;
  // The request has one header A and the body "b". The script adds X-Sig with the method's value.
  in.request = sc::RequestCtx{"POST", "https://api.example.com/x", {{"A", "1"}}, "b"};
  auto out = run(script, in);
  ASSERT_FALSE(out.error) << *out.error;
  // The appended query text is kept verbatim in the resulting URL.
  EXPECT_EQ(out.request_url, "https://api.example.com/x?sig=1");
  ASSERT_TRUE(out.request_headers);
  EXPECT_EQ(out.request_headers->at("X-Sig"), "POST");
  // Exactly one cookie change comes back: name sid, value abc, domain api.example.com.
  ASSERT_EQ(out.cookie_changes.size(), 1u);
  EXPECT_EQ(out.cookie_changes[0].name, "sid");
  EXPECT_EQ(out.cookie_changes[0].value, "abc");
  EXPECT_EQ(out.cookie_changes[0].domain, "api.example.com");
}
