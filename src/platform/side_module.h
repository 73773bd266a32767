// Modules that sit next to the executable and carry libraries only some
// runs need (the desktop, the document parsers, HTTP). Each is loaded on
// first use, so a process that never needs them never maps them.
#pragma once

#include "util/result.h"

namespace morvex {

// The address of `symbol` in the module `file_name` beside the executable.
// The module is loaded on the first call and stays loaded. Fails with text
// that names the module and the cause.
Result<void*> side_module_symbol(const char* file_name, const char* symbol);

}  // namespace morvex
