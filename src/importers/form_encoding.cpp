/*
 * Form-encodes text for imported request bodies in two ways. The plain form hands the whole text
 * to the platform url encoder. The other form scans for well-formed "{{name}}" references and
 * copies them through unchanged, encoding only the runs of text between them.
 */
#include "importers/form_encoding.hpp"

#include "platform/url/form.hpp"

namespace korvelan::importers {

std::string form_encode_component(std::string_view text) {
  return url::form_urlencode(text, url::FormStyle::unreserved);
}

}  // namespace korvelan::importers

namespace korvelan::importers {

namespace {
// The length of the reference "{{name}}" at the start of `text`, or 0.
std::size_t reference_length(std::string_view text) {
  // Scans from just past the opening braces to the first '}'. A '{' or any white space before it
  // rejects the reference. Example: "{{host}}/x" stops at i = 6, "}}" follows, and the result is
  // 8. "{{}}" fails because i stays 2, and "{{a}b" fails because "}}" does not follow.
  if (!text.starts_with("{{")) return 0;
  std::size_t i = 2;
  while (i < text.size() && text[i] != '}') {
    const char c = text[i];
    if (c == '{' || c == ' ' || c == '\t' || c == '\n' || c == '\r') return 0;
    ++i;
  }
  if (i == 2 || !text.substr(i).starts_with("}}")) return 0;
  return i + 2;
}
}  // namespace

std::string form_encode_keeping_references(std::string_view text) {
  std::string out;
  // `plain` marks where the not-yet-encoded text starts. Each reference first flushes the encoded
  // run before it, then moves `plain` past itself. Example: "a b{{x}}" gives "a+b{{x}}".
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '{') {
      if (std::size_t n = reference_length(text.substr(i))) {
        out += form_encode_component(text.substr(plain, i - plain));
        out.append(text.substr(i, n));
        i += n;
        plain = i;
        continue;
      }
    }
    ++i;
  }
  out += form_encode_component(text.substr(plain));
  return out;
}

}  // namespace korvelan::importers
