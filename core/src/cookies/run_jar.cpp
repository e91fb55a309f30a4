#include "core/src/cookies/run_jar.hpp"

#include <algorithm>

namespace korvelan::cookies {

std::string cookie_host_of_url(std::string_view url) { return run_cookie_url_of(url).host; }
std::string cookie_path_of_url(std::string_view url) { return run_cookie_url_of(url).path; }

namespace {

bool same_cookie(const JarCookie& a, const JarCookie& b) {
  return a.name == b.name && a.domain == b.domain && a.path == b.path;
}

// Removes the earliest cookie for which `pick` holds.
template <class Pick>
void drop_first(std::vector<JarCookie>& jar, Pick pick) {
  if (auto it = std::find_if(jar.begin(), jar.end(), pick); it != jar.end()) jar.erase(it);
}

}  // namespace

std::map<std::string, std::string> select_request_cookies(const std::vector<JarCookie>& jar, std::string_view url,
                                                          std::int64_t now) {
  const CookieUrl p = run_cookie_url_of(url);
  std::map<std::string, std::string> out;
  for (const auto& c : jar) {
    if (c.expires && *c.expires <= now) continue;
    if (!cookie_domain_matches(p.host, c.domain, c.host_only)) continue;
    if (!path_matches(p.path, c.path)) continue;
    if (c.secure && !p.https) continue;
    out[c.name] = c.value;
  }
  return out;
}

void put_jar_cookie(std::vector<JarCookie>& jar, JarCookie cookie) {
  std::erase_if(jar, [&](const JarCookie& j) { return same_cookie(j, cookie); });
  const std::string domain = cookie.domain;
  jar.push_back(std::move(cookie));
  const auto in_domain = [&](const JarCookie& j) { return j.domain == domain; };
  if (static_cast<std::size_t>(std::count_if(jar.begin(), jar.end(), in_domain)) > kMaxCookiesPerDomain)
    drop_first(jar, in_domain);
  if (jar.size() > kMaxCookiesPerJar) jar.erase(jar.begin());
}

void apply_cookie_changes(std::vector<JarCookie>& jar, const std::vector<scripts::CookieChange>& changes) {
  for (const auto& ch : changes) {
    if (ch.del) {
      std::erase_if(jar, [&](const JarCookie& c) {
        return c.name == ch.name && (ch.domain.empty() || c.domain == ch.domain) && (ch.path.empty() || c.path == ch.path);
      });
      continue;
    }
    put_jar_cookie(jar, JarCookie{.name = ch.name, .value = ch.value, .domain = ch.domain, .path = ch.path,
                                  .secure = false, .host_only = false, .expires = {}});
  }
}

std::optional<JarCookie> run_jar_cookie(const SetCookie& set, const CookieUrl& request,
                                        const PublicSuffixCheck& is_public_suffix, std::int64_t now) {
  if (!cookie_size_fits(set)) return std::nullopt;
  JarCookie c{set.name, set.value, {}, {}, false, false, std::nullopt};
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
    c.host_only = true;
  }
  if (c.secure && !request.https) return std::nullopt;
  c.path = path ? std::move(*path) : default_cookie_path(request.path);
  c.expires = cookie_expiry(set, now);
  return c;
}

void store_set_cookies(std::vector<JarCookie>& jar, const std::map<std::string, std::string>& headers,
                       std::string_view url, const PublicSuffixCheck& is_public_suffix, std::int64_t now) {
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
    auto c = run_jar_cookie(*set, req, is_public_suffix, now);
    if (!c) continue;
    if (c->expires && *c->expires <= now)
      std::erase_if(jar, [&](const JarCookie& j) { return same_cookie(j, *c); });
    else
      put_jar_cookie(jar, std::move(*c));
  }
}

}  // namespace korvelan::cookies
