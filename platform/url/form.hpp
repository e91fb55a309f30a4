#pragma once
// application/x-www-form-urlencoded: the byte serializer, the pair list serializer and the
// parser of the URL Standard, plus the variant that keeps "~" (and encodes "*") used for
// request bodies built from imported files.
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvelan::url {

using FormPair = std::pair<std::string, std::string>;

enum class FormStyle {
  // ASCII letters, digits and "*-._" stay, a space becomes "+", every other byte "%XX".
  standard,
  // ASCII letters, digits and "-._~" stay, a space becomes "+", every other byte "%XX".
  unreserved,
};

// Encodes one name or value; hex digits are upper-case. Works on bytes: each byte of a
// multi-byte UTF-8 character gets its own escape.
std::string form_urlencode(std::string_view text, FormStyle style = FormStyle::standard);

// name=value pairs in order, each side encoded with the standard style, joined by "&".
std::string form_serialize(std::span<const FormPair> pairs);

// Splits at "&" (empty parts skipped), then at the first "=" (a part without one is a name with
// an empty value); "+" becomes a space, "%XX" that byte, and invalid UTF-8 becomes U+FFFD.
std::vector<FormPair> form_parse(std::string_view text);

}  // namespace korvelan::url
