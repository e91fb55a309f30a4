#pragma once
// Percent-encoding helpers of the URL layer: the encode sets of the URL Standard,
// percent-decoding of bytes, and decoding UTF-8 into code points.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text/hex.hpp"

namespace korvelan::url {

// The percent-encode sets of the URL Standard (form, the widest, keeps only ASCII letters,
// digits and "*-._").
enum class EncodeSet : std::uint8_t {
  c0_control,
  fragment,
  query,
  special_query,
  path,
  userinfo,
  component,
  form,
};

// True when the code point `c` must be percent-encoded in `set`.
bool in_encode_set(char32_t c, EncodeSet set);

// Appends `c` to `out`: as UTF-8 when it is outside `set`, else each UTF-8 byte as "%XX".
void append_encoded(std::string& out, char32_t c, EncodeSet set);

// "%" followed by two hexadecimal digits becomes that byte; everything else stays as it is.
using text::percent_decode;

// Decodes UTF-8 into code points; every maximal ill-formed subpart becomes U+FFFD (as the
// Encoding Standard's decoder does), a leading byte-order mark is kept as a character.
std::u32string decode_utf8(std::string_view bytes);

}  // namespace korvelan::url
