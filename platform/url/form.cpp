#include "platform/url/form.hpp"

#include "platform/text/utf8.hpp"
#include "platform/url/encoding.hpp"

namespace korvelan::url {

namespace {

bool keeps(unsigned char b, FormStyle style) {
  if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) return true;
  if (b == '-' || b == '.' || b == '_') return true;
  return style == FormStyle::standard ? b == '*' : b == '~';
}

std::string decode_form_part(std::string_view part) {
  std::string bytes(part);
  for (char& ch : bytes)
    if (ch == '+') ch = ' ';
  return text::to_utf8_lossy(percent_decode(bytes));
}

}  // namespace

std::string form_urlencode(std::string_view text, FormStyle style) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto b = static_cast<unsigned char>(ch);
    if (b == ' ') {
      out += '+';
    } else if (keeps(b, style)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

std::string form_serialize(std::span<const FormPair> pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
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
  while (start <= text.size()) {
    std::size_t amp = text.find('&', start);
    std::size_t end = amp == std::string_view::npos ? text.size() : amp;
    std::string_view part = text.substr(start, end - start);
    if (!part.empty()) {
      std::size_t eq = part.find('=');
      std::string_view name = part.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
      pairs.emplace_back(decode_form_part(name), decode_form_part(value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return pairs;
}

}  // namespace korvelan::url
