#pragma once
// The registry of open sync documents: workspace uuid to its open document, behind one mutex that
// is held only to look up, insert or remove an entry.
#include <map>
#include <memory>
#include <string>

#include "platform/runtime/poison.hpp"

namespace korvelan::sync {

struct OpenDoc;  // an open workspace document (defined by the sync document code)

using DocRegistry = runtime::PoisonMutex<std::map<std::string, std::shared_ptr<OpenDoc>>>;

}  // namespace korvelan::sync
