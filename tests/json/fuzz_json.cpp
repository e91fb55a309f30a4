// Reads arbitrary bytes with the strict reader; whatever parses must write and read back equal.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

int fuzz_one(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = korvelan::json::parse(text);
  if (!v) {
    // Every failure carries a position.
    if (v.error().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  auto again = korvelan::json::parse(korvelan::json::dump(*v));
  if (!again || *again != *v) std::abort();
  // The pull reader walks the same text to the same verdict.
  korvelan::json::Reader r(text);
  if (!r.skip_value() || !r.finish()) std::abort();
  return 0;
}
