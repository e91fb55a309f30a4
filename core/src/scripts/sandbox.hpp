#pragma once
// The worker process's side of the script engine: one long-lived SpiderMonkey context that runs
// each job in a fresh global of its own compartment, under the time budget the job names and the
// memory bound of the process (RLIMIT_DATA). See engine.hpp for the engine's side.
namespace korvelan::scripts {

// The body of korvelan-script-worker. Arguments: --fd N (the socket, default 3) and
// --memory BYTES (the memory limit of one run). Returns the process exit status.
int worker_main(int argc, char** argv);

}  // namespace korvelan::scripts
