// Process entry of the desktop program.
#include <cstdio>
#include <cstdlib>

#ifdef KORVELAN_HAVE_SHELL
#include "app/start.hpp"
#endif

int main(int argc, char** argv) {
  // Set before any shell object exists; start-up sets it again as its first step.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
#ifdef KORVELAN_HAVE_SHELL
  return korvelan::app::start_application(argc, argv);
#else
  (void)argc;
  (void)argv;
  std::fputs("korvelan: built without the desktop shell\n", stderr);
  return 1;
#endif
}
