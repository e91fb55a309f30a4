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
  bool operator==(const JarCookie&) const = default;
};

// Host and path of a request URL as run_cookie_url_of reads them: the host lower-case (IPv6 in
// brackets, maybe empty), the path without the query and never empty.
std::string cookie_host_of_url(std::string_view url);
std::string cookie_path_of_url(std::string_view url);

// Name -> value of the jar's cookies for the URL: domain_matches, path_prefix_matches, secure ones
// only over https. A later cookie of a name replaces an earlier one.
std::map<std::string, std::string> select_request_cookies(const std::vector<JarCookie>& jar, std::string_view url);

// Applies a script's cookie changes in order. A delete removes every cookie of the name (and of
// the domain and path when given, byte-exact); a set replaces the cookie of equal name, domain and
// path and appends the new one (secure false).
void apply_cookie_changes(std::vector<JarCookie>& jar, const std::vector<scripts::CookieChange>& changes);

// True for a domain that is a public suffix ("com", "co.uk").
using PublicSuffixCheck = std::function<bool(std::string_view domain)>;

// The run jar's reading of one parsed Set-Cookie value sent by `request`: Domain (leading dots
// dropped, lower-cased), Path and a bare Secure are read, other attributes ignored; the defaults
// are the host and default_cookie_path. None for a Domain that is empty, that the host does not
// domain-match or that is a public suffix (other than the host itself), and for a Secure cookie
// over plain http.
std::optional<JarCookie> run_jar_cookie(const SetCookie& set, const CookieUrl& request,
                                        const PublicSuffixCheck& is_public_suffix);

// Takes the cookies of a response's "set-cookie" header text (one cookie per line) sent to `url`.
// Name and value come from the part before the first ";"; Domain (leading dots dropped,
// lower-cased), Path and Secure are read, other attributes ignored; the defaults are the URL's
// host and the directory of its path. A cookie whose Domain the host does not domain-match or
// that is a public suffix, and a Secure cookie set over plain http, are dropped. A stored cookie
// replaces the one of equal name, domain and path at the end of the jar. The jar has no expiry.
void store_set_cookies(std::vector<JarCookie>& jar, const std::map<std::string, std::string>& headers,
                       std::string_view url, const PublicSuffixCheck& is_public_suffix = {});

}  // namespace korvelan::cookies
