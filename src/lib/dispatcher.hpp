#pragma once
// The command dispatcher: routes each UI call by name to its registered handler, decodes the
// call's arguments on the handler's behalf and answers the call exactly once.
//
// Registering a family's commands (each name must be a row of the command table, in its mode):
//
//   void register_workspace_commands(lib::Dispatcher& d) {
//     d.add_sync("rename_workspace", [](lib::Invocation& in) -> lib::Outcome {
//       auto id = in.required<std::int64_t>("id");
//       if (!id) return lib::failure(id.error());
//       auto name = in.required<std::string>("name");
//       if (!name) return lib::failure(name.error());
//       auto state = in.app_state();
//       if (!state) return lib::failure(state.error());
//       auto r = rename_workspace(**state, *id, *name);   // Result<void>
//       if (!r) return lib::failure(r.error());
//       return nullptr;                                   // JSON null: no result
//     });
//   }
//
// Parameters are decoded in the handler's order (JSON arguments in the order of the command's
// argument list, then managed states, then the application handle); the handler returns at the
// first failure, whose text answers the call. `take(...)` decodes several arguments at once:
//
//   auto a = in.take(lib::arg<std::int64_t>("id"), lib::opt<std::string>("color"));
//   if (!a) return lib::failure(a.error());
//   auto& [id, color] = *a;     // std::int64_t, std::optional<std::string>
//
// Argument kinds map to C++ types: integer std::int64_t, integer >= 0 std::uint64_t,
// integer 0-4294967295 std::uint32_t, integer 0-65535 std::uint16_t, text std::string,
// boolean bool, lists std::vector<T>, object of texts std::map<std::string, std::string>,
// records any type with a json::Decoder<T> specialisation (see platform/json/decode.hpp; it
// must be visible where required<T> is used), "replace"/"copy"-style choices a Decoder built on
// json::decode_variant. "X or null" arguments use `optional<T>` (absent and null both give no
// value). Keys the handler does not read are ignored.
//
// Note that a plain value is a success: `return std::string("x");` answers the JSON string "x";
// errors always go through failure() or failure_object().
//
// Task commands run the whole handler (argument decoding included) inside the spawned task; a
// handler may block there. A handler returns its result as JSON; a failure is a JSON string
// (failure(text)) or, for the account commands, an AuthError object (failure_object(obj)).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/app_handle.hpp"
#include "lib/command_table.hpp"
#include "lib/managed_state.hpp"
#include "platform/base/result.hpp"
#include "platform/json/decode.hpp"

namespace korvelan::lib {

class AppState;   // src/lib/app_state.hpp
class AuthState;  // src/lib/app_state.hpp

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
// of the error (a JSON string, or an AuthError object).
using ReplyFn = std::function<void(bool ok, std::string json_text)>;

struct Call {
  std::string name;
  Payload payload;
  ReplyFn reply;
  // The application handle of the calling window; may be null where no handler needs one.
  std::shared_ptr<AppHandle> app;
};

// A handler's answer: the result as JSON, or the error value (a JSON string or an object).
using Outcome = std::expected<nlohmann::ordered_json, nlohmann::ordered_json>;

inline std::unexpected<nlohmann::ordered_json> failure(std::string text) {
  return std::unexpected<nlohmann::ordered_json>(nlohmann::ordered_json(std::move(text)));
}
inline std::unexpected<nlohmann::ordered_json> failure_object(nlohmann::ordered_json error) {
  return std::unexpected<nlohmann::ordered_json>(std::move(error));
}

// Argument descriptors for Invocation::take: arg<T>("key") is required and gives T,
// opt<T>("key") is optional and gives std::optional<T>.
template <class T>
struct Arg {
  std::string_view key;
};
template <class T>
Arg<T> arg(std::string_view key) {
  return {key};
}
template <class T>
Arg<std::optional<T>> opt(std::string_view key) {
  return {key};
}

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// One running call as its handler sees it.
class Invocation {
 public:
  Invocation(std::string_view command, const Payload& payload, const ManagedStates& states,
             std::shared_ptr<AppHandle> app)
      : command_(command), payload_(payload), states_(states), app_(std::move(app)) {}

  std::string_view command() const { return command_; }

  // A required argument. Fails with "invalid args `key` for command `cmd`: ..." carrying
  // "command cmd missing required key key" when it is absent (or the payload is not an object),
  // the decoder's message when the value does not fit, or the bytes-payload text.
  template <class T>
  Result<T> required(std::string_view key) const {
    auto v = lookup(key, false);
    if (!v) return fail(v.error());
    auto r = json::Decoder<T>::decode(**v);
    if (!r) return fail(invalid_args(key, r.error()));
    return std::move(*r);
  }

  // An optional argument: absent, null, or a payload that is not an object give no value.
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    auto v = lookup(key, true);
    if (!v) return fail(v.error());
    if (*v == nullptr || (*v)->is_null()) return std::optional<T>{};
    auto r = json::Decoder<T>::decode(**v);
    if (!r) return fail(invalid_args(key, r.error()));
    return std::optional<T>(std::move(*r));
  }

  // An argument with its own decoder `fn(const json::Value&) -> Result<T>` (bare message).
  template <class F>
  auto required_with(std::string_view key, F&& fn) const -> decltype(fn(std::declval<const json::Value&>())) {
    auto v = lookup(key, false);
    if (!v) return fail(v.error());
    auto r = fn(**v);
    if (!r) return fail(invalid_args(key, r.error()));
    return r;
  }
  template <class F>
  auto optional_with(std::string_view key, F&& fn) const
      -> Result<std::optional<typename decltype(fn(std::declval<const json::Value&>()))::value_type>> {
    using T = typename decltype(fn(std::declval<const json::Value&>()))::value_type;
    auto v = lookup(key, true);
    if (!v) return fail(v.error());
    if (*v == nullptr || (*v)->is_null()) return std::optional<T>{};
    auto r = fn(**v);
    if (!r) return fail(invalid_args(key, r.error()));
    return std::optional<T>(std::move(*r));
  }

  // Several arguments in order; stops at the first failure.
  template <class... Ts>
  Result<std::tuple<Ts...>> take(Arg<Ts>... args) const {
    std::tuple<Ts...> out;
    std::string error;
    if constexpr (sizeof...(Ts) > 0) take_into<0>(out, error, args...);
    if (!error.empty()) return fail(std::move(error));
    return out;
  }

  // A managed state by type; `key` names it in the error "state not managed for field `key` on
  // command `cmd`. You must call `.manage()` before using this command".
  template <class T>
  Result<std::shared_ptr<T>> state(std::string_view key) const {
    auto s = states_.get<T>();
    if (!s) return fail(state_not_managed(key));
    return s;
  }
  // AppState under the key "state".
  Result<std::shared_ptr<AppState>> app_state() const { return state<AppState>("state"); }
  // AuthState under "authState" (delete_workspace and push_workspace_to_sync use "auth").
  Result<std::shared_ptr<AuthState>> auth_state(std::string_view key = "authState") const {
    return state<AuthState>(key);
  }

  // The calling window's application handle (null when the caller supplied none).
  const std::shared_ptr<AppHandle>& app() const { return app_; }

  const Payload& payload() const { return payload_; }

  // Error texts, for decoders that build their own.
  std::string invalid_args(std::string_view key, std::string_view inner) const;
  std::string state_not_managed(std::string_view key) const;

 private:
  template <std::size_t I, class Tuple, class T, class... Rest>
  void take_into(Tuple& out, std::string& error, const Arg<T>& a, const Arg<Rest>&... rest) const {
    if constexpr (detail::IsOptional<T>::value) {
      auto r = optional<typename T::value_type>(a.key);
      if (!r) {
        error = r.error();
        return;
      }
      std::get<I>(out) = std::move(*r);
    } else {
      auto r = required<T>(a.key);
      if (!r) {
        error = r.error();
        return;
      }
      std::get<I>(out) = std::move(*r);
    }
    if constexpr (sizeof...(Rest) > 0) take_into<I + 1>(out, error, rest...);
  }

  // The argument's value: null pointer when absent (only allowed for optional arguments),
  // or the error text for a bytes payload or a missing required key.
  Result<const json::Value*> lookup(std::string_view key, bool optional) const;

  std::string_view command_;
  const Payload& payload_;
  const ManagedStates& states_;
  std::shared_ptr<AppHandle> app_;
};

using Handler = std::function<Outcome(Invocation&)>;

class Dispatcher {
 public:
  // Runs a task on the shared runtime; the dispatcher never waits for it.
  using Spawn = std::function<void(std::function<void()>)>;

  // `spawn` runs task commands; when empty, task commands run on the calling thread.
  // `get_os` is registered here. Register every other handler before the first call.
  Dispatcher(std::shared_ptr<ManagedStates> states, Spawn spawn);

  // Registers the handler of a table row in its mode. A name that is not in the table, a mode that
  // differs from the table's, or a second registration is a programming error: it is refused,
  // returns false and is listed by registration_problems().
  bool add_sync(std::string_view name, Handler handler);
  bool add_task(std::string_view name, Handler handler);

  // Handles one call. Returns false, without touching `call`, when the name matches no command or
  // its command has no handler (the caller then rejects it with "Command {} not found", see
  // not_found_message). Otherwise takes the call over and returns true once it has been answered
  // (sync) or handed to its task (task).
  bool dispatch(Call&& call);

  // Dispatches, and answers a call that matches nothing with "Command {} not found" itself.
  void dispatch_or_reject(Call&& call);

  static std::string not_found_message(std::string_view name);

  bool has_handler(std::string_view name) const;
  std::vector<std::string_view> registered_names() const;
  const std::vector<std::string>& registration_problems() const { return problems_; }
  const std::shared_ptr<ManagedStates>& states() const { return states_; }

 private:
  struct Entry {
    const CommandInfo* info;
    Handler handler;
  };
  bool add(std::string_view name, Mode mode, Handler handler);

  std::shared_ptr<ManagedStates> states_;
  Spawn spawn_;
  std::map<std::string_view, Entry> handlers_;  // keys point into the command table
  std::vector<std::string> problems_;
};

// Whole Unix seconds now, 0 when the clock reads a time before 1970 (for oauth2_token_status).
std::int64_t unix_now_seconds();

}  // namespace korvelan::lib
