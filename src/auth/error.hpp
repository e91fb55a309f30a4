#pragma once
// The error of the account code and the JSON object the UI receives for it.
//
//   AuthError e = AuthError::server("c", "m");
//   e.display();            // "server error: c"
//   auth_error_to_ipc(e);   // {"code":"c","kind":"server","message":"m"} (members in key order)
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvelan::auth {

struct AuthError {
  enum class Kind { Connect, ResponseParse, ClientBuild, Validation, Server, Crypto, Storage, NotAuthenticated };
  Kind kind = Kind::Crypto;
  std::string text;                     // Connect, ResponseParse, ClientBuild, Storage; Server: the code
  std::string message;                  // Server
  std::vector<std::string> violations;  // Validation
  // Server: the answer's HTTP status. Not part of the text form or the UI object; restore uses it
  // to tell a refused token from a failing server.
  std::uint16_t http_status = 0;

  static AuthError connect(std::string t) { return {Kind::Connect, std::move(t), {}, {}, 0}; }
  static AuthError response_parse(std::string t) { return {Kind::ResponseParse, std::move(t), {}, {}}; }
  static AuthError client_build(std::string t) { return {Kind::ClientBuild, std::move(t), {}, {}}; }
  static AuthError validation(std::vector<std::string> v) { return {Kind::Validation, {}, {}, std::move(v)}; }
  static AuthError server(std::string code, std::string message) {
    return {Kind::Server, std::move(code), std::move(message), {}};
  }
  static AuthError crypto() { return {Kind::Crypto, {}, {}, {}}; }
  static AuthError storage(std::string t) { return {Kind::Storage, std::move(t), {}, {}}; }
  static AuthError not_authenticated() { return {Kind::NotAuthenticated, {}, {}, {}}; }

  // The one-line text form ("connect failed: {}", "server error: {code}", "crypto error", ...).
  std::string display() const;
  bool operator==(const AuthError&) const = default;
};

template <class T>
using AuthResult = std::expected<T, AuthError>;

// The error value of account commands: the members of each object in ascending key order.
using IpcError = nlohmann::ordered_json;

IpcError auth_error_to_ipc(const AuthError& e);
// {"kind": "storage", "message": "lock_poisoned"}
IpcError poisoned_auth_lock_error();

}  // namespace korvelan::auth
