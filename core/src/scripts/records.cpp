/*
 * Converts script context and output records to JSON with a fixed key order, and decodes request
 * and response contexts back from JSON. The engine dumps RequestCtx and ResponseCtx this way into
 * the __REQ_JSON and __RESP_JSON globals the prelude parses. Absent optional texts become JSON
 * null on the way out. The ResponseCtx decoder also accepts a five-value array, taking stream_data
 * as absent.
 */
#include "scripts/records.hpp"

namespace korvelan::scripts {
namespace {

// Keys are written in the map's iteration order.
template <class Map>
nlohmann::ordered_json object_of(const Map& m) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

nlohmann::ordered_json text_or_null(const std::optional<std::string>& s) {
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// The prelude reads url and headers from this object when it builds request_url and
// request_headers.
nlohmann::ordered_json to_json(const RequestCtx& r) {
  nlohmann::ordered_json o;
  o["method"] = r.method;
  o["url"] = r.url;
  o["headers"] = object_of(r.headers);
  o["body"] = text_or_null(r.body);
  return o;
}

// Keys stay snake_case; the prelude exposes status_text and stream_data to scripts as statusText
// and streamData.
nlohmann::ordered_json to_json(const ResponseCtx& r) {
  nlohmann::ordered_json o;
  o["status"] = r.status;
  o["status_text"] = r.status_text;
  o["body"] = r.body;
  o["headers"] = object_of(r.headers);
  o["duration_ms"] = r.duration_ms;
  o["stream_data"] = text_or_null(r.stream_data);
  return o;
}

nlohmann::ordered_json to_json(const TestResult& t) {
  nlohmann::ordered_json o;
  o["name"] = t.name;
  o["passed"] = t.passed;
  o["error"] = text_or_null(t.error);
  return o;
}

// Both lists are always present, as empty arrays when there is nothing; request_headers is null
// when absent.
nlohmann::ordered_json to_json(const ScriptOutput& out) {
  nlohmann::ordered_json o;
  o["env_changes"] = object_of(out.env_changes);
  auto& tests = o["test_results"] = nlohmann::ordered_json::array();
  for (const auto& t : out.test_results) tests.push_back(to_json(t));
  o["error"] = text_or_null(out.error);
  auto& cookies = o["cookie_changes"] = nlohmann::ordered_json::array();
  for (const auto& c : out.cookie_changes) {
    nlohmann::ordered_json e;
    e["name"] = c.name;
    e["value"] = c.value;
    e["domain"] = c.domain;
    e["path"] = c.path;
    e["delete"] = c.del;
    cookies.push_back(std::move(e));
  }
  o["request_url"] = text_or_null(out.request_url);
  o["request_headers"] =
      out.request_headers ? object_of(*out.request_headers) : nlohmann::ordered_json(nullptr);
  return o;
}

}  // namespace korvelan::scripts

namespace korvelan::json {

// Fields decode in the order method, url, headers, body, the same order to_json writes.
Result<scripts::RequestCtx> Decoder<scripts::RequestCtx>::decode(const Value& v) {
  scripts::RequestCtx r;
  auto ok = Record("RequestCtx")
                .field("method", r.method)
                .field("url", r.url)
                .field("headers", r.headers)
                .field("body", r.body)
                .decode(v);
  TRY(ok);
  return r;
}

Result<scripts::ResponseCtx> Decoder<scripts::ResponseCtx>::decode(const Value& v) {
  scripts::ResponseCtx r;
  Record record("ResponseCtx");
  record.field("status", r.status)
      .field("status_text", r.status_text)
      .field("body", r.body)
      .field("headers", r.headers)
      .field("duration_ms", r.duration_ms)
      .field("stream_data", r.stream_data);
  Result<void> ok;
  // An array of exactly five values gets a null appended for stream_data; six-value arrays and
  // objects are decoded as they are.
  if (v.is_array() && v.size() == 5) {
    Value padded = v;  // five values: no stream_data
    padded.push_back(nullptr);
    ok = record.decode(padded);
  } else {
    ok = record.decode(v);
  }
  TRY(ok);
  return r;
}

}  // namespace korvelan::json
