// Feeds arbitrary bytes to the three collection file readers; whatever reads must write and read
// back as the same record, and every failure must be a non-empty text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/collection_files/collection_files.hpp"

namespace io = korvelan::services::collection_files;

namespace {

template <class Parse, class Write>
void round_trip(std::string_view text, Parse parse, Write write) {
  auto rec = parse(text);
  if (!rec) {
    if (rec.error().empty()) std::abort();
    return;
  }
  auto again = write(*rec);
  if (!again) return;  // texts that are not UTF-8 cannot be written
  auto back = parse(*again);
  if (!back || !(*back == *rec)) std::abort();
}

}  // namespace

int fuzz_one(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip(text, io::parse_request_file, io::write_request_file);
  round_trip(text, io::parse_folder_file, io::write_folder_file);
  round_trip(text, io::parse_environment_file, io::write_environment_file);
  return 0;
}
