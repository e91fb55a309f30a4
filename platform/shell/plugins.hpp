#pragma once
// The shell's own plugin commands (window, event, dialog, app, path, log, opener, deep-link,
// image, resources, webview). Called after the access list admitted the call.
#include <string>

#include "platform/shell/shell.hpp"

namespace korvelan::shell {

void run_plugin(Shell& shell, Window& from, const std::string& key, const std::string& args_json, Reply reply);

}  // namespace korvelan::shell
