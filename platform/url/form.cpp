/*
 * Encodes and decodes application/x-www-form-urlencoded text. form_serialize runs each name and
 * value through form_urlencode in the standard style. form_parse splits the text into pairs and
 * decodes each side with decode_form_part.
 */
#include "platform/url/form.hpp"

#include "platform/text/hex.hpp"
#include "platform/text/utf8.hpp"
#include "platform/url/encoding.hpp"

namespace korvelan::url {

namespace {

// The bytes the application/x-www-form-urlencoded serializer copies as they are.
bool keeps_standard(unsigned char b) {
  // Any byte not listed here, including every byte of a multi-byte UTF-8 character, is escaped by
  // percent_encode.
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
         b == '_' || b == '*';
}

std::string decode_form_part(std::string_view part) {
  // The '+' to space replacement runs before percent-decoding, so "%2B" still decodes to a literal
  // '+'.
  std::string bytes(part);
  for (char& ch : bytes)
    if (ch == '+') ch = ' ';
  // Decoded bytes can be ill-formed UTF-8 ("%FF"), so they are repaired afterwards.
  return text::to_utf8_lossy(percent_decode(bytes));
}

}  // namespace

std::string form_urlencode(std::string_view text, FormStyle style) {
  return text::percent_encode(text, style == FormStyle::standard ? keeps_standard : text::is_unreserved,
                              text::SpaceAs::plus);
}

std::string form_serialize(std::span<const FormPair> pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // After the first pair `out` always holds at least "=", so the separator goes before every
    // later pair.
    if (!out.empty()) out += '&';
    out += form_urlencode(name);
    out += '=';
    out += form_urlencode(value);
  }
  return out;
}

std::vector<FormPair> form_parse(std::string_view text) {
  std::vector<FormPair> pairs;
  std::size_t start = 0;
  // The loop condition uses `<=` so that a part after a final '&' is still reached; that part is
  // empty and is skipped.
  while (start <= text.size()) {
    std::size_t amp = text.find('&', start);
    std::size_t end = amp == std::string_view::npos ? text.size() : amp;
    std::string_view part = text.substr(start, end - start);
    if (!part.empty()) {
      std::size_t eq = part.find('=');
      std::string_view name = part.substr(0, eq);
      // Without '=', `name` is the whole part, because substr(0, npos) runs to the end. For
      // example "a=1&&b" gives ("a","1") and ("b","").
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
      pairs.emplace_back(decode_form_part(name), decode_form_part(value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return pairs;
}

}  // namespace korvelan::url
