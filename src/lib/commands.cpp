#include "lib/commands.hpp"

#include "lib/shell_commands.hpp"

namespace korvelan::lib {

void register_all_commands(Dispatcher& d) {
  register_shell_commands(d);
}

}  // namespace korvelan::lib
