#include "core/src/cookies/run_jar.hpp"

#include "platform/url/url.hpp"

namespace korvelan::cookies {

namespace {

struct Parts {
  std::string host;
  std::string path;
  bool https = false;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Parts parts_of(std::string_view url) {
  Parts p;
  if (auto u = korvelan::url::Url::parse(url); u && u->host()) {
    p.host = std::string(u->host_text());
    p.path = u->has_opaque_path() || u->path().empty() || u->path().front() != '/' ? std::string("/") : u->path();
    p.https = u->scheme() == "https";
    return p;
  }
  const std::size_t sep = url.find("://");
  std::string_view rest = sep == std::string_view::npos ? url : url.substr(sep + 3);
  p.https = sep == 5 && lower(url.substr(0, 5)) == "https";
  std::string_view host = rest.substr(0, rest.find('/'));
  p.host = lower(host.substr(0, host.find(':')));
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    p.path = "/";
  } else {
    std::string_view after = rest.substr(slash + 1);
    p.path = "/" + std::string(after.substr(0, after.find('?')));
  }
  return p;
}

}  // namespace

std::string cookie_host_of_url(std::string_view url) { return parts_of(url).host; }
std::string cookie_path_of_url(std::string_view url) { return parts_of(url).path; }

std::map<std::string, std::string> select_request_cookies(const std::vector<JarCookie>& jar, std::string_view url) {
  const Parts p = parts_of(url);
  std::map<std::string, std::string> out;
  for (const auto& c : jar) {
    const bool domain_ok = p.host == c.domain || (p.host.size() > c.domain.size() && p.host.ends_with(c.domain) &&
                                                  p.host[p.host.size() - c.domain.size() - 1] == '.');
    if (!domain_ok) continue;
    if (!std::string_view(p.path).starts_with(c.path)) continue;
    if (c.secure && !p.https) continue;
    out[c.name] = c.value;
  }
  return out;
}

}  // namespace korvelan::cookies
