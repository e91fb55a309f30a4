#pragma once
// The loopback end of the authorization-code grant: a listening socket on 127.0.0.1 (or a
// configured loopback address) that takes exactly one browser request, reads the code and the
// state from its query and answers with a short plain-text page.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/result.hpp"

namespace korvelan::oauth2 {

inline constexpr std::string_view kRedirectRuleText =
    "Redirect URL must be a loopback http URL like http://127.0.0.1:8080/callback or "
    "http://localhost:8080/callback (host 127.0.0.1 or localhost, with a port)";
inline constexpr std::string_view kCompletePage =
    "Authentication complete. You can close this tab and return to Korvelan.";
inline constexpr std::string_view kMismatchPage = "State mismatch. Authentication rejected.";

// A listening socket and the redirect URI the browser is sent to. Closed when it goes away.
class RedirectListener {
 public:
  RedirectListener() = default;
  RedirectListener(int fd, std::string redirect_uri) : fd_(fd), redirect_uri_(std::move(redirect_uri)) {}
  RedirectListener(RedirectListener&& o) noexcept;
  RedirectListener& operator=(RedirectListener&& o) noexcept;
  RedirectListener(const RedirectListener&) = delete;
  RedirectListener& operator=(const RedirectListener&) = delete;
  ~RedirectListener();

  int fd() const { return fd_; }
  const std::string& redirect_uri() const { return redirect_uri_; }
  void close();
  // Gives up ownership of the descriptor.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
  std::string redirect_uri_;
};

// An ephemeral port of 127.0.0.1, redirect URI "http://127.0.0.1:{port}/callback". The error is
// the operating system's text alone.
Result<RedirectListener> bind_redirect_listener();

// A redirect URI the user configured (already trimmed): "http://" exactly, host "127.0.0.1" or
// "localhost", a port 1..65535 (one "+" allowed before it); the path is kept and never examined.
// "localhost" binds only a loopback address it resolves to. Errors: kRedirectRuleText, or
// "Could not bind {host}:{port}: {os text}".
Result<RedirectListener> bind_configured_redirect(std::string_view redirect_uri);

struct RedirectWait {
  // How long to wait for the browser's connection, from the start of the wait.
  std::chrono::milliseconds accept_limit{std::chrono::seconds(120)};
  // How long one read of the request may wait.
  std::chrono::milliseconds read_limit{std::chrono::seconds(5)};
  // How long one connection may take, from its accept to its whole request. Other connections
  // are accepted meanwhile; the accept limit bounds the whole wait all the same.
  std::chrono::milliseconds connection_limit{std::chrono::seconds(10)};
};

// Blocks until one connection has been handled (or the wait ends) and gives the code. Errors:
// "OAuth2 redirect timed out", "redirect request too large", "redirect missing code/state" (no
// reply sent), "OAuth2 state mismatch (possible CSRF)" (after the mismatch page), or the
// operating system's text. The listener is closed on return, whatever the outcome.
Result<std::string> await_oauth_redirect(RedirectListener listener, std::string expected_state, RedirectWait wait = {});

}  // namespace korvelan::oauth2
