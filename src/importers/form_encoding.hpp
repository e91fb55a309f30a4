#pragma once
// The form encoding of one key or value of an imported url-encoded request body.
#include <string>
#include <string_view>

namespace korvelan::importers {

// ASCII letters, digits and "-._~" stay, a space becomes "+", and every other byte of the UTF-8
// text becomes "%XX" (upper-case hex). Nothing is decoded first: "%" gives "%25", "{{" "%7B%7B".
std::string form_encode_component(std::string_view text);

}  // namespace korvelan::importers

namespace korvelan::importers {

// As form_encode_component, except that variable references "{{name}}" (a name without braces
// or white space) stay as written, so they still resolve when the body is sent.
std::string form_encode_keeping_references(std::string_view text);

}  // namespace korvelan::importers
