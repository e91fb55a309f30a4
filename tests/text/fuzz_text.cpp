// Decoders of outside bytes: strict base64 must accept exactly the canonical encodings (so a
// decoded value re-encodes to the input), and lossy UTF-8 must always yield valid UTF-8 that a
// second conversion leaves unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/text/base64.hpp"
#include "platform/text/utf8.hpp"

int fuzz_one(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace korvelan::text;
  if (auto d = base64_decode(in); d && base64_encode(*d) != in) std::abort();
  if (auto d = base64url_decode(in); d && base64url_encode(*d) != in) std::abort();
  const std::string lossy = to_utf8_lossy(in);
  if (!is_valid_utf8(lossy) || to_utf8_lossy(lossy) != lossy) std::abort();
  if (is_valid_utf8(in) != (lossy == in)) std::abort();
  const std::string_view t = trim(lossy);
  if (t.size() > lossy.size()) std::abort();
  return 0;
}
