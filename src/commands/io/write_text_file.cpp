/*
 * Checks a path handed over by the UI before writing text there. The path is split into Unix
 * components, and the last one must carry one of seven extensions. The path must be absolute and
 * hold no ".." component, and only then is the content written with mode 0666.
 */
#include "commands/io/write_text_file.hpp"

#include <array>
#include <string_view>
#include <vector>

#include "services/collection_files/files.hpp"

namespace korvelan::commands::io {

using namespace services::collection_files;

namespace {

constexpr std::array<std::string_view, 7> kExtensions = {"har", "json", "html", "svg", "xml", "csv", "txt"};

// The components of a Unix path: empty ones dropped, "." dropped except first in a relative path.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  bool absolute = !path.empty() && path[0] == '/';
  if (absolute) out.push_back("/");
  std::size_t i = 0;
  // The bound is <= so that the last component, which has no slash after it, is read. For example,
  // "/a/./b.txt" yields "/", "a", "b.txt", while "./x" keeps its leading ".".
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (!c.empty() && !(c == "." && (absolute || !out.empty()))) out.push_back(c);
    i = j + 1;
  }
  return out;
}

bool has_allowed_extension(const std::vector<std::string_view>& parts, bool absolute) {
  if (parts.empty()) return false;
  std::string_view name = parts.back();
  if (name == ".." || (absolute && parts.size() == 1) || name == ".") return false;
  std::size_t dot = name.rfind('.');
  // The extension is what follows the last dot: "a.b.txt" gives "txt", and ".txt" has none.
  // Matching is case-sensitive.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  for (auto e : kExtensions)
    if (ext == e) return true;
  return false;
}

}  // namespace

Result<void> write_text_file(const std::string& path, const std::string& content) {
  const bool absolute = !path.empty() && path[0] == '/';
  auto parts = components(path);
  if (!has_allowed_extension(parts, absolute))
    return fail("path must end with one of: har, json, html, svg, xml, csv, txt");
  if (!absolute) return fail("path must be absolute");
  for (auto c : parts)
    if (c == "..") return fail("path must not contain '..'");
  return write_file(path, content, 0666);
}

}  // namespace korvelan::commands::io
