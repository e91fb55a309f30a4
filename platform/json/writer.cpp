#include "platform/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace korvelan::json {

namespace {

// The written size of a text's bytes: escapes counted ("\n" two bytes, other control bytes six,
// as "\u0001"). Exact for valid UTF-8; an invalid sequence is replaced on the way and may grow.
std::size_t escaped_size(const std::string& s) {
  std::size_t n = s.size();
  for (const unsigned char c : s) {
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    const bool short_form = c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
    n += short_form ? 1 : 5;
  }
  return n;
}

// The compact text's size (texts with their escapes, short numbers), so that the text is
// allocated once instead of doubling its way up: a large text would otherwise be held one and a
// half to three times over while it grows.
template <class J>
std::size_t estimated_size(const J& v) {
  using T = typename J::value_t;
  switch (v.type()) {
    case T::string: return escaped_size(v.template get_ref<const std::string&>()) + 2;
    case T::object: {
      std::size_t n = 2;
      for (const auto& [key, e] : v.items()) n += escaped_size(key) + 4 + estimated_size(e);
      return n;
    }
    case T::array: {
      std::size_t n = 2;
      for (const auto& e : v) n += 1 + estimated_size(e);
      return n;
    }
    default: return 24;
  }
}

template <class J>
std::string dump_replacing(const J& v) {
  // As v.dump(-1, ' ', false, replace) writes it, into a text sized beforehand.
  std::string out;
  out.reserve(estimated_size(v));
  nlohmann::detail::serializer<J> writer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                         J::error_handler_t::replace);
  writer.dump(v, false, false, 0);
  return out;
}

}  // namespace

std::string dump(const nlohmann::ordered_json& v) { return dump_replacing(v); }
std::string dump(const nlohmann::json& v) { return dump_replacing(v); }

std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(d)) {
    out.push_back('-');
    d = -d;
  }
  if (d == 0) return out + "0.0";
  // Shortest round-trip digits in scientific form: d.ddde[+-]x
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  auto epos = sci.find('e');
  std::string digits;
  for (std::size_t i = 0; i < epos; ++i)
    if (sci[i] != '.') digits.push_back(sci[i]);
  int exp10 = std::atoi(sci.c_str() + epos + 1);
  // value = 0.digits * 10^kk, i.e. 10^(kk-1) <= value < 10^kk
  int length = static_cast<int>(digits.size());
  int kk = exp10 + 1;
  int k = kk - length;  // value = digits * 10^k
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace korvelan::json
