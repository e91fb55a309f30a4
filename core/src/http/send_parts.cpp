#include "core/src/http/send_parts.hpp"

#include <algorithm>
#include <concepts>
#include <variant>

#include "platform/text/base64.hpp"
#include "platform/text/utf8.hpp"
#include "platform/url/form.hpp"

namespace korvelan::http {

namespace ra = korvelan::request_auth;

std::string append_query(std::string_view url, const NameValues& pairs) {
  if (pairs.empty()) return std::string(url);
  std::string_view fragment;
  if (auto hash = url.find('#'); hash != std::string_view::npos) {
    fragment = url.substr(hash);
    url = url.substr(0, hash);
  }
  std::string out(url);
  const auto q = out.find('?');
  if (q == std::string::npos)
    out.push_back('?');
  else if (q + 1 < out.size() && out.back() != '&')
    out.push_back('&');
  out += url::form_serialize(pairs);
  out.append(fragment);
  return out;
}

std::optional<std::pair<std::string, std::string>> auth_header(const ra::AuthConfig& auth,
                                                                std::string_view header_name) {
  using Header = std::pair<std::string, std::string>;
  const std::string name(header_name);
  return std::visit(
      [&](const auto& a) -> std::optional<Header> {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::same_as<A, ra::AuthBearer>) {
          return Header{name, "Bearer " + a.token};
        } else if constexpr (std::same_as<A, ra::AuthApiKey>) {
          if (a.in_header) return Header{a.key, a.value};
        } else if constexpr (std::same_as<A, ra::AuthBasic>) {
          return Header{name, "Basic " + text::base64_encode(a.username + ":" + a.password)};
        } else if constexpr (std::same_as<A, ra::AuthOauth2>) {
          if (!a.access_token.empty()) {
            const std::string prefix =
                a.header_prefix.empty() ? std::string(ra::default_header_prefix()) : a.header_prefix;
            return Header{name, prefix + " " + a.access_token};
          }
        }
        return std::nullopt;
      },
      auth);
}

void apply_auth(Request& request, NameValues& query, const ra::AuthConfig& auth, std::string_view header_name) {
  if (auto header = auth_header(auth, header_name))
    request.headers.push_back(std::move(*header));
  else if (const auto* key = std::get_if<ra::AuthApiKey>(&auth); key && !key->in_header)
    query.emplace_back(key->key, key->value);
}

std::optional<std::string> url_problem(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) return std::string("Invalid URL: it contains a NUL character");
  return std::nullopt;
}

bool is_event_stream_type(std::string_view content_type) {
  auto main = text::trim(content_type.substr(0, content_type.find(';')));
  constexpr std::string_view kType = "text/event-stream";
  if (main.size() != kType.size()) return false;
  for (std::size_t i = 0; i < kType.size(); ++i) {
    char c = main[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kType[i]) return false;
  }
  return true;
}

bool visible_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

std::optional<TlsFailure> tls_failure(const std::vector<std::string>& causes) {
  for (const auto& t : causes) {
    if (t.find("certificate verify failed") != std::string::npos ||
        t.find("Certificate verify failed") != std::string::npos) {
      TlsFailure f;
      f.verify_failed = true;
      f.detail = "certificate verify failed";
      const auto open = t.find('(');
      const auto close = open == std::string::npos ? std::string::npos : t.find(')', open);
      if (close != std::string::npos) f.detail = t.substr(open + 1, close - open - 1);
      f.text = "Certificate verification failed: " + f.detail;
      return f;
    }
    for (const char* word : {"certificate", "Certificate", "handshake", "verify"})
      if (t.find(word) != std::string::npos) return TlsFailure{t, {}, false};
  }
  return std::nullopt;
}

}  // namespace korvelan::http
