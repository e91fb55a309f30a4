#pragma once
// The registration of every command family. The window shell and the headless driver both use
// it, so they serve the same commands.
#include <memory>
#include <span>
#include <string_view>

#include "dispatch/dispatcher.hpp"

namespace korvelan::app {

// Registers every family's commands with `d`.
void register_all_commands(dispatch::Dispatcher& d);

// A dispatcher with every family registered.
std::unique_ptr<dispatch::Dispatcher> make_dispatcher(std::shared_ptr<dispatch::ManagedStates> states,
                                                      dispatch::Options options = {});

// The program's commands that no family binds yet, by name. Until its family binds it, a call of
// one is answered like a name that matches no command ("Command {} not found"). A name leaves
// this list when its bind line is written.
std::span<const std::string_view> unbuilt_commands();

}  // namespace korvelan::app
