#pragma once
// The in-memory cookie jar of a collection run and the selection of the cookies a request sends.
#include <map>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace korvelan::cookies
