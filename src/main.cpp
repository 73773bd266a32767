// Process entry: hands the arguments to the library's run function.
#include "app/run.h"

int main(int argc, char** argv) { return morvex::run(argc, argv); }
