#include "lib/settings.hpp"
