#pragma once
// The in-memory cookie jar of a collection run and the selection of the cookies a request sends.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "scripts/types.hpp"

namespace korvelan::cookies {

struct JarCookie {
  std::string name;
  std::string value;
  std::string domain;  // compared as stored
  std::string path;
  bool secure = false;
  bool operator==(const JarCookie&) const = default;
};

// Host of a request URL, lower-case (IPv6 in brackets), from the URL parse used to connect. A text
// that does not parse as a URL is read by splitting: after the first "://" (or the whole text),
// before the first "/" and ":". May be empty.
std::string cookie_host_of_url(std::string_view url);
// Path of a request URL without the query, never empty; split the same way when it does not parse.
std::string cookie_path_of_url(std::string_view url);

// Name -> value of the jar's cookies for the URL: domain equal or a dot-suffix of the host, path a
// plain byte prefix of the request path, secure ones only over https. A later cookie of a name
// replaces an earlier one.
std::map<std::string, std::string> select_request_cookies(const std::vector<JarCookie>& jar, std::string_view url);

// Applies a script's cookie changes in order. A delete removes every cookie of the name (and of
// the domain and path when given, byte-exact); a set replaces the cookie of equal name, domain and
// path and appends the new one (secure false).
void apply_cookie_changes(std::vector<JarCookie>& jar, const std::vector<scripts::CookieChange>& changes);

// True for a domain that is a public suffix ("com", "co.uk").
using PublicSuffixCheck = std::function<bool(std::string_view domain)>;

// Takes the cookies of a response's "set-cookie" header text (one cookie per line) sent to `url`.
// Name and value come from the part before the first ";"; Domain (leading dots dropped,
// lower-cased), Path and Secure are read, other attributes ignored; the defaults are the URL's
// host and the directory of its path. A cookie whose Domain the host does not domain-match or
// that is a public suffix, and a Secure cookie set over plain http, are dropped. A stored cookie
// replaces the one of equal name, domain and path at the end of the jar. The jar has no expiry.
void store_set_cookies(std::vector<JarCookie>& jar, const std::map<std::string, std::string>& headers,
                       std::string_view url, const PublicSuffixCheck& is_public_suffix = {});

}  // namespace korvelan::cookies
