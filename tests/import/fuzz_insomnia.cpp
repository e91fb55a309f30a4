// Feeds arbitrary bytes to the Insomnia readers (v4 JSON and v5 YAML): every input either
// converts or fails with the text of the road its first character chose.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "importers/insomnia.hpp"

namespace imp = korvelan::importers;

int fuzz_one(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view prefix = imp::is_insomnia_v4_text(text) ? "Invalid Insomnia export: " : "Invalid Insomnia v5 YAML: ";
  if (auto t = imp::convert_insomnia_export(text); !t) {
    if (!t.error().starts_with(prefix)) std::abort();
  }
  if (auto e = imp::parse_insomnia_environment(text); !e) {
    if (!e.error().starts_with(prefix)) std::abort();
  }
  return 0;
}
