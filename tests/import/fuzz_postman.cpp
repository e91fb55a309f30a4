// Feeds arbitrary bytes to the Postman collection and environment readers: every input either
// converts or fails with a text that carries the reader's prefix.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "importers/postman.hpp"

namespace imp = korvelan::importers;

int fuzz_one(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = imp::parse_postman_collection(text); !t) {
    if (!t.error().starts_with("Invalid Postman collection: ")) std::abort();
  } else if (imp::count_requests(*t) > size) {
    std::abort();  // every request costs bytes of the input
  }
  if (auto e = imp::parse_postman_environment(text); !e) {
    if (!e.error().starts_with("Invalid Postman environment: ")) std::abort();
  } else {
    for (const auto& v : e->vars)
      if (v.key.empty()) std::abort();
  }
  return 0;
}
