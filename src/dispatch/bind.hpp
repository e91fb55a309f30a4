#pragma once
// Bindings by signature: a command is registered in one line that names it, a plain function (or
// lambda), the mode it runs in and the keys of its JSON arguments; the binder decodes every
// parameter by its C++ type and encodes the function's result as the reply.
//
//   d.bind("rename_workspace", rename_workspace, Mode::sync, "id", "name");
//       // Result<void> rename_workspace(db::DbMutex& db, std::int64_t id, const std::string& name)
//   d.bind("list_environments", list_environments, Mode::sync, "workspaceId");
//       // Result<std::vector<EnvironmentRow>> (db::DbMutex&, std::optional<std::int64_t>)
//   d.bind("run_request", run_request, Mode::task, "request", "workspaceId", "cancelTokenId", "requestId");
//       // void run_request(context::AppState&, AppHandle&, HttpRequest, std::int64_t,
//       //                  std::optional<std::uint64_t>, std::optional<std::int64_t>,
//       //                  dispatch::Reply<Result<HttpResponse>> done)   answers later, from I/O
//
// Parameters, by type:
//   - JSON arguments: any type with a json::Decoder (integers, text, bool, lists, maps, records
//     with a decoder, see platform/json/decode.hpp and json::DecodeWith), by value or const&;
//     std::optional<T> is an "X or null" argument (absent and null give no value). They take the
//     registration's keys in order; the count is checked at compile time.
//   - supplied by type: anything with a Supply<T> specialisation, received as T& / const T&
//     (the application supplies its managed states this way, see app/supply.hpp); State<T, "key">
//     for a managed state under a key of its own; AppHandle& or std::shared_ptr<AppHandle>
//     (to emit events); Now (the time of the call); std::stop_token (stopped at shutdown);
//     const Invocation& (the raw call, for a command that reads its payload itself).
//   - Reply<R>: the continuation of a task command that answers later (the function returns
//     void and calls the reply once, from any thread); a dropped reply answers
//     "command {} ended without an answer". A function returning boost::asio::awaitable<R> is
//     run as a coroutine on the shared runtime instead (include dispatch/coroutine.hpp). Both
//     are for task commands only.
// Parameters are obtained in one pass: JSON arguments in order, then the supplied ones; the first
// failure answers the call and the function does not run.
//
// Results: void and Result<void> answer null; Result<T> / std::expected<T, E> answer T or the error
// (a text becomes a JSON string, any other E goes through its writer); a record goes through its
// to_json writer (found next to the record), vectors as arrays, optionals as the value or null,
// plain values (text, numbers, bool, JSON) as themselves.
#include <array>
#include <concepts>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/invocation.hpp"

namespace korvelan::dispatch {

// ---- results

namespace detail {
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};
}  // namespace detail

// The JSON form of a result value. A value given as an rvalue is moved from (its texts move into
// the JSON instead of being copied; a record's writer may take an rvalue too).
template <class T>
nlohmann::ordered_json to_value(T&& v) {
  using D = std::remove_cvref_t<T>;
  constexpr bool owned = !std::is_lvalue_reference_v<T>;
  if constexpr (std::same_as<D, nlohmann::ordered_json>) {
    return std::forward<T>(v);
  } else if constexpr (requires { { to_json(std::forward<T>(v)) } -> std::convertible_to<nlohmann::ordered_json>; }) {
    return to_json(std::forward<T>(v));
  } else if constexpr (detail::IsVector<D>::value) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    out.get_ref<nlohmann::ordered_json::array_t&>().reserve(v.size());
    for (auto& e : v) {
      if constexpr (owned) out.push_back(to_value(std::move(e)));
      else out.push_back(to_value(std::as_const(e)));
    }
    return out;
  } else if constexpr (detail::IsOptional<D>::value) {
    if (!v) return nullptr;
    if constexpr (owned) return to_value(std::move(*v));
    else return to_value(std::as_const(*v));
  } else if constexpr (std::same_as<D, std::nullptr_t>) {
    return nullptr;
  } else {
    return nlohmann::ordered_json(std::forward<T>(v));
  }
}

// A function's return value as the call's outcome.
template <class R>
Outcome to_outcome(R&& r) {
  using D = std::remove_cvref_t<R>;
  if constexpr (detail::IsExpected<D>::value) {
    if (!r) {
      if constexpr (std::same_as<typename D::error_type, std::string>)
        return error_outcome(std::string(r.error()));
      else
        return std::unexpected(to_value(r.error()));
    }
    if constexpr (std::is_void_v<typename D::value_type>)
      return nullptr;
    else
      return to_value(std::move(*r));
  } else {
    return to_value(std::forward<R>(r));
  }
}

// The continuation of a task command that answers later: call it once with the result.
template <class R>
class Reply {
 public:
  explicit Reply(Responder responder) : responder_(std::move(responder)) {}
  void operator()(R result) const { responder_(to_outcome(std::move(result))); }

 private:
  Responder responder_;
};

// How a returned value completes the call. Specialised for coroutines in dispatch/coroutine.hpp.
template <class R>
struct Completion {
  static constexpr bool later = false;
  static void finish(R&& r, const Responder& respond) { respond(to_outcome(std::move(r))); }
};
template <>
struct Completion<void> {
  static constexpr bool later = false;
};

// The outcome of the value `produce` returns; the value itself is gone when this returns, so a
// large result is not held three times over (value, JSON, text) while the answer is written.
template <class F>
Outcome settle(F&& produce) {
  return to_outcome(produce());
}

// ---- parameters supplied by type

// Specialise for a type handlers receive by reference: static Result<X> get(const Invocation&),
// X being the type itself or a pointer to it (shared_ptr, raw pointer).
template <class T>
struct Supply;

// A compile-time key text for State<T, "key">.
template <std::size_t N>
struct Key {
  char text[N]{};
  constexpr Key(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// A managed state of type T fetched under `K` (named in the "state not managed" text).
template <class T, Key K>
class State {
 public:
  explicit State(std::shared_ptr<T> p) : p_(std::move(p)) {}
  T& operator*() const { return *p_; }
  T* operator->() const { return p_.get(); }
  const std::shared_ptr<T>& shared() const { return p_; }

 private:
  std::shared_ptr<T> p_;
};

template <class T, Key K>
struct Supply<State<T, K>> {
  static Result<State<T, K>> get(const Invocation& in) {
    auto s = in.state<T>(K.view());
    TRY(s);
    return State<T, K>(std::move(*s));
  }
};

template <>
struct Supply<AppHandle> {
  static Result<std::shared_ptr<AppHandle>> get(const Invocation& in);
};
template <>
struct Supply<std::shared_ptr<AppHandle>> {
  static Result<std::shared_ptr<AppHandle>> get(const Invocation& in) { return in.app(); }
};
template <>
struct Supply<Now> {
  static Result<Now> get(const Invocation& in) { return in.now(); }
};
template <>
struct Supply<std::stop_token> {
  static Result<std::stop_token> get(const Invocation& in) { return in.stop_token(); }
};

namespace detail {

template <class T>
struct IsReply : std::false_type {};
template <class R>
struct IsReply<Reply<R>> : std::true_type {};

template <class P>
using Bare = std::remove_cvref_t<P>;

template <class P>
concept SuppliedParam = requires(const Invocation& in) { Supply<Bare<P>>::get(in); };
template <class P>
concept InvocationParam = std::same_as<Bare<P>, Invocation>;
template <class P>
concept JsonParam = !SuppliedParam<P> && !InvocationParam<P> && !IsReply<Bare<P>>::value;

// What is stored for one parameter until the call.
// The decoded form of a JSON argument: a span parameter is decoded into a vector.
template <class D>
struct Decoded {
  using type = D;
};
template <class T>
struct Decoded<std::span<const T>> {
  using type = std::vector<T>;
};

template <class P>
struct Slot {
  using type = typename Decoded<Bare<P>>::type;  // JSON arguments (and Reply)
};
template <SuppliedParam P>
struct Slot<P> {
  using type = typename decltype(Supply<Bare<P>>::get(std::declval<const Invocation&>()))::value_type;
};
template <InvocationParam P>
struct Slot<P> {
  using type = const Invocation*;
};

template <class P, class S>
decltype(auto) pass(S& stored) {
  if constexpr (InvocationParam<P>) {
    return *stored;
  } else if constexpr (SuppliedParam<P> && !std::same_as<S, Bare<P>>) {
    return *stored;  // a pointer to the supplied object
  } else if constexpr (std::is_lvalue_reference_v<P> || !std::same_as<S, Bare<P>>) {
    return (stored);
  } else {
    return std::move(stored);
  }
}

// The parameter and return types of a function pointer or a callable object.
template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using result = R;
  using params = std::tuple<A...>;
};
template <class R, class... A>
struct Signature<R(A...)> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> : Signature<R (*)(A...)> {};

template <class Tuple>
struct CountJson;
template <class... A>
struct CountJson<std::tuple<A...>> {
  static constexpr std::size_t value = (std::size_t{0} + ... + (JsonParam<A> ? 1 : 0));
};
template <class Tuple>
struct CountReplies;
template <class... A>
struct CountReplies<std::tuple<A...>> {
  static constexpr std::size_t value = (std::size_t{0} + ... + (IsReply<Bare<A>>::value ? 1 : 0));
};

template <class Tuple>
struct TakesInvocation;
template <class... A>
struct TakesInvocation<std::tuple<A...>> {
  static constexpr bool value = (InvocationParam<A> || ...);
};

// The index among the JSON arguments of parameter I.
template <class Tuple, std::size_t I>
constexpr std::size_t json_position() {
  return []<std::size_t... J>(std::index_sequence<J...>) {
    return (std::size_t{0} + ... + (JsonParam<std::tuple_element_t<J, Tuple>> ? 1 : 0));
  }(std::make_index_sequence<I>{});
}

}  // namespace detail

// A bound handler: how to run it, and what the registration checks.
struct Bound {
  std::function<void(const Invocation&, const Responder&)> run;
  bool answers_later = false;  // takes a Reply or is a coroutine: task commands only
};

template <class F, class... Names>
Bound make_bound(F fn, Names... names) {
  using Sig = detail::Signature<std::decay_t<F>>;
  using Params = typename Sig::params;
  using R = typename Sig::result;
  constexpr std::size_t n = std::tuple_size_v<Params>;
  static_assert((std::is_convertible_v<Names, std::string_view> && ...), "keys are string literals");
  static_assert(sizeof...(Names) == detail::CountJson<Params>::value,
                "name every JSON argument of the function, in order, and nothing else");
  constexpr std::size_t replies = detail::CountReplies<Params>::value;
  constexpr bool reads_payload = detail::TakesInvocation<Params>::value;
  static_assert(replies <= 1, "at most one Reply parameter");
  static_assert(replies == 0 || std::is_void_v<R>, "a function that takes a Reply returns void");

  Bound b;
  std::array<std::string_view, sizeof...(Names)> keys{std::string_view(names)...};
  b.answers_later = replies > 0 || Completion<R>::later;
  b.run = [fn = std::move(fn), keys](const Invocation& in, const Responder& respond) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      std::tuple<std::optional<typename detail::Slot<std::tuple_element_t<I, Params>>::type>...> slots;
      std::string error;
      // Puts the value of `r` into `slot`, or keeps its error and stops the argument walk.
      auto fill = [&error](auto& slot, auto&& r) -> bool {
        if (!r) return (error = std::move(r.error()), false);
        slot.emplace(std::move(*r));
        return true;
      };
      // JSON arguments first, in order.
      auto take_json = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) -> bool {
        using P = std::tuple_element_t<J, Params>;
        if constexpr (detail::JsonParam<P>) {
          using D = typename detail::Decoded<detail::Bare<P>>::type;
          const std::string_view key = keys[detail::json_position<Params, J>()];
          // Texts are moved out of the payload unless the function reads the payload itself.
          if constexpr (detail::IsOptional<D>::value) {
            return fill(std::get<J>(slots), reads_payload ? in.optional<typename D::value_type>(key)
                                                          : in.take_optional<typename D::value_type>(key));
          } else {
            return fill(std::get<J>(slots), reads_payload ? in.required<D>(key) : in.take_required<D>(key));
          }
        }
        return true;
      };
      // Then the supplied parameters, in order.
      auto take_supplied = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) -> bool {
        using P = std::tuple_element_t<J, Params>;
        if constexpr (detail::InvocationParam<P>) {
          std::get<J>(slots).emplace(&in);
        } else if constexpr (detail::IsReply<detail::Bare<P>>::value) {
          std::get<J>(slots).emplace(respond);
        } else if constexpr (detail::SuppliedParam<P>) {
          return fill(std::get<J>(slots), Supply<detail::Bare<P>>::get(in));
        }
        return true;
      };
      (void)fill;
      (void)take_json;
      (void)take_supplied;
      const bool ok = (take_json(std::integral_constant<std::size_t, I>{}) && ...) &&
                      (take_supplied(std::integral_constant<std::size_t, I>{}) && ...);
      if (!ok) {
        respond(error_outcome(std::move(error)));
        return;
      }
      if constexpr (std::is_void_v<R>) {
        fn(detail::pass<std::tuple_element_t<I, Params>>(*std::get<I>(slots))...);
        if constexpr (replies == 0) respond(nullptr);
      } else {
        if constexpr (Completion<R>::later) {
          Completion<R>::finish(fn(detail::pass<std::tuple_element_t<I, Params>>(*std::get<I>(slots))...), respond);
        } else {
          respond(settle([&]() -> R { return fn(detail::pass<std::tuple_element_t<I, Params>>(*std::get<I>(slots))...); }));
        }
      }
    }(std::make_index_sequence<n>{});
  };
  return b;
}

}  // namespace korvelan::dispatch
