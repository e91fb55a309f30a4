// The basic URL parser as a state machine over code points, and the URL serializer.
#include "platform/url/url.hpp"

#include <cstdint>
#include <limits>

#include "platform/text/utf8.hpp"
#include "platform/url/encoding.hpp"
#include "platform/url/form.hpp"

namespace korvelan::url {

// Values not listed fall through to the generic text.
std::string_view error_text(ParseError error) {
  switch (error) {
    case ParseError::empty_host: return "empty host";
    case ParseError::invalid_domain: return "invalid international domain name";
    case ParseError::invalid_port: return "invalid port number";
    case ParseError::invalid_ipv4: return "invalid IPv4 address";
    case ParseError::invalid_ipv6: return "invalid IPv6 address";
    case ParseError::invalid_domain_character: return "invalid domain character";
    case ParseError::relative_without_base: return "relative URL without a base";
    case ParseError::relative_with_opaque_base:
      return "relative URL with a cannot-be-a-base base";
    case ParseError::host_on_opaque_url:
      return "a cannot-be-a-base URL doesn\u2019t have a host to set";
    case ParseError::too_long: return "URLs more than 4 GB are not supported";
  }
  return "invalid URL";
}

// "file" and non-special schemes have no default port.
std::optional<std::uint16_t> Url::default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

namespace {

// Compares exactly; the parser lower-cases scheme_ before this is asked.
bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool is_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
char32_t lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Accepts both "C:" and "C|"; the normalized form allows only ':'.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// Whether the code points from `from` on start with a Windows drive letter ("C:", "c|", ...)
// followed by the end or one of "/\?#".
bool starts_with_windows_drive_letter(const std::u32string& in, std::size_t from) {
  if (in.size() < from + 2) return false;
  if (!is_alpha(in[from]) || (in[from + 1] != ':' && in[from + 1] != '|')) return false;
  if (in.size() == from + 2) return true;
  char32_t c = in[from + 2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Only `a` is lower-cased, so `b` must be given in lower case.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(static_cast<unsigned char>(a[i])) != static_cast<unsigned char>(b[i])) return false;
  return true;
}

// The dot tests see already-encoded segment text, which is why the "%2e" forms are listed.
bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") ||
         ascii_iequals(s, "%2e%2e");
}

// The reserved size is a lower bound, one byte per code point.
std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) text::append_utf8(out, c);
  return out;
}

bool c0_or_space(char32_t c) { return c <= 0x20; }

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// Lies above every code point decode_utf8 can produce, so it never matches real input.
constexpr char32_t kEof = 0xFFFFFFFF;

}  // namespace

// Holds the decoded input, an optional base (null when parsing without one) and the Url being
// built. run() reads and writes url's private fields directly.
struct Parser {
  std::u32string in;
  const Url* base;
  Url url;

  bool special() const { return special_scheme(url.scheme_); }

  void shorten_path() {
    if (url.scheme_ == "file" && url.segment_count() == 1 &&
        is_normalized_windows_drive_letter(url.segment(0)))
      return;
    if (url.segment_count() == 0) return;
    url.path_.resize(url.segment_starts_.back());
    url.segment_starts_.pop_back();
  }

  // segment_starts_ holds the offset of each segment's '/': after "a" and "b", path_ is "/a/b" and
  // the starts are 0 and 2.
  void push_segment(std::string_view s) {
    url.segment_starts_.push_back(url.path_.size());
    url.path_ += '/';
    url.path_ += s;
  }

  void copy_authority_from_base() {
    url.username_ = base->username_;
    url.password_ = base->password_;
    url.host_ = base->host_;
    url.port_ = base->port_;
  }

  void copy_path_from_base() {
    url.opaque_path_ = base->opaque_path_;
    url.path_ = base->path_;
    url.segment_starts_ = base->segment_starts_;
  }

  std::expected<Url, ParseError> run() {
    // Leading and trailing C0 controls and spaces go, then every tab and newline.
    std::size_t b = 0, e = in.size();
    while (b < e && c0_or_space(in[b])) ++b;
    while (e > b && c0_or_space(in[e - 1])) --e;
    std::u32string cleaned;
    cleaned.reserve(e - b);
    for (std::size_t i = b; i < e; ++i)
      if (in[i] != '\t' && in[i] != '\n' && in[i] != '\r') cleaned += in[i];
    // From here on `in` is the cleaned text, so every index below refers to it.
    in.swap(cleaned);

    State state = State::scheme_start;
    std::u32string buffer;     // scheme, authority, host and port text
    std::string segment;       // the path segment being read, already percent-encoded
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    // p is signed because states step back with --p to re-read a character under another state,
    // and a restart sets it to -1; the ++p at the loop's end then moves to the right place.
    const auto n = static_cast<std::ptrdiff_t>(in.size());
    std::ptrdiff_t p = 0;
    auto fail = [](ParseError error) { return std::unexpected(error); };
    auto remaining_starts_with = [&](char32_t c) { return p + 1 < n && in[p + 1] == c; };

    for (;;) {
      // After the last character, one more pass runs with kEof so the current state can finish. A
      // state that steps back at EOF gets the EOF pass again in its new state.
      const char32_t c = p < n ? in[p] : kEof;
      switch (state) {
        case State::scheme_start:
          if (is_alpha(c)) {
            buffer += lower(c);
            state = State::scheme;
          } else {
            state = State::no_scheme;
            --p;
          }
          break;

        case State::scheme:
          if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
            buffer += lower(c);
          } else if (c == ':') {
            url.scheme_ = to_utf8(buffer);
            buffer.clear();
            if (url.scheme_ == "file") {
              state = State::file;
            } else if (special() && base && base->scheme_ == url.scheme_) {
              state = State::special_relative_or_authority;
            } else if (special()) {
              state = State::special_authority_slashes;
            } else if (remaining_starts_with('/')) {
              state = State::path_or_authority;
              ++p;
            } else {
              url.opaque_path_ = true;
              state = State::opaque_path;
            }
          } else {
            buffer.clear();
            state = State::no_scheme;
            // No ':' was found, so this is not a scheme: parsing restarts from index 0 in
            // no_scheme.
            p = -1;
          }
          break;

        case State::no_scheme:
          if (!base) return fail(ParseError::relative_without_base);
          // Against an opaque-path base only a fragment-only input such as "#x" is allowed.
          if (base->opaque_path_ && c != '#') return fail(ParseError::relative_with_opaque_base);
          if (base->opaque_path_ && c == '#') {
            url.scheme_ = base->scheme_;
            copy_path_from_base();
            url.query_ = base->query_;
            url.fragment_ = "";
            state = State::fragment;
          } else if (base->scheme_ != "file") {
            state = State::relative;
            --p;
          } else {
            state = State::file;
            --p;
          }
          break;

        case State::special_relative_or_authority:
          if (c == '/' && remaining_starts_with('/')) {
            state = State::special_authority_ignore_slashes;
            ++p;
          } else {
            state = State::relative;
            --p;
          }
          break;

        case State::path_or_authority:
          if (c == '/') {
            state = State::authority;
          } else {
            state = State::path;
            --p;
          }
          break;

        case State::relative:
          url.scheme_ = base->scheme_;
          if (c == '/' || (special() && c == '\\')) {
            state = State::relative_slash;
          } else {
            copy_authority_from_base();
            copy_path_from_base();
            url.query_ = base->query_;
            if (c == '?') {
              url.query_ = "";
              state = State::query;
            } else if (c == '#') {
              url.fragment_ = "";
              state = State::fragment;
            } else if (c != kEof) {
              url.query_.reset();
              shorten_path();
              state = State::path;
              --p;
            }
          }
          break;

        case State::relative_slash:
          if (special() && (c == '/' || c == '\\')) {
            state = State::special_authority_ignore_slashes;
          } else if (c == '/') {
            state = State::authority;
          } else {
            copy_authority_from_base();
            state = State::path;
            --p;
          }
          break;

        // "//" is consumed; otherwise the character is re-read. Either way, any run of slashes is
        // then skipped.
        case State::special_authority_slashes:
          state = State::special_authority_ignore_slashes;
          if (c == '/' && remaining_starts_with('/'))
            ++p;
          else
            --p;
          break;

        case State::special_authority_ignore_slashes:
          if (c != '/' && c != '\\') {
            state = State::authority;
            --p;
          }
          break;

        case State::authority:
          if (c == '@') {
            // Each '@' after the first belongs to the credentials, so it is put back as "%40". '%'
            // is not in the userinfo set, so it passes through unchanged. For example "a:b@c@h"
            // gives user "a" and password "b%40c".
            if (at_sign_seen) buffer.insert(0, U"%40");
            at_sign_seen = true;
            for (char32_t cp : buffer) {
              // Only the first ':' splits user from password; later ones are encoded into the
              // password.
              if (cp == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              append_encoded(password_token_seen ? url.password_ : url.username_, cp,
                             EncodeSet::userinfo);
            }
            buffer.clear();
          } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                     (special() && c == '\\')) {
            if (at_sign_seen && buffer.empty()) return fail(ParseError::empty_host);
            // Moves p back to just before the buffered text, so after ++p the host state re-reads
            // it from its first character.
            p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
            buffer.clear();
            state = State::host;
          } else {
            buffer += c;
          }
          break;

        case State::host:
          // Colons inside brackets belong to an IPv6 address, not to a port.
          if (c == ':' && !inside_brackets) {
            if (buffer.empty()) return fail(ParseError::empty_host);
            auto host = parse_host(to_utf8(buffer), !special());
            TRY(host);
            url.host_ = std::move(*host);
            buffer.clear();
            state = State::port;
          } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                     (special() && c == '\\')) {
            --p;
            // Special schemes need a host. A non-special empty host becomes HostKind::empty
            // through the opaque path of parse_host.
            if (special() && buffer.empty()) return fail(ParseError::empty_host);
            auto host = parse_host(to_utf8(buffer), !special());
            TRY(host);
            url.host_ = std::move(*host);
            buffer.clear();
            state = State::path_start;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer += c;
          }
          break;

        case State::port:
          if (is_digit(c)) {
            buffer += c;
          } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                     (special() && c == '\\')) {
            if (!buffer.empty()) {
              std::uint32_t port = 0;
              for (char32_t d : buffer) {
                port = port * 10 + static_cast<std::uint32_t>(d - '0');
                // Checking after each digit fails once the value exceeds 65535 and keeps the sum
                // far from uint32_t overflow.
                if (port > 65535) return fail(ParseError::invalid_port);
              }
              auto def = Url::default_port(url.scheme_);
              if (def && *def == port)
                url.port_.reset();
              else
                url.port_ = static_cast<std::uint16_t>(port);
              buffer.clear();
            }
            state = State::path_start;
            --p;
          } else {
            return fail(ParseError::invalid_port);
          }
          break;

        case State::file:
          url.scheme_ = "file";
          url.host_ = Host{HostKind::empty, ""};
          if (c == '/' || c == '\\') {
            state = State::file_slash;
          } else if (base && base->scheme_ == "file") {
            url.host_ = base->host_;
            copy_path_from_base();
            url.query_ = base->query_;
            if (c == '?') {
              url.query_ = "";
              state = State::query;
            } else if (c == '#') {
              url.fragment_ = "";
              state = State::fragment;
            } else if (c != kEof) {
              url.query_.reset();
              if (!starts_with_windows_drive_letter(in, static_cast<std::size_t>(p))) {
                shorten_path();
              } else {
                url.path_.clear();
                url.segment_starts_.clear();
              }
              state = State::path;
              --p;
            }
          } else {
            state = State::path;
            --p;
          }
          break;

        case State::file_slash:
          if (c == '/' || c == '\\') {
            state = State::file_host;
          } else {
            if (base && base->scheme_ == "file") {
              url.host_ = base->host_;
              if (!starts_with_windows_drive_letter(in, static_cast<std::size_t>(p)) &&
                  base->segment_count() > 0 &&
                  is_normalized_windows_drive_letter(base->segment(0)))
                push_segment(base->segment(0));
            }
            state = State::path;
            --p;
          }
          break;

        case State::file_host:
          if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --p;
            std::string text = to_utf8(buffer);
            if (is_windows_drive_letter(text)) {
              // "file://C:/x": the drive letter is the first path segment, not a host.
              segment = std::move(text);
              buffer.clear();
              state = State::path;
            } else if (buffer.empty()) {
              url.host_ = Host{HostKind::empty, ""};
              state = State::path_start;
            } else {
              auto host = parse_host(text, false);
              TRY(host);
              // "localhost" is stored as the empty host.
              if (host->text == "localhost") host = Host{HostKind::empty, ""};
              url.host_ = std::move(*host);
              buffer.clear();
              state = State::path_start;
            }
          } else {
            buffer += c;
          }
          break;

        case State::path_start:
          if (special()) {
            state = State::path;
            // Special schemes consume one leading slash. For other schemes '?' and '#' can follow
            // the authority directly, with an empty path.
            if (c != '/' && c != '\\') --p;
          } else if (c == '?') {
            url.query_ = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment_ = "";
            state = State::fragment;
          } else if (c != kEof) {
            state = State::path;
            if (c != '/') --p;
          }
          break;

        case State::path:
          if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
            const bool slash = c == '/' || (special() && c == '\\');
            // ".." removes the last segment. When it ends the path, an empty segment is added, so
            // "/a/b/.." gives "/a/".
            if (is_double_dot(segment)) {
              shorten_path();
              if (!slash) push_segment("");
            } else if (is_single_dot(segment) && !slash) {
              push_segment("");
            } else if (!is_single_dot(segment)) {
              // Only the first segment of a file URL is normalized: "C|" becomes "C:".
              if (url.scheme_ == "file" && url.segment_count() == 0 &&
                  is_windows_drive_letter(segment))
                segment[1] = ':';
              push_segment(segment);
            }
            segment.clear();
            if (c == '?') {
              url.query_ = "";
              state = State::query;
            } else if (c == '#') {
              url.fragment_ = "";
              state = State::fragment;
            }
          } else {
            // Segments are encoded while they are read. '.' is never encoded, so is_double_dot
            // sees a literal ".." or a "%2e" written in the input.
            append_encoded(segment, c, EncodeSet::path);
          }
          break;

        case State::opaque_path:
          if (c == '?') {
            url.query_ = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment_ = "";
            state = State::fragment;
          } else if (c != kEof) {
            // An opaque path is one string with no segment starts, so segment_count() and
            // shorten_path see no segments.
            append_encoded(url.path_, c, EncodeSet::c0_control);
          }
          break;

        case State::query:
          if (c == '#') {
            url.fragment_ = "";
            state = State::fragment;
          } else if (c != kEof) {
            // Special schemes also encode "'" in the query.
            append_encoded(*url.query_, c, special() ? EncodeSet::special_query : EncodeSet::query);
          }
          break;

        case State::fragment:
          // The optional was set to "" when the state was entered, so dereferencing it here is
          // valid.
          if (c != kEof) append_encoded(*url.fragment_, c, EncodeSet::fragment);
          break;
      }
      // Stops only after the pass that handled kEof.
      if (p >= n) break;
      ++p;
    }
    // The move is explicit because url is a member, not a local.
    return std::move(url);
  }
};

std::expected<Url, ParseError> Url::parse(std::string_view input) {
  // Input longer than the uint32_t range fails before any decoding.
  if (input.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(ParseError::too_long);
  Parser parser{decode_utf8(input), nullptr, {}};
  return parser.run();
}

std::expected<Url, ParseError> Url::parse(std::string_view input, const Url& base) {
  if (input.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(ParseError::too_long);
  Parser parser{decode_utf8(input), &base, {}};
  return parser.run();
}

Result<Url> parse(std::string_view input) {
  auto u = Url::parse(input);
  // Turns the error enum into its message text.
  if (!u) return fail(std::string(error_text(u.error())));
  return std::move(*u);
}

bool Url::is_special() const { return special_scheme(scheme_); }

std::string_view Url::segment(std::size_t i) const {
  // The +1 skips the segment's own '/'. With path "/a/bc" and starts 0 and 2, segment(1) is
  // substr(3, 2), which is "bc".
  const std::size_t start = segment_starts_[i] + 1;
  const std::size_t end = i + 1 < segment_starts_.size() ? segment_starts_[i + 1] : path_.size();
  return std::string_view(path_).substr(start, end - start);
}

std::string Url::href() const {
  std::string out = scheme_;
  out += ':';
  if (host_) {
    out += "//";
    if (has_credentials()) {
      out += username_;
      if (!password_.empty()) {
        out += ':';
        out += password_;
      }
      out += '@';
    }
    out += host_->text;
    if (port_) {
      out += ':';
      out += std::to_string(*port_);
    }
  } else if (!opaque_path_ && segment_count() > 1 && segment(0).empty()) {
    // Keeps "web+demo:/.//not-a-host/" from reading back as a host.
    out += "/.";
  }
  out += path_;
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (fragment_) {
    out += '#';
    out += *fragment_;
  }
  return out;
}

void Url::append_query_pairs(std::span<const std::pair<std::string, std::string>> pairs) {
  if (pairs.empty()) return;
  // Creates an empty query when there is none; the '&' is added only when the existing query has
  // text.
  std::string& q = query_ ? *query_ : query_.emplace();
  if (!q.empty()) q += '&';
  q += form_serialize(pairs);
}

}  // namespace korvelan::url
