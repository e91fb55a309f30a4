// korvelan-script-worker: the process in which the script engine runs user scripts.
#include "scripts/sandbox.hpp"

int main(int argc, char** argv) { return korvelan::scripts::worker_main(argc, argv); }
