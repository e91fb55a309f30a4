#pragma once
// One UI call as the dispatcher receives it, and as a handler sees it while it runs: the payload,
// argument decoding with the dispatcher's error texts, managed states, the application handle,
// the time of the call and the dispatcher's stop token.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/app_handle.hpp"
#include "dispatch/managed_states.hpp"
#include "platform/base/result.hpp"
#include "platform/json/decode.hpp"

namespace korvelan::dispatch {

// The argument payload of a call: a JSON value (normally an object of named arguments) or raw bytes.
struct Payload {
  std::variant<nlohmann::ordered_json, std::vector<std::uint8_t>> data;

  static Payload json(nlohmann::ordered_json v) { return Payload{std::move(v)}; }
  static Payload bytes(std::vector<std::uint8_t> b) { return Payload{std::move(b)}; }
  bool is_bytes() const { return std::holds_alternative<std::vector<std::uint8_t>>(data); }
  // The JSON value; null for a bytes payload.
  const nlohmann::ordered_json& value() const;
};

// Answers a call once: ok = true with the JSON text of the result, ok = false with the JSON text
// of the error (a JSON string, or an error object such as the account commands' AuthError).
using ReplyFn = std::function<void(bool ok, std::string json_text)>;

struct Call {
  std::string name;
  Payload payload;
  ReplyFn reply;
  // The application handle of the calling window; may be null where no handler needs one.
  std::shared_ptr<AppHandle> app;
  // The label of the calling window ("" when the caller is not a window).
  std::string window;
};

// A handler's answer: the result as JSON, or the error value (a JSON string or an object).
using Outcome = std::expected<nlohmann::ordered_json, nlohmann::ordered_json>;

// The error side of an Outcome: the text as a JSON string.
inline std::unexpected<nlohmann::ordered_json> error_outcome(std::string text) {
  return std::unexpected<nlohmann::ordered_json>(nlohmann::ordered_json(std::move(text)));
}

// The time a call started, for commands that compare against the clock.
struct Now {
  std::chrono::system_clock::time_point at;
  // Whole Unix seconds, 0 for a time before 1970.
  std::int64_t unix_seconds() const;
};

class Invocation {
 public:
  Invocation(std::string_view command, Call& call, const ManagedStates& states, Now now,
             std::stop_token stop)
      : command_(command), call_(call), states_(states), now_(now), stop_(std::move(stop)) {}

  std::string_view command() const { return command_; }
  const Payload& payload() const { return call_.payload; }
  const std::shared_ptr<AppHandle>& app() const { return call_.app; }
  const std::string& window() const { return call_.window; }
  Now now() const { return now_; }
  const std::stop_token& stop_token() const { return stop_; }

  // A required argument. Fails with "invalid args `key` for command `cmd`: ..." carrying
  // "command cmd missing required key key" when it is absent (or the payload is not an object),
  // the decoder's message when the value does not fit, or the bytes-payload text.
  template <class T>
  Result<T> required(std::string_view key) const {
    auto v = lookup(key, false);
    TRY(v);
    return decoded(key, json::Decoder<T>::decode(**v));
  }

  // An optional argument: absent, null, or a payload that is not an object give no value.
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    auto v = lookup(key, true);
    TRY(v);
    if (*v == nullptr || (*v)->is_null()) return std::optional<T>{};
    auto r = decoded(key, json::Decoder<T>::decode(**v));
    TRY(r);
    return std::optional<T>(std::move(*r));
  }

  // As required() and optional(), but a text argument is moved out of the payload rather than
  // copied. Only for a caller that reads each key once and after which nothing reads the payload
  // (the binder, for a function that does not take the Invocation itself).
  template <class T>
  Result<T> take_required(std::string_view key) const {
    auto v = lookup(key, false);
    TRY(v);
    return decoded(key, json::take<T>(mutable_value(**v)));
  }
  template <class T>
  Result<std::optional<T>> take_optional(std::string_view key) const {
    auto v = lookup(key, true);
    TRY(v);
    if (*v == nullptr || (*v)->is_null()) return std::optional<T>{};
    auto r = decoded(key, json::take<T>(mutable_value(**v)));
    TRY(r);
    return std::optional<T>(std::move(*r));
  }

  // A managed state by type; `key` names it in the error "state not managed for field `key` on
  // command `cmd`. You must call `.manage()` before using this command".
  template <class T>
  Result<std::shared_ptr<T>> state(std::string_view key) const {
    auto s = states_.get<T>();
    if (!s) return fail(state_not_managed(key));
    return s;
  }

  std::string invalid_args(std::string_view key, std::string_view inner) const;
  std::string state_not_managed(std::string_view key) const;

 private:
  // The argument's value: null pointer when absent (only allowed for optional arguments),
  // or the error text for a bytes payload or a missing required key.
  Result<const json::Value*> lookup(std::string_view key, bool optional) const;

  // The decoded value, or the decoder's message wrapped in the invalid-args text of `key`.
  template <class T>
  Result<T> decoded(std::string_view key, Result<T> r) const {
    if (!r) return fail(invalid_args(key, r.error()));
    return r;
  }

  // The call is the dispatcher's own for the time of the invocation, so a value found in its
  // payload may be given up.
  static json::Value& mutable_value(const json::Value& v) { return const_cast<json::Value&>(v); }

  std::string_view command_;
  Call& call_;
  const ManagedStates& states_;
  Now now_;
  std::stop_token stop_;
};

// Answers one call exactly once, from any thread. Copies share the call; when the last copy goes
// away unanswered (a continuation dropped by its handler), the call is answered with
// "command {} ended without an answer", so no call stays pending.
class Responder {
 public:
  Responder(std::string_view command, ReplyFn reply);
  void operator()(const Outcome& outcome) const;
  void operator()(Outcome&& outcome) const;
  bool answered() const;
  const std::string& command() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace korvelan::dispatch
