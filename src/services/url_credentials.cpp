/*
 * Strips the query and any user information from a URL for display, using plain string searches
 * with no full URL parsing.
 */
#include "services/url_credentials.hpp"

namespace korvelan::services {

std::string strip_url_credentials(std::string_view url) {
  std::string_view head = url.substr(0, url.find('?'));
  const std::size_t sep = head.find("://");
  if (sep == std::string_view::npos) return std::string(head);
  const std::size_t auth_start = sep + 3;
  const std::size_t slash = head.find('/', auth_start);
  const std::string_view authority =
      head.substr(auth_start, slash == std::string_view::npos ? std::string_view::npos : slash - auth_start);
  // The last "@": a password holding an unencoded "@" is cut whole.
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(head);
  std::string out(head.substr(0, auth_start));
  out.append(head.substr(auth_start + at + 1));
  return out;
}

}  // namespace korvelan::services
