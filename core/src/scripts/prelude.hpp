#pragma once
// The prelude: the JavaScript text placed before every user script inside the wrapper function.
// It parses the four input globals (__ENV_JSON, __REQ_JSON, __RESP_JSON, __COOKIES_JSON), creates
// the collections the epilogue returns and defines the script API object `kz`.
#include <string_view>

namespace korvelan::scripts {

extern const std::string_view kPrelude;

}  // namespace korvelan::scripts
