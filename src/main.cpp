// Start-up of the application. The window comes with the platform layer; until then the
// process initialises logging and reports its version.
#include <cstdio>

#include "log.h"

int main() {
  quorvane::log::init_logging();
  std::printf("Quorvane %s\n", QUORVANE_VERSION);
  return 0;
}
