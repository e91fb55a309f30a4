#include "platform/url/encoding.hpp"

#include "platform/text/utf8.hpp"

namespace korvelan::url {

bool in_encode_set(char32_t c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  auto ch = static_cast<char>(c);
  auto query_like = [&] { return ch == ' ' || ch == '"' || ch == '#' || ch == '<' || ch == '>'; };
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
  return true;
}

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

void append_encoded(std::string& out, char32_t c, EncodeSet set) {
  if (!in_encode_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  std::string bytes;
  text::append_utf8(bytes, c);
  for (unsigned char b : bytes) {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
}

std::u32string decode_utf8(std::string_view bytes) {
  const std::string valid = text::to_utf8_lossy(bytes);
  std::u32string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    auto b0 = static_cast<unsigned char>(valid[i]);
    std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    out += cp;
    i += len;
  }
  return out;
}

}  // namespace korvelan::url
