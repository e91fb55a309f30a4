#include "core/src/cookies/run_jar.hpp"

#include <algorithm>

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

namespace {

std::string_view trim_ws(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

bool domain_matches(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

void store_set_cookies(std::vector<JarCookie>& jar, const std::map<std::string, std::string>& headers,
                       std::string_view url, const PublicSuffixCheck& is_public_suffix) {
  auto it = headers.find("set-cookie");
  if (it == headers.end()) return;
  const Parts req = parts_of(url);
  std::string_view all = it->second;
  while (!all.empty()) {
    const std::size_t nl = all.find('\n');
    std::string_view line = trim_ws(all.substr(0, nl));
    all = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
    if (line.empty()) continue;
    const std::size_t semi = line.find(';');
    std::string_view pair = line.substr(0, semi);
    std::string_view attrs = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    JarCookie c;
    c.name = std::string(trim_ws(pair.substr(0, eq)));
    c.value = std::string(trim_ws(pair.substr(eq + 1)));
    if (c.name.empty()) continue;
    std::optional<std::string> domain, path;
    while (!attrs.empty() || semi != std::string_view::npos) {
      const std::size_t next = attrs.find(';');
      std::string_view piece = trim_ws(attrs.substr(0, next));
      if (lower(piece) == "secure") {
        c.secure = true;
      } else if (auto peq = piece.find('='); peq != std::string_view::npos) {
        const std::string key = lower(trim_ws(piece.substr(0, peq)));
        std::string_view val = trim_ws(piece.substr(peq + 1));
        if (key == "domain") {
          while (!val.empty() && val.front() == '.') val.remove_prefix(1);
          domain = lower(val);
        } else if (key == "path") {
          path = std::string(val);
        }
      }
      if (next == std::string_view::npos) break;
      attrs = attrs.substr(next + 1);
    }
    if (domain) {
      // A server may set cookies only for its own host or a parent domain that is not a public suffix.
      if (domain->empty() || !domain_matches(req.host, *domain)) continue;
      if (is_public_suffix && is_public_suffix(*domain) && *domain != req.host) continue;
      c.domain = std::move(*domain);
    } else {
      c.domain = req.host;
    }
    if (c.secure && !req.https) continue;
    if (path) {
      c.path = std::move(*path);
    } else {
      const std::string& p = req.path;
      const std::size_t last = p.rfind('/');
      c.path = last == 0 || last == std::string::npos ? std::string("/") : p.substr(0, last + 1);
    }
    std::erase_if(jar, [&](const JarCookie& j) { return j.name == c.name && j.domain == c.domain && j.path == c.path; });
    jar.push_back(std::move(c));
  }
}

}  // namespace korvelan::cookies
