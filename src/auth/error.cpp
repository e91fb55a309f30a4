/*
 * Turns an AuthError into its one-line text and into the JSON object handed to the UI. Both
 * functions switch over every Kind, and each JSON object passes through sorted so that its members
 * come out in ascending key order.
 */
#include "auth/error.hpp"

#include <fmt/format.h>

namespace korvelan::auth {

namespace {

// A violation as a double-quoted string with backslash escapes.
std::string quoted_violation(const std::string& s) {
  // Only the quote, backslash, newline, carriage return and tab are escaped; every other byte is
  // copied unchanged, so a"b becomes "a\"b".
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// Ordered by key: nlohmann::json keeps its members sorted, the reply keeps that order.
IpcError sorted(const nlohmann::json& j) { return IpcError(j); }

}  // namespace

std::string AuthError::display() const {
  switch (kind) {
    case Kind::Connect: return "connect failed: " + text;
    case Kind::ResponseParse: return "response parse failed: " + text;
    case Kind::ClientBuild: return "client build failed: " + text;
    case Kind::Validation: {
      // Two violations x and y give validation: ["x", "y"]; an empty list gives validation: [].
      std::string list = "[";
      for (std::size_t i = 0; i < violations.size(); ++i) {
        if (i) list += ", ";
        list += quoted_violation(violations[i]);
      }
      return "validation: " + list + "]";
    }
    case Kind::Server: return "server error: " + text;
    case Kind::Crypto: return "crypto error";
    case Kind::Storage: return "storage error: " + text;
    case Kind::NotAuthenticated: return "not authenticated";
  }
  // Reached only for a kind value outside the listed ones.
  return "crypto error";
}

IpcError auth_error_to_ipc(const AuthError& e) {
  nlohmann::json j;
  switch (e.kind) {
    case AuthError::Kind::Connect: j = {{"kind", "network"}, {"reason", "connect"}, {"message", e.text}}; break;
    case AuthError::Kind::ResponseParse: j = {{"kind", "network"}, {"reason", "parse"}, {"message", e.text}}; break;
    case AuthError::Kind::ClientBuild: j = {{"kind", "network"}, {"reason", "client_build"}, {"message", e.text}}; break;
    case AuthError::Kind::Validation: j = {{"kind", "validation"}, {"violations", e.violations}}; break;
    // The Server error's text member becomes code, and http_status is left out of the object.
    case AuthError::Kind::Server: j = {{"kind", "server"}, {"code", e.text}, {"message", e.message}}; break;
    case AuthError::Kind::Crypto: j = {{"kind", "crypto"}}; break;
    case AuthError::Kind::Storage: j = {{"kind", "storage"}, {"message", e.text}}; break;
    case AuthError::Kind::NotAuthenticated: j = {{"kind", "not_authenticated"}}; break;
  }
  // Example: a Connect error is built as kind, reason, message and comes out with its members in
  // the order kind, message, reason.
  return sorted(j);
}

IpcError poisoned_auth_lock_error() { return sorted({{"kind", "storage"}, {"message", "lock_poisoned"}}); }

}  // namespace korvelan::auth
