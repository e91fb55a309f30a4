/*
 * Binds the bug-report command as a task, taking its arguments by the names description, email and
 * sendLogs.
 */
#include "commands/bug_report/bug_report.hpp"
#include "dispatch/dispatcher.hpp"

namespace korvelan::commands::bug_report {

using dispatch::Mode;

void register_bug_report_commands(dispatch::Dispatcher& d) {
  d.bind("submit_bug_report", submit_bug_report, Mode::task, "description", "email", "sendLogs");
}

}  // namespace korvelan::commands::bug_report
