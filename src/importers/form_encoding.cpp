#include "importers/form_encoding.hpp"

#include "platform/url/form.hpp"

namespace korvelan::importers {

std::string form_encode_component(std::string_view text) {
  return url::form_urlencode(text, url::FormStyle::unreserved);
}

}  // namespace korvelan::importers
