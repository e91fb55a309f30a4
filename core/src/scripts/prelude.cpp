#include "scripts/prelude.hpp"

namespace korvelan::scripts {

// Kept at 165 line feeds: the first line of a user script is line 168 of the evaluated source.
const std::string_view kPrelude = R"prelude(// The script API. Everything below is local to the function that wraps the user's script.
const __env = JSON.parse(__ENV_JSON);
const __req = __REQ_JSON === "null" ? null : JSON.parse(__REQ_JSON);
const __resp = __RESP_JSON === "null" ? null : JSON.parse(__RESP_JSON);
const __cookies = JSON.parse(__COOKIES_JSON);
const __env_changes = {};
const __test_results = [];
const __cookie_changes = [];

// Deep equality: ===, else same type, array-ness, sorted own keys and deep-equal members.
const __deepEqual = function deepEqual(a, b) {
  if (a === b) return true;
  if (a === null || b === null) return false;
  if (typeof a !== typeof b) return false;
  if (typeof a !== "object") return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a).sort();
  const kb = Object.keys(b).sort();
  if (ka.length !== kb.length) return false;
  for (let i = 0; i < ka.length; i++) if (ka[i] !== kb[i]) return false;
  for (let i = 0; i < ka.length; i++) if (!deepEqual(a[ka[i]], b[ka[i]])) return false;
  return true;
};

// Matchers: each returns nothing when its expectation holds and throws an Error otherwise.
const __makeExpect = function (actual) {
  const json = function (v) { const s = JSON.stringify(v); return s === undefined ? "undefined" : s; };
  const text = function (v) { return String(v); };
  const quoted = function (v) { return "\"" + text(v) + "\""; };
  const fail = function (message) { throw new Error(message); };
  const contains = function (haystack, needle) { return text(haystack).indexOf(text(needle)) !== -1; };
  return {
    toBe(expected) {
      if (!(actual === expected)) fail("Expected " + json(expected) + ", got " + json(actual));
    },
    toEqual(expected) {
      if (!__deepEqual(actual, expected)) fail("Expected " + json(expected) + ", got " + json(actual));
    },
    toBeGreaterThan(n) {
      if (actual <= n) fail("Expected " + text(actual) + " > " + text(n));
    },
    toBeGreaterThanOrEqual(n) {
      if (actual < n) fail("Expected " + text(actual) + " >= " + text(n));
    },
    toBeLessThan(n) {
      if (actual >= n) fail("Expected " + text(actual) + " < " + text(n));
    },
    toBeLessThanOrEqual(n) {
      if (actual > n) fail("Expected " + text(actual) + " <= " + text(n));
    },
    toContain(item) {
      if (Array.isArray(actual)) {
        for (let i = 0; i < actual.length; i++) if (actual[i] === item) return;
        fail("Expected array to contain " + json(item));
      }
      if (!contains(actual, item)) fail("Expected " + quoted(actual) + " to contain " + quoted(item));
    },
    toMatch(pattern) {
      const re = pattern instanceof RegExp ? pattern : new RegExp(text(pattern));
      if (!re.test(text(actual))) fail("Expected " + quoted(actual) + " to match /" + re.source + "/" + re.flags);
    },
    toBeDefined() {
      if (actual === undefined || actual === null) fail("Expected defined value, got " + text(actual));
    },
    toBeUndefined() {
      if (actual !== undefined) fail("Expected undefined, got " + json(actual));
    },
    toBeNull() {
      if (actual !== null && actual !== undefined) fail("Expected null, got " + json(actual));
    },
    not: {
      toBe(expected) {
        if (actual === expected) fail("Expected value NOT to be " + json(expected));
      },
      toEqual(expected) {
        if (__deepEqual(actual, expected)) fail("Expected value NOT to equal " + json(expected));
      },
      toContain(item) {
        if (contains(actual, item)) fail("Expected " + quoted(actual) + " NOT to contain " + quoted(item));
      },
      toBeDefined() {
        if (actual !== undefined && actual !== null) fail("Expected null/undefined, got " + json(actual));
      },
    },
  };
};

// The cookies the response sets: one Set-Cookie header per line, attributes ignored.
const __resp_cookies = (function () {
  const out = {};
  if (__resp === null || __resp.headers === null || typeof __resp.headers !== "object") return out;
  if (!Object.prototype.hasOwnProperty.call(__resp.headers, "set-cookie")) return out;
  const header = __resp.headers["set-cookie"];
  if (typeof header !== "string" || header === "") return out;
  for (const raw of header.split("\n")) {
    const line = raw.trim();
    const semi = line.indexOf(";");
    const pair = semi === -1 ? line : line.slice(0, semi);
    const eq = pair.indexOf("=");
    const name = eq === -1 ? "" : pair.slice(0, eq).trim();
    if (name === "") continue;
    Object.defineProperty(out, name, { value: pair.slice(eq + 1).trim(), writable: true, enumerable: true, configurable: true });
  }
  return out;
})();

// The one object a script works through.
const kz = (function () {
  const has = function (o, k) { return Object.prototype.hasOwnProperty.call(o, k); };
  const put = function (o, k, v) {
    Object.defineProperty(o, k, { value: v, writable: true, enumerable: true, configurable: true });
  };
  const copy = function (o) {
    const out = {};
    for (const k of Object.keys(o)) put(out, k, o[k]);
    return out;
  };
  const change = function (name, value, domain, path, del) {
    const entry = { name: name, value: value, domain: domain ? String(domain) : "", path: path ? String(path) : "/", delete: del };
    __cookie_changes[__cookie_changes.length] = entry;
  };
  const thrownText = function (e) {
    try { return String(e); } catch (_) { return Object.prototype.toString.call(e); }
  };
  const body = __resp === null ? null : __resp.body;
  return {
    env: {
      get(key) {
        if (has(__env_changes, key)) return __env_changes[key];
        return has(__env, key) ? __env[key] : null;
      },
      set(key, value) { put(__env_changes, String(key), String(value)); },
    },
    request: __req,
    response: __resp === null ? null : Object.assign({}, __resp, {
      statusText: __resp.status_text,
      streamData: __resp.stream_data,
      cookies: __resp_cookies,
      json() {
        try { return JSON.parse(body); } catch (_) { throw new Error("Response body is not valid JSON"); }
      },
    }),
    cookies: {
      get(name) { return has(__cookies, name) ? __cookies[name] : null; },
      all() { return copy(__cookies); },
      jar() { return copy(__cookies); },
      set(name, value, domain, path) {
        const n = String(name), v = String(value);
        change(n, v, domain, path, false);
        put(__cookies, n, v);
      },
      delete(name, domain, path) {
        const n = String(name);
        change(n, "", domain, path, true);
        delete __cookies[n];
      },
    },
    test(name, fn) {
      const entry = { name: String(name), passed: true, error: null };
      try { fn(); } catch (e) { entry.passed = false; entry.error = thrownText(e); }
      __test_results[__test_results.length] = entry;
    },
    expect: __makeExpect,
  };
})();
)prelude";

}  // namespace korvelan::scripts
