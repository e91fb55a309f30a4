#pragma once
// JSON forms of the script records: the writers keep the documented key order; the decoders read
// the records as commands receive them (an object, or an array of the field values in order).
#include <nlohmann/json.hpp>

#include "platform/json/decode.hpp"
#include "scripts/types.hpp"

namespace korvelan::scripts {

// {"method","url","headers","body"} and {"status","status_text","body","headers","duration_ms",
// "stream_data"}: the input texts the prelude parses.
nlohmann::ordered_json to_json(const RequestCtx& r);
nlohmann::ordered_json to_json(const ResponseCtx& r);
// {"env_changes","test_results","error","cookie_changes","request_url","request_headers"}
nlohmann::ordered_json to_json(const ScriptOutput& o);
nlohmann::ordered_json to_json(const TestResult& t);

}  // namespace korvelan::scripts

namespace korvelan::json {

// method, url, headers required; body a string, null or absent. As an array: exactly 4 values.
template <>
struct Decoder<scripts::RequestCtx> {
  static Result<scripts::RequestCtx> decode(const Value& v);
};
// status (0-65535), status_text, body, headers, duration_ms (u64) required; stream_data a string,
// null or absent. As an array: 5 or 6 values.
template <>
struct Decoder<scripts::ResponseCtx> {
  static Result<scripts::ResponseCtx> decode(const Value& v);
};

}  // namespace korvelan::json
