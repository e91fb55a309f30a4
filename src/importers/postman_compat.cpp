/*
 * Holds the JavaScript placed before imported Postman scripts and hands it out in two forms. The
 * script builds one `pm` object whose test, expect, response, request, environment, variables and
 * cookie calls forward to the `kz` scripting object. Chai-style chains such as
 * `pm.expect(x).to.be.above(n)` map onto `kz.expect` matchers. `response` and `request` stay null
 * when `kz.response` or `kz.request` is absent at the moment the statement runs. The stored
 * constant ends with one line feed: `postman_script_prefix` returns it whole and
 * `postman_compat_layer` returns it without that last character. Both views point into the same
 * string literal, so they stay valid for the whole run.
 */
#include "importers/postman.hpp"

namespace korvelan::importers {

namespace {

// One statement defining `pm`; it reads kz.response and kz.request once, when it runs. Kept with
// the line feed that separates it from the user's script in a stored script.
constexpr std::string_view kPostmanScriptPrefix = R"js(/* Postman compatibility layer — auto-injected by Korvelan importer */
var pm = (function () {
  function chain(actual) {
    var to = {
      equal: function (e) { kz.expect(actual).toBe(e); },
      include: function (s) { kz.expect(actual).toContain(s); },
      match: function (p) { kz.expect(actual).toMatch(p); },
      deep: { equal: function (e) { kz.expect(actual).toEqual(e); } },
      be: {
        above: function (n) { kz.expect(actual).toBeGreaterThan(n); },
        below: function (n) { kz.expect(actual).toBeLessThan(n); },
        at: { least: function (n) { kz.expect(actual).toBeGreaterThanOrEqual(n); } },
        an: function (t) {
          var got = Array.isArray(actual) ? "array" : typeof actual;
          if (got !== t) throw new Error("Expected type " + t + ", got " + got);
        }
      },
      not: {
        equal: function (e) { kz.expect(actual).not.toBe(e); },
        include: function (s) { kz.expect(actual).not.toContain(s); }
      }
    };
    Object.defineProperty(to, "exist", { get: function () { kz.expect(actual).toBeDefined(); return true; } });
    Object.defineProperty(to.be, "undefined", { get: function () { kz.expect(actual).toBeUndefined(); return true; } });
    Object.defineProperty(to.not, "exist", { get: function () { kz.expect(actual).toBeNull(); return true; } });
    return { to: to };
  }
  var res = kz.response;
  var response = null;
  if (res) {
    response = {
      code: res.status,
      status: res.statusText || res.status_text || "",
      json: function () { return res.json(); },
      text: function () { return res.body || ""; },
      responseTime: res.duration_ms || 0,
      to: { have: { status: function (code) { kz.expect(res.status).toBe(code); } } },
      headers: {
        get: function (k) {
          var h = res.headers;
          if (!h) return null;
          return h[String(k).toLowerCase()] || h[k] || null;
        },
        each: function (fn) {
          var h = res.headers;
          if (!h) return;
          Object.keys(h).forEach(function (k) { fn({ key: k, value: h[k] }); });
        }
      }
    };
  }
  var req = kz.request;
  var request = null;
  if (req) {
    request = {
      method: req.method,
      body: { raw: req.body || "" },
      url: {
        toString: function () { return req.url || ""; },
        update: function (u) { req.url = u; }
      },
      headers: { upsert: function (h) { if (req.headers) req.headers[h.key] = h.value; } }
    };
  }
  var env = {
    get: function (k) { return kz.env.get(k); },
    set: function (k, v) { return kz.env.set(k, v); },
    toObject: function () { return {}; }
  };
  return {
    test: function (name, fn) { return kz.test(name, fn); },
    expect: function (actual) { return chain(actual); },
    response: response,
    request: request,
    environment: env,
    variables: { get: env.get, set: env.set },
    cookies: {
      get: function (n) { var v = kz.cookies.get(n); return v === null ? undefined : v; },
      jar: function () {
        var jar = kz.cookies.jar();
        jar.set = function (url, cookieStr, cb) {
          try {
            var m = String(cookieStr).match(/^([^=;]+)=([^;]*)/);
            if (m) {
              var domain = "";
              try {
                var d = String(url).match(/^(?:[^:]+:\/\/)?([^/:?#]+)/);
                domain = d ? d[1] : "";
              } catch (e) { domain = ""; }
              kz.cookies.set(m[1].trim(), m[2].trim(), domain, "/");
            }
            if (typeof cb === "function") cb(null);
          } catch (err) {
            if (typeof cb === "function") cb(err);
          }
        };
        return jar;
      }
    }
  };
}());)js"
    "\n";

}  // namespace

// Drops exactly one character, the line feed concatenated after the raw literal, so the layer ends
// at `}());`; a prefix of N characters gives a layer of its first N - 1.
std::string_view postman_compat_layer() { return kPostmanScriptPrefix.substr(0, kPostmanScriptPrefix.size() - 1); }

// The full text with its trailing line feed, so a user script appended directly after it starts on
// a line of its own below the `pm` definition.
std::string_view postman_script_prefix() { return kPostmanScriptPrefix; }

}  // namespace korvelan::importers
