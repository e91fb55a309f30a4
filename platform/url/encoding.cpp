/*
 * Percent-encodes code points for the URL layer and decodes UTF-8 for it. in_encode_set decides
 * whether a code point must be escaped in a given set, append_encoded acts on that decision, and
 * decode_utf8 passes bytes through the lossy UTF-32 conversion.
 */
#include "platform/url/encoding.hpp"

#include "platform/text/hex.hpp"
#include "platform/text/utf8.hpp"

namespace korvelan::url {

bool in_encode_set(char32_t c, EncodeSet set) {
  // Controls, DEL and every non-ASCII code point are encoded in every set, so the lambdas below
  // only ever see printable ASCII.
  if (c < 0x20 || c > 0x7E) return true;
  auto ch = static_cast<char>(c);
  auto query_like = [&] { return ch == ' ' || ch == '"' || ch == '#' || ch == '<' || ch == '>'; };
  // Each lambda is the narrower set plus extra characters: path adds to query, userinfo adds to
  // path, component adds to userinfo.
  auto path_like = [&] {
    return query_like() || ch == '?' || ch == '`' || ch == '{' || ch == '}';
  };
  auto userinfo_like = [&] {
    return path_like() || ch == '/' || ch == ':' || ch == ';' || ch == '=' || ch == '@' ||
           (ch >= '[' && ch <= '^') || ch == '|';
  };
  auto component_like = [&] {
    return userinfo_like() || (ch >= '$' && ch <= '&') || ch == '+' || ch == ',';
  };
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return ch == ' ' || ch == '"' || ch == '<' || ch == '>' || ch == '`';
    case EncodeSet::query:
      return query_like();
    case EncodeSet::special_query:
      return query_like() || ch == '\'';
    case EncodeSet::path:
      return path_like();
    case EncodeSet::userinfo:
      return userinfo_like();
    case EncodeSet::component:
      return component_like();
    case EncodeSet::form:
      return component_like() || ch == '!' || (ch >= '\'' && ch <= ')') || ch == '~';
  }
  // Reached only when `set` holds a value that is not one of the listed enumerators.
  return true;
}

void append_encoded(std::string& out, char32_t c, EncodeSet set) {
  if (!in_encode_set(c, set)) {
    // Code points outside the set are printable ASCII here, so the single-byte cast is exact.
    out += static_cast<char>(c);
    return;
  }
  std::string bytes;
  text::append_utf8(bytes, c);
  // Non-ASCII code points get one escape per UTF-8 byte; for example U+00E9 becomes the two bytes
  // C3 and A9, so it is written as two escapes.
  for (unsigned char b : bytes) text::append_percent_encoded(out, b);
}

std::u32string decode_utf8(std::string_view bytes) { return text::to_utf32_lossy(bytes); }

}  // namespace korvelan::url
