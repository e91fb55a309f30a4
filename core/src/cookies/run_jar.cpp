#include "core/src/cookies/run_jar.hpp"

#include <algorithm>

namespace korvelan::cookies {

std::string cookie_host_of_url(std::string_view url) { return run_cookie_url_of(url).host; }
std::string cookie_path_of_url(std::string_view url) { return run_cookie_url_of(url).path; }

std::map<std::string, std::string> select_request_cookies(const std::vector<JarCookie>& jar, std::string_view url) {
  const CookieUrl p = run_cookie_url_of(url);
  std::map<std::string, std::string> out;
  for (const auto& c : jar) {
    if (!domain_matches(p.host, c.domain)) continue;
    if (!path_prefix_matches(p.path, c.path)) continue;
    if (c.secure && !p.https) continue;
    out[c.name] = c.value;
  }
  return out;
}

void apply_cookie_changes(std::vector<JarCookie>& jar, const std::vector<scripts::CookieChange>& changes) {
  for (const auto& ch : changes) {
    if (ch.del) {
      std::erase_if(jar, [&](const JarCookie& c) {
        return c.name == ch.name && (ch.domain.empty() || c.domain == ch.domain) && (ch.path.empty() || c.path == ch.path);
      });
      continue;
    }
    std::erase_if(jar, [&](const JarCookie& c) {
      return c.name == ch.name && c.domain == ch.domain && c.path == ch.path;
    });
    jar.push_back(JarCookie{ch.name, ch.value, ch.domain, ch.path, false});
  }
}

std::optional<JarCookie> run_jar_cookie(const SetCookie& set, const CookieUrl& request,
                                        const PublicSuffixCheck& is_public_suffix) {
  JarCookie c{set.name, set.value, {}, {}, false};
  std::optional<std::string> domain, path;
  for (const auto& a : set.attributes) {
    if (!a.value) {
      if (a.key == "secure") c.secure = true;  // only the bare attribute counts here
    } else if (a.key == "domain") {
      domain = cookie_domain_value(*a.value);
    } else if (a.key == "path") {
      path = *a.value;
    }
  }
  if (domain) {
    // A server may set cookies only for its own host or a parent domain that is not a public suffix.
    if (domain->empty() || !domain_matches(request.host, *domain)) return std::nullopt;
    if (is_public_suffix && is_public_suffix(*domain) && *domain != request.host) return std::nullopt;
    c.domain = std::move(*domain);
  } else {
    c.domain = request.host;
  }
  if (c.secure && !request.https) return std::nullopt;
  c.path = path ? std::move(*path) : default_cookie_path(request.path);
  return c;
}

void store_set_cookies(std::vector<JarCookie>& jar, const std::map<std::string, std::string>& headers,
                       std::string_view url, const PublicSuffixCheck& is_public_suffix) {
  auto it = headers.find("set-cookie");
  if (it == headers.end()) return;
  const CookieUrl req = run_cookie_url_of(url);
  std::string_view all = it->second;
  while (!all.empty()) {
    const std::size_t nl = all.find('\n');
    const std::string_view line = all.substr(0, nl);
    all = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
    auto set = parse_set_cookie_value(line);
    if (!set) continue;
    auto c = run_jar_cookie(*set, req, is_public_suffix);
    if (!c) continue;
    std::erase_if(jar, [&](const JarCookie& j) { return j.name == c->name && j.domain == c->domain && j.path == c->path; });
    jar.push_back(std::move(*c));
  }
}

}  // namespace korvelan::cookies
