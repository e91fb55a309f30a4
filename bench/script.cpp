// One run_script of a 20-line script with two tests: the median time of many runs, through the
// engine's worker process (started before timing), against the anchor of 1 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "commands/scripts/run_script.hpp"
#include "scripts/engine.hpp"

// One untimed warm-up run, then kRuns timed runs of the same script and context, reported as
// median and 90th percentile.
int main() {
  using namespace korvelan;
  // The two kz.test blocks hold the only assertions; they pass only with the response fields set
  // below.
  const char* code =
      "const status = kz.response.status;\n"
      "const body = kz.response.json();\n"
      "const token = body.token;\n"
      "kz.env.set('token', token);\n"
      "kz.env.set('user', body.user.name);\n"
      "const started = kz.env.get('started');\n"
      "if (started === null) kz.env.set('started', '1');\n"
      "kz.test('status is 200', () => {\n"
      "  kz.expect(status).toBe(200);\n"
      "  kz.expect(kz.response.statusText).toBe('OK');\n"
      "});\n"
      "kz.test('body has a token', () => {\n"
      "  kz.expect(token).toBeDefined();\n"
      "  kz.expect(token.length).toBeGreaterThan(3);\n"
      "  kz.expect(body.user).toEqual({ name: 'ada', roles: ['admin'] });\n"
      "});\n"
      "const sid = kz.response.cookies.sid;\n"
      "if (sid) kz.cookies.set('sid', sid);\n"
      "kz.request.headers['x-trace'] = String(Date.now());\n"
      "kz.env.set('count', String(Number(kz.env.get('count') || 0) + 1));\n";
  scripts::ResponseCtx response;
  response.status = 200;
  response.status_text = "OK";
  // The token "abcdef" has length 6, above the 3 the second test asks for, and the user object
  // matches the toEqual value exactly.
  response.body = R"({"token":"abcdef","user":{"name":"ada","roles":["admin"]}})";
  response.headers = {{"content-type", "application/json"}, {"set-cookie", "sid=42; Path=/"}};
  response.duration_ms = 5;
  scripts::RequestCtx request{"GET", "https://api.test/login", {{"accept", "application/json"}}, std::nullopt};

  // A fresh script input is built on every call, so building it falls inside each timed span.
  auto once = [&] {
    auto in = commands::scripts::script_input(code, {{"base", "https://api.test"}}, request, response,
                                              {{"theme", "dark"}});
    return scripts::run_script_blocking(std::move(in));
  };
  // This first call starts the worker, and its output is checked: no error, exactly two test
  // results, both passed.
  auto warm = once();  // starts the worker
  if (warm.error || warm.test_results.size() != 2 || !warm.test_results[0].passed ||
      !warm.test_results[1].passed) {
    std::fprintf(stderr, "unexpected output: %s\n", warm.error ? warm.error->c_str() : "tests failed");
    return 1;
  }
  constexpr int kRuns = 500;
  std::vector<double> ms;
  ms.reserve(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto out = once();
    auto t1 = std::chrono::steady_clock::now();
    // An error in a timed run exits with 1 and prints nothing.
    if (out.error) return 1;
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // With 500 sorted runs this is index 250, the upper of the two middle values; the p90 below is
  // index 450.
  double median = ms[ms.size() / 2];
  std::printf("run_script, 20 lines, 2 tests: median %.3f ms, p90 %.3f ms over %d runs\n", median,
              ms[ms.size() * 9 / 10], kRuns);
  // The anchor is 1 ms, so the ratio equals the median in milliseconds.
  std::printf("ratio against the 1 ms anchor: %.2f (target <= 1.00)\n", median / 1.0);
  return 0;
}
