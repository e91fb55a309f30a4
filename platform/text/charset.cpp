/*
 * Turns bytes in a named charset into UTF-8 through an ICU converter. It falls back to
 * to_utf8_lossy when the label is empty or unknown to ICU, when the input is longer than ICU's
 * 32-bit length allows, or when conversion fails.
 */
#include "platform/text/charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <climits>
#include <cstring>

#include "platform/text/utf8.hpp"

namespace korvelan::text {

std::string decode_charset_lossy(std::string_view bytes, std::string_view label) {
  if (label.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return to_utf8_lossy(bytes);
  const std::string name(label);
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(name.c_str(), &status);
  if (U_FAILURE(status) || conv == nullptr) {
    if (conv) ucnv_close(conv);
    return to_utf8_lossy(bytes);
  }
  const char* canonical = ucnv_getName(conv, &status);
  // A label that ICU resolves to UTF-8 takes the to_utf8_lossy path, so bad bytes are replaced the
  // same way as with no label.
  if (U_FAILURE(status) || std::strcmp(canonical, "UTF-8") == 0) {
    ucnv_close(conv);
    return to_utf8_lossy(bytes);
  }
  // Undecodable input is substituted (ICU's default to-Unicode callback), never an error.
  status = U_ZERO_ERROR;
  icu::UnicodeString decoded(bytes.data(), static_cast<int32_t>(bytes.size()), conv, status);
  ucnv_close(conv);
  if (U_FAILURE(status)) return to_utf8_lossy(bytes);
  std::string out;
  decoded.toUTF8String(out);
  return out;
}

}  // namespace korvelan::text
