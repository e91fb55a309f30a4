#pragma once
// The in-memory cookie jar of a collection run and the selection of the cookies a request sends.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/cookies/rules.hpp"
#include "scripts/types.hpp"

namespace korvelan::cookies {

struct JarCookie {
  std::string name;
  std::string value;
  std::string domain;  // compared as stored
  std::string path;
  bool secure = false;
  bool host_only = false;               // set without Domain: sent to that very host only
  std::optional<std::int64_t> expires;  // Unix seconds; none for a session cookie
  bool operator==(const JarCookie&) const = default;
};

// Host and path of a request URL as run_cookie_url_of reads them: the host lower-case (IPv6 in
// brackets, maybe empty), the path without the query and never empty.
std::string cookie_host_of_url(std::string_view url);
std::string cookie_path_of_url(std::string_view url);

// Name -> value of the jar's cookies for the URL at the time `now`: not expired,
// cookie_domain_matches, path_matches, secure ones only over https. A later cookie of a name
// replaces an earlier one.
std::map<std::string, std::string> select_request_cookies(const std::vector<JarCookie>& jar, std::string_view url,
                                                          std::int64_t now = unix_now());

// Stores one cookie: it replaces the cookie of equal name, domain and path and goes to the end of
// the jar (the jar is in the order the cookies were set); then the least recently set cookies of
// its domain beyond kMaxCookiesPerDomain, and of the jar beyond kMaxCookiesPerJar, are removed.
void put_jar_cookie(std::vector<JarCookie>& jar, JarCookie cookie);

// Applies a script's cookie changes in order. A delete removes every cookie of the name (and of
// the domain and path when given, byte-exact); a set is put_jar_cookie of the new one (secure
// false).
void apply_cookie_changes(std::vector<JarCookie>& jar, const std::vector<scripts::CookieChange>& changes);

// True for a domain that is a public suffix ("com", "co.uk").
using PublicSuffixCheck = std::function<bool(std::string_view domain)>;

// The run jar's reading of one parsed Set-Cookie value sent by `request` at the time `now`:
// Domain (leading dots dropped, lower-cased), Path, a bare Secure, Expires and Max-Age
// (cookie_expiry) are read, other attributes ignored; the defaults are the host (the cookie is
// then host-only) and default_cookie_path. None for a name or value over its limit (logged), a
// Domain that is empty, that the host does not domain-match or that is a public suffix (other
// than the host itself), and for a Secure cookie over plain http.
std::optional<JarCookie> run_jar_cookie(const SetCookie& set, const CookieUrl& request,
                                        const PublicSuffixCheck& is_public_suffix, std::int64_t now = unix_now());

// Takes the cookies of a response's "set-cookie" header text (one cookie per line) sent to `url`,
// each read by run_jar_cookie. A cookie that has expired already (Max-Age=0, a past Expires)
// removes the one of equal name, domain and path; any other is put_jar_cookie.
void store_set_cookies(std::vector<JarCookie>& jar, const std::map<std::string, std::string>& headers,
                       std::string_view url, const PublicSuffixCheck& is_public_suffix = {},
                       std::int64_t now = unix_now());

}  // namespace korvelan::cookies
