/*
 * Shared helpers over the import tree: stored script text from a prefix, request counts summed
 * recursively through nested folders, and full upper-casing of text.
 */
#include "importers/import_tree.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace korvelan::importers {

namespace {
std::size_t count_folder_requests(const ImportFolder& f) {
  std::size_t n = f.requests.size();
  for (const auto& sub : f.folders) n += count_folder_requests(sub);
  return n;
}
}  // namespace

std::optional<std::string> stored_script(std::string_view prefix, const std::optional<std::string>& script) {
  if (!script) return std::nullopt;
  std::string out;
  out.reserve(prefix.size() + script->size());
  out.append(prefix).append(*script);
  return out;
}

std::size_t count_requests(const ImportTree& tree) {
  std::size_t n = tree.requests.size();
  for (const auto& f : tree.folders) n += count_folder_requests(f);
  return n;
}

std::string to_upper_full(std::string_view text) {
  // Pure ASCII takes a byte loop and skips the ICU round trip. Any byte of 0x80 or above sends the
  // whole text through ICU's root-locale mapping, where one character may become several.
  bool ascii = true;
  for (unsigned char c : text)
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  std::string out(text);
  if (ascii) {
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  icu::UnicodeString s =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toUpper(icu::Locale::getRoot());
  out.clear();
  s.toUTF8String(out);
  return out;
}

}  // namespace korvelan::importers
