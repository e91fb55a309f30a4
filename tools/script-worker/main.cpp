// korvelan-script-worker: the process in which the script engine runs user scripts.
#include "scripts/sandbox.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The worker bounds its memory with RLIMIT_DATA and relies on an allocation failing there, as the
// system allocator does: the engine turns that into its out-of-memory error. The sanitizer's
// allocator would abort the process instead (and can hang while reporting, with no memory left).
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

int main(int argc, char** argv) { return korvelan::scripts::worker_main(argc, argv); }
