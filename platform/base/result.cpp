// The platform library needs at least one translation unit of its own.
#include "platform/base/result.hpp"
