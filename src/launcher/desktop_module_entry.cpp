// The one entry point of the desktop module (see run.cpp).
#include "app/desktop.h"

extern "C" __attribute__((visibility("default"))) int morvex_desktop_main(int argc, char** argv) {
  return morvex::run_desktop(argc, argv);
}
